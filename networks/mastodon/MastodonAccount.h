#pragma once

#include "Account.h"
#include "ApiExchange.h"
#include "ImagePreparation.h"
#include "MastodonApi.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>
#include <QUrl>

namespace Vaziv::Mastodon {

/// A Mastodon account behind the posting seam: POST /api/v1/statuses with the text and an Idempotency-Key
/// (the post's key), under the account's bearer token. The server keeps the key for an hour and answers a
/// repeat with the status it made the first time, so a post that may have been made can be sent again with
/// the same key safely. The token stays sealed until the first post, and is opened without waiting on the
/// keyring. finished() comes once per post(), always from the event loop; never after abort().
///
/// A post's images go first, each with its description through POST /api/v2/media; one the server still
/// processes (202) is asked after with GET /api/v1/media/:id until it is ready (for a minute at most), and
/// the status then carries their ids. An image already uploaded with the same description is not uploaded
/// again by a resend.
class MastodonAccount final : public Vaziv::Posting::Account
{
    Q_OBJECT
public:
    /// The account "@user@domain" at `server`, with its sealed access token.
    MastodonAccount(const QUrl &server, const QByteArray &sealedToken, const QString &name,
                    QObject *parent = nullptr);

    QString id() const override;
    QString displayName() const override { return accountName; }
    /// Sends the post: its images, then its text with them.
    void post(const Vaziv::Posting::Post &post) override;
    void abort() override;
    bool busy() const override { return state != State::Idle; }
    QUrl origin() const override { return base; }

    QUrl server() const { return base; }
    QByteArray sealedToken() const { return sealed; }
    void setTimeouts(int idleMs, int deadlineMs) { exchange.setTimeouts(idleMs, deadlineMs); }
    /// The first wait before asking after an image still processed, doubled up to 5 s (500 ms unless set).
    void setFirstMediaWait(int ms) { firstMediaWaitMs = ms; }
    /// The largest picture the server takes (its instance document's image_size_limit); a still image over
    /// it is made smaller first, from the image as given, off the window's thread.
    void setImageSizeLimit(qint64 bytes) { imageLimit = bytes > 0 ? bytes : DefaultImageSizeLimit; }
    /// How long an image still processed is waited for before the post gives up (60 s unless set).
    void setMediaPatience(int ms) { mediaPatienceMs = ms; }

private:
    enum class State { Idle, OpeningToken, Preparing, Uploading, Waiting, Asking, Posting };

    void start();
    void uploadNext();
    void prepared(int ticket, const Vaziv::Media::Preparation &result);
    void askAfterMedia();
    void mediaReplied(const Vaziv::Networks::ApiReply &reply);
    QByteArray uploadKey(const Vaziv::Posting::Image &image) const;
    void send();
    void replied(const Vaziv::Networks::ApiReply &reply);
    void finish(Vaziv::Posting::Result result);

    Vaziv::Networks::ApiExchange exchange;
    QUrl base;
    QByteArray sealed;
    QString token;
    QString accountName;
    QString text;
    QString key;
    QList<Vaziv::Posting::Image> images;
    QStringList mediaIds; // of the images uploaded so far for this post
    QString pendingMedia; // the one the server still processes
    int mediaWaitMs = 0;
    int mediaQuestions = 0;
    int firstMediaWaitMs = 500;
    int mediaPatienceMs = 60000;
    QElapsedTimer mediaClock;
    QTimer mediaTimer;
    qint64 imageLimit = DefaultImageSizeLimit;
    Vaziv::Media::ImagePreparer *preparer = nullptr;
    int preparation = 0; // the ticket of the version being made; a later one drops it
    struct Uploaded
    {
        QString id;
        QDateTime at;
    };
    QHash<QByteArray, Uploaded> uploaded; // by image and description
    State state = State::Idle;
    quint64 generation = 0;
};

/// What a reply to POST /api/v1/statuses means: Sent on 200 with the status's id; MayHavePosted when the
/// request went out and no usable answer came (no reply, an unreadable 200, a server error, a gateway that
/// gave up); NotSent when no byte of it went out; Refused for the rest, with the server's words, the time
/// a rate limit ends, or what to do about a refused login. `host` names the server in the reason.
Vaziv::Posting::Result postOutcome(const Vaziv::Networks::ApiReply &reply, const QString &host);

} // namespace Vaziv::Mastodon
