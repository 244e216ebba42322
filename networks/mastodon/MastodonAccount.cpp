/*
 * Carries one post to a Mastodon server as a state machine driven by a single ApiExchange. post()
 * opens the sealed token (or reuses it) and start() checks the server and token. uploadNext() then
 * uploads each image, shrinking an oversized still through ImagePreparer first and polling one the
 * server still processes on mediaTimer, before send() posts the status. replied() routes every
 * exchange reply by the current state, and finish() resets the per-post fields and emits
 * finished(). A generation counter, raised by post() and abort(), lets callbacks queued for an
 * earlier post drop out.
 */
#include "MastodonAccount.h"

#include "DataProtection.h"
#include "MastodonApi.h"
#include "Multipart.h"
#include "PostOutcome.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>

// Hosts and outcomes only: the token, the key's post and the text never reach a log.
Q_LOGGING_CATEGORY(lcMastodonPost, "vaziv.mastodon.post", QtInfoMsg)

using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;
using Vaziv::Posting::Result;

namespace Vaziv::Mastodon {

// settledOutcome decides Sent, MayHavePosted and NotSent; whatever it leaves is a refusal, and
// only its reason is worded here.
Result postOutcome(const ApiReply &reply, const QString &host)
{
    if (std::optional<Result> settled =
            Vaziv::Networks::settledOutcome(reply, host, {readStatusId, readError}))
        return *settled;
    // The server's own words from the error body, empty when it sent none; `said` puts ": " before
    // them only when there are some.
    const QString words = readError(reply.body);
    const QString said = words.isEmpty() ? QString() : QStringLiteral(": ") + words;
    Result result;
    result.httpStatus = reply.status;
    result.outcome = Outcome::Refused;
    // The reset time comes from X-RateLimit-Reset, which the requests keep through keepHeaders. It
    // is shown in local time in the locale's short format; when the header is missing or
    // unreadable, no time is named.
    if (reply.status == 429) {
        const QDateTime until = rateLimitReset(reply.headers.value("X-RateLimit-Reset"));
        result.reason = until.isValid()
                            ? QStringLiteral("%1 limits posting until %2 (HTTP status 429).")
                                  .arg(host, QLocale().toString(until.toLocalTime(), QLocale::ShortFormat))
                            : QStringLiteral("%1 limits posting for now (HTTP status 429).").arg(host);
    } else if (reply.status == 401 || reply.status == 403) {
        result.reason =
            QStringLiteral("%1 refused the login%2 (HTTP status %3). Remove the account and add it "
                           "again in Accounts.")
                .arg(host, said)
                .arg(reply.status);
    } else {
        // For example, a 422 whose body says "Validation failed" becomes "host says: Validation
        // failed (HTTP status 422)."; with no words it becomes "host refused the post (HTTP status
        // 422).".
        result.reason = (words.isEmpty() ? QStringLiteral("%1 refused the post").arg(host)
                                         : QStringLiteral("%1 says: %2").arg(host, words)) +
                        QStringLiteral(" (HTTP status %1).").arg(reply.status);
    }
    return result;
}

MastodonAccount::MastodonAccount(const QUrl &server, const QByteArray &sealedToken, const QString &name,
                                 QObject *parent)
    : Account(parent)
    , exchange(this)
    , base(server)
    , sealed(sealedToken)
    , accountName(name)
{
    // Every reply of the exchange, whether upload, media poll or status, comes through replied(),
    // which picks its handler by state.
    connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, &MastodonAccount::replied);
    mediaTimer.setSingleShot(true);
    connect(&mediaTimer, &QTimer::timeout, this, &MastodonAccount::askAfterMedia);
}

QString MastodonAccount::id() const
{
    return accountId(accountName);
}

