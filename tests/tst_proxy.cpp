// Exchanges through a proxy named by the environment: the CONNECT tunnel, its credentials, every way a
// proxy can fail, and the hosts that never go through one; against a scripted proxy and a scripted
// origin on loopback, over TLS and plain TCP.
#include "HttpCli.h"
#include "TestPeer.h"
#include "TestProxy.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QTcpSocket>
#include <QtTest>

using TestSupport::clientFor;
using TestSupport::TestPeer;
using TestSupport::TestProxy;

class tst_Proxy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Each test sets the proxy variables it means; none comes from the environment the tests run in.
    void init() { cleanup(); }
    void cleanup();
    void tunnel_data();
    void tunnel();
    void tunnelMadeAhead();
    void proxyFailures_data();
    void proxyFailures();
    void direct_data();
    void direct();
    void offLoopback_data();
    void offLoopback();

private:
    TestSupport::TestCertificates certificates;
};

namespace {

// A name that needs no resolver: the scripted proxy tunnels every CONNECT to loopback.
const QString originName = QStringLiteral("origin.test");
const QByteArray okReply = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsent";

// The origin's address as the client names it, with the peer's port.
QString originBase(const TestPeer &peer, const QString &host = originName)
{
    return peer.base(host);
}

void answerAll(TestPeer &peer)
{
    peer.setHandler([](const QByteArray &, QTcpSocket *socket) {
        socket->write(okReply);
        socket->disconnectFromHost();
    });
}

// Posts one status and waits for its completion; returns how many completions came (checked to be one
// after a pause in which a second would have shown).
int postOnce(TwitterCli &cli, const QString &text)
{
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    cli.SendTwit(text);
    if (!done.wait(20000))
        return 0;
    QTest::qWait(50);
    return int(done.count());
}

} // namespace

void tst_Proxy::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
}

void tst_Proxy::cleanup()
{
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

void tst_Proxy::tunnel_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("userInfo"); // as it stands in the proxy's address
    QTest::addColumn<QByteArray>("credentials");
    QTest::newRow("https") << true << "https_proxy" << QString() << QByteArray();
    QTest::newRow("https-all-proxy") << true << "ALL_PROXY" << QString() << QByteArray();
    QTest::newRow("https-credentials") << true << "https_proxy" << QStringLiteral("ann:p%40ss%3Aw")
                                       << QByteArray("Basic " + QByteArray("ann:p@ss:w").toBase64());
    QTest::newRow("https-credentials-unencoded")
        << true << "https_proxy" << QStringLiteral("ann:1/2#3?4@5")
        << QByteArray("Basic " + QByteArray("ann:1/2#3?4@5").toBase64());
    QTest::newRow("http") << false << "http_proxy" << QString() << QByteArray();
    QTest::newRow("http-credentials") << false << "http_proxy" << QStringLiteral("ann:pw")
                                      << QByteArray("Basic " + QByteArray("ann:pw").toBase64());
}

void tst_Proxy::tunnel()
{
    QFETCH(bool, tls);
    QFETCH(QString, variable);
    QFETCH(QString, userInfo);
    QFETCH(QByteArray, credentials);

    TestPeer origin;
    if (tls)
        origin.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    answerAll(origin);
    TestProxy proxy;
    proxy.tunnelTo(origin.serverPort());
    if (!credentials.isEmpty())
        proxy.requireCredentials(credentials);
    qputenv(variable.toLatin1().constData(), proxy.address(userInfo).toUtf8());

    auto cli = clientFor(originBase(origin));
    QCOMPARE(postOnce(*cli, QStringLiteral("through the tunnel")), 1);
    QCOMPARE(cli->LastHttpStatus, 200);
    QCOMPARE(cli->ResultStrings, QStringList{"sent"});

    // The proxy got one CONNECT of its own, with the credentials only when its address had them.
    const QByteArray authority = originName.toLatin1() + ':' + QByteArray::number(origin.serverPort());
    QCOMPARE(proxy.connects.size(), 1);
    QByteArray head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!credentials.isEmpty())
        head += "Proxy-Authorization: " + credentials + "\r\n";
    QCOMPARE(proxy.connects.first().head, head + "\r\n");

    // The origin got the request as it goes without a proxy: origin-form target, the credentials of the
    // service and the body, and nothing of the proxy's.
    QCOMPARE(origin.requests.size(), 1);
    const QByteArray request = origin.requests.first();
    QVERIFY(request.startsWith("POST /1/statuses/update.xml HTTP/1.0\r\n"));
    QVERIFY(request.contains("\r\nHost: " + authority + "\r\n"));
    QVERIFY(request.contains("\r\nAuthorization: OAuth "));
    QVERIFY(request.endsWith("status=through%20the%20tunnel"));
    QVERIFY(!request.contains("Proxy-Authorization"));
    // Over TLS the proxy sees none of it, neither the service's credentials nor the text.
    if (tls) {
        QVERIFY(!proxy.tunnelled.isEmpty());
        QVERIFY(!proxy.received.contains("Authorization: OAuth"));
        QVERIFY(!proxy.received.contains("through"));
    } else {
        QCOMPARE(proxy.tunnelled, request);
    }
}

