#include "ImagePreparation.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFutureWatcher>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <cstring>
#include <new>

namespace Vaziv::Media {

namespace {

const QString UnknownKind = QStringLiteral("This is not a PNG, JPEG, GIF or WebP picture.");

QString unreadable(const QString &why)
{
    return why.isEmpty()
               ? QStringLiteral("The picture cannot be read; the file may be damaged.")
               : QStringLiteral("The picture cannot be read (%1); the file may be damaged.").arg(why);
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', bytes % 1'000'000 ? 1 : 0);
}

// The pixels alone, in sRGB: an image made over the same buffer carries none of the text keys, colour
// profile or resolution the decoder took from the file, which the writers would otherwise put back. It
// holds a reference to the decoded image rather than a copy of its pixels: a camera's photo is 48 MB.
QImage pixelsOnly(QImage image)
{
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != format)
        image = image.convertToFormat(format);
    if (image.isNull())
        return image;
    auto *decoded = new QImage(std::move(image));
    return QImage(
        decoded->constBits(), decoded->width(), decoded->height(), decoded->bytesPerLine(), decoded->format(),
        [](void *info) { delete static_cast<QImage *>(info); }, decoded);
}

QByteArray encoded(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (format == "png")
        writer.setCompression(9);
    if (!writer.write(image))
        return QByteArray();
    return out;
}

QByteArray mimeFor(const QByteArray &format)
{
    if (format == "jpeg")
        return "image/jpeg";
    if (format == "webp")
        return "image/webp";
    if (format == "gif")
        return "image/gif";
    return "image/png";
}

// Encodes `image` as `format` within `maxBytes`: at the usual quality, then (for the lossy formats) at
// less, then smaller by the square root of the overshoot each time, since bytes go with the area.
Preparation fitted(QImage image, const QByteArray &format, qint64 maxBytes)
{
    Preparation result;
    image = pixelsOnly(std::move(image));
    if (image.isNull()) {
        result.error = QStringLiteral("There is not enough memory to prepare this picture.");
        return result;
    }
    const bool lossy = format != "png";
    int quality = lossy ? 90 : -1;
    QByteArray bytes = encoded(image, format, quality);
    for (int attempt = 0; attempt < 12 && !bytes.isEmpty() && bytes.size() > maxBytes; ++attempt) {
        if (lossy && quality > 70) {
            quality -= 10;
        } else {
            const double factor =
                qBound(0.5, std::sqrt(double(maxBytes) / double(bytes.size())) * 0.95, 0.95);
            const QSize smaller = (QSizeF(image.size()) * factor).toSize().expandedTo(QSize(1, 1));
            image = image.scaled(smaller, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        bytes = encoded(image, format, quality);
    }
    if (bytes.isEmpty()) {
        result.error = QStringLiteral("The picture could not be encoded again.");
        return result;
    }
    if (bytes.size() > maxBytes) {
        result.error =
            QStringLiteral("The picture cannot be made smaller than %1 MB.").arg(megabytes(maxBytes));
        return result;
    }
    result.image = PreparedImage{bytes, mimeFor(format), image.size(), false};
    return result;
}

Preparation prepareAnimatedGif(const QByteArray &data)
{
    Preparation result;
    const QByteArray stripped = stripGifMetadata(data);
    if (stripped.isNull()) {
        result.error = unreadable(QString());
        return result;
    }
    if (stripped.size() > MaxAnimatedGifBytes) {
        result.error = QStringLiteral("An animated GIF may be at most %1 MB; this one has %2 MB.")
                           .arg(megabytes(MaxAnimatedGifBytes), megabytes(stripped.size()));
        return result;
    }
    // Its first frame must decode, or the service would refuse what we cannot show either.
    QBuffer buffer;
    buffer.setData(stripped);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    const QImage first = reader.read();
    if (first.isNull()) {
        result.error = unreadable(reader.errorString());
        return result;
    }
    result.image = PreparedImage{stripped, "image/gif", first.size(), true};
    return result;
}

Preparation prepareData(const QByteArray &data, qint64 maxBytes)
{
    Preparation result;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg" && format != "gif" && format != "webp") {
        result.error = UnknownKind;
        return result;
    }
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > MaxPixels) {
        result.error =
            QStringLiteral("The picture is too large (%1 x %2 pixels).").arg(size.width()).arg(size.height());
        return result;
    }
    if (reader.supportsAnimation() && reader.imageCount() != 1) {
        if (format == "gif")
            return prepareAnimatedGif(data);
        if (reader.imageCount() > 1) {
            result.error = QStringLiteral("Animated WebP pictures cannot be posted; an animated GIF can.");
            return result;
        }
    }
    // EXIF orientation: the pixels are turned as the camera was held, and the tag goes with the rest.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        result.error = unreadable(reader.errorString());
        return result;
    }
    return fitted(std::move(image), format == "gif" ? QByteArray("png") : format, maxBytes);
}

} // namespace

