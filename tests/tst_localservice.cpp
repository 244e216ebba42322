// The local service over real loopback sockets, with every request built and signed by the client and
// sent as the exchange puts it on the wire; the service checks it with Qt's QOAuth1Signature.
#include "Config.h"
#include "Files.h"
#include "HttpCli.h"
#include "HttpDate.h"
#include "HttpRequest.h"
#include "LocalMastodon.h"
#include "LocalOAuth2.h"
#include "LocalService.h"
#include "LoginsFile.h"
#include "TestPeer.h"
#include "TwitterLib.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>

#include <sys/stat.h>

#include <unistd.h>

namespace {

const QString Key = QStringLiteral("xvz1evFS4wEEPTGEFPHBog");
const QString Secret = QStringLiteral("kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw");
const QString FixedPin = QStringLiteral("7654321");
const QString Unicode = QString::fromUtf16(u"a b \u00e9 \u20ac \U0001F600 <&>");

struct Reply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// Sends `request` as it stands and reads the reply, complete by its Content-Length or by the close.
Reply exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(request);
    const auto complete = [&] {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        static const QRegularExpression length(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"));
        const auto m = length.match(QString::fromLatin1(received.left(end + 2)));
        return m.hasMatch() && received.size() - end - 4 >= m.captured(1).toLongLong();
    };
    if (!QTest::qWaitFor([&] { return closed || complete(); }, 5000))
        return {};
    Reply reply;
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (!received.startsWith("HTTP/1.0 ") || end < 0)
        return reply;
    reply.status = received.mid(9, 3).toInt();
    reply.head = received.left(end);
    reply.body = received.mid(end + 4);
    return reply;
}

// The requests of the PIN flow as the client builds them, addressed to the local service. prepare*()
// builds and signs; wire() gives the bytes the exchange would send for the request as it then stands, so
// a test can change the request or re-sign it in between.
// The interface the next client is made for.
struct ApiVersion
{
    explicit ApiVersion(int version) { qputenv("VAZIV_API_VERSION", QByteArray::number(version)); }
};

class Client
{
public:
    explicit Client(quint16 port, const QString &key = Key, const QString &secret = Secret, int version = 1)
        : setting(version)
        , cli(key, secret)
        , host(QStringLiteral("127.0.0.1:%1").arg(port))
    {
        const QString base = QStringLiteral("http://") + host;
        cli.URLRequestToken = base + QStringLiteral("/oauth/request_token");
        cli.URLRequestAccess = base + QStringLiteral("/oauth/access_token");
        cli.URLTwit =
            base + (version == 2 ? QStringLiteral("/2/tweets") : QStringLiteral("/1/statuses/update.xml"));
        cli.RefURL = QStringLiteral("https://vaziv.example.org");
    }

    void prepareRequestToken() { request = cli.buildRequestToken(); }
    void prepareAccessToken(const QString &pin)
    {
        cli.AccessPIN = pin;
        request = cli.buildRequestAccess();
    }
    void prepareUpdate(const QString &text) { request = cli.buildSendTwit(text); }
    /// Moves the signed timestamp by `seconds` and signs again.
    void shiftTimestamp(qint64 seconds)
    {
        const QString moved = QString::number(cli.TStamp.toLongLong() + seconds);
        cli.SignBase.replace(QStringLiteral("oauth_timestamp%3D") + cli.TStamp,
                             QStringLiteral("oauth_timestamp%3D") + moved);
        cli.TStamp = moved;
        cli.BuildSignature();
        resign();
    }
    /// Puts the client's Signature, TStamp and Nonce as they now stand into the request.
    void resign() { request.authorization = cli.authorizationLine(); }

    QByteArray wire() const { return Vaziv::Http::requestBytes(request); }

    ApiVersion setting;
    TwitterCli cli;
    QString host;
    Vaziv::Http::OutgoingRequest request;
};

QByteArray authorizeRequest(const QString &host, const QString &token)
{
    return "GET /oauth/authorize?oauth_token=" + token.toLatin1() + " HTTP/1.1\r\nHost: " + host.toLatin1() +
           "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
}

// Takes a request token into `c`, and shows its PIN page when asked.
void takeRequestToken(quint16 port, Client &c, bool showPage)
{
    c.prepareRequestToken();
    const Reply reply = exchange(port, c.wire());
    QCOMPARE(reply.status, 200);
    c.cli.LastHttpStatus = 200;
    c.cli.ParseTokenandTokenSecret(QString::fromLatin1(reply.body));
    QCOMPARE(c.cli.LastHttpStatus, 200);
    if (showPage)
        QCOMPARE(exchange(port, authorizeRequest(c.host, c.cli.OAuthToken)).status, 200);
}

// Logs in through today's interface; the access token ends up in `c`.
void todayLogin(quint16 port, Client &c)
{
    c.prepareRequestToken();
    const Reply token = exchange(port, c.wire());
    QCOMPARE(token.status, 200);
    c.cli.LastHttpStatus = 200;
    c.cli.ParseTokenandTokenSecret(QString::fromLatin1(token.body));
    QCOMPARE(c.cli.LastHttpStatus, 200);
    QCOMPARE(exchange(port, authorizeRequest(c.host, c.cli.OAuthToken)).status, 200);
    c.prepareAccessToken(FixedPin);
    const Reply access = exchange(port, c.wire());
    QCOMPARE(access.status, 200);
    c.cli.ParseAccessData(QString::fromLatin1(access.body));
    QCOMPARE(c.cli.LastHttpStatus, 200);
}

void todayLogin(LocalService &service, Client &c)
{
    todayLogin(service.serverPort(), c);
}

QByteArray todayPost(Client &c, const QString &text)
{
    c.prepareUpdate(text);
    return c.wire();
}

QJsonObject jsonBody(const Reply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

} // namespace

class tst_LocalService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fullFlow();
    void rejected_data();
    void rejected();
    void malformed_data();
    void malformed();
    void requestTimeout();
    void unusedConnectionClosedQuietly();
    void idleConnectionsMakeRoom();
    void nonceStoreFull();
    void todayFlow();
    void todayRefusals_data();
    void todayRefusals();
    void todayReplies_data();
    void todayReplies();
    void rateLimit();
    void clockOffset();
    void executable();
    void executableNeedsConsumerKey();
    void executableOverTls();
    void loginsFileLines_data();
    void loginsFileLines();
    void loginsFileRefused_data();
    void loginsFileRefused();
    void loginsKeptAcrossRestart();
    void mastodonKeptAcrossRestart();
    void oauth2KeptAcrossRestart();
    void tlsFrontMakesRoom();

private:
    /// Runs the login through to an access token held by `c`.
    void login(LocalService &service, Client &c);
};

void tst_LocalService::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vaziv.localservice.info=false"));
}

