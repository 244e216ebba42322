#pragma once

#include "HttpCli.h"
#include "HttpRequest.h"
#include "Multipart.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class TwitterCli;

// Pictures through today's interface: each one uploaded (in one multipart request, or for a file over
// the one-request size in segments), its description set, and the post then made with their ids by
// TwitterCli::SendTwit. Every request is signed with the login of the client it is given, goes through
// the same exchange (proxy, TLS, time-outs), and follows the service's clock as the client does.
namespace Vaziv::Media {

/// Files up to this size go in one request; larger ones (animated GIFs) in segments of SegmentBytes.
inline constexpr qint64 OneRequestBytes = 5'000'000;
inline constexpr qint64 SegmentBytes = 1'048'576;

/// One picture of a post, with what the service has said about it: its media id stays good until
/// expiresAt (seconds since 1970, by our clock), and `described` is the description it has been given,
/// so that a second attempt at the same post sends neither again.
struct UploadItem
{
    QByteArray bytes;
    QByteArray mimeType;
    bool animated = false;
    QString altText;

    QString mediaId;
    qint64 expiresAt = 0;
    QString described;
    bool hasDescription = false;

    /// Whether the id can still be used at `now`, with a margin for the post that follows.
    bool uploadedAt(qint64 now) const { return !mediaId.isEmpty() && now + 300 < expiresAt; }
};

// The form's helpers are the networks' own; the upload's code names them as its own.
using Vaziv::Networks::FormPart;
using Vaziv::Networks::multipartBody;
using Vaziv::Networks::newBoundary;

/// What a media reply says: data.id, data.expires_after_secs and data.processing_info.
struct MediaReply
{
    QString id;
    qint64 expiresAfterSecs = 0;
    QString state;          ///< "pending", "in_progress", "succeeded", "failed" or empty for none
    int checkAfterSecs = 0; ///< how long to wait before asking again
    QString error;          ///< processing_info.error.message, or the problem's detail or title
};
MediaReply parseMediaReply(const QByteArray &body);

/// The media category for a picture: "tweet_gif" for an animated GIF, "tweet_image" otherwise.
QByteArray mediaCategory(const UploadItem &item);

/// Uploads the pictures of one post and sets their descriptions, one request at a time, and reports
/// once with finished(). A picture whose media id is still good is not uploaded again; a description
/// already set to the same text is not sent again. On failure nothing more is sent; items() keeps what
/// was done, so that the next attempt goes on from there.
class MediaUploader : public QObject
{
    Q_OBJECT
public:
    /// Signs with `client`'s consumer keys and access token, at its endpoints' base.
    explicit MediaUploader(TwitterCli *client, QObject *parent = nullptr);
    ~MediaUploader() override;

    void start(const QList<UploadItem> &items);
    /// Stops at once, without finished(); what was done stays in items().
    void abort();
    bool busy() const { return running; }

    QList<UploadItem> items() const { return work; }
    /// The media ids of the items, in order, once finished(true).
    QStringList mediaIds() const;
    /// Why the last run failed (the service's words, the exchange's reason, the status); never a secret.
    QString errorString() const { return failure; }
    int httpStatus() const { return lastStatus; }

    /// The requests, built without I/O as the uploader sends them (fresh nonce and timestamp, signed).
    Vaziv::Http::OutgoingRequest buildUpload(const UploadItem &item, const QByteArray &boundary);
    Vaziv::Http::OutgoingRequest buildInitialize(const UploadItem &item);
    Vaziv::Http::OutgoingRequest buildAppend(const QString &mediaId, int segment, const QByteArray &bytes,
                                             const QByteArray &boundary);
    Vaziv::Http::OutgoingRequest buildFinalize(const QString &mediaId);
    Vaziv::Http::OutgoingRequest buildStatus(const QString &mediaId);
    Vaziv::Http::OutgoingRequest buildMetadata(const QString &mediaId, const QString &altText);

    /// Milliseconds an upload may pause before it gives up, and the least time the whole of one request
    /// may take; a large body gets more, at 32 KB/s.
    void setExchangeTimeout(int ms) { timeoutMs = ms; }
    void setExchangeDeadline(int ms) { deadlineMs = ms; }
    /// The most seconds waited between two questions about a picture still processed (30 unless changed),
    /// and how many questions are asked in all before giving up (60).
    void setMaxPollWait(int secs) { maxPollSecs = secs; }

Q_SIGNALS:
    void finished(bool ok);
    /// Before each request: which item (from 0) and what the request is, for a progress line.
    void step(int item, const QString &what);

private:
    enum class Stage { Upload, Initialize, Append, Finalize, Status, Metadata };
    Vaziv::Http::OutgoingRequest signedRequest(const QByteArray &method, const QString &url,
                                               const QList<QPair<QString, QString>> &query = {});
    void next();
    void send(Stage stage, const Vaziv::Http::OutgoingRequest &request);
    void replied(THttpCli *exchange);
    void ended(THttpCli *exchange);
    void handle(int status, const QByteArray &body, THttpCli *exchange);
    void fail(const QString &reason, int status);
    void endExchange();
    qint64 now() const;

    QPointer<TwitterCli> client;
    QList<UploadItem> work;
    int current = 0;
    Stage stage = Stage::Upload;
    int segment = 0;
    QString pendingId; // the id of the picture being uploaded, until the service has it whole
    qint64 pendingExpires = 0;
    int polls = 0;
    bool running = false;
    bool resent = false;
    Vaziv::Http::OutgoingRequest lastRequest;
    THttpCli *exchange = nullptr;
    QTimer pollTimer;
    QString failure;
    int lastStatus = 0;
    int timeoutMs = 30000;
    int deadlineMs = 120000;
    int maxPollSecs = 30;
};

} // namespace Vaziv::Media
