#pragma once

// Pictures made by the tests themselves: a camera's JPEG with its EXIF block (orientation and a GPS
// position) and a comment, an animated GIF with the blocks that carry metadata, pictures too large to
// post. Header only, for the tests that link Qt's Gui.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QtEndian>

namespace TestSupport {

/// Bytes that stand for a GPS position in the fixtures' EXIF blocks: found in the output means leaked.
inline const QByteArray GpsMarker("\x00\x00\x00\x2f\x00\x00\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x01"
                                  "\x00\x00\x0b\xb8\x00\x00\x00\x64",
                                  24);
inline const QByteArray CommentMarker = "Taken at home, 47 Rue Example";

inline QByteArray encodedImage(const QImage &image, const char *format, int quality = 90)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return out;
}

/// A 64 x 32 picture, white with a red top-left corner, so that its orientation can be told.
inline QImage cornerImage(int width = 64, int height = 32)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < height / 4; ++y)
        for (int x = 0; x < width / 4; ++x)
            image.setPixelColor(x, y, QColor(255, 0, 0));
    return image;
}

/// An EXIF APP1 segment (big-endian TIFF) with the orientation `orientation` in IFD0 and a GPS IFD that
/// holds latitude 47 deg 12' 30.00" N (GpsMarker is its three rationals).
inline QByteArray exifSegment(quint16 orientation)
{
    QByteArray tiff;
    const auto u16 = [&tiff](quint16 v) {
        char b[2];
        qToBigEndian(v, b);
        tiff.append(b, 2);
    };
    const auto u32 = [&tiff](quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        tiff.append(b, 4);
    };
    tiff += "MM";
    u16(42);
    u32(8); // IFD0 at 8
    // IFD0: 2 entries (12 bytes each), then the next-IFD offset.
    u16(2);
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0); // Orientation, SHORT
    u16(0x8825), u16(4), u32(1), u32(8 + 2 + 24 + 4);      // GPS IFD pointer, LONG
    u32(0);
    // GPS IFD at 38: 2 entries, then the rationals at 38 + 2 + 24 + 4 = 68.
    u16(2);
    u16(0x0001), u16(2), u32(2), u16(0x4E00), u16(0); // GPSLatitudeRef "N"
    u16(0x0002), u16(5), u32(3), u32(68);             // GPSLatitude, 3 RATIONAL
    u32(0);
    tiff += GpsMarker;
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1");
    char length[2];
    qToBigEndian(quint16(payload.size() + 2), length);
    segment.append(length, 2);
    return segment + payload;
}

/// A JPEG of cornerImage() with an EXIF block (orientation 6: turn 90 degrees clockwise to show it) and
/// a comment, both right after the start-of-image marker, as a camera writes them.
inline QByteArray cameraJpeg(quint16 orientation = 6)
{
    QByteArray jpeg = encodedImage(cornerImage(), "jpeg");
    QByteArray comment("\xFF\xFE");
    char length[2];
    qToBigEndian(quint16(CommentMarker.size() + 2), length);
    comment.append(length, 2);
    comment += CommentMarker;
    jpeg.insert(2, exifSegment(orientation) + comment);
    return jpeg;
}

/// A 1 x 1 GIF of `frames` frames, with a loop count, a comment and an XMP block.
inline QByteArray animatedGif(int frames = 2)
{
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    gif += QByteArray("\x00\x00\x00\xff\xff\xff", 6); // two colours
    gif += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    gif += QByteArray("\x21\xfe", 2) + char(CommentMarker.size()) + CommentMarker + '\0';
    gif += QByteArray("\x21\xff\x0bXMP DataXMP\x05<gps>\x00", 21);
    const QByteArray frame("\x21\xf9\x04\x00\x0a\x00\x00\x00"
                           "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                           "\x02\x02\x44\x01\x00",
                           23);
    for (int i = 0; i < frames; ++i)
        gif += frame;
    gif += '\x3b';
    return gif;
}

/// Noise of `width` x `height`, which no encoder can make small.
inline QImage noiseImage(int width, int height, quint32 start = 1)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(start);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

} // namespace TestSupport