void tst_LocalService::login(LocalService &service, Client &c)
{
    takeRequestToken(service.serverPort(), c, false);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy shown(&service, &LocalService::pinShown);
    const Reply page = exchange(service.serverPort(), authorizeRequest(c.host, c.cli.OAuthToken));
    QCOMPARE(page.status, 200);
    QCOMPARE(shown.size(), 1);
    const QString pin = shown.at(0).at(1).toString();
    QVERIFY(page.body.contains("<h2 id=\"pin\">" + pin.toLatin1() + "</h2>"));

    c.prepareAccessToken(pin);
    const Reply access = exchange(service.serverPort(), c.wire());
    QCOMPARE(access.status, 200);
    c.cli.ParseAccessData(QString::fromLatin1(access.body));
    QCOMPARE(c.cli.LastHttpStatus, 200);
}

void tst_LocalService::fullFlow()
{
    LocalService service(Key, Secret);
    QVERIFY2(service.listen(0), qPrintable(service.errorString()));
    Client c(service.serverPort());

    c.prepareRequestToken();
    const Reply token = exchange(service.serverPort(), c.wire());
    QCOMPARE(token.status, 200);
    static const QRegularExpression tokenReply(
        QStringLiteral("^oauth_token=([A-Za-z0-9]+)&oauth_token_secret=([A-Za-z0-9]+)"
                       "&oauth_callback_confirmed=true\r\n$"));
    const auto t = tokenReply.match(QString::fromLatin1(token.body));
    QVERIFY2(t.hasMatch(), token.body.constData());
    c.cli.LastHttpStatus = 200;
    c.cli.ParseTokenandTokenSecret(QString::fromLatin1(token.body));
    QCOMPARE(c.cli.OAuthToken, t.captured(1));
    QCOMPARE(c.cli.OAuthTokenSecret, t.captured(2));

    QSignalSpy shown(&service, &LocalService::pinShown);
    const Reply page = exchange(service.serverPort(), authorizeRequest(c.host, c.cli.OAuthToken));
    QCOMPARE(page.status, 200);
    QVERIFY(page.head.contains("\r\nContent-Type: text/html; charset=utf-8"));
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.at(0).at(0).toString(), c.cli.OAuthToken);
    const QString pin = shown.at(0).at(1).toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]{6}$")).match(pin).hasMatch());
    QVERIFY(page.body.contains("<h2 id=\"pin\">" + pin.toLatin1() + "</h2>"));
    QVERIFY(!page.body.contains(c.cli.OAuthTokenSecret.toLatin1()));

    c.prepareAccessToken(pin);
    const Reply access = exchange(service.serverPort(), c.wire());
    QCOMPARE(access.status, 200);
    QVERIFY2(QRegularExpression(QStringLiteral("^oauth_token=[A-Za-z0-9]+&oauth_token_secret=[A-Za-z0-9]+"
                                               "&user_id=1&screen_name=localuser\r\n$"))
                 .match(QString::fromLatin1(access.body))
                 .hasMatch(),
             access.body.constData());
    c.cli.ParseAccessData(QString::fromLatin1(access.body));
    QCOMPARE(c.cli.LastHttpStatus, 200);
    QCOMPARE(c.cli.AccessUserID, QStringLiteral("1"));
    QVERIFY(!c.cli.AccessToken.isEmpty() && c.cli.AccessToken != t.captured(1));

    QSignalSpy posted(&service, &LocalService::statusPosted);
    c.prepareUpdate(Unicode);
    const Reply update = exchange(service.serverPort(), c.wire());
    QCOMPARE(update.status, 200);
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("localuser"));
    QCOMPARE(posted.at(0).at(1).toString(), Unicode);
    QVERIFY(update.body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>"));
    const QByteArray echoed =
        QString(Unicode).replace(QStringLiteral("<&>"), QStringLiteral("&lt;&amp;&gt;")).toUtf8();
    QVERIFY2(update.body.contains("<text>" + echoed + "</text>"), update.body.constData());
    QVERIFY(update.body.contains("<id>" + QByteArray::number(posted.at(0).at(2).toLongLong()) + "</id>"));
}

enum class Rejection {
    BadSignature,
    WrongConsumerSecret,
    UnknownConsumerKey,
    StaleTimestamp,
    WrongPin,
    PinNotShown,
    RequestTokenReused,
    UnknownAccessToken,
    RequestTokenAsAccessToken,
    TamperedStatus,
    ReplayedNonce,
};

void tst_LocalService::rejected_data()
{
    QTest::addColumn<Rejection>("rejection");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("bad-signature") << Rejection::BadSignature << QByteArray("invalid signature");
    QTest::newRow("wrong-consumer-secret")
        << Rejection::WrongConsumerSecret << QByteArray("invalid signature");
    QTest::newRow("unknown-consumer-key")
        << Rejection::UnknownConsumerKey << QByteArray("unknown consumer key");
    QTest::newRow("stale-timestamp") << Rejection::StaleTimestamp << QByteArray("timestamp");
    QTest::newRow("wrong-pin") << Rejection::WrongPin << QByteArray("unknown or used request token");
    QTest::newRow("pin-not-shown") << Rejection::PinNotShown << QByteArray("has not been shown");
    QTest::newRow("request-token-reused")
        << Rejection::RequestTokenReused << QByteArray("unknown or used request token");
    QTest::newRow("unknown-access-token")
        << Rejection::UnknownAccessToken << QByteArray("unknown access token");
    QTest::newRow("request-token-as-access")
        << Rejection::RequestTokenAsAccessToken << QByteArray("unknown access token");
    QTest::newRow("tampered-status") << Rejection::TamperedStatus << QByteArray("invalid signature");
    QTest::newRow("replayed-nonce") << Rejection::ReplayedNonce << QByteArray("nonce already used");
}

