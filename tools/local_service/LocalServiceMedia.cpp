// The media endpoints of the local service under today's interface: a picture uploaded in one multipart
// request or in segments (initialize, append, finalize, with its processing state asked after), its
// description, and the checks a post's media ids must pass.
#include "LocalService.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using LocalServiceHttp::Request;
using namespace Qt::StringLiterals;

namespace {

// Byte limits for a whole picture, checked in takePicture and against the total_bytes announced at
// initialization. tweet_gif gets the larger one. The refusal texts "5 MB" and "15 MB" restate
// these numbers and must change with them.
constexpr qint64 MaxImageBytes = 5'000'000;
constexpr qint64 MaxGifBytes = 15'000'000;
// 86400 seconds from upload or initialization. owned() and postedMedia treat an entry whose
// expiresAt lies before now() as unknown.
constexpr qint64 MediaLifetimeSecs = 24 * 3600;
// Counted in code points through toUcs4, so a character outside the BMP counts once rather than as
// two UTF-16 units.
constexpr int MaxAltText = 1000;
// Segment indexes run from 0 to 999, and MediaAppend refuses 1000 or above.
constexpr int MaxSegments = 1000;
// Uploads in segments hold their bytes until finalized; a bound keeps a client from filling memory.
constexpr int MaxOpenUploads = 8;

// Turns the reader's format name into a MIME type. Only "jpeg" differs from "image/" + name: "png"
// gives "image/png", and "jpeg" gives "image/jpeg".
QByteArray mimeOf(const QByteArray &format)
{
    return format == "jpeg" ? "image/jpeg" : "image/" + format;
}

} // namespace

// Checks the bytes of a whole picture and returns a refusal if any check fails, in which case the
// entry is untouched. Otherwise it fills the entry with what mediaReply and postedMedia read
// later. The size is checked first, so oversized bytes never reach the decoder.
std::optional<LocalService::Reply> LocalService::takePicture(const QByteArray &bytes, Media &entry)
{
    const Endpoint endpoint = Endpoint::MediaUpload;
    const bool gif = entry.category == "tweet_gif";
    if (bytes.size() > (gif ? MaxGifBytes : MaxImageBytes))
        return refusal(endpoint, 400,
                       gif ? "An animated GIF may be at most 15 MB." : "An image may be at most 5 MB.");
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The buffer has no file name, so the format can only come from the leading bytes.
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg" && format != "gif" && format != "webp")
        return refusal(endpoint, 400, "The media is not a PNG, JPEG, GIF or WebP image.");
    const QSize size = reader.size();
    // The pixel count is worked out in qint64 so that two large int sides cannot overflow. For
    // example, 20000 × 6000 = 120,000,000 is refused before read() decodes anything.
    if (!size.isValid() || qint64(size.width()) * size.height() > 100'000'000)
        return refusal(endpoint, 400, "The image's size cannot be read or is too large.");
    // Only a GIF of more than one frame counts as animated. A single-frame GIF is a still image
    // and must go as tweet_image.
    const bool animated = format == "gif" && reader.imageCount() > 1;
    if (reader.read().isNull())
        return refusal(endpoint, 400, "The media does not decode as an image.");
    // The category must match what the bytes are. An animated GIF under tweet_image is refused,
    // and so is a still image (a single-frame GIF included) under tweet_gif.
    if (animated != gif)
        return refusal(endpoint, 400,
                       animated ? "An animated GIF goes as media_category tweet_gif."
                                : "tweet_gif is for an animated GIF.");
    // mimeType is set beforehand only by MediaInitialize from media_type. A one-request upload
    // leaves it empty, so this check binds segmented uploads alone.
    if (!entry.mimeType.isEmpty() && entry.mimeType != mimeOf(format))
        return refusal(endpoint, 400, "The media is not of the media_type it was announced as.");
    entry.mimeType = mimeOf(format);
    entry.bytes = bytes.size();
    entry.size = size;
    entry.animated = animated;
    entry.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    entry.complete = true;
    // Animated media starts out processing. The first STATUS question reports pending and then
    // clears it, and postedMedia refuses the media until then.
    entry.processing = animated;
    // The segment bytes are dropped once checked and hashed, since only the metadata and the hash
    // are kept.
    entry.received.clear();
    ++uploadsReceived;
    return std::nullopt;
}