void MastodonAccount::post(const Vaziv::Posting::Post &post)
{
    // Ends any running request, poll timer and pending callbacks of an earlier post before this
    // one's fields are overwritten.
    abort();
    text = post.text;
    key = post.key;
    images = post.images;
    // Only this post's ids are cleared; the `uploaded` cache survives, so a resend can reuse
    // images sent before.
    mediaIds.clear();
    state = State::OpeningToken;
    // Captured by the callbacks below; abort() or a later post() raises generation, and a callback
    // whose value no longer matches does nothing.
    const quint64 current = generation;
    // The token is already open from an earlier post, so the keyring is not asked again.
    if (!token.isEmpty()) {
        // From the event loop as well, so that every post ends the same way.
        QMetaObject::invokeMethod(
            this,
            [this, current] {
                // Both checks are needed: a newer post changes generation, and a post that already
                // finished is no longer in OpeningToken.
                if (current == generation && state == State::OpeningToken)
                    start();
            },
            Qt::QueuedConnection);
        return;
    }
    // Opens the token asynchronously; the callback runs later and must check again that this post
    // is still the current one.
    Vaziv::unprotectDataLater(sealed, this, [this, current](const Vaziv::Unprotected &opened) {
        if (current != generation || state != State::OpeningToken)
            return;
        const QString plain = opened.plain ? QString::fromUtf8(*opened.plain) : QString();
        if (plain.isEmpty()) {
            Result result;
            // "it is empty." when the opening succeeded but held no text; otherwise the opener's
            // own error.
            result.reason =
                QStringLiteral("The login of %1 cannot be opened: %2")
                    .arg(accountName, opened.plain ? QStringLiteral("it is empty.") : opened.errorString);
            return finish(result);
        }
        // Kept open for later posts of this account object.
        token = plain;
        start();
    });
}

void MastodonAccount::start()
{
    // The accounts file may have been edited since the login: its server and token are checked at each post.
    if (const QString problem = Vaziv::Networks::serverProblem(base); !problem.isEmpty()) {
        Result result;
        result.reason = QStringLiteral("The server of %1 in the accounts file cannot be used: %2. Remove the "
                                       "account and add it again in Accounts.")
                            .arg(accountName, problem);
        return finish(result);
    }
    // The token is placed in an Authorization header line, so a quote or control character would
    // break the request.
    if (!Vaziv::Networks::fitsHeader(token)) {
        Result result;
        result.reason = QStringLiteral("The login of %1 cannot be used: it holds a quote or a control "
                                       "character. Remove the account and add it again in Accounts.")
                            .arg(accountName);
        return finish(result);
    }
    if (images.isEmpty())
        send();
    else
        uploadNext();
}

// SHA-256 over the description, a zero byte and the image bytes. The zero byte marks where the
// description ends, so the same image with another description gets another key, and a changed
// description means a new upload.
QByteArray MastodonAccount::uploadKey(const Vaziv::Posting::Image &image) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(image.altText.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(image.bytes);
    return hash.result();
}

void MastodonAccount::uploadNext()
{
    // Servers drop media no status took within a day; an hour is well inside that.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Reuses cached ids in order, starting from the first image without one, and stops at the
    // first miss or at an entry older than 3600 s. For example, with three images of which the
    // first two were uploaded ten minutes ago, two ids are taken and only the third is uploaded.
    while (mediaIds.size() < images.size()) {
        const auto known = uploaded.constFind(uploadKey(images.at(mediaIds.size())));
        if (known == uploaded.cend() || known->at.secsTo(now) > 3600)
            break;
        mediaIds.append(known->id);
    }
    // Every image was found in the cache, so the status goes out without any upload.
    if (mediaIds.size() == images.size())
        return send();
    const Vaziv::Posting::Image &image = images.at(mediaIds.size());
    // Only still images are shrunk; an animated image goes up at its given size.
    if (!image.animated && image.bytes.size() > imageLimit) {
        // This server's own version, made from the picture as the window holds it.
        state = State::Preparing;
        if (!preparer) {
            preparer = new Vaziv::Media::ImagePreparer(this);
            connect(preparer, &Vaziv::Media::ImagePreparer::prepared, this, &MastodonAccount::prepared);
        }
        // The raised ticket lets prepared() drop a result that belongs to an earlier preparation.
        preparer->prepareVersion({image.bytes, image.mimeType, image.size, image.animated}, imageLimit,
                                 ++preparation);
        return;
    }
    state = State::Uploading;
    // The file name's extension comes from the part of the MIME type after "/", e.g. "image/png"
    // gives "image.png"; a type without "/" is used whole.
    const QByteArray extension = image.mimeType.mid(image.mimeType.indexOf('/') + 1);
    QList<Vaziv::Networks::FormPart> parts{{"file", image.bytes, "image." + extension, image.mimeType}};
    if (!image.altText.isEmpty())
        parts.append({"description", image.altText.toUtf8(), {}, {}});
    // newBoundary receives the image bytes and the last part's data, so the boundary is chosen
    // with the body's content in view.
    const QByteArray boundary =
        Vaziv::Networks::newBoundary({image.bytes, QByteArrayView(parts.last().data)});
    Vaziv::Networks::ApiRequest request;
    QUrl url = base;
    url.setPath(QStringLiteral("/api/v2/media"));
    request.method = "POST";
    request.url = url.toString(QUrl::FullyEncoded);
    request.headers = {QStringLiteral("Authorization: Bearer ") + token};
    request.contentType = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
    request.body = Vaziv::Networks::multipartBody(parts, boundary);
    request.keepHeaders = {"X-RateLimit-Reset"};
    qCDebug(lcMastodonPost).noquote() << "uploading image" << mediaIds.size() + 1 << "to" << accountName;
    exchange.start(request);
}

