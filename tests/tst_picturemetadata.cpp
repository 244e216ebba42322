// A picture's metadata cut out without touching its pixels: camera JPEGs in every orientation, with a
// colour profile, progressive and arithmetic-coded; PNGs with text and EXIF chunks; WebP with EXIF and
// XMP. What is left is read back with a reader that is not ours (Pillow, tests/support/picture-metadata.py),
// the pixels are compared with the original's as Qt shows it upright, and a damaged file is decoded and
// encoded rather than sent as it came.
#include "ImageFixtures.h"
#include "ImagePreparation.h"
#include "MetadataCutter.h"

#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <turbojpeg.h>

using namespace Vaziv::Media;
using namespace TestSupport;

namespace {

const QByteArray Secret = "SECRET-PLACE";

QImage decoded(const QByteArray &bytes, bool autoTransform = true)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(autoTransform);
    return reader.read().convertToFormat(QImage::Format_ARGB32);
}

int maxDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 256;
    int most = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *la = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            most = qMax(most, qAbs(qRed(la[x]) - qRed(lb[x])));
            most = qMax(most, qAbs(qGreen(la[x]) - qGreen(lb[x])));
            most = qMax(most, qAbs(qBlue(la[x]) - qBlue(lb[x])));
            most = qMax(most, qAbs(qAlpha(la[x]) - qAlpha(lb[x])));
        }
    }
    return most;
}

// Smooth colour with a red corner, so that both the orientation and any second encoding show.
QImage photoImage(int width, int height, bool alpha = false)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(
                x, y, qRgba(x * 255 / width, y * 255 / height, (x * y) % 256, alpha ? 80 + x % 150 : 255));
    QPainter(&image).fillRect(0, 0, width / 4, height / 4, Qt::red);
    return image;
}

QByteArray be16(quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    return QByteArray(b, 2);
}

QByteArray be32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    return QByteArray(b, 4);
}

QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

QByteArray segment(quint8 marker, const QByteArray &payload)
{
    return QByteArray("\xFF") + char(marker) + be16(quint16(payload.size() + 2)) + payload;
}

// What a phone writes besides the pixels: EXIF with the orientation and a GPS position, XMP, IPTC (in
// Photoshop's block) and a comment.
QByteArray cameraBlocks(quint16 orientation)
{
    return exifSegment(orientation) +
           segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta>" + Secret +
                             "</x:xmpmeta>") +
           segment(0xED, QByteArray("Photoshop 3.0\0"
                                    "8BIM\x04\x04\0\0\0\0\0\x10",
                                    26) +
                             QByteArray("\x1c\x02\x5c\0\x0c", 5) + Secret) +
           segment(0xFE, CommentMarker);
}

QByteArray jpegOf(const QImage &image, bool progressive = false)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(92);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return out;
}

// The camera's blocks right after the start of image, before JFIF's, as cameras write them.
QByteArray cameraJpegOf(const QByteArray &jpeg, quint16 orientation)
{
    return jpeg.first(2) + cameraBlocks(orientation) + jpeg.sliced(2);
}

quint32 crc(const QByteArray &bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

QByteArray chunk(const char *type, const QByteArray &data)
{
    const QByteArray body = QByteArray(type, 4) + data;
    return be32(quint32(data.size())) + body + be32(crc(body));
}

// A PNG with every kind of text chunk, EXIF, a time and a chunk of some other program's, before its
// pixel data and after it.
QByteArray pngWithText(const QImage &image)
{
    QImage withProfile = image;
    withProfile.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QByteArray png = encodedImage(withProfile, "png");
    const qsizetype afterHeader = 8 + 25;
    return png.first(afterHeader) + chunk("tEXt", "Comment\0" + Secret) +
           chunk("eXIf", exifSegment(1).sliced(10)) +
           chunk("tIME", QByteArray("\x07\xea\x0c\x11\x0a\x0b\x0c", 7)) +
           png.sliced(afterHeader, png.size() - afterHeader - 12) + chunk("zTXt", "Place\0\0" + Secret) +
           chunk("iTXt", "GPS\0\0\0\0\0" + Secret) + chunk("prVt", Secret) + png.last(12) + "trailing " +
           Secret;
}

QByteArray riffChunk(const char *fourcc, const QByteArray &payload)
{
    QByteArray c = QByteArray(fourcc, 4) + le32(quint32(payload.size())) + payload;
    if (payload.size() % 2)
        c += '\0';
    return c;
}

// An extended WebP: VP8X saying EXIF, XMP and a profile follow, the pixels of Qt's encoding, then the
// EXIF and XMP chunks and one of another program's.
QByteArray webpWithMetadata(const QImage &image, bool lossless)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "webp");
    writer.setQuality(lossless ? 100 : 90);
    writer.write(image);
    // Qt writes a simple file: RIFF, WEBP, one VP8 or VP8L chunk (or VP8X first when there is alpha).
    QByteArray chunks = out.sliced(12);
    if (chunks.startsWith("VP8X"))
        chunks = chunks.sliced(8 + 10);
    QByteArray vp8x("\x2C\0\0\0", 4); // ICC, EXIF, XMP
    vp8x += le32(quint32(image.width() - 1)).first(3) + le32(quint32(image.height() - 1)).first(3);
    const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    const QByteArray body = "WEBP" + riffChunk("VP8X", vp8x) + riffChunk("ICCP", icc) + chunks +
                            riffChunk("EXIF", exifSegment(1).sliced(10)) +
                            riffChunk("XMP ", "<x:xmpmeta>" + Secret + "</x:xmpmeta>") +
                            riffChunk("prvt", Secret);
    return "RIFF" + le32(quint32(body.size())) + body;
}