// Builds the JSON shared by upload, initialize, finalize and status. "size" appears only for
// complete entries, and "processing_info" only for complete animated ones. expires_after_secs is
// clamped at 0 for an entry past its expiry.
LocalService::Reply LocalService::mediaReply(const QString &id, const Media &entry, int status) const
{
    QJsonObject data{{u"id"_s, id},
                     {u"media_key"_s, (entry.animated ? u"16_"_s : u"3_"_s) + id},
                     {u"expires_after_secs"_s, qMax<qint64>(0, entry.expiresAt - now())}};
    if (entry.complete)
        data.insert(u"size"_s, entry.bytes);
    if (entry.complete && entry.animated)
        data.insert(u"processing_info"_s,
                    entry.processing
                        ? QJsonObject{{u"state"_s, u"pending"_s}, {u"check_after_secs"_s, 1}}
                        : QJsonObject{{u"state"_s, u"succeeded"_s}, {u"progress_percent"_s, 100}});
    Reply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = QJsonDocument(QJsonObject{{u"data"_s, data}}).toJson(QJsonDocument::Compact);
    return reply;
}

// Dispatches one media endpoint. The lambdas below are shared by the cases. pathId names the
// upload for append and finalize. STATUS reads media_id from verified.others, and metadata reads
// its id from the JSON body.
LocalService::Reply LocalService::media(const Request &request, Endpoint endpoint, const Verified &verified,
                                        const QString &pathId)
{
    const auto refuse = [endpoint](int status, const char *message) {
        return refusal(endpoint, status, message);
    };
    // Media ids are the login's own: another login's id is as unknown as one never issued.
    const auto owned = [this, &verified](const QString &id) -> Media * {
        const auto it = mediaStore.items.find(id);
        if (it == mediaStore.items.end() || it->owner != verified.token || it->expiresAt < now())
            return nullptr;
        return &*it;
    };
    // Gives nullopt when the content-type carries no boundary.
    const auto multipart = [&request]() -> std::optional<QList<LocalServiceHttp::FormPart>> {
        const QByteArray boundary = LocalServiceHttp::multipartBoundary(request.header("content-type"));
        if (boundary.isEmpty())
            return std::nullopt;
        return LocalServiceHttp::parseMultipart(request.body, boundary);
    };
    // Returns null unless exactly one part has the name. A field given twice is treated like a
    // missing one.
    const auto field = [](const QList<LocalServiceHttp::FormPart> &parts, QByteArrayView name) {
        const LocalServiceHttp::FormPart *found = nullptr;
        int count = 0;
        for (const auto &part : parts)
            if (part.name == name) {
                found = &part;
                ++count;
            }
        return count == 1 ? found : nullptr;
    };
    const auto json = [&request]() -> std::optional<QJsonObject> {
        // Only the media type before any ";" is compared, case-insensitively, so
        // "Application/JSON; charset=utf-8" passes.
        if (request.header("content-type").split(';').constFirst().trimmed().toLower() != "application/json")
            return std::nullopt;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return std::nullopt;
        return doc.object();
    };
    // Ids are decimal numbers counting up from lastMediaId. An id is drawn only once an entry is
    // about to be stored.
    const auto newId = [this] { return QString::number(++lastMediaId); };

    switch (endpoint) {
    // The entry is stored only after takePicture accepts it, so a refused upload leaves no entry
    // and uses up no id.
    case Endpoint::MediaUpload: {
        const auto parts = multipart();
        if (!parts)
            return refuse(400, "The body must be multipart/form-data.");
        const auto *mediaPart = field(*parts, "media");
        const auto *category = field(*parts, "media_category");
        if (!mediaPart)
            return refuse(400, "One media field is required.");
        if (!category || (category->data != "tweet_image" && category->data != "tweet_gif"))
            return refuse(400, "media_category must be tweet_image or tweet_gif.");
        Media entry;
        entry.owner = verified.token;
        entry.category = category->data;
        if (auto refused = takePicture(mediaPart->data, entry))
            return *refused;
        entry.expiresAt = now() + MediaLifetimeSecs;
        const QString id = newId();
        mediaStore.insert(id, entry);
        return mediaReply(id, entry, 200);
    }
    case Endpoint::MediaStatus: {
        QString command, id;
        // If a name is repeated, the last value given wins.
        for (const auto &[name, value] : verified.others) {
            if (name == u"command")
                command = value;
            else if (name == u"media_id")
                id = value;
        }
        if (command != u"STATUS")
            return refuse(400, "command must be STATUS.");
        Media *entry = owned(id);
        // A segmented upload that is not finalized answers 404, just like an unknown id.
        if (!entry || !entry->complete)
            return refuse(404, "No such media.");
        // The reply is built before processing is cleared. So for an animated GIF the first STATUS
        // reports pending, and the next one reports succeeded.
        const Reply reply = mediaReply(id, *entry, 200);
        entry->processing = false; // processed by the next question
        return reply;
    }
    case Endpoint::MediaInitialize: {
        const auto body = json();
        if (!body)
            return refuse(400, "The body must be a JSON object.");
        const QString type = body->value(u"media_type"_s).toString();
        const QString category = body->value(u"media_category"_s).toString();
        // A missing or non-numeric total_bytes reads as 0, which the range check below refuses.
        const double total = body->value(u"total_bytes"_s).toDouble();
        if (type != u"image/png" && type != u"image/jpeg" && type != u"image/gif" && type != u"image/webp")
            return refuse(400, "media_type must be image/png, image/jpeg, image/gif or image/webp.");
        if (category != u"tweet_image" && category != u"tweet_gif")
            return refuse(400, "media_category must be tweet_image or tweet_gif.");
        const qint64 limit = category == u"tweet_gif" ? MaxGifBytes : MaxImageBytes;
        // Written as !(total >= 1) so that NaN fails too. The check also refuses fractions such as
        // 1024.5 and anything over the limit, such as 5000001 for tweet_image.
        if (!(total >= 1) || total > double(limit) || total != std::floor(total))
            return refuse(400, category == u"tweet_gif" ? "An animated GIF may be at most 15 MB."
                                                        : "An image may be at most 5 MB.");
        // Counts every incomplete entry of this login in the store. No expiry is checked in this
        // loop.
        int open = 0;
        for (const Media &m : std::as_const(mediaStore.items))
            open += !m.complete && m.owner == verified.token;
        if (open >= MaxOpenUploads)
            return refuse(429, "Too many uploads in progress.");
        Media entry;
        entry.owner = verified.token;
        // Stored as Latin-1 so that takePicture can compare it with mimeOf. Both values are
        // already limited to the ASCII ones checked above.
        entry.category = category.toLatin1();
        entry.mimeType = type.toLatin1();
        entry.totalBytes = qint64(total);
        entry.expiresAt = now() + MediaLifetimeSecs;
        const QString id = newId();
        mediaStore.insert(id, entry);
        return mediaReply(id, entry, 200);
    }
    case Endpoint::MediaAppend: {
        Media *entry = owned(pathId);
        if (!entry)
            return refuse(404, "No such media.");
        if (entry->complete)
            return refuse(400, "The upload is finalized already.");
        const auto parts = multipart();
        if (!parts)
            return refuse(400, "The body must be multipart/form-data.");
        const auto *mediaPart = field(*parts, "media");
        const auto *index = field(*parts, "segment_index");
        bool ok = false;
        const int segment = index ? index->data.toInt(&ok) : -1;
        if (!mediaPart || !ok)
            return refuse(400, "media and segment_index are required.");
        // Segments must arrive as 0, 1, 2, … with none skipped. entry->segments counts the
        // segments accepted so far, so resending an accepted index is refused.
        if (segment != entry->segments || segment >= MaxSegments)
            return refuse(400, "segment_index out of order.");
        // The running total may never pass the announced total_bytes, and finalize requires it to
        // equal that total exactly.
        if (entry->received.size() + mediaPart->data.size() > entry->totalBytes)
            return refuse(400, "More bytes than total_bytes.");
        entry->received += mediaPart->data;
        ++entry->segments;
        Reply reply;
        // Success carries no body.
        reply.status = 204;
        return reply;
    }
    case Endpoint::MediaFinalize: {
        Media *entry = owned(pathId);
        if (!entry)
            return refuse(404, "No such media.");
        if (entry->complete)
            return refuse(400, "The upload is finalized already.");
        if (entry->received.size() != entry->totalBytes)
            return refuse(400, "The segments do not add up to total_bytes.");
        // takePicture is handed a copy rather than entry->received, which it clears.
        const QByteArray bytes = entry->received;
        // A failed finalize removes the id altogether, so the client must initialize again.
        if (auto refused = takePicture(bytes, *entry)) {
            mediaStore.items.remove(pathId);
            return *refused;
        }
        return mediaReply(pathId, *entry, 200);
    }
    case Endpoint::MediaMetadata: {
        const auto body = json();
        if (!body)
            return refuse(400, "The body must be a JSON object.");
        const QString id = body->value(u"id"_s).toString();
        // A missing level at any depth yields an undefined value, which is refused below as not a
        // string.
        const QJsonValue text =
            body->value(u"metadata"_s).toObject().value(u"alt_text"_s).toObject().value(u"text"_s);
        Media *entry = owned(id);
        // A description can only be set on complete media.
        if (!entry || !entry->complete)
            return refuse(404, "No such media.");
        if (!text.isString())
            return refuse(400, "metadata.alt_text.text is required.");
        // For example, 1000 emoji take 2000 UTF-16 units but only 1000 code points, and are
        // accepted.
        if (text.toString().toUcs4().size() > MaxAltText)
            return refuse(400, "The description may be at most 1000 characters.");
        // postedMedia copies the text into each PostedImage, so a later change does not reach an
        // earlier post.
        entry->altText = text.toString();
        Reply reply;
        reply.status = 200;
        reply.contentType = "application/json; charset=utf-8";
        reply.body =
            QJsonDocument(
                QJsonObject{
                    {u"data"_s,
                     QJsonObject{{u"id"_s, id},
                                 {u"associated_metadata"_s,
                                  QJsonObject{{u"alt_text"_s, QJsonObject{{u"text"_s, entry->altText}}}}}}}})
                .toJson(QJsonDocument::Compact);
        return reply;
    }
    default:
        return refuse(404, "no such endpoint");
    }
}

