/*
 * Runs the login's operations (code exchange, migration, renewal, revocation) as one chain of
 * requests at a time over a single ApiExchange. Each public operation first calls abort(), then
 * sets `operation` and `tries` and calls send(), which records the request and the `step` its
 * answer belongs to. replied() dispatches on `step`: token answers go to tokenAnswer(), which
 * retries, falls back on the OAuth 1.0a login, or writes the pair through keep() before releasing
 * the RenewalLock. Every path ends in finish(), which clears `operation` and emits finished().
 */
#include "OAuth2Session.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace Vaziv::OAuth2 {
namespace {

Q_LOGGING_CATEGORY(lcOAuth2, "vaziv.oauth2", QtInfoMsg)

constexpr int LockPollMs = 100;

// The authorization line becomes a header only when the request has one; every other field is
// copied as it is.
Networks::ApiRequest apiRequest(const Http::OutgoingRequest &request)
{
    Networks::ApiRequest api;
    api.method = request.method;
    api.url = request.url;
    if (!request.authorization.isEmpty())
        api.headers.append(request.authorization);
    api.contentType = request.contentType;
    api.body = request.body;
    return api;
}

} // namespace

OAuth2Session::OAuth2Session(Client client, QString apiBase, TokenStore store, QObject *parent)
    : QObject(parent)
    , client(std::move(client))
    , apiBase(std::move(apiBase))
    , store(std::move(store))
    , lock(this->store.lockPath())
    , now([] { return QDateTime::currentSecsSinceEpoch(); })
{
    // Both timers fire once: the retry timer resends `lastRequest` with the step it had, so a
    // retry repeats exactly the request that failed, and the lock timer re-enters renewLocked().
    retryTimer.setSingleShot(true);
    lockTimer.setSingleShot(true);
    connect(&exchange, &Networks::ApiExchange::finished, this, &OAuth2Session::replied);
    connect(&retryTimer, &QTimer::timeout, this, [this] { send(lastRequest, step); });
    connect(&lockTimer, &QTimer::timeout, this, [this] { renewLocked(); });
}

OAuth2Session::~OAuth2Session()
{
    // Stops the exchange and the timers and lets the lock go, so nothing still in flight calls
    // back into this object.
    abort();
}

void OAuth2Session::setOAuth1Login(const QString &token, const QString &secret)
{
    oauth1Token = token;
    oauth1Secret = secret;
}

bool OAuth2Session::load(QString *error)
{
    const std::optional<Tokens> stored = store.read(error);
    // A pair stored for another Client ID counts as no login at all, since it is of no use with
    // this app.
    if (!stored || stored->clientId != client.id) {
        current = {};
        return false;
    }
    current = *stored;
    return true;
}

void OAuth2Session::abort()
{
    exchange.abort();
    retryTimer.stop();
    lockTimer.stop();
    // Harmless when the lock is not held: unlock() returns at once then.
    lock.unlock();
    operation = Op::None;
}

void OAuth2Session::exchangeCode(const QString &code, const QString &redirect, const QString &verifier)
{
    // Starting with abort() keeps to one operation in flight; the counter of retries starts again.
    abort();
    operation = Op::Code;
    tries = 0;
    send(codeRequest(apiBase, client, code, redirect, verifier), Step::Token);
}

void OAuth2Session::migrate()
{
    abort();
    operation = Op::Migrate;
    tries = 0;
    if (oauth1Token.isEmpty() || oauth1Secret.isEmpty()) {
        // Deferred to the event loop so that finished() comes on a later turn even though nothing
        // is sent.
        QTimer::singleShot(0, this, [this] {
            finish({false, QStringLiteral("There is no stored login to move: log in (Ctrl+L)."), true, {}});
        });
        return;
    }
    send(exchangeRequest(apiBase, client, oauth1Token, oauth1Secret), Step::Token);
}