// A connection made ahead goes through the proxy's tunnel as the request's own would, and carries the
// request: one CONNECT, one connection to the origin.
void tst_Proxy::tunnelMadeAhead()
{
    TestPeer origin;
    origin.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    answerAll(origin);
    TestProxy proxy;
    proxy.tunnelTo(origin.serverPort());
    qputenv("https_proxy", proxy.address().toUtf8());
    auto cli = clientFor(originBase(origin));

    THttpCli::prepareConnection(QUrl(cli->URLTwit));
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, 20000);
    QCOMPARE(proxy.connects.size(), 1);
    QCOMPARE(postOnce(*cli, QStringLiteral("made ahead")), 1);
    QCOMPARE(cli->LastHttpStatus, 200);
    QCOMPARE(proxy.connects.size(), 1);
    QCOMPARE(origin.sockets.size(), 1);
    QCOMPARE(origin.requests.size(), 1);
    QVERIFY(origin.requests.first().endsWith("status=made%20ahead"));

    THttpCli::dropPreparedConnections();
}

void tst_Proxy::proxyFailures_data()
{
    QTest::addColumn<QByteArray>("refusal"); // the proxy's whole answer; empty: it tunnels
    QTest::addColumn<QString>("userInfo");
    QTest::addColumn<QByteArray>("credentials"); // what the proxy wants; null: nothing
    QTest::addColumn<int>("reach");              // 0 the proxy, 1 nothing listens, 2 an unusable setting
    QTest::addColumn<QString>("reason");

    QTest::newRow("403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden")
                         << QString() << QByteArray() << 0
                         << "the proxy {proxy} refused the connection to {origin} (status 403)";
    QTest::newRow("502") << QByteArray("HTTP/1.0 502 Bad Gateway\r\n\r\n") << QString() << QByteArray() << 0
                         << "the proxy {proxy} refused the connection to {origin} (status 502)";
    QTest::newRow("407") << QByteArray() << QString() << QByteArray("Basic YW5uOnB3") << 0
                         << "the proxy {proxy} asks for credentials (status 407)";
    QTest::newRow("407-wrong-password")
        << QByteArray() << QStringLiteral("ann:s3cret") << QByteArray("Basic YW5uOnB3") << 0
        << "the proxy {proxy} did not accept its credentials (status 407)";
    QTest::newRow("not-http") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << QString() << QByteArray() << 0
                              << "malformed reply from the proxy {proxy}: ";
    QTest::newRow("bytes-past-answer")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\nHTTP/1.0 200 OK\r\n\r\nforged") << QString() << QByteArray()
        << 0 << "malformed reply from the proxy {proxy}: bytes past its answer";
    QTest::newRow("closes-mid-answer") << QByteArray("HTTP/1.1 200 Connection") << QString() << QByteArray()
                                       << 0 << "the proxy {proxy} closed the connection before it answered";
    QTest::newRow("unreachable") << QByteArray() << QStringLiteral("ann:s3cret") << QByteArray() << 1
                                 << "the proxy {proxy} refused the connection";
    QTest::newRow("unreachable-unencoded-password")
        << QByteArray() << QStringLiteral("ann:s3/cret#x") << QByteArray() << 1
        << "the proxy {proxy} refused the connection";
    QTest::newRow("unusable-setting")
        << QByteArray() << QStringLiteral("ann:s3cret") << QByteArray() << 2
        << "the proxy in https_proxy cannot be used: only http:// proxies are supported";
}

void tst_Proxy::proxyFailures()
{
    QFETCH(QByteArray, refusal);
    QFETCH(QString, userInfo);
    QFETCH(QByteArray, credentials);
    QFETCH(int, reach);
    QFETCH(QString, reason);

    TestPeer origin;
    origin.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    answerAll(origin);
    TestProxy proxy;
    proxy.tunnelTo(origin.serverPort());
    proxy.refuseWith(refusal);
    if (!credentials.isNull())
        proxy.requireCredentials(credentials);
    quint16 proxyPort = proxy.serverPort();
    QString address = proxy.address(userInfo);
    if (reach == 1) {
        proxyPort = TestProxy::unusedPort();
        address = QStringLiteral("http://%1@127.0.0.1:%2").arg(userInfo).arg(proxyPort);
    } else if (reach == 2) {
        address = QStringLiteral("socks5://%1@127.0.0.1:%2").arg(userInfo).arg(proxyPort);
    }
    qputenv("https_proxy", address.toUtf8());

    auto cli = clientFor(originBase(origin));
    QCOMPARE(postOnce(*cli, QStringLiteral("kept")), 1);
    QCOMPARE(cli->LastHttpStatus, 0);
    QCOMPARE(cli->ResultStrings.size(), 1);
    const QString shown = cli->ResultStrings.first();
    const QString expected =
        QStringLiteral("ERROR ") +
        QString(reason)
            .replace(QLatin1String("{proxy}"), QStringLiteral("127.0.0.1:%1 (https_proxy)").arg(proxyPort))
            .replace(QLatin1String("{origin}"),
                     QStringLiteral("%1:%2").arg(originName).arg(origin.serverPort()));
    QVERIFY2(shown.startsWith(expected), qPrintable(shown));
    // Not even a part of the password, however it was written.
    QVERIFY(!shown.contains(QLatin1String("s3")));
    QVERIFY(origin.requests.isEmpty());
}

