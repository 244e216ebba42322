// Pictures made fit to post: upright, with no metadata block left, within the service's limits, and a
// file that is no picture refused with a reason.
#include "ImageFixtures.h"
#include "ImagePreparation.h"

#include <QImageReader>
#include <QPainter>
#include <QSignalSpy>
#include <QtTest>

using namespace Vaziv::Media;
using namespace TestSupport;

namespace {

QImage decoded(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}

bool isRed(const QColor &c)
{
    return c.red() > 200 && c.green() < 80 && c.blue() < 80;
}

} // namespace

class tst_ImagePrep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cameraJpegLosesItsMetadata();
    void formats_data();
    void formats();
    void scaledToFit_data();
    void scaledToFit();
    void pngEncodedSmall_data();
    void pngEncodedSmall();
    void largePhoto_data();
    void largePhoto();
    void versionForEachNetwork_data();
    void versionForEachNetwork();
    void animatedGifKeepsItsFrames();
    void animatedGifOverItsLimit();
    void refused_data();
    void refused();
    void preparedOffTheWindowThread();
};

void tst_ImagePrep::cameraJpegLosesItsMetadata()
{
    const QByteArray jpeg = cameraJpeg(6);
    QVERIFY(jpeg.contains(GpsMarker));
    QVERIFY(jpeg.contains(CommentMarker));
    QCOMPARE(decoded(jpeg).size(), QSize(32, 64)); // the fixture is what a camera writes

    const Preparation result = prepareImage(jpeg);
    QVERIFY2(result.image, qPrintable(result.error));
    const QByteArray out = result.image->bytes;
    QCOMPARE(result.image->mimeType, QByteArray("image/jpeg"));
    QVERIFY(!out.contains(GpsMarker));
    QVERIFY(!out.contains(CommentMarker));
    QVERIFY(!out.contains(QByteArray("Exif\0\0", 6)));
    QVERIFY(!out.contains("\xFF\xE1")); // no APP1 segment at all (EXIF, XMP)
    QVERIFY(!out.contains("\xFF\xFE")); // no comment segment
    // Upright: turned a quarter clockwise, the red corner is now top right, and no tag is left to turn
    // it a second time.
    QCOMPARE(result.image->size, QSize(32, 64));
    const QImage shown = decoded(out);
    QCOMPARE(shown.size(), QSize(32, 64));
    QVERIFY(isRed(shown.pixelColor(31, 0)));
    QVERIFY(!isRed(shown.pixelColor(0, 0)));
}

void tst_ImagePrep::formats_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("mimeType");
    QTest::newRow("png") << QByteArray("png") << QByteArray("image/png");
    QTest::newRow("jpeg") << QByteArray("jpeg") << QByteArray("image/jpeg");
    QTest::newRow("webp") << QByteArray("webp") << QByteArray("image/webp");
}

void tst_ImagePrep::formats()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, mimeType);
    QVERIFY2(QImageWriter::supportedImageFormats().contains(format), "the image format plugins are missing");
    QImage image = cornerImage();
    image.setText(QStringLiteral("Comment"), QString::fromLatin1(CommentMarker));
    const QByteArray in = encodedImage(image, format.constData());
    const Preparation result = prepareImage(in);
    QVERIFY2(result.image, qPrintable(result.error));
    QCOMPARE(result.image->mimeType, mimeType);
    QCOMPARE(result.image->size, QSize(64, 32));
    QVERIFY(!result.image->animated);
    QVERIFY(!result.image->bytes.contains(CommentMarker));
    QCOMPARE(decoded(result.image->bytes).size(), QSize(64, 32));
}

