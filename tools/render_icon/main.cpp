// Renders the scalable icon as a square PNG of each size asked for, for the icon theme's fixed sizes.
//   vaziv-render-icon ICON.svg OUTPUT_FOLDER SIZE...   writes OUTPUT_FOLDER/SIZE.png
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// At least one size is required after the icon and the folder. Usage errors return 2, and failures
// to read or write return 1.
int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("usage: vaziv-render-icon ICON.svg OUTPUT_FOLDER SIZE...\n", stderr);
        return 2;
    }
    // The path is taken in the local 8-bit encoding, just as the shell passed it.
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "vaziv-render-icon: cannot read %s\n", argv[1]);
        return 1;
    }
    // Stops at the first bad size or failed write, and PNGs written for earlier sizes are kept.
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QByteArray(argv[i]).toInt(&ok);
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "vaziv-render-icon: not a size: %s\n", argv[i]);
            return 2;
        }
        // Filled with transparency first so that anything the SVG leaves unpainted stays clear.
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The drawing is scaled to fill the whole size-by-size square.
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Painting is ended before the image is saved.
        painter.end();
        // For example, folder "icons" and size 48 give "icons/48.png".
        const QString out =
            QString::fromLocal8Bit(argv[2]) + u'/' + QString::number(size) + QStringLiteral(".png");
        if (!image.save(out, "PNG")) {
            std::fprintf(stderr, "vaziv-render-icon: cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    return 0;
}
