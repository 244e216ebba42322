#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTcpServer>

#include <deque>
#include <optional>

class QJsonValue;
class LocalMastodon;
class LocalOAuth2;
class QTcpSocket;
class QTimer;

#include "LocalServiceHttp.h"
#include "LoginsFile.h"

/// A local OAuth 1.0 service for the out-of-band PIN flow, the offline peer of the program: it issues
/// request tokens, shows a PIN for each on its authorization page, exchanges a request token and its PIN
/// for an access token, and accepts status updates signed with that access token. It speaks HTTP/1.0
/// on 127.0.0.1 only, one request per connection, on the thread's event loop, and every reply carries
/// its clock in a Date line. It holds at most 64 connections; when all are taken, the one that has waited
/// longest for its request is closed to make room, so idle connections cannot lock others out.
///
/// It speaks both interfaces of the service at once, told apart by method and path: the classic one
/// (token requests by GET, form posts to "/1/statuses/update.xml" answered in XML) and today's (token
/// requests by POST, JSON posts to "/2/tweets" answered with 201, refusals as JSON problems: a duplicate
/// of the login's last post and a text over the weighted limit are 403).
///
/// Every signed request is checked as RFC 5849 asks: the consumer key, HMAC-SHA1 over the request as
/// the client addressed it (a body that is not form data is not signed), a timestamp near the clock, and
/// a nonce not seen before. Tokens live in memory, so a restart forgets every access token it issued,
/// unless they are kept in a file (keepLoginsIn()).
class LocalService : public QObject
{
    Q_OBJECT
public:
    /// A service for the one application with this consumer key and secret.
    LocalService(const QString &consumerKey, const QString &consumerSecret, QObject *parent = nullptr);
    ~LocalService() override;

    /// Starts listening on 127.0.0.1 at `port`; 0 picks a free port (see serverPort()). False, with
    /// errorString() telling why, when the port cannot be had, or when the consumer key or secret is empty
    /// and the OAuth 2.0 side has no Client ID either.
    bool listen(quint16 port);
    quint16 serverPort() const { return server.serverPort(); }
    /// Starts the Mastodon side on 127.0.0.1 at `port` (0 picks a free one): a second listener that speaks
    /// Mastodon's interface (see LocalMastodon). False, with errorString() telling why, when it cannot.
    bool listenMastodon(quint16 port);
    quint16 mastodonPort() const { return mastodonServer.serverPort(); }
    /// The Mastodon side's state and settings; it exists from construction, listening or not.
    LocalMastodon &mastodon() { return *mastodonSide; }
    /// The OAuth 2.0 side (LocalOAuth2.h): with a Client ID set there, today's interface takes Bearer tokens.
    LocalOAuth2 &oauth2() { return *oauth2Side; }

    /// The scheme of the address clients sign: "http" (the default), or "https" behind a TLS front.
    void setAddressScheme(const QString &scheme) { addressScheme = scheme; }
    QString errorString() const { return lastError; }

    /// Keeps the access tokens it issues, the Mastodon side's apps and tokens and the OAuth 2.0 side's
    /// grant in the file at `path` (LoginsFile.h), so that a service started again with the same consumer
    /// key and Client ID still knows them: the file's logins for this consumer key, its Mastodon lines and
    /// the grant of this Client ID (set it first) are taken now, and the file is written anew after each
    /// new login, app, token, renewal or revocation, keeping the lines of other keys and ids. False,
    /// with errorString() naming the file and why, when the file is unsafe or unreadable; nothing is taken
    /// then. A failed write later is logged, and the login still works until the service stops.
    bool keepLoginsIn(const QString &path);

    /// The PIN every new request token gets; empty (the default) gives each a random 7-digit PIN.
    QString fixedPin() const { return pinOverride; }
    void setFixedPin(const QString &pin) { pinOverride = pin; }

    /// Whether a new request token's PIN counts as shown the moment the token is issued, with pinShown
    /// raised then (for an operator who reads the PIN elsewhere, on a machine without a browser); off by
    /// default, when only the authorization page shows it.
    bool announcePinOnIssue() const { return announceOnIssue; }
    void setAnnouncePinOnIssue(bool on) { announceOnIssue = on; }

    /// The screen name and user id that every access token belongs to.
    QString screenName() const { return userScreenName; }
    QString userId() const { return userIdText; }

