#include "TwitterAccount.h"

#include "ImagePreparation.h"
#include "PostOutcome.h"
#include "TwitterLib.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace Vaziv::Posting {

namespace {

// The created post's id: "id_str" in the classic interface's reply, data.id in today's.
QString postId(const TwitterCli &client)
{
    const QJsonObject reply = QJsonDocument::fromJson(client.resultText().toUtf8()).object();
    const QJsonValue id = client.apiVersion() == 2
                              ? reply.value(QLatin1String("data")).toObject().value(QLatin1String("id"))
                              : reply.value(QLatin1String("id_str"));
    return id.toString();
}

// More than the four images of a post and a few tries; an id the service no longer keeps is of no use.
constexpr qsizetype MaxRememberedUploads = 16;

} // namespace

TwitterAccount::TwitterAccount(TwitterCli *client, QObject *parent)
    : Account(parent)
{
    setClient(client);
}

void TwitterAccount::setClient(TwitterCli *client)
{
    if (cli == client)
        return;
    if (cli)
        disconnect(cli, nullptr, this, nullptr);
    posting = false;
    if (auto *stopped = std::exchange(uploader, nullptr)) {
        stopped->abort();
        stopped->deleteLater();
    }
    cli = client;
    if (cli)
        connect(cli, &TwitterCli::reqDone, this, &TwitterAccount::requestDone);
}

void TwitterAccount::post(const Post &post)
{
    if (!cli) {
        Result result;
        result.account = id();
        result.reason = QStringLiteral("not logged in");
        Q_EMIT finished(result);
        return;
    }
    // Set first: a request that cannot start completes inside SendTwit.
    posting = true;
    if (post.images.isEmpty()) {
        cli->SendTwit(post.text);
        return;
    }
    pendingText = post.text;
    pendingImages = post.images;
    nextImage = 0;
    prepareNext();
}

void TwitterAccount::prepareNext()
{
    // A still picture over the service's 5 MB gets its own smaller version, made from the one the window
    // holds (which other networks may take whole); the rest go as they are.
    for (; nextImage < pendingImages.size(); ++nextImage) {
        const Image &image = pendingImages.at(nextImage);
        if (image.animated || image.bytes.size() <= Vaziv::Media::MaxImageBytes)
            continue;
        if (!preparer) {
            preparer = new Vaziv::Media::ImagePreparer(this);
            connect(preparer, &Vaziv::Media::ImagePreparer::prepared, this, &TwitterAccount::prepared);
        }
        preparer->prepareVersion({image.bytes, image.mimeType, image.size, image.animated},
                                 Vaziv::Media::MaxImageBytes, ++preparation);
        return;
    }
    QList<Vaziv::Media::UploadItem> items;
    for (const Image &image : std::as_const(pendingImages)) {
        Vaziv::Media::UploadItem item = uploads.value(uploadKey(image.bytes));
        if (item.bytes.isEmpty()) {
            item.bytes = image.bytes;
            item.mimeType = image.mimeType;
            item.animated = image.animated;
        }
        item.altText = image.altText;
        items.append(item);
    }
    uploader = new Vaziv::Media::MediaUploader(cli, this);
    connect(uploader, &Vaziv::Media::MediaUploader::finished, this, &TwitterAccount::uploadsDone);
    connect(uploader, &Vaziv::Media::MediaUploader::step, this, &TwitterAccount::step);
    uploader->start(items);
}

void TwitterAccount::prepared(int ticket, const Vaziv::Media::Preparation &result)
{
    if (!posting || uploader || ticket != preparation || nextImage >= pendingImages.size())
        return;
    if (!result.image) {
        posting = false;
        Result r;
        r.account = id();
        r.outcome = Outcome::Refused;
        r.reason = QStringLiteral("A picture cannot be made small enough for the service (5 MB): %1")
                       .arg(result.error);
        Q_EMIT finished(r);
        return;
    }
    Image &image = pendingImages[nextImage];
    image.bytes = result.image->bytes;
    image.mimeType = result.image->mimeType;
    image.size = result.image->size;
    ++nextImage;
    prepareNext();
}

QUrl TwitterAccount::origin() const
{
    return cli ? QUrl(cli->URLTwit) : QUrl();
}

void TwitterAccount::abort()
{
    if (!posting)
        return;
    posting = false;
    ++preparation; // a version still being made is dropped when it comes
    if (auto *stopped = std::exchange(uploader, nullptr)) {
        stopped->abort();
        // What the service took before the stop still counts for the next try.
        for (const Vaziv::Media::UploadItem &item : stopped->items())
            uploads.insert(uploadKey(item.bytes), item);
        stopped->deleteLater();
    }
    if (cli)
        cli->abort();
}

QByteArray TwitterAccount::uploadKey(const QByteArray &bytes) const
{
    // An id belongs to the login that uploaded it.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(cli ? cli->AccessToken.toUtf8() : QByteArray());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(bytes);
    return hash.result();
}

Vaziv::Media::UploadItem TwitterAccount::uploadOf(const QByteArray &bytes) const
{
    return uploads.value(uploadKey(bytes));
}

void TwitterAccount::uploadsDone(bool ok)
{
    auto *done = std::exchange(uploader, nullptr);
    if (!done)
        return;
    done->deleteLater();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto it = uploads.begin(); it != uploads.end();)
        it = it->expiresAt <= now ? uploads.erase(it) : std::next(it);
    for (const Vaziv::Media::UploadItem &item : done->items())
        if (uploads.size() < MaxRememberedUploads || uploads.contains(uploadKey(item.bytes)))
            uploads.insert(uploadKey(item.bytes), item);
    if (!posting)
        return;
    if (!ok) {
        posting = false;
        Result result;
        result.account = id();
        result.httpStatus = done->httpStatus();
        result.reason = done->errorString();
        // The post itself never went out; the service may have refused an image.
        const bool answered = result.httpStatus != 0 && (result.httpStatus < 200 || result.httpStatus > 299);
        result.outcome = answered ? Outcome::Refused : Outcome::NotSent;
        Q_EMIT finished(result);
        return;
    }
    if (!cli) {
        posting = false;
        Result result;
        result.account = id();
        result.reason = QStringLiteral("not logged in");
        Q_EMIT finished(result);
        return;
    }
    cli->SendTwit(std::exchange(pendingText, QString()), done->mediaIds());
}

Result TwitterAccount::resultOf(const TwitterCli &client)
{
    Result result;
    result.account = QStringLiteral("twitter");
    result.httpStatus = client.LastHttpStatus;
    if (client.succeeded()) {
        result.outcome = Outcome::Sent;
        result.remoteId = postId(client);
        return result;
    }
    result.reason = client.errorString();
    // The rule every network's post follows: a success status that could not be read as one, or a server
    // error, may still stand for a post made.
    Vaziv::Networks::ApiReply reply;
    reply.status = client.LastHttpStatus;
    reply.error = reply.status != 0 ? THttpCli::Error::NoError : THttpCli::Error::ConnectionLost;
    reply.requestWritten = client.requestWritten();
    result.outcome = Vaziv::Networks::failedOutcome(reply, reply.status >= 200 && reply.status <= 299);
    if (result.outcome == Outcome::MayHavePosted && reply.status >= 500)
        result.reason += QStringLiteral("; the post may have been made");
    return result;
}

void TwitterAccount::requestDone(TwitterCli *sender)
{
    if (!posting || sender != cli)
        return;
    posting = false;
    // A login begun on the same client ended the post without a completion of its own.
    if (sender->LastReq != trTwit)
        return;
    Q_EMIT finished(resultOf(*sender));
}

} // namespace Vaziv::Posting