// A JPEG turned with TurboJPEG, exactly or not at all.
QByteArray turned(const QByteArray &jpeg, int op)
{
    tjhandle handle = tjInitTransform();
    tjtransform transform{};
    transform.op = op;
    transform.options = TJXOPT_PERFECT;
    unsigned char *out = nullptr;
    unsigned long size = 0;
    QByteArray result;
    if (tjTransform(handle, reinterpret_cast<const unsigned char *>(jpeg.constData()), jpeg.size(), 1, &out,
                    &size, &transform, 0) == 0)
        result = QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return result;
}

QJsonObject readByOthers(const QByteArray &bytes)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("picture"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return {};
    file.close();
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VAZIV_TEST_SUPPORT_DIR "/picture-metadata.py"), path});
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        qWarning("picture-metadata.py: %s", reader.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

} // namespace

class tst_PictureMetadata : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void metadataGone_data();
    void metadataGone();
    void damagedIsEncodedAgain_data();
    void damagedIsEncodedAgain();
    void gifPlainTextGoes();

private:
    QByteArray arithmeticJpeg;
};

void tst_PictureMetadata::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")) ||
        QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import PIL")}) != 0)
        QSKIP("Pillow (python3-pil) is not installed: scripts/deps installs it");
    QFile arithmetic(QStringLiteral(VAZIV_TEST_SUPPORT_DIR "/arithmetic.jpg"));
    QVERIFY(arithmetic.open(QIODevice::ReadOnly));
    arithmeticJpeg = arithmetic.readAll();
}

void tst_PictureMetadata::metadataGone_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("upright");
    // The turn that brings the result back to the file's own orientation, where it was turned without
    // loss; -1 where its pixels were decoded and encoded again.
    QTest::addColumn<int>("undo");

    // 64 x 48 is whole blocks of 16 x 16, so every turn is exact. The EXIF orientation and the turn back.
    const int undo[] = {0,           TJXOP_NONE,      TJXOP_HFLIP,  TJXOP_ROT180,
                        TJXOP_VFLIP, TJXOP_TRANSPOSE, TJXOP_ROT270, TJXOP_TRANSVERSE,
                        TJXOP_ROT90};
    const QByteArray photo = jpegOf(photoImage(64, 48));
    for (quint16 o = 1; o <= 8; ++o)
        QTest::addRow("jpeg-orientation-%d", o)
            << cameraJpegOf(photo, o) << (o >= 5 ? QSize(48, 64) : QSize(64, 48)) << undo[o];
    QImage p3 = photoImage(64, 48);
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QTest::newRow("jpeg-colour-profile") << cameraJpegOf(jpegOf(p3), 6) << QSize(48, 64) << undo[6];
    QTest::newRow("jpeg-progressive")
        << cameraJpegOf(jpegOf(photoImage(64, 48), true), 3) << QSize(64, 48) << undo[3];
    QTest::newRow("jpeg-arithmetic") << cameraJpegOf(arithmeticJpeg, 8) << QSize(48, 64) << undo[8];
    // A JFIF block with a thumbnail of 2 x 1 (the original's pixels, small), and a second picture after
    // the end of the first, as phones append a preview.
    QByteArray jfif = photo;
    const qsizetype jfifLength = qFromBigEndian<quint16>(jfif.constData() + 4);
    jfif.replace(
        2, 2 + jfifLength,
        segment(0xE0, QByteArray("JFIF\0\x01\x01\0\0\x01\0\x01\x02\x01", 14) + QByteArray(6, '\x7f')));
    QTest::newRow("jpeg-jfif-thumbnail-and-more") << jfif + photo << QSize(64, 48) << int(TJXOP_NONE);
    // Partial blocks at the bottom edge cannot be turned exactly: decoded and encoded, never trimmed.
    QTest::newRow("jpeg-turn-not-exact")
        << cameraJpegOf(jpegOf(photoImage(60, 45)), 6) << QSize(45, 60) << -1;

    QTest::newRow("png-text-exif") << pngWithText(photoImage(40, 30, true)) << QSize(40, 30)
                                   << int(TJXOP_NONE);
    QTest::newRow("webp-lossless-exif-xmp")
        << webpWithMetadata(photoImage(40, 30), true) << QSize(40, 30) << int(TJXOP_NONE);
    QTest::newRow("webp-lossy-exif-xmp")
        << webpWithMetadata(photoImage(40, 30), false) << QSize(40, 30) << int(TJXOP_NONE);
}

