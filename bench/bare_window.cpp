// The reference for start-up time, memory and idle wake-ups: a Qt Widgets program that shows an empty
// window of the program's size and does nothing else. It is started the same way as the program, and
// tells the same way when its window is on screen.
#include "ShownNotice.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    Vaziv::ShownNotice shown;
    QApplication app(argc, argv);
    shown.watch(app);

    QWidget window;
    window.setFixedSize(498, 53);
    window.show();
    return app.exec();
}
