#pragma once

#include "LocalServiceHttp.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

/// The local service's Mastodon side: the part of Mastodon's interface a poster meets, in Mastodon's JSON
/// shapes, for one user. It registers apps (POST /api/v1/apps), shows an authorization code on its
/// authorization page for the out-of-band redirect (GET /oauth/authorize), exchanges a code for a bearer
/// token (POST /oauth/token, with PKCE S256 from version 4.3 on), names the token's account
/// (GET /api/v1/accounts/verify_credentials), describes itself (GET /api/v2/instance from 4.0 on,
/// /api/v1/instance), takes statuses with idempotency keys (POST /api/v1/statuses) and media
/// (POST /api/v2/media, processed after the first look at GET /api/v1/media/:id). Every call that needs a
/// login checks the bearer token and its scopes. Everything lives in memory; a restart forgets it all.
class LocalMastodon : public QObject
{
    Q_OBJECT
public:
    using Reply = LocalServiceHttp::Reply;

    /// Media uploads make requests far larger than the service's own.
    static constexpr qsizetype MaxBodyBytes = 16 * 1024 * 1024;

    /// `clock` gives the service's time, in seconds since 1970.
    explicit LocalMastodon(std::function<qint64()> clock, QObject *parent = nullptr);

    /// Answers one request (its Host line already checked).
    Reply handle(const LocalServiceHttp::Request &request);

    /// Whether the answer to the request just handled is to be lost: the connection then ends without it.
    bool takeCut() { return std::exchange(cutPending, false); }

    /// The version the server reports (4.3.0 unless changed); before 4.3 there is no PKCE and no "profile"
    /// scope, before 4.0 no /api/v2/instance.
    QString version() const { return serverVersion; }
    void setVersion(const QString &version) { serverVersion = version; }
    /// The accounts' domain (the instance's "domain"), "localhost" unless changed.
    QString domain() const { return serverDomain; }
    void setDomain(const QString &domain) { serverDomain = domain; }
    /// The user every token belongs to.
    QString userName() const { return user; }
    void setUserName(const QString &name) { user = name; }
    /// The status limit, 500 unless changed.
    int maxCharacters() const { return statusLimit; }
    void setMaxCharacters(int limit) { statusLimit = limit; }
    /// The code every authorization gets; empty (the default) gives each a random one.
    void setFixedCode(const QString &code) { codeOverride = code; }
    /// The next `count` statuses are made and their answers lost on the way.
    void cutAnswersAfterPosting(int count) { cutsLeft = count; }
    /// How many statuses are taken in five minutes before the rest are refused with 429 and the window's end
    /// in X-RateLimit-Reset; 0 (the default) for no limit.
    void setRateLimit(int statuses) { postsPerWindow = statuses; }

    /// The visibility a status gets when its request names none ("public" unless changed).
    QString defaultVisibility() const { return accountVisibility; }
    void setDefaultVisibility(const QString &visibility) { accountVisibility = visibility; }
    /// The next `count` replies are answered 404 for their parent although it is there, as a server that
    /// has not yet seen a status just made elsewhere does.
    void missParents(int count) { parentMisses = count; }

    /// Every status made, oldest first.
    struct Status
    {
        QString id;
        QString text;
        QList<QString> mediaIds;
        QString idempotencyKey;
        QString inReplyToId; ///< empty for a status that replies to none
        QString visibility;
    };
    QList<Status> statuses() const { return made; }
    /// The ids of the thread status `id` ends, from its first status to it; empty for an unknown id.
    QStringList threadOf(const QString &id) const;
    /// How many media have been uploaded, and the description one was given.
    int mediaCount() const { return int(media.size()); }
    QString mediaDescription(const QString &id) const { return media.value(id).description; }
    /// The file one was uploaded with.
    QByteArray mediaBytes(const QString &id) const { return media.value(id).bytes; }
    /// How many apps have been registered.
    int appCount() const { return int(apps.size()); }

Q_SIGNALS:
    /// The authorization page has shown `code` to the user.
    void codeShown(const QString &code);
    /// A status was made.
    void statusPosted(const QString &account, const QString &text, const QString &id);

private:
    struct App
    {
        QString secret;
        QStringList redirectUris;
        QSet<QString> scopes;
        QString name;
        QString website;
    };
    struct Grant
    {
        QString clientId;
        QSet<QString> scopes;
        QString challenge;
    };
    struct Token
    {
        QString clientId;
        QSet<QString> scopes;
    };
    struct Media
    {
        QString description;
        QByteArray mimeType;
        QByteArray bytes;
        bool processed = false;
    };
    struct Remembered
    {
        Reply reply;
        qint64 at = 0;
    };

    Reply instance(bool v2);
    Reply registerApp(const LocalServiceHttp::Request &request);
    Reply authorize(const LocalServiceHttp::Request &request);
    Reply issueToken(const LocalServiceHttp::Request &request);
    Reply verifyCredentials(const Token &token);
    Reply postStatus(const LocalServiceHttp::Request &request, const QString &token);
    Reply uploadMedia(const LocalServiceHttp::Request &request);
    Reply mediaState(const QString &id);

    /// The token of the request's bearer line when it holds `scope`; otherwise the refusal in `refused`.
    const Token *authorized(const LocalServiceHttp::Request &request, const QString &scope, Reply *refused,
                            QString *tokenText = nullptr) const;
    bool scopeKnown(const QString &scope) const;
    QJsonObject account() const;
    QJsonObject mediaJson(const QString &id, const Media &media) const;

    std::function<qint64()> clock;
    QString serverVersion = QStringLiteral("4.3.0");
    QString serverDomain = QStringLiteral("localhost");
    QString user = QStringLiteral("localuser");
    int statusLimit = 500;
    QString codeOverride;
    int cutsLeft = 0;
    bool cutPending = false;
    int postsPerWindow = 0;
    qint64 windowStart = 0;
    int postsInWindow = 0;
    qint64 lastId = 100000;
    QString accountVisibility = QStringLiteral("public");
    int parentMisses = 0;

    QHash<QString, App> apps;          // client id ->
    QHash<QString, Grant> grants;      // authorization code ->
    QHash<QString, Token> tokens;      // access token ->
    QHash<QString, Media> media;       // media id ->
    QHash<QString, Remembered> posted; // token + idempotency key -> the first answer
    QList<Status> made;
};