    /// How many nonces inside the timestamp window are kept (16,384 unless changed); while that many are
    /// kept, a signed request with a new nonce is answered 503.
    qsizetype nonceCapacity() const { return nonces.capacity; }
    void setNonceCapacity(qsizetype capacity) { nonces.capacity = capacity; }

    /// Milliseconds a connection has to deliver its whole request once its first byte has come (10 s unless
    /// changed).
    int requestTimeout() const { return requestTimeoutMs; }
    void setRequestTimeout(int ms) { requestTimeoutMs = ms; }
    /// Milliseconds a connection that has sent nothing yet is kept (30 s unless changed): a client opens one
    /// ahead of a request it may never make, so its quiet end is no error and is not logged.
    int idleTimeout() const { return idleTimeoutMs; }
    void setIdleTimeout(int ms) { idleTimeoutMs = ms; }

    /// How many posts are accepted in a window of 15 minutes before the rest are refused with 429 and
    /// the window's end in x-rate-limit-reset; 0 (the default) for no limit.
    int rateLimit() const { return postsPerWindow; }
    void setRateLimit(int posts) { postsPerWindow = posts; }

    /// Milliseconds between taking a post and answering it (0 unless changed): the post is made at once,
    /// its answer held back, so that a client can be stopped while the service holds its request.
    int postReplyDelay() const { return postReplyDelayMs; }
    void setPostReplyDelay(int ms) { postReplyDelayMs = ms; }

    /// How many posts are accepted before every further one is refused with 402, as the service answers
    /// an account that has no credit left; -1 (the default) for no end.
    int postCredit() const { return credit; }
    void setPostCredit(int posts) { credit = posts; }

    /// Whether replies are refused with 403, as the service refuses a reply by an app on some of its plans
    /// (off unless changed).
    bool repliesRefused() const { return refuseReplies; }
    void setRepliesRefused(bool refused) { refuseReplies = refused; }
    /// The ids of the thread status `id` ends, from its first status to it; empty for an unknown id.
    QList<qint64> threadOf(qint64 id) const;

    /// Seconds the service's clock is ahead of the machine's (behind when negative): its Date lines and
    /// the window it accepts timestamps in move with it. 0 unless changed.
    qint64 clockOffset() const { return clockOffsetSecs; }
    void setClockOffset(qint64 secs) { clockOffsetSecs = secs; }
    /// The service's clock: seconds since 1970.
    qint64 now() const;

    /// A picture as a post carried it.
    struct PostedImage
    {
        QByteArray mimeType;
        qint64 bytes = 0;
        QSize size;
        bool animated = false;
        QByteArray sha256; ///< of the bytes uploaded, so a test can tell they arrived whole
        QString altText;
    };
    /// How many pictures have been uploaded since the start, for tests.
    int mediaUploads() const { return uploadsReceived; }

Q_SIGNALS:
    /// The authorization page has shown `pin` for `requestToken`.
    void pinShown(const QString &requestToken, const QString &pin);
    /// A status update was accepted and given `id`.
    void statusPosted(const QString &screenName, const QString &text, qint64 id);
    /// The pictures of status `id`, in order, as they were uploaded and described.
    void imagesPosted(qint64 id, const QList<LocalService::PostedImage> &images);

private:
    using Reply = LocalServiceHttp::Reply;
    struct RequestToken
    {
        QString secret;
        QString pin;
        bool pinShown = false;
    };
    struct AccessToken
    {
        QString secret;
    };
    enum class Endpoint {
        RequestToken,
        AccessToken,
        StatusUpdate,
        Tweet,
        MediaUpload,
        MediaStatus,
        MediaInitialize,
        MediaAppend,
        MediaFinalize,
        MediaMetadata,
    };
    /// A picture uploaded, or being uploaded in segments, by the login of `owner` (its access token).
    struct Media
    {
        QString owner;
        QByteArray category;
        QByteArray mimeType;
        qint64 totalBytes = 0;
        QByteArray received; ///< while segments arrive; dropped once whole
        int segments = 0;
        bool complete = false;
        bool processing = false; ///< answered "pending" once, as the service does for an animated GIF
        qint64 bytes = 0;
        QSize size;
        bool animated = false;
        QByteArray sha256;
        QString altText;
        qint64 expiresAt = 0;
    };
    /// What a request that verified leaves for its endpoint.
    struct Verified
    {
        QString token;                   ///< the token it was signed with, empty for a request token
        LocalServiceHttp::Params others; ///< its signed parameters besides the protocol's own
        QString verifier;
    };
    enum class Phase { Reading, Holding, Draining, Closing };
    struct Connection
    {
        QByteArray received;
        Phase phase = Phase::Reading;
        QTimer *deadline = nullptr;
        quint64 serial = 0;    ///< in the order of arrival
        bool mastodon = false; ///< accepted by the Mastodon side's listener
    };

