// The reference for start-up time, memory and idle wake-ups: a Qt Widgets program that shows an empty
// window of the program's size and does nothing else. With --line it also holds one focused input line
// where the program has its own, which shows what text alone costs (the font configuration and a font).
// It is started the same way as the program, and tells the same way when its window is on screen.
#include "ShownNotice.h"

#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <cstring>

int main(int argc, char **argv)
{
    Vaziv::ShownNotice shown;
    QApplication app(argc, argv);
    shown.watch(app);

    QWidget window;
    window.setFixedSize(498, 53);
    if (argc > 1 && std::strcmp(argv[1], "--line") == 0) {
        auto *line = new QLineEdit(&window);
        line->setGeometry(8, 8, 457, 19);
        line->setFocus();
    }
    window.show();
    return app.exec();
}