void tst_PictureMetadata::metadataGone()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, upright);
    QFETCH(int, undo);
    const QJsonObject before = readByOthers(file);
    QVERIFY2(!before.value(u"metadata").toArray().isEmpty(), "the fixture carries metadata");

    const Preparation result = prepareImage(file);
    QVERIFY2(result.image, qPrintable(result.error));
    const QByteArray out = result.image->bytes;
    QCOMPARE(result.image->size, upright);
    const QJsonObject after = readByOthers(out);
    QCOMPARE(after.value(u"format"), before.value(u"format"));
    QCOMPARE(after.value(u"metadata").toArray(), QJsonArray());
    QCOMPARE(after.value(u"size").toArray(), (QJsonArray{upright.width(), upright.height()}));
    // The colour profile is the original's, byte for byte (unless the pixels had to be encoded again).
    if (undo >= 0)
        QCOMPARE(after.value(u"icc"), before.value(u"icc"));
    QVERIFY(!out.contains(Secret));
    QVERIFY(!out.contains(CommentMarker));
    QVERIFY(!out.contains(GpsMarker));

    // Nothing is left to turn the pixels a second time, and they are the original's as Qt shows it
    // upright: exactly where nothing was turned. A turn moves the blocks of coefficients without loss,
    // but the decoder rounds a turned block's pixels (and smooths its colour) in another order, by a
    // unit or three; turned back, the file's own pixels come out to the last bit.
    const QImage shown = decoded(out, false);
    QCOMPARE(shown.size(), upright);
    QCOMPARE(decoded(out, true).size(), upright);
    const int difference = maxDifference(shown, decoded(file, true));
    if (undo == TJXOP_NONE) {
        QCOMPARE(difference, 0);
    } else if (undo >= 0) {
        QVERIFY2(difference <= 3, qPrintable(QString::number(difference)));
        const QByteArray back = turned(out, undo);
        QVERIFY(!back.isEmpty());
        QCOMPARE(maxDifference(decoded(back, false), decoded(file, false)), 0);
    } else {
        // Encoded again: it still looks like the picture, all of it.
        QVERIFY2(difference > 0 && difference <= 64, qPrintable(QString::number(difference)));
    }
}

void tst_PictureMetadata::damagedIsEncodedAgain_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray png = pngWithText(photoImage(40, 30));
    QByteArray badCrc = png;
    const qsizetype text = badCrc.indexOf("tEXt");
    badCrc[text + 4] = 'c'; // "comment": the CRC no longer matches; decoders skip such an ancillary chunk
    QTest::newRow("png-bad-crc") << badCrc;
    // A JPEG cut short before its end marker still decodes (the rest grey); the walk cannot end.
    const QByteArray jpeg = cameraJpegOf(jpegOf(photoImage(64, 48)), 1);
    QTest::newRow("jpeg-without-end") << jpeg.chopped(2);
    QByteArray longer = jpeg;
    longer.replace(longer.indexOf("\xFF\xFE"), 4, "\xFF\xFE\xFF\xF0");
    QTest::newRow("jpeg-comment-past-the-end") << QByteArray(longer);
}

void tst_PictureMetadata::damagedIsEncodedAgain()
{
    QFETCH(QByteArray, file);
    QVERIFY(cutMetadata(file).bytes.isNull());
    const Preparation result = prepareImage(file);
    if (QByteArray(QTest::currentDataTag()) == "jpeg-comment-past-the-end") {
        // Qt's reader cannot follow it either: refused, not sent.
        QVERIFY(!result.image);
        return;
    }
    QVERIFY2(result.image, qPrintable(result.error));
    const QByteArray out = result.image->bytes;
    QVERIFY(!out.contains(Secret));
    QVERIFY(!out.contains(CommentMarker));
    QCOMPARE(readByOthers(out).value(u"metadata").toArray(), QJsonArray());
    QCOMPARE(decoded(out).size(), decoded(file).size());
    QVERIFY(!cutMetadata(out).bytes.isNull()); // what it made is whole
}

void tst_PictureMetadata::gifPlainTextGoes()
{
    QByteArray gif = animatedGif(2);
    // A Plain Text extension: a grid of 12 bytes, then the text in sub-blocks.
    const QByteArray plain = QByteArray("\x21\x01\x0c\0\0\0\0\x01\0\x01\0\x01\x01\0\x01", 15) +
                             char(Secret.size()) + Secret + '\0';
    gif.insert(gif.indexOf("\x21\xf9"), plain);
    QVERIFY(gif.contains(Secret));
    const Preparation result = prepareImage(gif);
    QVERIFY2(result.image, qPrintable(result.error));
    QVERIFY(result.image->animated);
    QVERIFY(!result.image->bytes.contains(Secret));
    QBuffer buffer;
    buffer.setData(result.image->bytes);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&buffer, "gif").imageCount(), 2);
}

QTEST_GUILESS_MAIN(tst_PictureMetadata)
#include "tst_picturemetadata.moc"