// Each case goes as far into the flow as it needs, then sends one request that must be refused with
// 401 and a body. Nothing refused may post.
void tst_LocalService::rejected()
{
    QFETCH(Rejection, rejection);
    QFETCH(QByteArray, reason);
    LocalService service(Key, Secret);
    service.setFixedPin(FixedPin);
    QVERIFY(service.listen(0));
    const quint16 port = service.serverPort();
    QSignalSpy posted(&service, &LocalService::statusPosted);
    Client c(port);
    QByteArray request;

    switch (rejection) {
    case Rejection::BadSignature:
        login(service, c);
        c.prepareUpdate(QStringLiteral("hello"));
        c.cli.Signature[3] = c.cli.Signature[3] == u'A' ? u'B' : u'A';
        c.resign();
        break;
    case Rejection::WrongConsumerSecret: {
        Client other(port, Key, QString(Secret).replace(0, 1, u'X'));
        other.prepareRequestToken();
        request = other.wire();
        break;
    }
    case Rejection::UnknownConsumerKey: {
        Client other(port, QString(Key).replace(0, 1, u'X'), Secret);
        other.prepareRequestToken();
        request = other.wire();
        break;
    }
    case Rejection::StaleTimestamp:
        c.prepareRequestToken();
        c.shiftTimestamp(-3600);
        break;
    case Rejection::WrongPin: {
        takeRequestToken(port, c, true);
        c.prepareAccessToken(QStringLiteral("1234567"));
        const Reply wrong = exchange(port, c.wire());
        QCOMPARE(wrong.status, 401);
        QVERIFY(wrong.body.contains("wrong PIN"));
        c.prepareAccessToken(FixedPin); // the token has served its one attempt
        break;
    }
    case Rejection::PinNotShown:
        takeRequestToken(port, c, false);
        c.prepareAccessToken(FixedPin);
        break;
    case Rejection::RequestTokenReused:
        takeRequestToken(port, c, true);
        c.prepareAccessToken(FixedPin);
        QCOMPARE(exchange(port, c.wire()).status, 200);
        c.prepareAccessToken(FixedPin);
        break;
    case Rejection::UnknownAccessToken:
        login(service, c);
        c.cli.OAuthToken = c.cli.AccessToken = QStringLiteral("NotIssuedByThisService0123456789abcdefgh");
        c.prepareUpdate(QStringLiteral("hello"));
        break;
    case Rejection::RequestTokenAsAccessToken:
        takeRequestToken(port, c, true);
        c.cli.AccessToken = c.cli.OAuthToken;
        c.prepareUpdate(QStringLiteral("hello"));
        break;
    case Rejection::TamperedStatus:
        login(service, c);
        c.prepareUpdate(QStringLiteral("hello"));
        c.request.body = "status=hellO";
        break;
    case Rejection::ReplayedNonce:
        login(service, c);
        c.prepareUpdate(QStringLiteral("once"));
        QCOMPARE(exchange(port, c.wire()).status, 200);
        QCOMPARE(posted.size(), 1);
        posted.clear();
        break;
    }
    if (QTest::currentTestFailed())
        return;
    if (request.isEmpty())
        request = c.wire();

    const Reply reply = exchange(port, request);
    QCOMPARE(reply.status, 401);
    QVERIFY(reply.head.contains("\r\nWWW-Authenticate: OAuth"));
    QVERIFY2(reply.body.contains(reason) && reply.body.endsWith("\r\n"), reply.body.constData());
    QCOMPARE(posted.size(), 0);
}

void tst_LocalService::malformed_data()
{
    QTest::addColumn<QByteArray>("request"); // "HOST" stands for the service's host and port
    QTest::addColumn<int>("status");
    const QByteArray get = "GET /oauth/request_token HTTP/1.0\r\nHost: HOST\r\n";
    QTest::newRow("request-line") << QByteArray("HELLO\r\n\r\n") << 400;
    QTest::newRow("bare-lf") << QByteArray("GET /oauth/request_token HTTP/1.0\nHost: HOST\n\n") << 400;
    QTest::newRow("folded-header") << get + "Authorization: OAuth\r\n oauth_nonce=\"x\"\r\n\r\n" << 400;
    QTest::newRow("http-2") << QByteArray("GET /oauth/request_token HTTP/2.0\r\nHost: HOST\r\n\r\n") << 400;
    QTest::newRow("chunked") << QByteArray("POST /1/statuses/update.xml HTTP/1.0\r\nHost: HOST\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                             << 400;
    QTest::newRow("post-without-length")
        << QByteArray("POST /1/statuses/update.xml HTTP/1.0\r\nHost: HOST\r\n\r\n") << 411;
    QTest::newRow("body-too-large") << QByteArray("POST /1/statuses/update.xml HTTP/1.0\r\nHost: HOST\r\n"
                                                  "Content-Length: 70000\r\n\r\n")
                                    << 413;
    QTest::newRow("header-too-large") << get + "X-Pad: " + QByteArray(17000, 'p') + "\r\n\r\n" << 431;
    QTest::newRow("no-host") << QByteArray("GET /oauth/request_token HTTP/1.0\r\n\r\n") << 400;
    QTest::newRow("empty-host") << QByteArray("GET /oauth/request_token HTTP/1.0\r\nHost: \r\n\r\n") << 400;
    QTest::newRow("host-port-only") << QByteArray("GET /oauth/request_token HTTP/1.0\r\nHost: :8470\r\n\r\n")
                                    << 400;
    QTest::newRow("empty-brackets") << QByteArray("GET /oauth/request_token HTTP/1.0\r\nHost: []\r\n\r\n")
                                    << 400;
    QTest::newRow("foreign-host") << QByteArray(
                                         "GET /oauth/request_token HTTP/1.0\r\nHost: rebound.example\r\n\r\n")
                                  << 400;
    QTest::newRow("unknown-path") << QByteArray("GET /oauth/nothing HTTP/1.0\r\nHost: HOST\r\n\r\n") << 404;
    QTest::newRow("wrong-method") << QByteArray("GET /2/tweets HTTP/1.0\r\nHost: HOST\r\n\r\n") << 405;
    QTest::newRow("authorize-unknown-token")
        << QByteArray("GET /oauth/authorize?oauth_token=nope HTTP/1.0\r\nHost: HOST\r\n\r\n") << 404;
    QTest::newRow("no-credentials") << get + "\r\n" << 401;
    QTest::newRow("unquoted-value") << get + "Authorization: OAuth oauth_nonce=abc\r\n\r\n" << 400;
    QTest::newRow("plaintext-method")
        << get + "Authorization: OAuth oauth_consumer_key=\"" + Key.toLatin1() +
               "\", oauth_signature_method=\"PLAINTEXT\", oauth_signature=\"x\", oauth_timestamp=\"1\", "
               "oauth_nonce=\"n\"\r\n\r\n"
        << 400;
}

void tst_LocalService::malformed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    LocalService service(Key, Secret);
    QVERIFY(service.listen(0));
    request.replace("HOST", "127.0.0.1:" + QByteArray::number(service.serverPort()));
    const Reply reply = exchange(service.serverPort(), request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.size() > 2);
    QVERIFY(reply.head.contains("\r\nDate: "));
}

void tst_LocalService::requestTimeout()
{
    LocalService service(Key, Secret);
    service.setRequestTimeout(200);
    QVERIFY(service.listen(0));
    const Reply reply = exchange(service.serverPort(), "GET /oauth/request_token HTTP/1.0\r\nHo");
    QCOMPARE(reply.status, 408);
}

// A connection made ahead and never used is no late request: it is kept past the request's deadline, up to
// the idle time, and then closed without an answer.
void tst_LocalService::unusedConnectionClosedQuietly()
{
    LocalService service(Key, Secret);
    service.setRequestTimeout(100);
    service.setIdleTimeout(700);
    QVERIFY(service.listen(0));
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QElapsedTimer open;
    socket.connectToHost(QHostAddress::LocalHost, service.serverPort());
    QVERIFY(socket.waitForConnected(5000));
    open.start();
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY2(open.elapsed() >= 600, qPrintable(QString::number(open.elapsed())));
    QCOMPARE(received, QByteArray());
}

