// Saves a picture of the whole X screen named by DISPLAY: the project's screenshots are made with it
// under Xvfb, so they need nothing beyond Qt.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: vaziv-grab-screen FILE.png\n", stderr);
        return 2;
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "vaziv-grab-screen: could not save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
