#include "MastodonAccount.h"

#include "DataProtection.h"
#include "MastodonApi.h"

#include <QLocale>
#include <QLoggingCategory>

// Hosts and outcomes only: the token, the key's post and the text never reach a log.
Q_LOGGING_CATEGORY(lcMastodonPost, "vaziv.mastodon.post", QtInfoMsg)

using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;
using Vaziv::Posting::Result;

namespace Vaziv::Mastodon {

Result postOutcome(const ApiReply &reply, const QString &host)
{
    Result result;
    result.httpStatus = reply.status;
    if (!reply.answered()) {
        // Once a byte of the request is out, the server may have acted on it.
        result.outcome = reply.requestWritten ? Outcome::MayHavePosted : Outcome::NotSent;
        result.reason = reply.requestWritten
                            ? QStringLiteral("No answer came from %1 (%2); the post may have been made.")
                                  .arg(host, reply.errorString)
                            : QStringLiteral("Cannot reach %1: %2.").arg(host, reply.errorString);
        return result;
    }
    if (reply.status == 200) {
        if (const std::optional<QString> id = readStatusId(reply.body)) {
            result.outcome = Outcome::Sent;
            result.remoteId = *id;
            return result;
        }
        result.outcome = Outcome::MayHavePosted;
        result.reason =
            QStringLiteral("%1 took the post but its answer cannot be read; the post may have been "
                           "made (HTTP status 200).")
                .arg(host);
        return result;
    }
    const QString words = readError(reply.body);
    const QString said = words.isEmpty() ? QString() : QStringLiteral(": ") + words;
    // A server error or a gateway that gave up may come after the status was made.
    if (reply.status >= 500) {
        result.outcome = Outcome::MayHavePosted;
        result.reason = QStringLiteral("%1 failed%2; the post may have been made (HTTP status %3).")
                            .arg(host, said)
                            .arg(reply.status);
        return result;
    }
    result.outcome = Outcome::Refused;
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
    connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, &MastodonAccount::replied);
}

QString MastodonAccount::id() const
{
    return accountId(accountName);
}

void MastodonAccount::post(const Vaziv::Posting::Post &post)
{
    abort();
    text = post.text;
    key = post.key;
    state = State::OpeningToken;
    const quint64 current = generation;
    if (!token.isEmpty()) {
        // From the event loop as well, so that every post ends the same way.
        QMetaObject::invokeMethod(
            this,
            [this, current] {
                if (current == generation && state == State::OpeningToken)
                    send();
            },
            Qt::QueuedConnection);
        return;
    }
    Vaziv::unprotectDataLater(sealed, this, [this, current](const Vaziv::Unprotected &opened) {
        if (current != generation || state != State::OpeningToken)
            return;
        const QString plain = opened.plain ? QString::fromUtf8(*opened.plain) : QString();
        if (plain.isEmpty()) {
            Result result;
            result.reason =
                QStringLiteral("The login of %1 cannot be opened: %2")
                    .arg(accountName, opened.plain ? QStringLiteral("it is empty.") : opened.errorString);
            return finish(result);
        }
        token = plain;
        send();
    });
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
    request.body = statusBody(text);
    request.keepHeaders = {"X-RateLimit-Reset"};
    qCDebug(lcMastodonPost).noquote() << "posting to" << accountName;
    exchange.start(request);
}

void MastodonAccount::replied(const ApiReply &reply)
{
    if (state != State::Posting)
        return;
    finish(postOutcome(reply, base.host()));
}

void MastodonAccount::finish(Result result)
{
    state = State::Idle;
    text.clear();
    result.account = id();
    if (result.outcome == Outcome::Sent)
        qCInfo(lcMastodonPost).noquote() << "posted to" << accountName;
    else
        qCInfo(lcMastodonPost).noquote() << "not posted to" << accountName << ":" << result.reason;
    Q_EMIT finished(result);
}

void MastodonAccount::abort()
{
    ++generation;
    exchange.abort();
    state = State::Idle;
}

} // namespace Vaziv::Mastodon