// Checks a post's media object and appends one PostedImage per id to images, in the given order.
// It returns a refusal at the first failing check, and images may already hold entries appended
// before that point.
std::optional<LocalService::Reply> LocalService::postedMedia(const QJsonValue &mediaValue,
                                                             const QString &token, QList<PostedImage> &images)
{
    const auto refuse = [](int status, const char *message) {
        return refusal(Endpoint::Tweet, status, message);
    };
    const QJsonValue ids = mediaValue.toObject().value(u"media_ids"_s);
    // A missing media_ids, a non-array and an empty array are all refused alike.
    if (!ids.isArray() || ids.toArray().isEmpty())
        return refuse(400, "media.media_ids must be a list of media ids.");
    QStringList seen;
    for (const QJsonValue &value : ids.toArray()) {
        const QString id = value.toString();
        const auto it = mediaStore.items.constFind(id);
        // A non-string, an unknown id, another login's id and an expired id all get the same
        // answer.
        if (!value.isString() || it == mediaStore.items.cend() || it->owner != token || it->expiresAt < now())
            return refuse(400, "Your media IDs are invalid.");
        // Covers a segmented upload not yet finalized, and an animated GIF whose status has not
        // been asked yet.
        if (!it->complete || it->processing)
            return refuse(400, "The media is not ready yet.");
        // A duplicate is found only after its first occurrence has passed the checks above.
        if (seen.contains(id))
            return refuse(400, "A media id is given twice.");
        seen.append(id);
        images.append(PostedImage{it->mimeType, it->bytes, it->size, it->animated, it->sha256, it->altText});
    }
    bool animated = false;
    for (const PostedImage &image : images)
        animated = animated || image.animated;
    // The limits are checked after all ids. So five valid ids, or a GIF alongside a still image,
    // pass one by one and are refused here.
    if (images.size() > 4 || (animated && images.size() > 1))
        return refuse(400, "A post carries up to four images, or one animated GIF.");
    return std::nullopt;
}