void tst_ImagePrep::scaledToFit_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("png") << QByteArray("png") << qint64(300'000);
    QTest::newRow("jpeg") << QByteArray("jpeg") << qint64(100'000);
    QTest::newRow("webp") << QByteArray("webp") << qint64(100'000);
}

void tst_ImagePrep::scaledToFit()
{
    QFETCH(QByteArray, format);
    QFETCH(qint64, limit);
    const QByteArray in = encodedImage(noiseImage(800, 400), format.constData(), 100);
    QVERIFY(in.size() > limit * 2);
    const Preparation result = prepareImage(in, limit);
    QVERIFY2(result.image, qPrintable(result.error));
    QVERIFY(result.image->bytes.size() <= limit);
    // Smaller, with its proportions.
    const QSize size = result.image->size;
    QVERIFY(size.width() < 800);
    QVERIFY(qAbs(size.width() - 2 * size.height()) <= 2);
    QCOMPARE(decoded(result.image->bytes).size(), size);
}

// A PNG that has to be written again (pixels pasted, a damaged file) is written with full compression
// and keeps its palette: a screenshot of a few kilobytes must not go up as megabytes.
void tst_ImagePrep::pngEncodedSmall_data()
{
    QTest::addColumn<QImage>("pasted");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("atMost");
    QImage screenshot(1200, 800, QImage::Format_RGB32);
    screenshot.fill(Qt::white);
    {
        QPainter painter(&screenshot);
        painter.fillRect(0, 0, 1200, 40, QColor(40, 40, 90));
        for (int i = 0; i < 30; ++i)
            painter.drawLine(0, 200 + i * 10, 1200, 200 + i * 10);
    }
    QTest::newRow("pasted-screenshot") << screenshot << QByteArray() << qint64(20'000);
    // A picture of four colours in a palette, its text chunk's CRC wrong: the cut refuses it, and it is
    // decoded and encoded again.
    QImage palette =
        screenshot.scaled(512, 512).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    palette.setText(QStringLiteral("Comment"), QStringLiteral("damaged"));
    QByteArray png = encodedImage(palette, "png");
    png[png.indexOf("tEXt") + 4] = 'c';
    QTest::newRow("damaged-palette-file") << QImage() << png << qint64(png.size() * 2);
}

void tst_ImagePrep::pngEncodedSmall()
{
    QFETCH(QImage, pasted);
    QFETCH(QByteArray, file);
    QFETCH(qint64, atMost);
    const Preparation result = pasted.isNull() ? prepareImage(file) : prepareImage(pasted);
    QVERIFY2(result.image, qPrintable(result.error));
    QCOMPARE(result.image->mimeType, QByteArray("image/png"));
    QVERIFY2(result.image->bytes.size() <= atMost, qPrintable(QString::number(result.image->bytes.size())));
    QVERIFY(!result.image->bytes.contains("damaged"));
    const QImage shown = decoded(result.image->bytes);
    const QImage original = pasted.isNull() ? decoded(file) : pasted;
    QCOMPARE(shown.convertToFormat(QImage::Format_RGB32), original.convertToFormat(QImage::Format_RGB32));
}

// A phone's 35-megapixel photo is no damage: its pixels take more than Qt's own 128 MB limit, and within
// the program's bound of 100 megapixels it is decoded (at a reduced scale where it must shrink anyway).
// The fixture is a JPEG of 400 x 300 whose frame claims 7000 x 5000; the decoder makes the missing rest grey.
void tst_ImagePrep::largePhoto_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QSize>("size");
    QByteArray large = encodedImage(noiseImage(400, 300), "jpeg", 95);
    const qsizetype frame = large.indexOf("\xFF\xC0");
    qToBigEndian(quint16(5000), large.data() + frame + 5);
    qToBigEndian(quint16(7000), large.data() + frame + 7);
    QTest::newRow("fits-as-it-is") << large << qint64(5'000'000) << QSize(7000, 5000);
    QTest::newRow("shrunk") << large << qint64(large.size() * 2 / 3) << QSize();
    // Without its end marker the cut refuses it, so the whole picture is decoded.
    QTest::newRow("decoded-whole") << large.chopped(2) << qint64(5'000'000) << QSize(7000, 5000);
}

void tst_ImagePrep::largePhoto()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, limit);
    QFETCH(QSize, size);
    const Preparation result = prepareImage(file, limit);
    QVERIFY2(result.image, qPrintable(result.error));
    QVERIFY(result.image->bytes.size() <= limit);
    if (size.isValid()) {
        QCOMPARE(result.image->size, size);
    } else {
        QVERIFY(result.image->size.width() < 7000);
        QVERIFY(qAbs(result.image->size.width() * 5 - result.image->size.height() * 7) <= 7);
    }
}

// Each network gets its version from the picture the window holds: the very bytes where they fit its
// limit, a smaller copy made from them where they do not, off the window's thread like the rest.
void tst_ImagePrep::versionForEachNetwork_data()
{
    QTest::addColumn<PreparedImage>("held");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("same");
    QTest::addColumn<QString>("refusal");
    const Preparation photo = prepareImage(encodedImage(noiseImage(600, 400), "jpeg", 95));
    QVERIFY2(photo.image, qPrintable(photo.error));
    QTest::newRow("mastodon-16-MB") << *photo.image << MaxKeptImageBytes << true << QString();
    QTest::newRow("service-5-MB") << *photo.image << MaxImageBytes << true << QString();
    QTest::newRow("exactly-its-size")
        << *photo.image << qint64(photo.image->bytes.size()) << true << QString();
    QTest::newRow("bluesky-smaller") << *photo.image << qint64(photo.image->bytes.size() / 2) << false
                                     << QString();
    const Preparation gif = prepareImage(animatedGif(3));
    QVERIFY2(gif.image, qPrintable(gif.error));
    QTest::newRow("animated-fits") << *gif.image << qint64(1'000'000) << true << QString();
    QTest::newRow("animated-over") << *gif.image << qint64(gif.image->bytes.size() - 1) << false
                                   << QStringLiteral("An animated GIF may be at most");
}

