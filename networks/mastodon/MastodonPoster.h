#pragma once

#include "ApiExchange.h"

#include <QObject>
#include <QUrl>

namespace Vaziv::Mastodon {

/// How one post to one account ended.
enum class PostOutcome {
    Sent,          ///< the server took it (200 with the status's id)
    Refused,       ///< the server answered with a refusal; it did not post
    NotSent,       ///< the server certainly never saw it: no connection, no request written, token unopened
    MayHavePosted, ///< the request went out and no usable answer came (cut, time-out, 5xx, an unreadable 200)
};

struct PostResult
{
    PostOutcome outcome = PostOutcome::NotSent;
    int httpStatus = 0;
    QString reason;   ///< for the tool tip; empty when sent; never a secret or the post's text
    QString remoteId; ///< the status's id when sent
};

/// Posts statuses to one account: POST /api/v1/statuses with the text and an Idempotency-Key, under the
/// account's bearer token. The server keeps the key for an hour and answers a repeat with the status it
/// made the first time, so a post that may have been made can be sent again with the same key safely.
/// The token stays sealed until the first post, and is opened without waiting on the keyring.
/// finished() comes once per post(), from the event loop; never after abort().
class MastodonPoster : public QObject
{
    Q_OBJECT
public:
    MastodonPoster(const QUrl &server, const QByteArray &sealedToken, const QString &name,
                   QObject *parent = nullptr);

    /// Posts `text` with `idempotencyKey` (a post sent again carries the same key). A post in flight is
    /// dropped first, without finished().
    void post(const QString &text, const QString &idempotencyKey);
    void abort();
    bool busy() const { return state != State::Idle; }

    QString name() const { return accountName; }
    void setTimeouts(int idleMs, int deadlineMs) { exchange.setTimeouts(idleMs, deadlineMs); }

Q_SIGNALS:
    void finished(const Vaziv::Mastodon::PostResult &result);

private:
    enum class State { Idle, OpeningToken, Posting };

    void send();
    void replied(const Vaziv::Networks::ApiReply &reply);
    void finish(const PostResult &result);

    Vaziv::Networks::ApiExchange exchange;
    QUrl server;
    QByteArray sealed;
    QString token;
    QString accountName;
    QString text;
    QString key;
    State state = State::Idle;
    quint64 generation = 0;
};

/// What a reply to POST /api/v1/statuses means: pure, so the table of replies can be tested alone.
/// `host` names the server in the reason.
PostResult postOutcome(const Vaziv::Networks::ApiReply &reply, const QString &host);

} // namespace Vaziv::Mastodon