void MastodonAccount::prepared(int ticket, const Vaziv::Media::Preparation &result)
{
    // Drops a result that arrives after abort(), after finish(), or for an earlier ticket.
    if (state != State::Preparing || ticket != preparation)
        return;
    // A failed preparation, or one still over the limit, refuses the whole post before any status
    // is sent.
    if (!result.image || result.image->bytes.size() > imageLimit) {
        Result r;
        r.outcome = Outcome::Refused;
        r.reason = QStringLiteral("A picture cannot be made small enough for %1 (%2 bytes): %3")
                       .arg(accountName, QLocale().toString(imageLimit),
                            result.error.isEmpty() ? QStringLiteral("it stays too large.") : result.error);
        return finish(r);
    }
    // The prepared version replaces the image at the position now being uploaded; uploadNext()
    // then finds it within the limit and uploads it.
    Vaziv::Posting::Image &image = images[mediaIds.size()];
    image.bytes = result.image->bytes;
    image.mimeType = result.image->mimeType;
    image.size = result.image->size;
    uploadNext();
}

void MastodonAccount::askAfterMedia()
{
    // A timeout that fires after the post finished or was aborted is ignored.
    if (state != State::Waiting)
        return;
    state = State::Asking;
    Vaziv::Networks::ApiRequest request;
    QUrl url = base;
    url.setPath(QStringLiteral("/api/v1/media/") + pendingMedia);
    request.url = url.toString(QUrl::FullyEncoded);
    request.headers = {QStringLiteral("Authorization: Bearer ") + token};
    exchange.start(request);
}