QByteArray stripGifMetadata(QByteArrayView gif)
{
    // GIF89a (and 87a): header, logical screen descriptor with its optional colour table, then blocks
    // up to the trailer 0x3B. Extensions and image data are runs of sub-blocks, each a length byte and
    // that many bytes, ended by a zero length.
    const auto *p = reinterpret_cast<const unsigned char *>(gif.data());
    const qsizetype n = gif.size();
    if (n < 13 || (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0))
        return QByteArray();
    qsizetype at = 13;
    if (p[10] & 0x80)
        at += 3 * (qsizetype(1) << ((p[10] & 0x07) + 1));
    if (at > n)
        return QByteArray();
    QByteArray out(gif.first(at).toByteArray());
    // The end of the sub-blocks that start at `from`, past their zero length; -1 when cut short.
    const auto subBlocksEnd = [&](qsizetype from) -> qsizetype {
        while (from < n) {
            const unsigned char length = p[from];
            from += 1 + length;
            if (length == 0)
                return from;
        }
        return -1;
    };
    while (at < n) {
        const unsigned char kind = p[at];
        if (kind == 0x3B) {
            out.append(char(0x3B));
            return out;
        }
        if (kind == 0x2C) {
            // Image descriptor: 10 bytes, an optional local colour table, the LZW code size, the data.
            if (at + 10 > n)
                return QByteArray();
            qsizetype end = at + 10;
            if (p[at + 9] & 0x80)
                end += 3 * (qsizetype(1) << ((p[at + 9] & 0x07) + 1));
            end += 1;
            if (end > n)
                return QByteArray();
            end = subBlocksEnd(end);
            if (end < 0)
                return QByteArray();
            out.append(gif.sliced(at, end - at));
            at = end;
            continue;
        }
        if (kind != 0x21 || at + 2 > n)
            return QByteArray();
        const unsigned char label = p[at + 1];
        const qsizetype end = subBlocksEnd(at + 2);
        if (end < 0)
            return QByteArray();
        bool keep = label == 0xF9 || label == 0x01; // frame timing and transparency; plain text is drawn
        if (label == 0xFF && at + 3 + 11 <= n && p[at + 2] == 11) {
            const QByteArrayView app = gif.sliced(at + 3, 11);
            keep = app == "NETSCAPE2.0" || app == "ANIMEXTS1.0";
        }
        if (keep)
            out.append(gif.sliced(at, end - at));
        at = end;
    }
    return QByteArray(); // no trailer
}

Preparation prepareImage(const QByteArray &data, qint64 maxBytes)
{
    try {
        return prepareData(data, maxBytes);
    } catch (const std::bad_alloc &) {
        return Preparation{std::nullopt,
                           QStringLiteral("There is not enough memory to prepare this picture.")};
    }
}

Preparation prepareImage(const QImage &image, qint64 maxBytes)
{
    if (image.isNull())
        return Preparation{std::nullopt, QStringLiteral("The clipboard holds no picture.")};
    if (qint64(image.width()) * image.height() > MaxPixels)
        return Preparation{std::nullopt, QStringLiteral("The picture is too large (%1 x %2 pixels).")
                                             .arg(image.width())
                                             .arg(image.height())};
    try {
        return fitted(image, "png", maxBytes);
    } catch (const std::bad_alloc &) {
        return Preparation{std::nullopt,
                           QStringLiteral("There is not enough memory to prepare this picture.")};
    }
}

ImagePreparer::ImagePreparer(QObject *parent)
    : QObject(parent)
{}

// A preparation still running finishes in the pool and its result is dropped with its watcher.
ImagePreparer::~ImagePreparer() = default;

void ImagePreparer::prepare(const QByteArray &data, int ticket)
{
    ++running;
    auto *watcher = new QFutureWatcher<Preparation>(this);
    connect(watcher, &QFutureWatcher<Preparation>::finished, this, [this, watcher, ticket] {
        --running;
        const Preparation result = watcher->result();
        watcher->deleteLater();
        Q_EMIT prepared(ticket, result);
    });
    watcher->setFuture(QtConcurrent::run([data, limit = maxBytes] { return prepareImage(data, limit); }));
}

void ImagePreparer::prepare(const QImage &image, int ticket)
{
    ++running;
    auto *watcher = new QFutureWatcher<Preparation>(this);
    connect(watcher, &QFutureWatcher<Preparation>::finished, this, [this, watcher, ticket] {
        --running;
        const Preparation result = watcher->result();
        watcher->deleteLater();
        Q_EMIT prepared(ticket, result);
    });
    watcher->setFuture(QtConcurrent::run([image, limit = maxBytes] { return prepareImage(image, limit); }));
}

} // namespace Vaziv::Media
