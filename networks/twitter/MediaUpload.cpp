/*
 * Uploads the pictures of one post to the service, one request at a time. start() copies the items
 * and calls next(), which picks, for the item at `current`, either one multipart upload or, above
 * OneRequestBytes, initialize, append and finalize, and afterwards a metadata request for its
 * description. send() runs each request on its own THttpCli, and replied() or ended() pass the
 * outcome to handle(), which moves to the next stage, polls the status through pollTimer, or calls
 * fail(). Every request comes from signedRequest(), with a bearer token or an OAuth 1.0a HMAC-SHA1
 * signature, and a 401 from a service whose clock is far off corrects the client's clock and sends
 * the same stage once more.
 */
#include "MediaUpload.h"

#include "Config.h"
#include "HttpDate.h"
#include "PostText.h"
#include "TwitterLib.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>

// Messages below info level are off unless the logging rules turn them on.
Q_LOGGING_CATEGORY(lcMedia, "vaziv.media", QtInfoMsg)

namespace Vaziv::Media {

namespace {

// The file name of the multipart part; any type other than JPEG, GIF or WebP gets the PNG name.
QByteArray fileName(const QByteArray &mimeType)
{
    if (mimeType == "image/jpeg")
        return "image.jpg";
    if (mimeType == "image/gif")
        return "image.gif";
    if (mimeType == "image/webp")
        return "image.webp";
    return "image.png";
}

// Control characters become spaces and runs of white space collapse to one. A line over 200
// characters keeps 199 and an ellipsis, 200 in all.
QString oneLine(const QString &text)
{
    QString line;
    for (const QChar c : text)
        line += c.category() == QChar::Other_Control ? QChar(u' ') : c;
    line = line.simplified();
    return line.size() > 200 ? line.left(199) + u'\u2026' : line;
}

// The service's words in a refusal: a problem's detail or title, or the first of its errors.
QString serviceWords(const QByteArray &body)
{
    // A body that is not a JSON object gives an empty object here, so a lookup of "detail" or
    // "title" finds nothing.
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    // Tried in this order: detail, then the first error's message, then title; the first one that
    // is not empty wins.
    QString text = reply.value(u"detail").toString();
    if (text.isEmpty())
        text = reply.value(u"errors").toArray().first().toObject().value(u"message").toString();
    if (text.isEmpty())
        text = reply.value(u"title").toString();
    return oneLine(text);
}

} // namespace

// Any field the reply lacks stays at its empty or zero default, and callers test the id for
// emptiness.
MediaReply parseMediaReply(const QByteArray &body)
{
    MediaReply reply;
    const QJsonObject top = QJsonDocument::fromJson(body).object();
    const QJsonObject data = top.value(u"data").toObject();
    const QJsonValue id = data.value(u"id");
    // A numeric id is taken only from 0 up to below 2^53, where a double still holds every integer
    // exactly, so the conversion keeps every digit; a larger value, such as 1e17, leaves the id
    // empty.
    if (id.isString())
        reply.id = id.toString();
    else if (id.isDouble() && id.toDouble() >= 0 && id.toDouble() < 9007199254740992.0)
        reply.id = QString::number(qint64(id.toDouble()));
    // Only letters and digits: the id goes into request addresses.
    for (const QChar c : std::as_const(reply.id))
        if (!c.isLetterOrNumber() || c.unicode() > 127) {
            reply.id.clear();
            break;
        }
    // Bounded before the conversion: a lifetime past a year is taken as a year, never an overflow.
    reply.expiresAfterSecs =
        qint64(qBound(0.0, data.value(u"expires_after_secs").toDouble(), 365.0 * 24 * 3600));
    // Without processing_info the state is empty, which handle() treats as a picture already done.
    const QJsonObject processing = data.value(u"processing_info").toObject();
    reply.state = processing.value(u"state").toString();
    // Clamped to 0..3600 here; handle() clamps it again to 1..maxPollSecs before it waits.
    reply.checkAfterSecs = qBound(0, processing.value(u"check_after_secs").toInt(), 3600);
    reply.error = oneLine(processing.value(u"error").toObject().value(u"message").toString());
    // With no processing error, the reply's top-level problem words are used instead.
    if (reply.error.isEmpty())
        reply.error = serviceWords(body);
    return reply;
}

QByteArray mediaCategory(const UploadItem &item)
{
    return item.animated ? "tweet_gif" : "tweet_image";
}

// The timer is single-shot, so the next poll is scheduled only once a status reply has come back;
// each time it fires, it asks about pendingId.
MediaUploader::MediaUploader(TwitterCli *client, QObject *parent)
    : QObject(parent)
    , client(client)
{
    pollTimer.setSingleShot(true);
    connect(&pollTimer, &QTimer::timeout, this, [this] { send(Stage::Status, buildStatus(pendingId)); });
}

MediaUploader::~MediaUploader() = default;

// Our own clock, without the client's correction, as expiresAt is kept by our clock.
qint64 MediaUploader::now() const
{
    return UnixTimeUTC();
}

// One entry per item, so an item not yet uploaded gives an empty id in its place.
QStringList MediaUploader::mediaIds() const
{
    QStringList ids;
    for (const UploadItem &item : work)
        ids.append(item.mediaId);
    return ids;
}

Vaziv::Http::OutgoingRequest MediaUploader::signedRequest(const QByteArray &method, const QString &url,
                                                          const QList<QPair<QString, QString>> &query)
{
    // The bearer path is taken only for an API version 2 client that has a bearer token. Otherwise
    // the request is signed with OAuth 1.0a, and a null client signs with empty keys and an empty
    // token.
    if (client && client->apiVersion() == 2 && !client->BearerToken.isEmpty()) {
        // The OAuth 2.0 login proves itself with its token alone; nothing is signed.
        Vaziv::Http::OutgoingRequest request;
        request.method = method;
        request.url = url;
        // The query is added as ?a=b&c=d, with each name and value percent-encoded.
        for (qsizetype i = 0; i < query.size(); ++i)
            request.url +=
                (i ? u'&' : u'?') + PercentEncode(query[i].first) + u'=' + PercentEncode(query[i].second);
        request.authorization = QStringLiteral("Authorization: Bearer ") + client->BearerToken;
        request.referer = client->RefURL;
        request.accept = Vaziv::Http::defaultAccept();
        return request;
    }
    // RFC 5849 section 3.4.1: the protocol parameters and the query, sorted; a multipart or JSON body is
    // not form data and stays out of the base string (section 3.4.1.3.1).
    QString nonce(20, Qt::Uninitialized);
    for (QChar &c : nonce)
        c = QChar(u'A' + char16_t(QRandomGenerator::global()->bounded(26)));
    // Shifted by the client's learned clock correction, which handle() updates after a 401.
    const QString timestamp = QString::number(UnixTimeUTC() + (client ? client->clockCorrection() : 0));
    const QString consumerKey = client ? client->ConsumerKey : QString();
    const QString token = client ? client->AccessToken : QString();
    QList<QPair<QString, QString>> params = {
        {QStringLiteral("oauth_consumer_key"), consumerKey},
        {QStringLiteral("oauth_nonce"), nonce},
        {QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1")},
        {QStringLiteral("oauth_timestamp"), timestamp},
        {QStringLiteral("oauth_token"), token},
        {QStringLiteral("oauth_version"), QStringLiteral("1.0")},
    };
    // The query pairs are encoded once here; the loop below encodes only the protocol values, so
    // query values are not encoded twice.
    for (const auto &[name, value] : query)
        params.append({PercentEncode(name), PercentEncode(value)});
    for (auto &[name, value] : params)
        if (name.startsWith(u"oauth_"))
            value = PercentEncode(value);
    // Sorted by encoded name and then by value (QPair's ordering), as the signature base string
    // requires.
    std::sort(params.begin(), params.end());
    QString joined;
    for (const auto &[name, value] : std::as_const(params)) {
        if (!joined.isEmpty())
            joined += u'&';
        joined += name + u'=' + value;
    }
    // The parameter string is encoded again as a whole: for example, "a=1&b=2" becomes
    // "a%3D1%26b%3D2".
    const QString base =
        QString::fromLatin1(method) + u'&' + PercentEncode(url) + u'&' + PercentEncode(joined);
    // The key is the encoded consumer secret and the encoded token secret joined by '&'; with an
    // empty token secret, the key ends in '&'.
    const QByteArray key = (PercentEncode(client ? client->ConsumerSecret : QString()) + u'&' +
                            PercentEncode(client ? client->AccessTokenSecret : QString()))
                               .toLatin1();
    const QString signature = QString::fromLatin1(
        QMessageAuthenticationCode::hash(base.toLatin1(), key, QCryptographicHash::Sha1).toBase64());

    Vaziv::Http::OutgoingRequest request;
    request.method = method;
    QString target = url;
    // The URL that is sent carries the same encoded query that went into the signed base string.
    for (qsizetype i = 0; i < query.size(); ++i)
        target += (i ? u'&' : u'?') + PercentEncode(query[i].first) + u'=' + PercentEncode(query[i].second);
    request.url = target;
    // The signature is percent-encoded in the header because Base64 may contain '+', '/' and '='.
    request.authorization =
        QStringLiteral("Authorization: OAuth oauth_consumer_key=\"%1\", oauth_nonce=\"%2\", "
                       "oauth_signature=\"%3\", oauth_signature_method=\"HMAC-SHA1\", "
                       "oauth_timestamp=\"%4\", oauth_token=\"%5\", oauth_version=\"1.0\"")
            .arg(PercentEncode(consumerKey), nonce, PercentEncode(signature), timestamp,
                 PercentEncode(token));
    request.referer = client ? client->RefURL : QString();
    request.accept = Vaziv::Http::defaultAccept();
    return request;
}

Vaziv::Http::OutgoingRequest MediaUploader::buildUpload(const UploadItem &item, const QByteArray &boundary)
{
    // A category part and then the file part; the multipart body stays out of the signature.
    auto request = signedRequest("POST", Vaziv::Config::apiBase() + QStringLiteral("/2/media/upload"));
    request.contentType = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
    request.body = multipartBody({{"media_category", mediaCategory(item), {}, {}},
                                  {"media", item.bytes, fileName(item.mimeType), item.mimeType}},
                                 boundary);
    return request;
}

// The JSON body announces the full size and category before any segment is sent; the MIME type
// goes through JsonString, and the category is one of two fixed words.
Vaziv::Http::OutgoingRequest MediaUploader::buildInitialize(const UploadItem &item)
{
    auto request =
        signedRequest("POST", Vaziv::Config::apiBase() + QStringLiteral("/2/media/upload/initialize"));
    request.contentType = QStringLiteral("application/json");
    request.body = "{\"media_type\":" + JsonString(QString::fromLatin1(item.mimeType)) +
                   ",\"total_bytes\":" + QByteArray::number(item.bytes.size()) + ",\"media_category\":\"" +
                   mediaCategory(item) + "\"}";
    return request;
}

// The media id goes into the path as it is, which parseMediaReply allows only for ASCII letters
// and digits.
Vaziv::Http::OutgoingRequest MediaUploader::buildAppend(const QString &mediaId, int segmentIndex,
                                                        const QByteArray &bytes, const QByteArray &boundary)
{
    auto request = signedRequest("POST", Vaziv::Config::apiBase() + QStringLiteral("/2/media/upload/") +
                                             mediaId + QStringLiteral("/append"));
    request.contentType = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
    request.body = multipartBody({{"segment_index", QByteArray::number(segmentIndex), {}, {}},
                                  {"media", bytes, "segment", "application/octet-stream"}},
                                 boundary);
    return request;
}

Vaziv::Http::OutgoingRequest MediaUploader::buildFinalize(const QString &mediaId)
{
    // An empty body: no Content-Type line, Content-Length 0.
    return signedRequest("POST", Vaziv::Config::apiBase() + QStringLiteral("/2/media/upload/") + mediaId +
                                     QStringLiteral("/finalize"));
}

// A GET whose command and media_id travel in the query, so signedRequest() includes them in the
// base string.
Vaziv::Http::OutgoingRequest MediaUploader::buildStatus(const QString &mediaId)
{
    return signedRequest(
        "GET", Vaziv::Config::apiBase() + QStringLiteral("/2/media/upload"),
        {{QStringLiteral("command"), QStringLiteral("STATUS")}, {QStringLiteral("media_id"), mediaId}});
}

Vaziv::Http::OutgoingRequest MediaUploader::buildMetadata(const QString &mediaId, const QString &altText)
{
    auto request = signedRequest("POST", Vaziv::Config::apiBase() + QStringLiteral("/2/media/metadata"));
    request.contentType = QStringLiteral("application/json");
    request.body = "{\"id\":" + JsonString(mediaId) +
                   ",\"metadata\":{\"alt_text\":{\"text\":" + JsonString(altText) + "}}}";
    return request;
}

// abort() first drops any exchange and poll of an earlier run, without finished(). Items that
// already have a good id and the same description are passed over by next().
void MediaUploader::start(const QList<UploadItem> &items)
{
    abort();
    work = items;
    current = 0;
    failure.clear();
    lastStatus = 0;
    running = true;
    next();
}

// Because running becomes false, a fail() already queued by send() does nothing when it runs.
void MediaUploader::abort()
{
    pollTimer.stop();
    endExchange();
    running = false;
}

// Loops over the items, skipping those that are done, and sends at most one request per call;
// handle() calls it again after each picture or description is finished.
void MediaUploader::next()
{
    while (current < work.size()) {
        UploadItem &item = work[current];
        // uploadedAt() keeps a 300 s margin: an id with expiresAt = now() + 200 is uploaded again.
        if (!item.uploadedAt(now())) {
            // A new upload gives a new id, which carries no description yet, so the record of the
            // old one is dropped.
            item.mediaId.clear();
            item.hasDescription = false;
            pendingId.clear();
            // A file of exactly 5,000,000 bytes goes in one request; one of 5,000,001 bytes goes
            // in segments.
            if (item.bytes.size() <= OneRequestBytes) {
                Q_EMIT step(current, QStringLiteral("upload"));
                send(Stage::Upload, buildUpload(item, newBoundary({item.bytes})));
            } else {
                Q_EMIT step(current, QStringLiteral("upload"));
                send(Stage::Initialize, buildInitialize(item));
            }
            return;
        }
        // An empty description is never sent; a non-empty one is sent unless the service already
        // has that exact text.
        if (!item.altText.isEmpty() && !(item.hasDescription && item.described == item.altText)) {
            Q_EMIT step(current, QStringLiteral("description"));
            send(Stage::Metadata, buildMetadata(item.mediaId, item.altText));
            return;
        }
        ++current;
    }
    // Also reached at once for an empty list, so finished(true) is then emitted inside start().
    running = false;
    Q_EMIT finished(true);
}

void MediaUploader::send(Stage what, const Vaziv::Http::OutgoingRequest &request)
{
    // Ending the previous exchange first keeps at most one exchange open, the one in `exchange`.
    endExchange();
    stage = what;
    // polls counts status requests for one picture: Initialize, Finalize, Upload and Metadata
    // reset it, and appends leave it at 0.
    if (what == Stage::Status)
        ++polls;
    if (what != Stage::Status && what != Stage::Append)
        polls = 0;
    lastRequest = request;
    resent = false;
    auto *http = new THttpCli(this);
    exchange = http;
    connect(http, &THttpCli::OnDocEnd, this, &MediaUploader::replied);
    connect(http, &THttpCli::OnRequestDone, this, &MediaUploader::ended);
    http->ExtraSendHeader = request.authorization;
    http->Reference = request.referer;
    http->Accept = request.accept;
    http->URL = request.url;
    http->FollowRelocation = false;
    // Timeout limits a pause. With the default 120000 ms, a 5,000,000-byte body gets a deadline of
    // 5,000,000 / 32 = 156,250 ms, and a small JSON body gets 120000 ms; a deadlineMs of 0 or less
    // sets Deadline to 0.
    http->Timeout = timeoutMs;
    // A picture over a slow line takes longer than a status: 32 KB/s at the least, however long that is.
    http->Deadline = deadlineMs > 0 ? int(qMin<qint64>(std::numeric_limits<int>::max(),
                                                       qMax<qint64>(deadlineMs, request.body.size() / 32)))
                                    : 0;
    // Both buffers belong to the exchange, so its deleteLater() in endExchange() frees them too.
    auto *received = new QBuffer(http);
    received->open(QIODevice::ReadWrite);
    http->RcvdStream = received;
    // Only a POST gets a body stream; the status GET sends none.
    const bool post = request.method == "POST";
    if (post) {
        auto *sent = new QBuffer(http);
        sent->setData(request.body);
        sent->open(QIODevice::ReadOnly);
        http->SendStream = sent;
        http->ContentTypePost = request.contentType;
    }
    try {
        if (post)
            http->PostASync();
        else
            http->GetASync();
    } catch (const std::exception &e) {
        const QString reason = QString::fromUtf8(e.what());
        // Reported from the event loop, as every other ending is: the caller is inside start().
        QMetaObject::invokeMethod(
            this, [this, reason] { fail(reason, 0); }, Qt::QueuedConnection);
        // Closed at once; the failure is reported later, from the queued call.
        endExchange();
    }
}

void MediaUploader::replied(THttpCli *sender)
{
    // A signal from an exchange that has already ended is ignored.
    if (sender != exchange)
        return;
    // The body and status are read before endExchange() aborts the exchange and schedules it for
    // deletion.
    const QByteArray body = static_cast<QBuffer *>(sender->RcvdStream)->data();
    const int status = sender->StatusCode();
    endExchange();
    handle(status, body, sender);
}

void MediaUploader::ended(THttpCli *sender)
{
    if (sender != exchange)
        return;
    const int status = sender->StatusCode();
    const QString reason = sender->errorString();
    // Read before endExchange(), as are the status and the reason.
    const bool bodiless = sender->error() == THttpCli::Error::NoBody;
    endExchange();
    // A segment is taken with 204 and no body at all, which the exchange reports as a reply without one.
    if ((bodiless && status >= 200 && status <= 299) || (status == 401 && !resent)) {
        handle(status, {}, sender);
        return;
    }
    // A status of 200 is passed on as 0, so the message gives only the exchange's reason.
    fail(reason, status == 200 ? 0 : status);
}

void MediaUploader::handle(int status, const QByteArray &body, THttpCli *sender)
{
    lastStatus = status;
    // Clock repair is tried once per request and only with a client. For example, a Date 1000 s
    // ahead of our corrected clock gives a skew of 1000 and a resend; a skew of 200 falls through
    // and the 401 is reported as a refusal.
    if (status == 401 && !resent && client) {
        // As the client does for its own requests: a timestamp refused by a service whose clock is far
        // from ours is mended by its Date, once, and the same request goes again.
        const auto date = Vaziv::Http::parseHttpDate(sender->ReplyHeader("Date"));
        const qint64 skew = date ? *date - (UnixTimeUTC() + client->clockCorrection()) : 0;
        if (qAbs(skew) > 300) {
            client->learnClockCorrection(client->clockCorrection() + skew);
            qCInfo(lcMedia, "the service's clock is %lld s from ours; the request goes again by its clock",
                   static_cast<long long>(skew));
            // The request is rebuilt rather than reused from lastRequest, because the signature
            // covers the timestamp. An append rebuilds its segment from the segment number.
            const Stage again = stage;
            Vaziv::Http::OutgoingRequest request;
            UploadItem &item = work[current];
            switch (again) {
            case Stage::Upload:
                request = buildUpload(item, newBoundary({item.bytes}));
                break;
            case Stage::Initialize:
                request = buildInitialize(item);
                break;
            case Stage::Append: {
                const QByteArray bytes = item.bytes.mid(qsizetype(segment) * SegmentBytes, SegmentBytes);
                request = buildAppend(pendingId, segment, bytes, newBoundary({bytes}));
                break;
            }
            case Stage::Finalize:
                request = buildFinalize(pendingId);
                break;
            case Stage::Status:
                request = buildStatus(pendingId);
                break;
            case Stage::Metadata:
                request = buildMetadata(item.mediaId, item.altText);
                break;
            }
            send(again, request);
            // Set after send(), which clears it, so a second 401 for this request is reported as a
            // failure.
            resent = true;
            return;
        }
    }
    if (status < 200 || status > 299) {
        const QString words = serviceWords(body);
        fail(words.isEmpty() ? QStringLiteral("the service refused the picture")
                             : QStringLiteral("the service says: ") + words,
             status);
        return;
    }
    // Reached only for a 2xx status, for the item whose request has just finished.
    UploadItem &item = work[current];
    const MediaReply reply = parseMediaReply(body);
    // Runs after an upload, a finalize or a status reply, and decides whether the picture is
    // failed, still processing or done.
    const auto processed = [&] {
        if (reply.state == u"failed") {
            fail(QStringLiteral("the service could not process the picture") +
                     (reply.error.isEmpty() ? QString() : QStringLiteral(": ") + reply.error),
                 status);
            return;
        }
        if (reply.state == u"pending" || reply.state == u"in_progress") {
            // Sixty status requests since the last reset give up; with a 30 s wait, that is at
            // most about 30 minutes.
            if (polls >= 60) {
                fail(QStringLiteral("the service took too long to process the picture"), status);
                return;
            }
            // For example, a checkAfterSecs of 0 waits 1 s, and one of 45 waits 30 s with the
            // default cap.
            pollTimer.start(1000 * qBound(1, reply.checkAfterSecs, maxPollSecs));
            return;
        }
        // The id is kept only once processing is over, so a failure leaves the item to be uploaded
        // again next time.
        item.mediaId = pendingId;
        // With no lifetime from the service, the id is taken as good for one day.
        item.expiresAt = now() + (pendingExpires > 0 ? pendingExpires : 86400);
        next();
    };
    switch (stage) {
    case Stage::Upload:
    case Stage::Finalize:
        // A finalize keeps the id from the initialize and ignores any id in its own reply.
        if (stage == Stage::Upload)
            pendingId = reply.id;
        if (pendingId.isEmpty()) {
            fail(QStringLiteral("the service's reply to the upload could not be read"), status);
            return;
        }
        pendingExpires = reply.expiresAfterSecs;
        processed();
        return;
    // Falls through with segment 0 to send the first segment. For example, 12,000,000 bytes go as
    // segments 0 to 11, the last one 465,664 bytes, and then a finalize.
    case Stage::Initialize:
        if (reply.id.isEmpty()) {
            fail(QStringLiteral("the service's reply to the upload could not be read"), status);
            return;
        }
        pendingId = reply.id;
        segment = 0;
        [[fallthrough]];
    case Stage::Append: {
        if (stage == Stage::Append)
            ++segment;
        const qint64 from = qint64(segment) * SegmentBytes;
        if (from < item.bytes.size()) {
            const QByteArray bytes = item.bytes.mid(from, SegmentBytes);
            send(Stage::Append, buildAppend(pendingId, segment, bytes, newBoundary({bytes})));
        } else {
            send(Stage::Finalize, buildFinalize(pendingId));
        }
        return;
    }
    // A status reply without a lifetime keeps the one learned earlier.
    case Stage::Status:
        if (reply.expiresAfterSecs > 0)
            pendingExpires = reply.expiresAfterSecs;
        processed();
        return;
    case Stage::Metadata:
        // Recorded so that a later attempt at the same post does not send the description again.
        item.described = item.altText;
        item.hasDescription = true;
        next();
        return;
    }
}

void MediaUploader::fail(const QString &reason, int status)
{
    // Only the first failure of a run is reported; later calls, and calls after abort(), do
    // nothing.
    if (!running)
        return;
    pollTimer.stop();
    running = false;
    lastStatus = status;
    // A status of 0 means there was no HTTP reply to name, so only the reason is given.
    failure = status != 0 ? reason + QStringLiteral(" (HTTP status %1)").arg(status) : reason;
    Q_EMIT finished(false);
}

void MediaUploader::endExchange()
{
    // The member is cleared first, so that a nested call finds no exchange and returns.
    THttpCli *http = std::exchange(exchange, nullptr);
    if (!http)
        return;
    // Disconnected before Abort(), so that aborting brings no signal back to replied() or ended().
    http->disconnect(this);
    http->Abort();
    // This may run inside one of the exchange's own signals.
    http->deleteLater();
}

} // namespace Vaziv::Media