void OAuth2Session::ensureFresh(bool force)
{
    abort();
    operation = Op::Renew;
    tries = 0;
    exchangedOnce = false;
    // Example: unforced, with a token that ends at 10000 and now() at 5000, the session succeeds
    // without a request.
    if (!force && current.usable() && !current.expiring(now())) {
        QTimer::singleShot(0, this, [this] { finish({true, {}, false, {}}); });
        return;
    }
    // Counted in milliseconds of the system clock, apart from now(), which is in seconds and may
    // be replaced.
    lockWaitStart = QDateTime::currentMSecsSinceEpoch();
    // After a 401, the token the service refused; another process may have renewed it meanwhile.
    refusedAccessToken = force ? current.accessToken : QString();
    renewLocked();
}

void OAuth2Session::renewLocked()
{
    if (!lock.tryLock()) {
        // Polls every 100 ms; with the default 30000 ms wait, that is about 300 tries before it
        // gives up.
        if (QDateTime::currentMSecsSinceEpoch() - lockWaitStart >= lockWaitMs) {
            finish({false,
                    QStringLiteral("Another Vaziv is renewing the login and does not finish; try again."),
                    false,
                    {}});
            return;
        }
        lockTimer.start(LockPollMs);
        return;
    }
    // Read again under the lock: a pair another process wrote meanwhile is the only one that still works.
    QString error;
    const std::optional<Tokens> stored = store.read(&error);
    if (stored && stored->clientId == client.id) {
        current = *stored;
        // Example: after a 401 on token A, a store still holding A is renewed, while a store
        // holding B, written by another process, is used as it is.
        if (!current.expiring(now()) &&
            (refusedAccessToken.isEmpty() || current.accessToken != refusedAccessToken)) {
            lock.unlock();
            finish({true, {}, false, {}});
            return;
        }
    } else if (!error.isEmpty()) {
        lock.unlock();
        finish({false, error, true, {}});
        return;
    } else {
        // No stored login: the empty refresh token below leads to the fallback or to a login.
        current = {};
    }
    if (current.refreshToken.isEmpty()) {
        if (fallBackOnOAuth1())
            return;
        lock.unlock();
        finish({false, QStringLiteral("The login has ended: log in again (Ctrl+L)."), true, {}});
        return;
    }
    // The lock stays held during the request; tokenAnswer() lets it go.
    send(refreshRequest(apiBase, client, current.refreshToken), Step::Token);
}

bool OAuth2Session::fallBackOnOAuth1()
{
    // At most one fallback per renewal, and only with both OAuth 1.0a parts, before the
    // retirement.
    if (exchangedOnce || oauth1Token.isEmpty() || oauth1Secret.isEmpty() || oauth1Retired(now()))
        return false;
    exchangedOnce = true;
    tries = 0;
    qCInfo(lcOAuth2) << "the renewal was refused; the stored OAuth 1.0a login is exchanged again";
    send(exchangeRequest(apiBase, client, oauth1Token, oauth1Secret), Step::Token);
    return true;
}

void OAuth2Session::send(const Http::OutgoingRequest &request, Step nextStep)
{
    lastRequest = request;
    step = nextStep;
    exchange.start(apiRequest(request));
}

void OAuth2Session::replied(const Networks::ApiReply &reply)
{
    switch (step) {
    case Step::Token:
        // No answer leaves a default TokenReply, with status 0, which counts as transient.
        tokenAnswer(reply.answered() ? parseTokenReply(reply.status, reply.body) : TokenReply{});
        return;
    case Step::UsersMe:
        if (reply.answered() && reply.status == 200) {
            const QString name = usernameOf(reply.body);
            // A failed write of the name is only logged: the pair itself is already on disk.
            if (!name.isEmpty() && name != current.username) {
                current.username = name;
                QString error;
                if (!store.write(current, &error))
                    qCWarning(lcOAuth2).noquote() << error;
            }
        }
        // The scopes checked are those of a post without pictures, so a missing tweet.write is
        // reported while the outcome stays ok.
        finish({true, scopeProblem(missingScopes(current.scope, scopesForPost(false))), false, {}});
        return;
    case Step::RevokeRefresh:
        // Whatever the first revocation got back, the access token is revoked next.
        send(revokeRequest(apiBase, client, current.accessToken, QStringLiteral("access_token")),
             Step::RevokeAccess);
        return;
    case Step::RevokeAccess: {
        QString error;
        // The store goes whatever the service answered.
        const bool removed = store.remove(&error);
        current = {};
        finish({removed, error, false, {}});
        return;
    }
    }
}

