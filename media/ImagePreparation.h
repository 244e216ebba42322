#pragma once

#include "MetadataCutter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <optional>

// Pictures made fit to post: what leaves the machine is upright, carries none of the file's metadata (a
// phone photo's EXIF block carries where it was taken), and is small enough for the network. Where the file
// already fits, its metadata blocks are cut out and a JPEG is turned without loss, so its pixels are the
// original's; otherwise its pixels alone are encoded again. Pure functions, so they can be tested, fuzzed
// and benchmarked without a window; ImagePreparer runs them without holding up the window.
namespace Vaziv::Media {

/// The service's limits (in bytes, as it counts megabytes): a still image, an animated GIF.
inline constexpr qint64 MaxImageBytes = 5'000'000;
inline constexpr qint64 MaxAnimatedGifBytes = 15'000'000;
/// How many pictures one post carries: four stills, or one animated GIF alone.
inline constexpr int MaxImages = 4;
/// The longest description the service takes, in UTF-16 code units (so never more characters).
inline constexpr int MaxAltTextLength = 1000;
/// The most a picture the window holds for a post may take: what the outbox keeps of a picture, and a
/// Mastodon instance's default limit. Each network takes its own version from it (versionFor()).
inline constexpr qint64 MaxKeptImageBytes = 16 * 1024 * 1024;
/// Pictures larger than this many pixels are refused before they are decoded, so that a small file
/// claiming a vast size cannot take the machine's memory.
inline constexpr qint64 MaxPixels = 100'000'000;

/// A picture ready for upload.
struct PreparedImage
{
    QByteArray bytes;    ///< the encoded picture, no metadata block in it
    QByteArray mimeType; ///< "image/png", "image/jpeg", "image/gif" or "image/webp"
    QSize size;          ///< its size in pixels, upright
    bool animated = false;
};

/// The outcome of one preparation: the picture, or why it cannot be posted (a sentence for the user).
struct Preparation
{
    std::optional<PreparedImage> image;
    QString error;
};

/// Prepares the bytes of a PNG, JPEG, GIF or WebP file. A still PNG, JPEG or WebP within `maxBytes` loses
/// its metadata blocks (cutMetadata()), a JPEG is turned upright by its EXIF orientation with a lossless
/// transform, and Qt's reader must find the same kind and size of picture in the result. Where that
/// cannot be done (a damaged structure, a turn not exact at the edge, over `maxBytes`, a still GIF), the
/// picture is decoded upright, converted to sRGB and encoded again in its own format (a still GIF as
/// PNG, with full compression); over `maxBytes` with less quality and then scaled down until it fits, a
/// JPEG decoded at a reduced scale first. An animated GIF keeps its frames and loses its comment, plain
/// text and application blocks other than the loop count; one over MaxAnimatedGifBytes is refused.
/// Anything else, a picture over MaxPixels, or a file that does not decode, is refused with a reason.
/// Never throws.
Preparation prepareImage(const QByteArray &data, qint64 maxBytes = MaxImageBytes);

/// Prepares a picture that is already pixels (a pasted screenshot): encoded as PNG, scaled down as
/// above when it is larger than `maxBytes`.
Preparation prepareImage(const QImage &image, qint64 maxBytes = MaxImageBytes);

/// The version of `image` (as the window holds it: prepared, within MaxKeptImageBytes) for a network
/// whose limit is `maxBytes`: the very picture where it fits, else one made smaller from it (a JPEG
/// decoded at a reduced scale). So a picture shrinks only for the account whose limit needs it, and
/// every account's copy comes from the same picture, never from another account's smaller copy. An
/// animated GIF over the limit is refused with the limit named, since its frames are not encoded again.
Preparation versionFor(const PreparedImage &image, qint64 maxBytes);

/// Runs a preparation off the window's thread and reports it back on the thread that made this object,
/// exactly once per prepare(). Decoding and encoding a camera's photo takes a good part of a second,
/// too long to hold the window still; the work is a pure function over its own copy of the bytes.
class ImagePreparer : public QObject
{
    Q_OBJECT
public:
    explicit ImagePreparer(QObject *parent = nullptr);
    ~ImagePreparer() override;

    /// Starts preparing `data` (or `image`); `ticket` comes back with the result.
    void prepare(const QByteArray &data, int ticket);
    void prepare(const QImage &image, int ticket);
    /// Starts making versionFor(`image`, `maxBytes`); `ticket` comes back with the result, at once
    /// (through the event loop) when the picture fits as it is.
    void prepareVersion(const PreparedImage &image, qint64 maxBytes, int ticket);
    /// Preparations started and not yet reported.
    int pending() const { return running; }
    /// The size the pictures prepared from now on must fit (another network's limit); MaxImageBytes unless
    /// set.
    void setMaxBytes(qint64 bytes) { maxBytes = bytes; }

Q_SIGNALS:
    void prepared(int ticket, const Vaziv::Media::Preparation &result);

private:
    int running = 0;
    qint64 maxBytes = MaxImageBytes;
};

} // namespace Vaziv::Media