// Connections that never send their request take every place the service has, and one more client still
// gets its answer: the connection that waited longest for its request makes room.
void tst_LocalService::idleConnectionsMakeRoom()
{
    LocalService service(Key, Secret);
    service.setRequestTimeout(120000); // none of them leaves by its deadline meanwhile
    QVERIFY(service.listen(0));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 70; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, service.serverPort());
    }
    const auto open = [&] {
        return std::count_if(idle.cbegin(), idle.cend(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    QTRY_COMPARE(open(), 64);
    for (int round = 0; round < 3; ++round) {
        const Reply reply =
            exchange(service.serverPort(), "GET /oauth/request_token HTTP/1.0\r\nHost: 127.0.0.1:" +
                                               QByteArray::number(service.serverPort()) + "\r\n\r\n");
        QCOMPARE(reply.status, 401);
    }
    // One made room for the first; the others found it.
    QTRY_COMPARE(open(), 63);
    // The newest of them are the ones still open.
    QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
}

// A captured post stays refused however many requests follow it inside the timestamp window: a full store
// turns new requests away rather than forget a nonce.
void tst_LocalService::nonceStoreFull()
{
    LocalService service(Key, Secret);
    service.setNonceCapacity(4);
    QVERIFY(service.listen(0));
    QSignalSpy posted(&service, &LocalService::statusPosted);
    Client c(service.serverPort());
    login(service, c); // two nonces
    if (QTest::currentTestFailed())
        return;
    c.prepareUpdate(QStringLiteral("first"));
    const QByteArray captured = c.wire();
    QCOMPARE(exchange(service.serverPort(), captured).status, 200);
    c.prepareUpdate(QStringLiteral("second"));
    QCOMPARE(exchange(service.serverPort(), c.wire()).status, 200);

    for (int i = 0; i < 4; ++i) {
        c.prepareUpdate(QStringLiteral("more"));
        const Reply busy = exchange(service.serverPort(), c.wire());
        QCOMPARE(busy.status, 503);
        QVERIFY(busy.body.size() > 2);
    }
    const Reply replayed = exchange(service.serverPort(), captured);
    QCOMPARE(replayed.status, 401);
    QVERIFY2(replayed.body.contains("nonce already used"), replayed.body.constData());
    QCOMPARE(posted.size(), 2);
}

void tst_LocalService::todayFlow()
{
    LocalService service(Key, Secret);
    service.setFixedPin(FixedPin);
    QVERIFY(service.listen(0));
    Client c(service.serverPort(), Key, Secret, 2);
    todayLogin(service, c);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy posted(&service, &LocalService::statusPosted);
    const QString text = Unicode + QStringLiteral(" \"q\" \\ \n end");
    const Reply reply = exchange(service.serverPort(), todayPost(c, text));
    QCOMPARE(reply.status, 201);
    QVERIFY(reply.head.contains("\r\nContent-Type: application/json"));
    const QJsonObject data = jsonBody(reply).value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("text")).toString(), text);
    QCOMPARE(data.value(QStringLiteral("id")).toString(), QString::number(posted.at(0).at(2).toLongLong()));
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.at(0).at(1).toString(), text);

    // Both interfaces at once: the same login posts through the classic one as well.
    Client classic(service.serverPort());
    classic.cli.SetStoredLogin(c.cli.AccessToken, c.cli.AccessTokenSecret);
    classic.prepareUpdate(QStringLiteral("classic"));
    QCOMPARE(exchange(service.serverPort(), classic.wire()).status, 200);
    QCOMPARE(posted.size(), 2);
}

enum class TodayRefusal { BadSignature, Duplicate, TooLong, NotJson };

void tst_LocalService::todayRefusals_data()
{
    QTest::addColumn<TodayRefusal>("refusal");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("bad-signature") << TodayRefusal::BadSignature << 401
                                   << QStringLiteral("invalid signature");
    QTest::newRow("duplicate") << TodayRefusal::Duplicate << 403 << QStringLiteral("duplicate content");
    QTest::newRow("too-long") << TodayRefusal::TooLong << 403 << QStringLiteral("too long");
    QTest::newRow("not-json") << TodayRefusal::NotJson << 400 << QStringLiteral("JSON");
}

// Each refusal is a JSON problem with its title, detail and status, and posts nothing.
void tst_LocalService::todayRefusals()
{
    QFETCH(TodayRefusal, refusal);
    QFETCH(int, status);
    QFETCH(QString, detail);
    LocalService service(Key, Secret);
    service.setFixedPin(FixedPin);
    QVERIFY(service.listen(0));
    const quint16 port = service.serverPort();
    Client c(port, Key, Secret, 2);
    todayLogin(service, c);
    if (QTest::currentTestFailed())
        return;
    QByteArray request;
    switch (refusal) {
    case TodayRefusal::BadSignature:
        request = todayPost(c, QStringLiteral("hello"));
        request.replace(PercentEncode(c.cli.Signature).toLatin1(), "AAAAAAAAAAAAAAAAAAAAAAAAAAA%3D");
        break;
    case TodayRefusal::Duplicate:
        QCOMPARE(exchange(port, todayPost(c, QStringLiteral("same"))).status, 201);
        request = todayPost(c, QStringLiteral("same"));
        break;
    case TodayRefusal::TooLong:
        // 140 CJK characters weigh 280 and pass; one more does not.
        QCOMPARE(exchange(port, todayPost(c, QString(140, QChar(0x65e5)))).status, 201);
        request = todayPost(c, QString(141, QChar(0x65e5)));
        break;
    case TodayRefusal::NotJson:
        request = todayPost(c, QStringLiteral("x"));
        request.replace("{\"text\":\"x\"}", "text=abcdefg"); // as long as the JSON it replaces
        break;
    }
    QSignalSpy posted(&service, &LocalService::statusPosted);
    const Reply reply = exchange(port, request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.head.contains("\r\nContent-Type: application/problem+json"));
    const QJsonObject problem = jsonBody(reply);
    QCOMPARE(problem.value(QStringLiteral("status")).toInt(), status);
    QVERIFY(!problem.value(QStringLiteral("title")).toString().isEmpty());
    QVERIFY2(problem.value(QStringLiteral("detail")).toString().contains(detail), reply.body.constData());
    QCOMPARE(posted.size(), 0);
}

// A reply of today's interface: to the status it names, which must be there; refused, with the service's
// words, where the service does not let apps reply. The program prints a reply with its thread.
void tst_LocalService::todayReplies_data()
{
    QTest::addColumn<QByteArray>(
        "replyTo"); // the JSON value of in_reply_to_tweet_id; "$2" for the second post
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("chain") << QByteArray("\"$2\"") << false << 201 << QString();
    QTest::newRow("unknown") << QByteArray("\"99\"") << false << 403
                             << QStringLiteral("deleted or not visible");
    QTest::newRow("not-digits") << QByteArray("\"1x\"") << false << 400 << QStringLiteral("not a Tweet id");
    QTest::newRow("number") << QByteArray("2") << false << 400 << QStringLiteral("not a Tweet id");
    QTest::newRow("apps-may-not-reply")
        << QByteArray("\"$2\"") << true << 403 << QStringLiteral("Reply to this conversation is not allowed");
}

