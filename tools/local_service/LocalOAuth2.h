#pragma once

#include "LocalServiceHttp.h"
#include "LoginsFile.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

/// The local service's OAuth 2.0 side, as the service speaks it for apps that log in with a Client ID:
/// the authorize page (WEB_BASE/i/oauth2/authorize), the token endpoint (/2/oauth2/token) with its three
/// grants, the revocation (/2/oauth2/revoke), /2/users/me, and the Bearer check of every request of
/// today's interface.
///
/// It is faithful where a client could go wrong: the code is single-use and lives 30 s, bound to the
/// client, the exact redirect address and the PKCE challenge (S256 only); refresh tokens rotate and each
/// works once; the token exchange checks the OAuth 1.0a pair; a new login or exchange ends the pair held
/// before (one live grant per user and app); access tokens end after accessTokenSeconds(). The redirect
/// address must be a loopback one, http://127.0.0.1 at any port with the path /callback.
class LocalOAuth2 : public QObject
{
    Q_OBJECT
public:
    using Request = LocalServiceHttp::Request;
    using Reply = LocalServiceHttp::Reply;
    /// Whether `token` and `secret` are an OAuth 1.0a login the service issued.
    using OAuth1Check = std::function<bool(const QString &token, const QString &secret)>;

    LocalOAuth2(std::function<qint64()> clock, OAuth1Check oauth1, QObject *parent = nullptr);

    /// The one app it knows: a public client with an id alone, a confidential one with a secret too. With
    /// no id the OAuth 2.0 side answers every request as an unknown client.
    void setClient(const QString &id, const QString &secret);
    QString clientId() const { return appId; }

    int accessTokenSeconds() const { return accessSeconds; }
    void setAccessTokenSeconds(int seconds) { accessSeconds = seconds; }
    int codeSeconds() const { return codeLifetime; }
    void setCodeSeconds(int seconds) { codeLifetime = seconds; }
    /// The scopes the app may be granted (its permission in the portal): all by default.
    void setAllowedScopes(const QStringList &scopes) { allowedScopes = scopes; }
    void setUser(const QString &screenName, const QString &userId);

    /// Whether `path` is one of this side's endpoints.
    static bool serves(QByteArrayView path);
    Reply handle(const Request &request);

    /// Whether the request carries a Bearer token rather than an OAuth 1.0a signature.
    static bool carriesBearer(const Request &request);
    /// Checks the request's Bearer token and that it was granted `scope`: the owner's key (stable across
    /// renewals, for what the service keeps per user) or a refusal.
    std::optional<QString> checkBearer(const Request &request, const char *scope, Reply *refusal);

    /// The live grant, for the logins file: its access token (with the second it ends) and its refresh
    /// token, each for the client id set now.
    void keep(LoginsFile::Contents *contents) const;
    /// Takes the grant the file kept for the client id set now (call setClient() first); the file's
    /// grants of other client ids are left to the caller. A used refresh token is not in the file, so it
    /// stays used.
    void restore(const LoginsFile::Contents &contents);

    /// Counters for tests.
    int tokensIssued() const { return issued; }

Q_SIGNALS:
    /// The authorize page was shown; "Authorize" leads to `allowAddress`.
    void authorizeShown(const QString &allowAddress);
    /// The token endpoint issued a pair for `grant`.
    void tokenIssued(const QString &grant);
    /// A request of today's interface carried a valid Bearer token.
    void bearerAccepted(const QByteArray &method, const QByteArray &path);
    /// A pair was issued or revoked: what keep() gives has changed.
    void keptChanged();

private:
    struct Pending
    {
        QString redirect;
        QString scope;
        QString state;
        QString challenge;
    };
    struct Code
    {
        QString redirect;
        QString scope;
        QString challenge;
        qint64 expiresAt = 0;
    };
    struct Access
    {
        QString scope;
        qint64 expiresAt = 0;
    };

    Reply authorize(const Request &request);
    Reply token(const Request &request);
    Reply revoke(const Request &request);
    Reply usersMe(const Request &request);
    /// Checks the client's credentials: Basic for a confidential app, client_id in the body for a public one.
    std::optional<Reply> authenticate(const Request &request, const LocalServiceHttp::Params &form);
    Reply issue(const QString &scope, const char *grant);
    static Reply oauthError(int status, const char *error, const char *description);
    static Reply redirectTo(const QString &address);

    std::function<qint64()> now;
    OAuth1Check oauth1Valid;
    QString appId;
    QString appSecret;
    QString screenName = QStringLiteral("localuser");
    QString userId = QStringLiteral("1");
    int accessSeconds = 7200;
    int codeLifetime = 30;
    QStringList allowedScopes{QStringLiteral("tweet.read"), QStringLiteral("tweet.write"),
                              QStringLiteral("users.read"), QStringLiteral("media.write"),
                              QStringLiteral("offline.access")};
    QHash<QString, Pending> pending; // consent id -> the page's request
    QHash<QString, Code> codes;
    QHash<QString, Access> accessTokens;
    QHash<QString, QString> refreshTokens; // refresh token -> its scope
    int issued = 0;
};
