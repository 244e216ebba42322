#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <deque>
#include <optional>

class QTcpSocket;
class QTimer;

#include "LocalServiceHttp.h"
#include "LoginsFile.h"

/// A local OAuth 1.0 service for the out-of-band PIN flow, the offline peer of the program: it issues
/// request tokens, shows a PIN for each on its authorization page, exchanges a request token and its PIN
/// for an access token, and accepts status updates signed with that access token. It speaks HTTP/1.0
/// on 127.0.0.1 only, one request per connection, on the thread's event loop, and every reply carries
/// its clock in a Date line.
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
    /// errorString() telling why, when the port cannot be had or the consumer key or secret is empty.
    bool listen(quint16 port);
    quint16 serverPort() const { return server.serverPort(); }
    /// The scheme of the address clients sign: "http" (the default), or "https" behind a TLS front.
    void setAddressScheme(const QString &scheme) { addressScheme = scheme; }
    QString errorString() const { return lastError; }

    /// Keeps the access tokens it issues in the file at `path` (LoginsFile.h), so that a service started
    /// again with the same consumer key still knows them: the file's logins for this consumer key are
    /// taken now, and the file is written anew after each new login, keeping the lines of other keys. False,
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

    /// Milliseconds a connection has to deliver its whole request (10 s unless changed).
    int requestTimeout() const { return requestTimeoutMs; }
    void setRequestTimeout(int ms) { requestTimeoutMs = ms; }

    /// How many posts are accepted in a window of 15 minutes before the rest are refused with 429 and
    /// the window's end in x-rate-limit-reset; 0 (the default) for no limit.
    int rateLimit() const { return postsPerWindow; }
    void setRateLimit(int posts) { postsPerWindow = posts; }

    /// Seconds the service's clock is ahead of the machine's (behind when negative): its Date lines and
    /// the window it accepts timestamps in move with it. 0 unless changed.
    qint64 clockOffset() const { return clockOffsetSecs; }
    void setClockOffset(qint64 secs) { clockOffsetSecs = secs; }
    /// The service's clock: seconds since 1970.
    qint64 now() const;

Q_SIGNALS:
    /// The authorization page has shown `pin` for `requestToken`.
    void pinShown(const QString &requestToken, const QString &pin);
    /// A status update was accepted and given `id`.
    void statusPosted(const QString &screenName, const QString &text, qint64 id);

private:
    struct Reply
    {
        int status = 200;
        QByteArray contentType = "text/plain; charset=utf-8";
        QByteArray body;
        QList<QByteArray> extraHeaders;
        QByteArray reason; ///< why it was refused, one of the service's own texts, for the log
    };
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
    enum class Endpoint { RequestToken, AccessToken, StatusUpdate, Tweet };
    /// What a request that verified leaves for its endpoint.
    struct Verified
    {
        QString token;                   ///< the token it was signed with, empty for a request token
        LocalServiceHttp::Params others; ///< its signed parameters besides the protocol's own
        QString verifier;
    };
    enum class Phase { Reading, Draining, Closing };
    struct Connection
    {
        QByteArray received;
        Phase phase = Phase::Reading;
        QTimer *deadline = nullptr;
    };

    void acceptConnections();
    void readFrom(QTcpSocket *socket);
    void deadlinePassed(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply, bool requestComplete);
    void dropConnection(QTcpSocket *socket);

    Reply handle(const LocalServiceHttp::Request &request);
    Reply authorizePage(const LocalServiceHttp::Request &request);
    /// Checks the request's OAuth signature, key, token, timestamp and nonce; a refusal, or nullopt with
    /// `verified` filled.
    std::optional<Reply> verify(const LocalServiceHttp::Request &request, Endpoint endpoint,
                                Verified &verified);
    Reply serve(const LocalServiceHttp::Request &request, Endpoint endpoint, const Verified &verified);
    Reply issueRequestToken();
    Reply issueAccessToken(const Verified &verified);
    Reply post(const LocalServiceHttp::Request &request, Endpoint endpoint, const Verified &verified);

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
    QString addressScheme = QStringLiteral("http");
    QHash<QTcpSocket *, Connection> connections;
    QString consumerKey;
    QString consumerSecret;
    QString lastError;
    QString pinOverride;
    bool announceOnIssue = false;
    QString userScreenName = QStringLiteral("localuser");
    QString userIdText = QStringLiteral("1");
    int requestTimeoutMs = 10000;
    qint64 lastStatusId = 0;
    int postsPerWindow = 0;
    qint64 windowStart = 0;
    int postsInWindow = 0;
    qint64 clockOffsetSecs = 0;
    QHash<QString, QString> lastPostText; // access token -> the text it last posted under today's interface
    Bounded<RequestToken> requestTokens;
    Bounded<AccessToken> accessTokens;
    QString loginsPath;                   // where the access tokens are kept, if anywhere
    QList<LoginsFile::Login> otherLogins; // the file's logins of other consumer keys, kept as they were
    Bounded<qint64> nonces;               // "timestamp nonce token" -> timestamp
};