void tst_LocalService::todayReplies()
{
    QFETCH(QByteArray, replyTo);
    QFETCH(bool, refused);
    QFETCH(int, status);
    QFETCH(QString, detail);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VAZIV_CONSUMER_KEY"), Key);
    env.insert(QStringLiteral("VAZIV_CONSUMER_SECRET"), Secret);
    program.setProcessEnvironment(env);
    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--pin"), FixedPin};
    if (refused)
        arguments.append(QStringLiteral("--refuse-replies"));
    program.start(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE), arguments);
    QVERIFY(program.waitForStarted());
    const auto nextLine = [&program] {
        QDeadlineTimer deadline(5000);
        while (!program.canReadLine() && !deadline.hasExpired())
            program.waitForReadyRead(int(deadline.remainingTime()));
        return QString::fromUtf8(program.readLine()).chopped(1);
    };
    const auto ready =
        QRegularExpression(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)$")).match(nextLine());
    QVERIFY(ready.hasMatch());
    const quint16 port = quint16(ready.captured(1).toUInt());
    Client c(port, Key, Secret, 2);
    todayLogin(port, c);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(nextLine().startsWith(QStringLiteral("PIN for request token")));
    QCOMPARE(exchange(port, todayPost(c, QStringLiteral("one"))).status, 201);
    QCOMPARE(exchange(port, todayPost(c, QStringLiteral("two"))).status, 201);
    QCOMPARE(nextLine(), QStringLiteral("status from localuser: one"));
    QCOMPARE(nextLine(), QStringLiteral("status from localuser: two"));

    // The body is not signed, so the reply goes into it after the client built it.
    const auto reply = [&](const QString &text, const QByteArray &to) {
        c.prepareUpdate(text);
        c.request.body =
            "{\"text\":\"" + text.toUtf8() + "\",\"reply\":{\"in_reply_to_tweet_id\":" + to + "}}";
        return exchange(port, c.wire());
    };
    const Reply answer = reply(QStringLiteral("three"), QByteArray(replyTo).replace("$2", "2"));
    QCOMPARE(answer.status, status);
    if (status == 201) {
        QCOMPARE(nextLine(), QStringLiteral("status from localuser, reply in thread 2 > 3: three"));
        QCOMPARE(reply(QStringLiteral("four"), "\"3\"").status, 201);
        QCOMPARE(nextLine(), QStringLiteral("status from localuser, reply in thread 2 > 3 > 4: four"));
    } else {
        QVERIFY2(jsonBody(answer).value(QStringLiteral("detail")).toString().contains(detail),
                 answer.body.constData());
        // Nothing was made: the next post is the third.
        QCOMPARE(exchange(port, todayPost(c, QStringLiteral("three"))).status, 201);
        QCOMPARE(nextLine(), QStringLiteral("status from localuser: three"));
    }
    program.terminate();
    QVERIFY(program.waitForFinished());
}

void tst_LocalService::rateLimit()
{
    LocalService service(Key, Secret);
    service.setFixedPin(FixedPin);
    service.setRateLimit(2);
    QVERIFY(service.listen(0));
    const quint16 port = service.serverPort();
    Client c(port, Key, Secret, 2);
    todayLogin(service, c);
    if (QTest::currentTestFailed())
        return;
    Client classic(port);
    classic.cli.SetStoredLogin(c.cli.AccessToken, c.cli.AccessTokenSecret);
    QCOMPARE(exchange(port, todayPost(c, QStringLiteral("one"))).status, 201);
    classic.prepareUpdate(QStringLiteral("two"));
    QCOMPARE(exchange(port, classic.wire()).status, 200);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    for (const bool today : {true, false}) {
        QByteArray request;
        if (today) {
            request = todayPost(c, QStringLiteral("three"));
        } else {
            classic.prepareUpdate(QStringLiteral("three"));
            request = classic.wire();
        }
        const Reply refused = exchange(port, request);
        QCOMPARE(refused.status, 429);
        static const QRegularExpression reset(QStringLiteral("\r\nx-rate-limit-reset: (\\d+)(\r\n|$)"));
        const auto m = reset.match(QString::fromLatin1(refused.head));
        QVERIFY2(m.hasMatch(), refused.head.constData());
        QVERIFY(m.captured(1).toLongLong() > before && m.captured(1).toLongLong() <= before + 15 * 60 + 5);
        QVERIFY(refused.body.contains(today ? "\"status\":429" : "<error>Too Many Requests</error>"));
    }
}

// A service whose clock runs an hour ahead dates its replies so and refuses the machine's timestamps.
void tst_LocalService::clockOffset()
{
    LocalService service(Key, Secret);
    service.setClockOffset(3600);
    QVERIFY(service.listen(0));
    Client c(service.serverPort(), Key, Secret, 2);
    c.prepareRequestToken();
    const Reply refused = exchange(service.serverPort(), c.wire());
    QCOMPARE(refused.status, 401);
    QVERIFY(refused.body.contains("timestamp"));
    static const QRegularExpression dateLine(QStringLiteral("\r\nDate: ([^\r]+)"));
    const auto m = dateLine.match(QString::fromLatin1(refused.head));
    QVERIFY(m.hasMatch());
    const auto date = Vaziv::Http::parseHttpDate(m.captured(1).toLatin1());
    QVERIFY(date.has_value());
    QVERIFY(qAbs(*date - QDateTime::currentSecsSinceEpoch() - 3600) <= 5);

    // A client that goes by the service's clock is served.
    c.prepareRequestToken();
    c.shiftTimestamp(3600);
    const Reply served = exchange(service.serverPort(), c.wire());
    QCOMPARE(served.status, 200);
}

// The program itself: the lines it prints are what scripts and the end-to-end tests read.
void tst_LocalService::executable()
{
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VAZIV_CONSUMER_KEY"), Key);
    env.insert(QStringLiteral("VAZIV_CONSUMER_SECRET"), Secret);
    service.setProcessEnvironment(env);
    service.start(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--pin"), FixedPin,
                   QStringLiteral("--quiet")});
    QVERIFY(service.waitForStarted());
    const auto nextLine = [&service] {
        QDeadlineTimer deadline(5000);
        while (!service.canReadLine() && !deadline.hasExpired())
            service.waitForReadyRead(int(deadline.remainingTime()));
        return QString::fromUtf8(service.readLine());
    };
    const auto ready =
        QRegularExpression(
            QStringLiteral("^vaziv-local-service: listening on http://127\\.0\\.0\\.1:(\\d+)\n$"))
            .match(nextLine());
    QVERIFY(ready.hasMatch());
    const quint16 port = quint16(ready.captured(1).toUInt());

    Client c(port);
    takeRequestToken(port, c, true);
    QCOMPARE(nextLine(), QStringLiteral("PIN for request token %1: %2\n").arg(c.cli.OAuthToken, FixedPin));
    c.prepareAccessToken(FixedPin);
    const Reply access = exchange(port, c.wire());
    QCOMPARE(access.status, 200);
    c.cli.ParseAccessData(QString::fromLatin1(access.body));

    c.prepareUpdate(Unicode);
    QCOMPARE(exchange(port, c.wire()).status, 200);
    QCOMPARE(nextLine(), QStringLiteral("status from localuser: ") + Unicode + u'\n');
    // A status cannot break the one-line format or reach the terminal as an escape sequence.
    c.prepareUpdate(QStringLiteral("two\nlines\x1b[0m"));
    QCOMPARE(exchange(port, c.wire()).status, 200);
    QCOMPARE(nextLine(), QStringLiteral("status from localuser: two\\nlines\\x1b[0m\n"));

    const QByteArray all = service.readAllStandardOutput() + service.readAllStandardError();
    QVERIFY(!all.contains(c.cli.AccessTokenSecret.toLatin1()) && !all.contains(Secret.toLatin1()));
    service.terminate();
    QVERIFY(service.waitForFinished());
}

