#pragma once

#include "ApiExchange.h"
#include "MastodonApi.h"

#include <QObject>
#include <QUrl>

#include <optional>

namespace Vaziv::Mastodon {

/// A registration of this program at a server, kept from an earlier login; its secret stays sealed until the
/// token request needs it.
struct KnownApp
{
    QString clientId;
    QString scopes;
    QByteArray sealedSecret;
};

struct LoginResult
{
    bool ok = false;
    QString reason; ///< why not, fit for the status line's tool tip; never a secret
    QUrl server;
    Instance instance;
    QString name;  ///< "@user@domain"
    QString token; ///< the access token, in the clear: seal it at once, log it never
    /// A registration made by this login, to keep for the next account at the same server.
    std::optional<AppKeys> newApp;
    QString appScopes;
    /// The kept registration was refused by the server (it forgets unused ones before 4.3): drop it.
    bool appStale = false;
};

/// Adding a Mastodon account, one step after the other over the program's own exchange:
///  1. GET /api/v2/instance (on 404, /api/v1/instance): the server's version, its accounts' domain, its
///  limits;
///     a server that does not answer so is no Mastodon server;
///  2. POST /api/v1/apps, unless this program is registered there already with the same scopes;
///  3. codeNeeded(): the caller opens the authorization page in the browser (with PKCE S256 from 4.3 on) and
///     takes the code the page shows, which comes back through submitCode();
///  4. POST /oauth/token with the code (and the PKCE verifier);
///  5. GET /api/v1/accounts/verify_credentials: the account's name.
/// finished() comes once per start(), from the event loop, unless abort() comes first. Nothing is kept
/// anywhere by this class: the caller stores what a successful result holds.
class MastodonLogin : public QObject
{
    Q_OBJECT
public:
    explicit MastodonLogin(QObject *parent = nullptr);

    /// Begins with the server at `server` (see serverAddress()). `forceLogin` has the server ask who logs
    /// in (another account is there already).
    void start(const QUrl &server, const std::optional<KnownApp> &known, bool forceLogin);
    /// The code the authorization page showed, as the user typed it back.
    void submitCode(const QString &code);
    /// Drops the login without finished().
    void abort();

    bool busy() const { return step != Step::Idle; }
    bool waitingForCode() const { return step == Step::WaitingForCode; }
    QUrl server() const { return result.server; }

    void setTimeouts(int idleMs, int deadlineMs) { exchange.setTimeouts(idleMs, deadlineMs); }

Q_SIGNALS:
    /// The authorization page to open; submitCode() is awaited.
    void codeNeeded(const QUrl &authorizeAddress);
    void finished(const Vaziv::Mastodon::LoginResult &result);

private:
    enum class Step {
        Idle,
        InstanceV2,
        InstanceV1,
        Registering,
        WaitingForCode,
        OpeningSecret,
        Token,
        Verify
    };

    void replied(const Vaziv::Networks::ApiReply &reply);
    void instanceRead(const Vaziv::Networks::ApiReply &reply, bool v2);
    void registered(const Vaziv::Networks::ApiReply &reply);
    void askForCode();
    void requestToken();
    void tokenRead(const Vaziv::Networks::ApiReply &reply);
    void verified(const Vaziv::Networks::ApiReply &reply);
    void get(const QString &path, bool followRedirects, const QString &bearer = {});
    void getInstance(const QString &path);
    void getInstance(const QUrl &url);
    void post(const QString &path, const QByteArray &body);
    void fail(const QString &reason);
    /// Why `reply` is no answer to use: the exchange's reason, or the server's words and the status.
    QString refusal(const Vaziv::Networks::ApiReply &reply) const;
    QString host() const;

    Vaziv::Networks::ApiExchange exchange;
    Step step = Step::Idle;
    LoginResult result;
    std::optional<KnownApp> known;
    AppKeys app;
    QByteArray verifier;
    QString code;
    bool forceLogin = false;
    QUrl instanceAddress;
    bool instanceRedirected = false;
    quint64 generation = 0;
};

} // namespace Vaziv::Mastodon