void tst_ImagePrep::versionForEachNetwork()
{
    QFETCH(PreparedImage, held);
    QFETCH(qint64, limit);
    QFETCH(bool, same);
    QFETCH(QString, refusal);
    const Preparation version = versionFor(held, limit);
    ImagePreparer preparer;
    QSignalSpy spy(&preparer, &ImagePreparer::prepared);
    preparer.prepareVersion(held, limit, 3);
    QTRY_COMPARE(spy.size(), 1);
    const Preparation later = spy.at(0).at(1).value<Preparation>();
    QCOMPARE(bool(later.image), bool(version.image));
    if (!refusal.isEmpty()) {
        QVERIFY(!version.image);
        QVERIFY2(version.error.startsWith(refusal), qPrintable(version.error));
        return;
    }
    QVERIFY2(version.image, qPrintable(version.error));
    QCOMPARE(later.image->bytes, version.image->bytes);
    QVERIFY(version.image->bytes.size() <= limit);
    QCOMPARE(version.image->bytes == held.bytes, same);
    QCOMPARE(version.image->mimeType, held.mimeType);
    QCOMPARE(decoded(version.image->bytes).size(), version.image->size);
    if (!same) {
        QVERIFY(version.image->size.width() < held.size.width());
        QVERIFY(qAbs(version.image->size.width() * 2 - version.image->size.height() * 3) <= 3);
    }
}

void tst_ImagePrep::animatedGifKeepsItsFrames()
{
    const QByteArray gif = animatedGif(3);
    const Preparation result = prepareImage(gif);
    QVERIFY2(result.image, qPrintable(result.error));
    QVERIFY(result.image->animated);
    QCOMPARE(result.image->mimeType, QByteArray("image/gif"));
    const QByteArray out = result.image->bytes;
    QVERIFY(!out.contains(CommentMarker));
    QVERIFY(!out.contains("XMP DataXMP"));
    QVERIFY(out.contains("NETSCAPE2.0")); // it still loops
    QBuffer buffer;
    buffer.setData(out);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QCOMPARE(reader.imageCount(), 3);
    // A GIF of one frame is a still picture, made PNG.
    const Preparation still = prepareImage(animatedGif(1));
    QVERIFY2(still.image, qPrintable(still.error));
    QCOMPARE(still.image->mimeType, QByteArray("image/png"));
}

void tst_ImagePrep::animatedGifOverItsLimit()
{
    // 23 bytes a frame: past 15 MB.
    const QByteArray gif = animatedGif(int(MaxAnimatedGifBytes / 23) + 10);
    QVERIFY(gif.size() > MaxAnimatedGifBytes);
    const Preparation result = prepareImage(gif);
    QVERIFY(!result.image);
    QVERIFY2(result.error.contains(QStringLiteral("at most 15 MB")), qPrintable(result.error));
}

void tst_ImagePrep::refused_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray png = encodedImage(cornerImage(), "png");
    QByteArray badPixels = encodedImage(noiseImage(64, 64), "png");
    for (qsizetype i = badPixels.size() / 2; i < badPixels.size() - 20; ++i)
        badPixels[i] = char(0x5a);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("just some words, not a picture\n");
    QTest::newRow("jpeg-start-then-noise") << QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00garbage garbage");
    QTest::newRow("png-cut-short") << png.left(60);
    QTest::newRow("png-damaged") << badPixels;
    QTest::newRow("gif-header-only") << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
    QTest::newRow("gif-without-trailer") << animatedGif(2).chopped(1);
    QTest::newRow("svg") << QByteArray(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
    QTest::newRow("bmp") << encodedImage(cornerImage(), "bmp");
    // A header that claims 60000 x 60000 pixels is refused before anything is decoded.
    QByteArray huge = encodedImage(cornerImage(), "jpeg");
    const qsizetype frame = huge.indexOf("\xFF\xC0"); // start of frame: length, precision, height, width
    qToBigEndian(quint16(60000), huge.data() + frame + 5);
    qToBigEndian(quint16(60000), huge.data() + frame + 7);
    QTest::newRow("claims-vast-size") << huge;
}

void tst_ImagePrep::refused()
{
    QFETCH(QByteArray, data);
    const Preparation result = prepareImage(data);
    QVERIFY(!result.image);
    QVERIFY(!result.error.isEmpty());
    if (QByteArray(QTest::currentDataTag()) == "claims-vast-size")
        QVERIFY2(result.error.contains(u"too large"), qPrintable(result.error));
}

void tst_ImagePrep::preparedOffTheWindowThread()
{
    ImagePreparer preparer;
    QSignalSpy spy(&preparer, &ImagePreparer::prepared);
    preparer.prepare(cameraJpeg(), 7);
    preparer.prepare(QByteArray("not a picture"), 8);
    preparer.prepare(cornerImage(), 9);
    QCOMPARE(preparer.pending(), 3);
    QTRY_COMPARE(spy.size(), 3);
    QCOMPARE(preparer.pending(), 0);
    QHash<int, Preparation> byTicket;
    for (const QList<QVariant> &args : spy)
        byTicket.insert(args.at(0).toInt(), args.at(1).value<Preparation>());
    QVERIFY(byTicket.value(7).image);
    QVERIFY(!byTicket.value(8).image);
    QCOMPARE(byTicket.value(9).image->mimeType, QByteArray("image/png"));
}

QTEST_GUILESS_MAIN(tst_ImagePrep)
#include "tst_imageprep.moc"