void tst_LocalService::executableNeedsConsumerKey()
{
    qunsetenv("VAZIV_CONSUMER_KEY");
    qunsetenv("VAZIV_CONSUMER_SECRET");
    if (!Vaziv::Config::consumerKey().isEmpty() || !Vaziv::Config::consumerSecret().isEmpty())
        QSKIP("this build has a consumer key or secret built in");
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VAZIV_CONSUMER_KEY"));
    env.insert(QStringLiteral("VAZIV_CONSUMER_SECRET"), Secret);
    service.setProcessEnvironment(env);
    service.start(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE), {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(service.waitForFinished(5000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 1);
    QVERIFY(service.readAllStandardOutput().isEmpty());
    QVERIFY(service.readAllStandardError().contains("VAZIV_CONSUMER_KEY"));
}

namespace {

// The program in its TLS mode, with a certificate for 127.0.0.1 made in `dir` and trusted from then on;
// sets `match` to its "listening" line (the address, then the port).
void startOverTls(QProcess &service, const QTemporaryDir &dir, QRegularExpressionMatch *match)
{
    QSslCertificate cert;
    QSslKey key;
    QString error;
    QVERIFY2(TestSupport::makeCertificate(dir.path(), QStringLiteral("service"),
                                          QStringLiteral("IP:127.0.0.1"), &cert, &key, &error),
             qPrintable(error));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates({cert});
    QSslConfiguration::setDefaultConfiguration(config);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VAZIV_CONSUMER_KEY"), Key);
    env.insert(QStringLiteral("VAZIV_CONSUMER_SECRET"), Secret);
    service.setProcessEnvironment(env);
    service.start(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--pin"), FixedPin,
                   QStringLiteral("--quiet"), QStringLiteral("--tls-cert"),
                   dir.filePath(QStringLiteral("service.crt")), QStringLiteral("--tls-key"),
                   dir.filePath(QStringLiteral("service.key"))});
    QVERIFY(service.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(service.canReadLine(), 10000);
    *match = QRegularExpression(
                 QStringLiteral("^vaziv-local-service: listening on (https://127\\.0\\.0\\.1:(\\d+))\n$"))
                 .match(QString::fromUtf8(service.readLine()));
    QVERIFY(match->hasMatch());
}

} // namespace

// The TLS mode: the whole PIN flow and a post through the client over https, and a second connection
// that resumes the session of the first, as openssl's own client reports it.
void tst_LocalService::executableOverTls()
{
    QTemporaryDir dir;
    QProcess service;
    QRegularExpressionMatch ready;
    startOverTls(service, dir, &ready);
    if (QTest::currentTestFailed())
        return;
    const QString certPath = dir.filePath(QStringLiteral("service.crt"));
    const QString base = ready.captured(1);

    qputenv("VAZIV_API_BASE", base.toUtf8());
    TwitterCli cli(Key, Secret);
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    cli.RequestToken();
    QVERIFY(done.wait(20000));
    QCOMPARE(cli.LastHttpStatus, 200);
    {
        THttpCli page;
        QBuffer body;
        body.open(QIODevice::ReadWrite);
        page.RcvdStream = &body;
        page.URL = base + QStringLiteral("/oauth/authorize?oauth_token=") + cli.OAuthToken;
        QSignalSpy pageDone(&page, &THttpCli::OnRequestDone);
        page.GetASync();
        QVERIFY(pageDone.wait(20000));
        QVERIFY(body.data().contains(FixedPin.toLatin1()));
    }
    cli.AccessPIN = FixedPin;
    cli.RequestAccess();
    QVERIFY(done.wait(20000));
    QCOMPARE(cli.LastHttpStatus, 200);
    cli.SendTwit(Unicode);
    QVERIFY(done.wait(20000));
    QCOMPARE(cli.LastHttpStatus, 200);

    const QString tool = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    const QString sessionPath = dir.filePath(QStringLiteral("session.pem"));
    const auto handshake = [&](const QString &sessionOption) {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(tool, {QStringLiteral("s_client"), QStringLiteral("-connect"),
                            QStringLiteral("127.0.0.1:") + ready.captured(2), QStringLiteral("-CAfile"),
                            certPath, QStringLiteral("-ign_eof"), sessionOption, sessionPath});
        client.waitForStarted();
        client.write("GET /oauth/request_token HTTP/1.0\r\nHost: 127.0.0.1:" + ready.captured(2).toLatin1() +
                     "\r\n\r\n");
        client.closeWriteChannel();
        client.waitForFinished(20000);
        return client.readAll();
    };
    const QByteArray first = handshake(QStringLiteral("-sess_out"));
    QVERIFY2(first.contains("\nNew, TLSv1.3") && first.contains("HTTP/1.0 401"),
             first.right(600).constData());
    const QByteArray second = handshake(QStringLiteral("-sess_in"));
    QVERIFY2(second.contains("\nReused, TLSv1.3") && second.contains("HTTP/1.0 401"),
             second.right(600).constData());

    service.terminate();
    QVERIFY(service.waitForFinished());
}

void tst_LocalService::loginsFileLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("logins"); // -1: refused
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one") << QByteArray("key tok sec\n") << 1;
    QTest::newRow("two-keys") << QByteArray("key-1 tok_1 sec1\nkey2 tok2 sec2\n") << 2;
    QTest::newRow("no-final-line-end") << QByteArray("key tok sec") << -1;
    QTest::newRow("crlf") << QByteArray("key tok sec\r\n") << -1;
    QTest::newRow("blank-line") << QByteArray("key tok sec\n\n") << -1;
    QTest::newRow("two-fields") << QByteArray("key tok\n") << -1;
    QTest::newRow("double-space") << QByteArray("key  tok sec\n") << -1;
    QTest::newRow("other-character") << QByteArray("key tok se=c\n") << -1;
    QTest::newRow("field-over-200") << "key tok " + QByteArray(201, 'a') + '\n' << -1;
    QTest::newRow("field-of-200") << "key tok " + QByteArray(200, 'a') + '\n' << 1;
    QTest::newRow("mastodon") << QByteArray("key tok sec\nmastodon-app id-1 sec_1 read,write:statuses "
                                            "urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob,https%3A%2F%2Fa.example\n"
                                            "mastodon-token tok id-1 profile,write\n")
                              << 3;
    QTest::newRow("mastodon-app-no-address") << QByteArray("mastodon-app id sec read\n") << -1;
    QTest::newRow("mastodon-raw-address") << QByteArray("mastodon-app id sec read urn:x\n") << -1;
    QTest::newRow("mastodon-empty-scope") << QByteArray("mastodon-token tok id read,,write\n") << -1;
    // A file written before the OAuth 2.0 lines existed reads as it did; one with them keeps them in order.
    QTest::newRow("oauth2") << QByteArray(
                                   "key tok sec\noauth2-access acc_1 client-1 tweet.write,offline.access "
                                   "1766000000\noauth2-refresh ref-1 client-1 tweet.write,offline.access\n")
                            << 3;
    QTest::newRow("oauth2-access-no-expiry") << QByteArray("oauth2-access acc client tweet.write\n") << -1;
    QTest::newRow("oauth2-access-signed-expiry")
        << QByteArray("oauth2-access acc client tweet.write -5\n") << -1;
    QTest::newRow("oauth2-refresh-expiry") << QByteArray("oauth2-refresh ref client tweet.write 5\n") << -1;
    QTest::newRow("oauth2-dot-not-in-mastodon") << QByteArray("mastodon-token tok id tweet.write\n") << -1;
    QTest::newRow("oauth2-scope-space") << QByteArray("oauth2-refresh ref client tweet.write%20x\n") << -1;
}

void tst_LocalService::loginsFileLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, logins);
    const std::optional<LoginsFile::Contents> parsed = LoginsFile::parse(bytes);
    QCOMPARE(parsed
                 ? int(parsed->logins.size() + parsed->mastodonApps.size() + parsed->mastodonTokens.size() +
                       parsed->oauth2Access.size() + parsed->oauth2Refresh.size())
                 : -1,
             logins);
    if (parsed)
        QCOMPARE(LoginsFile::format(*parsed), bytes);
}