    void acceptConnections(QTcpServer *from, bool mastodon);
    void readFrom(QTcpSocket *socket);
    void deadlinePassed(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply, bool requestComplete);
    void dropConnection(QTcpSocket *socket);
    /// Writes the logins file, when there is one; a failure is logged.
    void writeLogins();

    Reply handle(const LocalServiceHttp::Request &request, bool mastodon);
    Reply authorizePage(const LocalServiceHttp::Request &request);
    /// Checks the request's OAuth signature, key, token, timestamp and nonce; a refusal, or nullopt with
    /// `verified` filled.
    std::optional<Reply> verify(const LocalServiceHttp::Request &request, Endpoint endpoint,
                                Verified &verified);
    Reply serve(const LocalServiceHttp::Request &request, Endpoint endpoint, const Verified &verified);
    Reply issueRequestToken();
    Reply issueAccessToken(const Verified &verified);
    Reply post(const LocalServiceHttp::Request &request, Endpoint endpoint, const Verified &verified);
    // The media endpoints (LocalServiceMedia.cpp).
    Reply media(const LocalServiceHttp::Request &request, Endpoint endpoint, const Verified &verified,
                const QString &pathId);
    /// Checks that the bytes are a picture the service takes, and fills `entry` from them; a refusal
    /// otherwise.
    std::optional<Reply> takePicture(const QByteArray &bytes, Media &entry);
    Reply mediaReply(const QString &id, const Media &entry, int status) const;
    /// The pictures of a post's "media" member, checked: they exist, are whole, belong to `token`, and
    /// are at most four (one animated GIF alone). A refusal, or nullopt with `images` filled.
    std::optional<Reply> postedMedia(const QJsonValue &media, const QString &token,
                                     QList<PostedImage> &images);

    static Reply textReply(int status, const char *message);
    /// A refusal in the form the endpoint's interface uses: plain text for the token requests, the
    /// classic XML error for the classic post, a JSON problem for today's.
    static Reply refusal(Endpoint endpoint, int status, const char *message);

    template<typename T> struct Bounded
    {
        QHash<QString, T> items;
        std::deque<QString> order; // oldest first; may hold keys already taken
        qsizetype capacity = 0;
        void insert(const QString &key, T value);
    };

    QTcpServer server;
    QTcpServer mastodonServer;
    LocalMastodon *mastodonSide = nullptr; // a child
    LocalOAuth2 *oauth2Side = nullptr;     // a child
    QString addressScheme = QStringLiteral("http");
    QHash<QTcpSocket *, Connection> connections;
    quint64 connectionSerial = 0;
    QString consumerKey;
    QString consumerSecret;
    QString lastError;
    QString pinOverride;
    bool announceOnIssue = false;
    QString userScreenName = QStringLiteral("localuser");
    QString userIdText = QStringLiteral("1");
    int requestTimeoutMs = 10000;
    int idleTimeoutMs = 30000;
    qint64 lastStatusId = 0;
    int postsPerWindow = 0;
    qint64 windowStart = 0;
    int postsInWindow = 0;
    int postReplyDelayMs = 0;
    int credit = -1;
    qint64 clockOffsetSecs = 0;
    QHash<QString, QString> lastPostText; // access token -> the text it last posted under today's interface
    QHash<qint64, qint64> repliedTo;      // status id -> the status it replies to, for replies alone
    bool refuseReplies = false;
    Bounded<RequestToken> requestTokens;
    Bounded<AccessToken> accessTokens;
    QString loginsPath;                   // where the access tokens are kept, if anywhere
    QList<LoginsFile::Login> otherLogins; // the file's logins of other consumer keys, kept as they were
    LoginsFile::Contents otherGrants;     // the file's OAuth 2.0 grants of other client ids, likewise
    Bounded<qint64> nonces;               // "timestamp nonce token" -> timestamp
    Bounded<Media> mediaStore;
    qint64 lastMediaId = 1'000'000'000'000'000'000LL;
    int uploadsReceived = 0;
};
