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
#include <turbojpeg.h>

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
// A picture of a palette or of greys stays one, which a PNG writes in a quarter of the bytes or less.
QImage pixelsOnly(QImage image)
{
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Grayscale8)
        format = image.format();
    if (image.format() != format)
        image = image.convertToFormat(format);
    if (image.isNull())
        return image;
    auto *decoded = new QImage(std::move(image));
    QImage pixels(
        decoded->constBits(), decoded->width(), decoded->height(), decoded->bytesPerLine(), decoded->format(),
        [](void *info) { delete static_cast<QImage *>(info); }, decoded);
    if (format == QImage::Format_Indexed8)
        pixels.setColorTable(decoded->colorTable());
    return pixels;
}

QByteArray encoded(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (format == "png")
        writer.setCompression(100); // Qt's scale: 100 is zlib's level 9, and 9 would be its level 0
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

// Qt refuses to decode a picture whose pixels take more than its allocation limit (128 MB unless set),
// which a 33-megapixel photo already does; our own bound on the pixels is the one that holds.
constexpr int AllocationLimitMB = int((MaxPixels * 4 + (1 << 20) - 1) >> 20);

void raiseAllocationLimit()
{
    static const bool raised = [] {
        if (QImageReader::allocationLimit() < AllocationLimitMB)
            QImageReader::setAllocationLimit(AllocationLimitMB);
        return true;
    }();
    Q_UNUSED(raised);
}

QString tooLarge(const QSize &size)
{
    return QStringLiteral("The picture is too large (%1 x %2 pixels).").arg(size.width()).arg(size.height());
}

struct Header
{
    QByteArray format;
    QSize size;
    QImageIOHandler::Transformations transformation;
};

// What Qt's reader makes of a file from its header alone, without decoding a pixel.
Header headerOf(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return {reader.format(), reader.size(), reader.transformation()};
}

// A JPEG turned upright without decoding: TurboJPEG moves the blocks of coefficients, which loses
// nothing where the turn maps whole blocks onto whole blocks. Where a partial block at the right or
// bottom edge would have to move, it refuses (TJXOPT_PERFECT) rather than trim the edge, and the caller
// decodes and encodes the picture instead. Null then, or on any warning about the data.
QByteArray turnedJpeg(const QByteArray &jpeg, QImageIOHandler::Transformations turn)
{
    int op;
    switch (int(turn)) {
    case QImageIOHandler::TransformationMirror:
        op = TJXOP_HFLIP;
        break;
    case QImageIOHandler::TransformationFlip:
        op = TJXOP_VFLIP;
        break;
    case QImageIOHandler::TransformationRotate180:
        op = TJXOP_ROT180;
        break;
    case QImageIOHandler::TransformationRotate90:
        op = TJXOP_ROT90;
        break;
    case QImageIOHandler::TransformationRotate270:
        op = TJXOP_ROT270;
        break;
    case QImageIOHandler::TransformationFlipAndRotate90:
        op = TJXOP_TRANSPOSE;
        break;
    case QImageIOHandler::TransformationMirrorAndRotate90:
        op = TJXOP_TRANSVERSE;
        break;
    default:
        return QByteArray();
    }
    tjhandle handle = tjInitTransform();
    if (!handle)
        return QByteArray();
    tjtransform transform{};
    transform.op = op;
    transform.options = TJXOPT_PERFECT;
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    // Markers are copied (only JFIF, Adobe's and the colour profile are left by now); JFIF and Adobe's
    // are written anew by the library from what it read.
    const int failed = tjTransform(handle, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                   static_cast<unsigned long>(jpeg.size()), 1, &out, &outSize, &transform,
                                   TJFLAG_STOPONWARNING);
    QByteArray turned;
    if (!failed && out)
        turned = QByteArray(reinterpret_cast<const char *>(out), qsizetype(outSize));
    tjFree(out);
    tjDestroy(handle);
    return turned;
}

// The file without its metadata blocks, turned upright without decoding, as long as Qt's reader finds
// in it the same kind and size of picture as in the original, upright. Nothing when the file's structure
// is damaged, a turn cannot be made exactly, or the result is over `maxBytes`: the pixels are then
// decoded and encoded again.
std::optional<PreparedImage> losslessCopy(const QByteArray &data, const Header &original, qint64 maxBytes)
{
    const CutPicture cut = cutMetadata(data);
    if (cut.bytes.isNull())
        return std::nullopt;
    QByteArray bytes = cut.bytes;
    QSize upright = original.size;
    if (original.transformation != QImageIOHandler::TransformationNone) {
        if (original.format != "jpeg")
            return std::nullopt;
        bytes = turnedJpeg(bytes, original.transformation);
        if (bytes.isNull())
            return std::nullopt;
        if (original.transformation & QImageIOHandler::TransformationRotate90)
            upright.transpose();
    }
    if (bytes.size() > maxBytes)
        return std::nullopt;
    const Header result = headerOf(bytes);
    if (result.format != original.format || result.size != upright ||
        result.transformation != QImageIOHandler::TransformationNone)
        return std::nullopt;
    return PreparedImage{bytes, mimeFor(original.format), upright, false};
}

// The size to decode a JPEG at that is over `maxBytes`: the area scaled down by the overshoot, since
// bytes go with the area, with a margin for the encoding at the usual quality. libjpeg decodes at an
// eighth, a quarter or a half of the size directly, which is most of the work saved; Qt's reader scales
// the rest smoothly.
QSize jpegDecodeSize(const QSize &size, qint64 fileBytes, qint64 maxBytes)
{
    if (fileBytes <= maxBytes || size.isEmpty())
        return size;
    const double factor = std::sqrt(double(maxBytes) / double(fileBytes) * 0.8);
    if (factor >= 1.0)
        return size;
    return (QSizeF(size) * factor).toSize().expandedTo(QSize(1, 1));
}

Preparation prepareData(const QByteArray &data, qint64 maxBytes)
{
    raiseAllocationLimit();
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
        result.error = tooLarge(size);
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
    const Header original{format, size, reader.transformation()};
    // QImage::toPixelFormat() reads past its table for a format the header does not name.
    const QImage::Format pixelFormat = reader.imageFormat();
    const int depth = pixelFormat > QImage::Format_Invalid && pixelFormat < QImage::NImageFormats
                          ? QImage::toPixelFormat(pixelFormat).bitsPerPixel()
                          : 32;
    // A still GIF goes as PNG, whatever its blocks.
    if (format != "gif" && size.isValid()) {
        if (std::optional<PreparedImage> whole = losslessCopy(data, original, maxBytes)) {
            result.image = std::move(whole);
            return result;
        }
    }
    // EXIF orientation: the pixels are turned as the camera was held, and the tag goes with the rest.
    reader.setAutoTransform(true);
    if (format == "jpeg") {
        const QSize decodeAt = jpegDecodeSize(size, data.size(), maxBytes);
        if (decodeAt != size)
            reader.setScaledSize(decodeAt);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        // Qt's reader refuses pixels past its allocation limit with a word about damage: not the reason.
        if (size.isValid() &&
            qint64(size.width()) * size.height() * qMax(depth, 32) / 8 > (qint64(AllocationLimitMB) << 20))
            result.error = tooLarge(size);
        else
            result.error = unreadable(reader.errorString());
        return result;
    }
    return fitted(std::move(image), format == "gif" ? QByteArray("png") : format, maxBytes);
}

} // namespace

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

Preparation versionFor(const PreparedImage &image, qint64 maxBytes)
{
    if (image.bytes.size() <= maxBytes)
        return Preparation{image, QString()};
    if (image.animated)
        return Preparation{std::nullopt,
                           QStringLiteral("An animated GIF may be at most %1 MB here; this one has %2 MB.")
                               .arg(megabytes(maxBytes), megabytes(image.bytes.size()))};
    return prepareImage(image.bytes, maxBytes);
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

void ImagePreparer::prepareVersion(const PreparedImage &image, qint64 maxBytes, int ticket)
{
    ++running;
    auto *watcher = new QFutureWatcher<Preparation>(this);
    connect(watcher, &QFutureWatcher<Preparation>::finished, this, [this, watcher, ticket] {
        --running;
        const Preparation result = watcher->result();
        watcher->deleteLater();
        Q_EMIT prepared(ticket, result);
    });
    if (image.bytes.size() <= maxBytes)
        watcher->setFuture(QtFuture::makeReadyFuture(Preparation{image, QString()}));
    else
        watcher->setFuture(QtConcurrent::run([image, maxBytes] { return versionFor(image, maxBytes); }));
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