void tst_LocalService::loginsFileRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("group-readable") << "group-readable"
                                    << "chmod 600";
    QTest::newRow("symbolic-link") << "link"
                                   << "symbolic link";
    QTest::newRow("folder") << "folder"
                            << "not a regular file";
    QTest::newRow("not-lines") << "garbage"
                               << "one login per line";
    QTest::newRow("too-large") << "large"
                               << "larger than 1 MiB";
}

// A file that others could read or change, or that is not what the service writes, is refused whole:
// the service then does not start, rather than run with logins it may not trust.
void tst_LocalService::loginsFileRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("logins"));
    const auto writeFile = [](const QString &at, const QByteArray &bytes, QFile::Permissions mode) {
        QFile f(at);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.setPermissions(mode);
    };
    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner;
    if (kind == u"group-readable") {
        QVERIFY(writeFile(path, "key tok sec\n", own | QFile::ReadGroup));
    } else if (kind == u"link") {
        QVERIFY(writeFile(dir.filePath(QStringLiteral("elsewhere")), "key tok sec\n", own));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), path));
    } else if (kind == u"folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == u"garbage") {
        QVERIFY(writeFile(path, "not a login file\n", own));
    } else {
        QVERIFY(writeFile(path, QByteArray(LoginsFile::MaxBytes + 1, 'a'), own));
    }
    LocalService service(Key, Secret);
    QVERIFY(!service.keepLoginsIn(path));
    QVERIFY2(service.errorString().contains(path) && service.errorString().contains(reason),
             qPrintable(service.errorString()));
}

// The program's second run against a service started anew: the login it saved still posts. A service of
// another application does not know it, and keeps it in the file all the same.
void tst_LocalService::loginsKeptAcrossRestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("service-logins"));
    const auto start = [&path](QProcess &service, const QString &key) -> quint16 {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VAZIV_CONSUMER_KEY"), key);
        env.insert(QStringLiteral("VAZIV_CONSUMER_SECRET"), Secret);
        service.setProcessEnvironment(env);
        service.start(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--pin"), FixedPin,
                       QStringLiteral("--quiet"), QStringLiteral("--logins"), path});
        if (!service.waitForStarted())
            return 0;
        QDeadlineTimer deadline(5000);
        while (!service.canReadLine() && !deadline.hasExpired())
            service.waitForReadyRead(int(deadline.remainingTime()));
        static const QRegularExpression ready(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        return quint16(ready.match(QString::fromUtf8(service.readLine())).captured(1).toUInt());
    };
    const auto login = [](quint16 port, Client &c) {
        takeRequestToken(port, c, true);
        c.prepareAccessToken(FixedPin);
        const Reply access = exchange(port, c.wire());
        c.cli.ParseAccessData(QString::fromLatin1(access.body));
        return access.status == 200;
    };

    QString token, tokenSecret;
    {
        QProcess first;
        const quint16 port = start(first, Key);
        QVERIFY(port);
        Client c(port);
        QVERIFY(login(port, c));
        token = c.cli.AccessToken;
        tokenSecret = c.cli.AccessTokenSecret;
        first.terminate();
        QVERIFY(first.waitForFinished());
    }
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
    const QByteArray line = Key.toLatin1() + ' ' + token.toLatin1() + ' ' + tokenSecret.toLatin1() + '\n';
    QCOMPARE(TestSupport::fileBytes(path), line);

    const QString otherKey = QStringLiteral("OtherAppKey00000000000");
    for (const QString &key : {Key, otherKey}) {
        QProcess again;
        const quint16 port = start(again, key);
        QVERIFY(port);
        Client poster(port, key);
        poster.cli.SetStoredLogin(token, tokenSecret);
        poster.prepareUpdate(QStringLiteral("after a restart"));
        QCOMPARE(exchange(port, poster.wire()).status, key == Key ? 200 : 401);
        if (key == otherKey) {
            Client other(port, key);
            QVERIFY(login(port, other));
        }
        again.terminate();
        QVERIFY(again.waitForFinished());
    }
    QVERIFY(TestSupport::fileBytes(path).startsWith(line));
    QCOMPARE(TestSupport::fileBytes(path).count('\n'), 2);
}