void OAuth2Session::tokenAnswer(const TokenReply &reply)
{
    if (!reply.ok) {
        // With the default pauses of 1000, 3000 and 9000 ms, a fourth transient failure ends the
        // operation.
        if (isTransient(reply) && tries < retryPauses.size()) {
            // A growing pause: the service asks clients that it limits to come back later.
            retryTimer.start(retryPauses[tries++]);
            return;
        }
        // Any fallback exchange runs while the lock is still held.
        if (operation == Op::Renew && reply.error == u"invalid_grant" && fallBackOnOAuth1())
            return;
        lock.unlock();
        // invalid_grant means the stored pair is dead: the outcome asks for a login.
        const bool lost = reply.error == u"invalid_grant";
        QString problem = tokenProblem(reply);
        if (lost && oauth1Retired(now()) && !oauth1Token.isEmpty())
            problem =
                QStringLiteral("The service no longer accepts the old kind of login, and the OAuth 2.0 login "
                               "has ended: log in again (Ctrl+L).");
        finish({false, problem, lost, reply});
        return;
    }
    QString error;
    // A pair that cannot be written still counts as success, and the write's reason becomes the
    // outcome's problem.
    if (!keep(reply, &error)) {
        // The service has already ended the pair we held: this one lives in memory until the program ends.
        lock.unlock();
        qCWarning(lcOAuth2).noquote() << error;
        finish({true, error, false, reply});
        return;
    }
    // Released only after the write, so a process that takes the lock next reads the new pair.
    lock.unlock();
    // A new login also fetches the account's name; a renewal finishes here.
    if (operation == Op::Code || operation == Op::Migrate) {
        send(usersMeRequest(apiBase, current.accessToken), Step::UsersMe);
        return;
    }
    finish({true, scopeProblem(missingScopes(current.scope, scopesForPost(false))), false, reply});
}

bool OAuth2Session::keep(const TokenReply &reply, QString *error)
{
    Tokens tokens;
    tokens.clientId = client.id;
    tokens.accessToken = reply.accessToken;
    // A renewal that names no new refresh token leaves the old one in use, as RFC 6749 section 6 allows.
    tokens.refreshToken = reply.refreshToken.isEmpty() ? current.refreshToken : reply.refreshToken;
    // Example: expiresIn 7200 at now() 1000 gives 8200; no expiresIn gives 0, which never counts
    // as expiring.
    tokens.expiresAt = reply.expiresIn > 0 ? now() + reply.expiresIn : 0;
    tokens.scope = reply.scope.isEmpty() ? current.scope : reply.scope;
    // A token reply names no account, so the known name is carried over.
    tokens.username = current.username;
    current = tokens;
    return store.write(tokens, error);
}

void OAuth2Session::revoke()
{
    abort();
    operation = Op::Revoke;
    tries = retryPauses.size(); // a log out does not wait for the service
    // The result of load() is not needed: usable() is checked again next.
    if (!current.usable())
        load();
    if (!current.usable()) {
        // Nothing to revoke: only the store is removed, in a later turn of the event loop.
        QTimer::singleShot(0, this, [this] {
            QString error;
            const bool removed = store.remove(&error);
            finish({removed, error, false, {}});
        });
        return;
    }
    // The refresh token goes first when there is one; otherwise only the access token is revoked.
    if (current.refreshToken.isEmpty())
        send(revokeRequest(apiBase, client, current.accessToken, QStringLiteral("access_token")),
             Step::RevokeAccess);
    else
        send(revokeRequest(apiBase, client, current.refreshToken, QStringLiteral("refresh_token")),
             Step::RevokeRefresh);
}

void OAuth2Session::finish(Outcome outcome)
{
    // Cleared before the signal, so that a slot may start the next operation.
    operation = Op::None;
    Q_EMIT finished(outcome);
}

} // namespace Vaziv::OAuth2
