// Connections made ahead of a request, over real sockets to a scripted peer on loopback: the next exchange to
// the same origin writes the very same bytes on the held connection; one for another origin, one that closed,
// failed or ran out its hold is never used, and nothing is reported for it.
#include "HttpCli.h"
#include "TestPeer.h"

#include <QBuffer>
#include <QSslSocket>
#include <QtTest>

using TestSupport::TestCertificates;
using TestSupport::TestPeer;

class tst_ReadyConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void takenOver_data();
    void takenOver();
    void notTaken_data();
    void notTaken();
    void cutAfterWrite();
    void onePerRequestToOneOrigin();

private:
    TestCertificates certificates;
};

namespace {

constexpr int Patience = 30000; // a loaded machine

void answerOk(const QByteArray &, QTcpSocket *socket)
{
    socket->write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    socket->disconnectFromHost();
}

struct Outcome
{
    THttpCli::Error error = THttpCli::Error::NoError;
    QByteArray body;
    bool written = false;
};

// One POST of a fixed body to `url`, run to its end.
Outcome post(const QString &url)
{
    THttpCli http;
    QBuffer body;
    body.setData("status=hello");
    body.open(QIODevice::ReadOnly);
    QBuffer received;
    received.open(QIODevice::WriteOnly);
    http.URL = url;
    http.ExtraSendHeader = QStringLiteral("Authorization: OAuth oauth_nonce=\"fixed\"");
    http.SendStream = &body;
    http.RcvdStream = &received;
    QSignalSpy done(&http, &THttpCli::OnRequestDone);
    http.PostASync();
    if (!done.wait(Patience))
        qWarning("the exchange did not end");
    return {http.error(), received.data(), http.requestWritten()};
}

} // namespace

void tst_ReadyConnection::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
}

void tst_ReadyConnection::cleanup()
{
    THttpCli::dropPreparedConnections();
    QCOMPARE(THttpCli::preparedConnections(), 0);
}

void tst_ReadyConnection::takenOver_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

// The request goes out on the connection made ahead, byte for byte the one a fresh connection carries, and
// the connection is used once.
void tst_ReadyConnection::takenOver()
{
    QFETCH(bool, tls);
    TestPeer peer(answerOk);
    if (tls)
        peer.setTls(certificates[TestCertificates::Trusted]);
    const QString url = peer.base() + QStringLiteral("/1/statuses/update.xml");

    QCOMPARE(post(url).body, QByteArray("ok"));
    QCOMPARE(peer.sockets.size(), 1);

    THttpCli::prepareConnection(QUrl(url));
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    THttpCli::prepareConnection(QUrl(url)); // a further key: the same connection, held longer
    QCOMPARE(peer.sockets.size(), 2);
    QCOMPARE(peer.requests.size(), 1);

    const Outcome second = post(url);
    QCOMPARE(second.error, THttpCli::Error::NoError);
    QCOMPARE(second.body, QByteArray("ok"));
    QCOMPARE(peer.sockets.size(), 2);
    QCOMPARE(peer.requests.size(), 2);
    QCOMPARE(peer.requests[1], peer.requests[0]);
    QCOMPARE(THttpCli::preparedConnections(), 0);

    // Used up: the next request makes its own again.
    QCOMPARE(post(url).body, QByteArray("ok"));
    QCOMPARE(peer.sockets.size(), 3);
}

void tst_ReadyConnection::notTaken_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("another origin") << QStringLiteral("origin");
    QTest::newRow("closed by the peer") << QStringLiteral("closed");
    QTest::newRow("hold ran out") << QStringLiteral("hold");
    QTest::newRow("untrusted certificate") << QStringLiteral("untrusted");
}

// A connection that cannot be used is never used, and costs the request nothing: it makes its own.
void tst_ReadyConnection::notTaken()
{
    QFETCH(QString, why);
    TestPeer peer(answerOk);
    TestPeer other(answerOk);
    peer.setTls(certificates[why == u"untrusted" ? TestCertificates::Untrusted : TestCertificates::Trusted]);
    other.setTls(certificates[TestCertificates::Trusted]);
    const QString url = peer.base() + QStringLiteral("/1/statuses/update.xml");

    THttpCli::prepareConnection(QUrl(url), why == u"hold" ? 200 : 30000);
    if (why == u"untrusted") {
        // The handshake fails: nothing is held, nothing is said, and the request fails as it always has.
        QTRY_COMPARE_WITH_TIMEOUT(peer.sockets.size(), 1, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(peer.sockets[0]->state(), QAbstractSocket::UnconnectedState, Patience);
        QCOMPARE(THttpCli::preparedConnections(), 0);
        QCOMPARE(post(url).error, THttpCli::Error::TlsFailed);
        QCOMPARE(peer.sockets.size(), 2);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    QCOMPARE(peer.sockets.size(), 1);
    if (why == u"origin") {
        QCOMPARE(post(other.base() + QStringLiteral("/x")).body, QByteArray("ok"));
        QCOMPARE(other.sockets.size(), 1);
        QCOMPARE(THttpCli::preparedConnections(), 1);
        QVERIFY(peer.requests.isEmpty());
        return;
    }
    if (why == u"closed")
        peer.sockets[0]->disconnectFromHost();
    // Let go of, and closed on our side too.
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 0, Patience);
    QTRY_COMPARE_WITH_TIMEOUT(peer.sockets[0]->state(), QAbstractSocket::UnconnectedState, Patience);
    QCOMPARE(post(url).body, QByteArray("ok"));
    QCOMPARE(peer.sockets.size(), 2);
    QCOMPARE(peer.requests.size(), 1);
}

// A request written on a held connection that is then cut may have reached the origin, as on any other.
void tst_ReadyConnection::cutAfterWrite()
{
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) { socket->abort(); });
    peer.setTls(certificates[TestCertificates::Trusted]);
    const QString url = peer.base() + QStringLiteral("/1/statuses/update.xml");
    THttpCli::prepareConnection(QUrl(url));
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    const Outcome cut = post(url);
    QCOMPARE(cut.error, THttpCli::Error::ConnectionLost);
    QVERIFY(cut.written);
    QCOMPARE(peer.sockets.size(), 1);
    QCOMPARE(peer.requests.size(), 1);
}

// Two accounts on one server post at the same moment: each request finds a connection of its own.
void tst_ReadyConnection::onePerRequestToOneOrigin()
{
    TestPeer peer(answerOk);
    peer.setTls(certificates[TestCertificates::Trusted]);
    const QString url = peer.base() + QStringLiteral("/api/v1/statuses");
    THttpCli::prepareConnection(QUrl(url), 30000, 2);
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 2, Patience);
    THttpCli::prepareConnection(QUrl(url), 30000, 2); // a further key makes no third
    QCOMPARE(peer.sockets.size(), 2);

    QCOMPARE(post(url).body, QByteArray("ok"));
    QCOMPARE(post(url).body, QByteArray("ok"));
    QCOMPARE(peer.sockets.size(), 2);
    QCOMPARE(peer.requests.size(), 2);
    QCOMPARE(THttpCli::preparedConnections(), 0);
}

QTEST_MAIN(tst_ReadyConnection)
#include "tst_readyconnection.moc"