// The TLS front holds no more connections than the service behind it: handshakes that never come make
// room for the newest, and a client over TLS is still answered.
// The Mastodon side's app and token outlive a restart with the logins file: the account the program added
// still posts, and the registration it kept still serves the next login.
void tst_LocalService::mastodonKeptAcrossRestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("service-logins"));
    const auto request = [](quint16 port, const QByteArray &method, const QByteArray &target,
                            const QByteArray &body = {}, const QByteArray &bearer = {}) {
        QByteArray r =
            method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
        if (!bearer.isEmpty())
            r += "Authorization: Bearer " + bearer + "\r\n";
        if (!body.isEmpty())
            r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n";
        return exchange(port, r + "\r\n" + body);
    };
    const QByteArray outOfBand = "redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob";
    const QByteArray scope = "write%3Astatuses%20profile";
    QByteArray clientId, token;
    {
        LocalService service(Key, Secret);
        QVERIFY2(service.keepLoginsIn(path), qPrintable(service.errorString()));
        QVERIFY(service.listenMastodon(0));
        service.mastodon().setFixedCode(QStringLiteral("code-1"));
        const quint16 port = service.mastodonPort();
        const Reply app =
            request(port, "POST", "/api/v1/apps",
                    "client_name=Vaziv&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&scopes=" + scope);
        QCOMPARE(app.status, 200);
        const QJsonObject keys = QJsonDocument::fromJson(app.body).object();
        clientId = keys.value(u"client_id").toString().toLatin1();
        const QByteArray secret = keys.value(u"client_secret").toString().toLatin1();
        QCOMPARE(request(port, "GET",
                         "/oauth/authorize?response_type=code&client_id=" + clientId + '&' + outOfBand +
                             "&scope=" + scope)
                     .status,
                 200);
        const Reply issued = request(port, "POST", "/oauth/token",
                                     "grant_type=authorization_code&code=code-1&client_id=" + clientId +
                                         "&client_secret=" + secret + '&' + outOfBand);
        QCOMPARE(issued.status, 200);
        token = QJsonDocument::fromJson(issued.body).object().value(u"access_token").toString().toLatin1();
        QVERIFY(!token.isEmpty());
    }
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);

    LocalService again(Key, Secret);
    QVERIFY2(again.keepLoginsIn(path), qPrintable(again.errorString()));
    QVERIFY(again.listenMastodon(0));
    const quint16 port = again.mastodonPort();
    QCOMPARE(request(port, "GET", "/api/v1/accounts/verify_credentials", {}, token).status, 200);
    QCOMPARE(request(port, "GET", "/api/v1/accounts/verify_credentials", {}, token + 'x').status, 401);
    QCOMPARE(request(port, "GET",
                     "/oauth/authorize?response_type=code&client_id=" + clientId + '&' + outOfBand +
                         "&scope=" + scope)
                 .status,
             200);
}

// The OAuth 2.0 pair the program holds outlives a restart with the logins file: its access token still
// posts, its refresh token still renews, a refresh token used before the restart stays used, and an access
// token keeps the second it ends at rather than starting its lifetime anew.
void tst_LocalService::oauth2KeptAcrossRestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("service-logins"));
    const QString clientId = QStringLiteral("client-1");
    const auto start = [&](LocalService &service, qint64 clockOffset = 0) {
        service.oauth2().setClient(clientId, {});
        service.setClockOffset(clockOffset);
        QVERIFY2(service.keepLoginsIn(path), qPrintable(service.errorString()));
        QVERIFY(service.listen(0));
    };
    const auto token = [](LocalService &service, const QByteArray &form) {
        const QByteArray body = "client_id=client-1&" + form;
        const Reply reply = exchange(service.serverPort(),
                                     "POST /2/oauth2/token HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
        const QJsonObject pair = QJsonDocument::fromJson(reply.body).object();
        return std::tuple(reply.status, pair.value(u"access_token").toString().toLatin1(),
                          pair.value(u"refresh_token").toString().toLatin1());
    };
    const auto tweet = [](LocalService &service, const QByteArray &access) {
        const QByteArray body = R"({"text":"hello"})";
        return exchange(service.serverPort(),
                        "POST /2/tweets HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + access +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n" + body)
            .status;
    };
    QByteArray firstAccess, firstRefresh, access, refresh;
    {
        LocalService service(Key, Secret);
        start(service);
        if (QTest::currentTestFailed())
            return;
        Client c(service.serverPort());
        login(service, c);
        if (QTest::currentTestFailed())
            return;
        int status = 0;
        std::tie(status, firstAccess, firstRefresh) = token(
            service,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&subject_token_type=urn%3Ax%3Aparams%3Aoauth%3Atoken-type%3Aoauth1_token&subject_token=" +
                c.cli.OAuthToken.toLatin1() + "&oauth_token_secret=" + c.cli.OAuthTokenSecret.toLatin1());
        QCOMPARE(status, 200);
        QVERIFY(!firstRefresh.isEmpty());
        std::tie(status, access, refresh) =
            token(service, "grant_type=refresh_token&refresh_token=" + firstRefresh);
        QCOMPARE(status, 200);
    }
    {
        LocalService again(Key, Secret);
        start(again);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(tweet(again, access), 201);
        QCOMPARE(tweet(again, firstAccess), 401);
        QCOMPARE(std::get<0>(token(again, "grant_type=refresh_token&refresh_token=" + firstRefresh)), 400);
        // A service of another app takes none of this app's grant, and leaves its lines in the file when it
        // writes it anew (after a login of its own).
        LocalService other(Key, Secret);
        other.oauth2().setClient(QStringLiteral("client-2"), {});
        QVERIFY(other.keepLoginsIn(path));
        QVERIFY(other.listen(0));
        QCOMPARE(tweet(other, access), 401);
        Client c(other.serverPort());
        login(other, c);
    }
    // Past the access token's end: it is refused, and the refresh token kept beside it renews the pair once.
    LocalService later(Key, Secret);
    start(later, later.oauth2().accessTokenSeconds() + 60);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(tweet(later, access), 401);
    const auto [status, renewed, next] = token(later, "grant_type=refresh_token&refresh_token=" + refresh);
    QCOMPARE(status, 200);
    QCOMPARE(tweet(later, renewed), 201);
    QCOMPARE(std::get<0>(token(later, "grant_type=refresh_token&refresh_token=" + refresh)), 400);
    QVERIFY(TestSupport::fileBytes(path).contains("oauth2-refresh " + next + " client-1 "));
    QVERIFY(!TestSupport::fileBytes(path).contains(refresh));
}

void tst_LocalService::tlsFrontMakesRoom()
{
    QTemporaryDir dir;
    QProcess service;
    QRegularExpressionMatch ready;
    startOverTls(service, dir, &ready);
    if (QTest::currentTestFailed())
        return;
    const quint16 port = quint16(ready.captured(2).toUInt());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 70; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    const auto open = [&] {
        return std::count_if(idle.cbegin(), idle.cend(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    // Each has been taken in or turned away (idle ones go after 10 s without a handshake, long after this).
    QTRY_VERIFY(std::none_of(idle.cbegin(), idle.cend(), [](const auto &socket) {
        return socket->state() == QAbstractSocket::ConnectingState;
    }));
    QTRY_COMPARE(open(), 64);

    THttpCli page;
    QBuffer body;
    body.open(QIODevice::ReadWrite);
    page.RcvdStream = &body;
    page.URL = ready.captured(1) + QStringLiteral("/oauth/request_token");
    QSignalSpy pageDone(&page, &THttpCli::OnRequestDone);
    page.GetASync();
    QVERIFY(pageDone.wait(20000));
    QCOMPARE(page.StatusCode(), 401);
    QTRY_VERIFY(open() <= 63);

    service.terminate();
    QVERIFY(service.waitForFinished());
}

QTEST_GUILESS_MAIN(tst_LocalService)
#include "tst_localservice.moc"
