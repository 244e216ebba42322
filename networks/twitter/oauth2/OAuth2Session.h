#pragma once

#include "ApiExchange.h"
#include "OAuth2.h"
#include "TokenStore.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace Vaziv::OAuth2 {

/// How one of the session's operations ended.
struct Outcome
{
    bool ok = false;
    /// Why it failed, in plain words fit for the status line's tool tip; on success, what the user should
    /// still know (the login lacks a permission), or empty.
    QString problem;
    /// The user must log in again in the browser (Ctrl+L): the stored login is of no further use.
    bool needsLogin = false;
    TokenReply reply; ///< the token endpoint's last answer, when there was one
};

/// The service's OAuth 2.0 login between runs: it gets a pair from the token endpoint (a login's code,
/// or the exchange of a stored OAuth 1.0a login), keeps it in the TokenStore, renews the access token
/// before it ends or after a 401, and revokes it at log out.
///
/// Refresh tokens are single-use, so a renewal is done by one process at a time under the RenewalLock: the
/// store is read again once the lock is held (another process may have renewed meanwhile), and the new pair
/// is on disk, synced, before the lock goes and before the new access token is used. A pair lost anyway
/// (a kill between the answer and the write) ends in invalid_grant at the next renewal, which falls back
/// on the stored OAuth 1.0a login once (before the retirement) and otherwise asks for a login.
///
/// Each operation ends in exactly one finished(), from a later turn of the event loop; one at a time.
class OAuth2Session : public QObject
{
    Q_OBJECT
public:
    OAuth2Session(Client client, QString apiBase, TokenStore store = TokenStore(), QObject *parent = nullptr);
    ~OAuth2Session() override;

    /// The OAuth 1.0a login to exchange again when a renewal is refused with invalid_grant.
    void setOAuth1Login(const QString &token, const QString &secret);
    /// The clock, seconds since 1970 (the system's unless set): the expiry and the retirement follow it.
    void setClock(std::function<qint64()> clock) { now = std::move(clock); }
    /// Pauses before each further try of a token request that failed for a while (429, 5xx, no reply).
    void setRetryPauses(QList<int> ms) { retryPauses = std::move(ms); }
    /// How long a renewal waits for another process's to end before it gives up.
    void setLockWait(int ms) { lockWaitMs = ms; }

    /// The pair in use: the last one read or written.
    Tokens tokens() const { return current; }
    /// Reads the store; true when it holds a login of this app's Client ID.
    bool load(QString *error = nullptr);
    bool busy() const { return operation != Op::None; }

    /// Exchanges a login's code at once (it lives 30 s at the service), then names the account.
    void exchangeCode(const QString &code, const QString &redirect, const QString &verifier);
    /// Exchanges the OAuth 1.0a login given to setOAuth1Login() for a pair, without a browser.
    void migrate();
    /// Makes sure the access token is good for the next request: renewed when it ends soon, or always with
    /// `force` (after a 401). Nothing is sent when it is good and not forced.
    void ensureFresh(bool force = false);
    /// Revokes the refresh and the access token, then removes the store, whatever the service answered.
    void revoke();
    /// Ends the operation in flight without a finished().
    void abort();

Q_SIGNALS:
    void finished(const Vaziv::OAuth2::Outcome &outcome);

private:
    enum class Op { None, Code, Migrate, Renew, Revoke };
    enum class Step { Token, UsersMe, RevokeRefresh, RevokeAccess };

    void send(const Http::OutgoingRequest &request, Step step);
    void replied(const Networks::ApiReply &reply);
    void tokenAnswer(const TokenReply &reply);
    void renewLocked();
    /// Keeps the pair of a successful answer: written whole before anything uses it.
    bool keep(const TokenReply &reply, QString *error);
    void finish(Outcome outcome);
    bool fallBackOnOAuth1();

    Client client;
    QString apiBase;
    TokenStore store;
    RenewalLock lock;
    Networks::ApiExchange exchange;
    QTimer retryTimer;
    QTimer lockTimer;
    std::function<qint64()> now;
    QList<int> retryPauses{1000, 3000, 9000};
    int lockWaitMs = 30000;
    qint64 lockWaitStart = 0;

    Tokens current;
    QString oauth1Token;
    QString oauth1Secret;
    Op operation = Op::None;
    Step step = Step::Token;
    Http::OutgoingRequest lastRequest;
    QString refusedAccessToken;
    int tries = 0;
    bool exchangedOnce = false; ///< this renewal already fell back on the OAuth 1.0a login
};

} // namespace Vaziv::OAuth2

Q_DECLARE_METATYPE(Vaziv::OAuth2::Outcome)
