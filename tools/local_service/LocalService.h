#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <deque>

class QTcpSocket;
class QTimer;

namespace LocalServiceHttp {
struct Request;
}

/// A local OAuth 1.0 service for the out-of-band PIN flow, the offline peer of the program: it issues
/// request tokens, shows a PIN for each on its authorization page, exchanges a request token and its PIN
/// for an access token, and accepts status updates signed with that access token. It speaks HTTP/1.0
/// on 127.0.0.1 only, one request per connection, on the thread's event loop.
///
/// Every signed request is checked as RFC 5849 asks: the consumer key, HMAC-SHA1 over the request as
/// the client addressed it, a timestamp near the clock, and a nonce not seen before. Tokens live in
/// memory only, so a restart forgets every access token it issued.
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
    enum class Endpoint { RequestToken, AccessToken, StatusUpdate };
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
    Reply signedRequest(const LocalServiceHttp::Request &request, Endpoint endpoint);

    static Reply textReply(int status, const char *message);
    static Reply unauthorized(const char *message);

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
    Bounded<RequestToken> requestTokens;
    Bounded<AccessToken> accessTokens;
    Bounded<qint64> nonces; // "timestamp nonce token" -> timestamp
};