void MastodonAccount::mediaReplied(const ApiReply &reply)
{
    const QString host = base.host();
    // No answer means the upload never reached the server, and the status was never sent.
    if (!reply.answered()) {
        // The status itself never went out.
        Result result;
        result.reason = QStringLiteral("Cannot send an image to %1: %2.").arg(host, reply.errorString);
        return finish(result);
    }
    const std::optional<QString> id = readMediaId(reply.body);
    // 202 means the server is still processing, both on upload and on a poll; 206 counts as
    // processing only on a poll (Asking).
    const bool processing = reply.status == 202 || (state == State::Asking && reply.status == 206);
    // A success needs a readable id; without one the reply falls through to the failure path
    // below.
    if ((reply.status == 200 || processing) && id) {
        if (processing) {
            // As the server asks: look again a little later, for about a minute; a post held longer for its
            // picture is one the user has given up on.
            if (mediaQuestions++ == 0)
                mediaClock.start();
            // The clock starts at the first processing answer, so patience covers the whole
            // polling for this image, not each single wait.
            if (mediaClock.hasExpired(mediaPatienceMs)) {
                Result result;
                result.reason = QStringLiteral("%1 did not finish processing an image within %2 seconds, so "
                                               "the post was not sent; send it again later.")
                                    .arg(host)
                                    .arg(qMax(1, mediaPatienceMs / 1000));
                return finish(result);
            }
            pendingMedia = *id;
            // The wait doubles from firstMediaWaitMs up to 5 s. With the default 500 ms: 500,
            // 1000, 2000, 4000, 5000, 5000…
            mediaWaitMs = mediaWaitMs == 0 ? firstMediaWaitMs : qMin(mediaWaitMs * 2, 5000);
            state = State::Waiting;
            // The last question comes as the time runs out, not a whole wait after it.
            const qint64 left = std::max<qint64>(0, mediaPatienceMs - mediaClock.elapsed());
            // With 60000 ms of patience, 58000 elapsed and a 5000 ms wait, the timer is set to
            // 2000 ms.
            mediaTimer.start(int(std::min<qint64>(mediaWaitMs, left)));
            return;
        }
        // The backoff and counter reset so the next image starts polling afresh.
        mediaWaitMs = 0;
        mediaQuestions = 0;
        // Stored under the key of the image as it was uploaded, with the time used for the
        // one-hour reuse check.
        uploaded.insert(uploadKey(images.at(mediaIds.size())), {*id, QDateTime::currentDateTimeUtc()});
        mediaIds.append(*id);
        return uploadNext();
    }
    // postOutcome supplies the server's wording. The outcome is then overridden, because a failed
    // media step means no status was made: a server error counts as NotSent, anything else as
    // Refused.
    Result result = postOutcome(reply, host);
    // A refused image is a refused post; one not taken for a server error is none made either.
    result.outcome = reply.status >= 500 ? Outcome::NotSent : Outcome::Refused;
    // The server accepted the image, but no usable media id could be read from its answer.
    if (reply.status == 200 || processing)
        result.reason = QStringLiteral("%1 took an image but its answer cannot be read (HTTP status %2).")
                            .arg(host)
                            .arg(reply.status);
    return finish(result);
}

void MastodonAccount::send()
{
    state = State::Posting;
    Vaziv::Networks::ApiRequest request;
    QUrl url = base;
    url.setPath(QStringLiteral("/api/v1/statuses"));
    request.method = "POST";
    request.url = url.toString(QUrl::FullyEncoded);
    request.headers = {QStringLiteral("Authorization: Bearer ") + token};
    // A key that could break its header line is no key; the post then goes without one.
    if (!key.isEmpty() && !key.contains(u'\r') && !key.contains(u'\n') && !key.contains(QChar(u'\0')))
        request.headers.append(QStringLiteral("Idempotency-Key: ") + key);
    request.contentType = QStringLiteral("application/x-www-form-urlencoded");
    request.body = statusBody(text, mediaIds);
    request.keepHeaders = {"X-RateLimit-Reset"};
    qCDebug(lcMastodonPost).noquote() << "posting to" << accountName;
    exchange.start(request);
}

void MastodonAccount::replied(const ApiReply &reply)
{
    // Replies in the upload or poll states go to the media handler; a reply arriving while Idle or
    // in any other state is dropped.
    if (state == State::Uploading || state == State::Asking)
        return mediaReplied(reply);
    if (state != State::Posting)
        return;
    finish(postOutcome(reply, base.host()));
}

void MastodonAccount::finish(Result result)
{
    // The token, key and `uploaded` cache are kept, so a resend of the same post can reuse both
    // its images and its idempotency key.
    state = State::Idle;
    text.clear();
    images.clear();
    mediaTimer.stop();
    mediaWaitMs = 0;
    mediaQuestions = 0;
    // Every result is stamped with this account's id before it is emitted.
    result.account = id();
    if (result.outcome == Outcome::Sent)
        qCInfo(lcMastodonPost).noquote() << "posted to" << accountName;
    else
        qCInfo(lcMastodonPost).noquote() << "not posted to" << accountName << ":" << result.reason;
    Q_EMIT finished(result);
}

void MastodonAccount::abort()
{
    // Invalidates the queued start() and the token-opening callback; state Idle also makes a
    // pending preparation or poll timeout do nothing.
    ++generation;
    exchange.abort();
    mediaTimer.stop();
    mediaWaitMs = 0;
    mediaQuestions = 0;
    state = State::Idle;
}

} // namespace Vaziv::Mastodon