void tst_Proxy::direct_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("reached"); // the origin answers (a loopback name); else the name is unknown
    QTest::newRow("loopback-address") << "127.0.0.1" << QString() << true;
    QTest::newRow("localhost") << "localhost" << QString() << true;
    QTest::newRow("no-proxy-name") << originName << originName << false;
    QTest::newRow("no-proxy-suffix") << originName << ".test" << false;
    QTest::newRow("no-proxy-star") << originName << "*" << false;
}

void tst_Proxy::direct()
{
    QFETCH(QString, host);
    QFETCH(QString, noProxy);
    QFETCH(bool, reached);

    TestPeer origin;
    origin.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    answerAll(origin);
    TestProxy proxy;
    proxy.tunnelTo(origin.serverPort());
    qputenv("https_proxy", proxy.address().toUtf8());
    qputenv("all_proxy", proxy.address().toUtf8());
    if (!noProxy.isEmpty())
        qputenv("no_proxy", noProxy.toUtf8());

    auto cli = clientFor(originBase(origin, host));
    QCOMPARE(postOnce(*cli, QStringLiteral("direct")), 1);
    QVERIFY(proxy.connects.isEmpty());
    QVERIFY(proxy.received.isEmpty());
    if (reached) {
        QCOMPARE(cli->LastHttpStatus, 200);
        QCOMPARE(origin.requests.size(), 1);
    } else {
        QCOMPARE(cli->LastHttpStatus, 0);
        QCOMPARE(cli->ResultStrings, QStringList{QStringLiteral("ERROR host origin.test not found")});
    }
}

// Qt never routes loopback through a proxy, so the tests above cannot tell whether Qt's own proxy layer,
// which reads the same variables by rules of its own, also routes the exchange's sockets. Here the proxy and
// the origin stand on addresses of a network namespace made for the test
// (tests/support/with-private-network), where Qt would route them; only the exchange's own rules may decide.
void tst_Proxy::offLoopback_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QStringList>("variables"); // those set to the proxy's address
    QTest::addColumn<bool>("exempt");           // the origin in no_proxy
    QTest::addColumn<bool>("tunnelled");
    const QStringList both{QStringLiteral("http_proxy"), QStringLiteral("https_proxy")};
    QTest::newRow("https-both-set") << true << both << false << true;
    QTest::newRow("http-both-set") << false << both << false << true;
    QTest::newRow("https-all-proxy") << true << QStringList{QStringLiteral("ALL_PROXY")} << false << true;
    QTest::newRow("https-http-proxy-only")
        << true << QStringList{QStringLiteral("http_proxy")} << false << false;
    QTest::newRow("https-no-proxy") << true << both << true << false;
    QTest::newRow("http-no-proxy") << false << both << true << false;
}

void tst_Proxy::offLoopback()
{
    QFETCH(bool, tls);
    QFETCH(QStringList, variables);
    QFETCH(bool, exempt);
    QFETCH(bool, tunnelled);

    const QStringList addresses =
        qEnvironmentVariable("VAZIV_PRIVATE_NETWORK").split(u' ', Qt::SkipEmptyParts);
    if (addresses.size() != 2)
        QSKIP("needs a private network namespace: ctest runs it as tst_proxy_private_network");
    const QHostAddress proxyAddress(addresses.at(0));
    const QHostAddress originAddress(addresses.at(1));

    TestPeer origin;
    QVERIFY(origin.listenOn(originAddress));
    if (tls)
        origin.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    answerAll(origin);
    TestProxy proxy(proxyAddress);
    QVERIFY(proxy.isListening());
    proxy.tunnelToTarget();
    for (const QString &variable : std::as_const(variables))
        qputenv(variable.toLatin1().constData(), proxy.address().toUtf8());
    if (exempt)
        qputenv("no_proxy", originAddress.toString().toUtf8());

    auto cli = clientFor(originBase(origin, originAddress.toString()));
    QCOMPARE(postOnce(*cli, QStringLiteral("off loopback")), 1);
    QVERIFY2(cli->LastHttpStatus == 200, qPrintable(cli->ResultStrings.join(u'|')));
    QCOMPARE(cli->ResultStrings, QStringList{"sent"});
    QCOMPARE(origin.requests.size(), 1);
    QVERIFY(origin.requests.first().endsWith("status=off%20loopback"));
    if (tunnelled) {
        // One CONNECT, to the origin: never one to the proxy itself.
        QCOMPARE(proxy.connects.size(), 1);
        QCOMPARE(proxy.connects.first().target,
                 originAddress.toString().toLatin1() + ':' + QByteArray::number(origin.serverPort()));
    } else {
        QVERIFY(proxy.connects.isEmpty());
        QVERIFY(proxy.received.isEmpty());
    }
}

QTEST_GUILESS_MAIN(tst_Proxy)
#include "tst_proxy.moc"
