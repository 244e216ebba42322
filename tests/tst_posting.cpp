// The posting seam: one outcome per account for every way a post can end, through the service's client
// against a scripted peer on loopback, and the poster's one finished() per post.
#include "Poster.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QTcpSocket>
#include <QtTest>

using Vaziv::Posting::Outcome;
using Vaziv::Posting::Poster;
using Vaziv::Posting::Result;
using Vaziv::Posting::TwitterAccount;

// The declaration makes Outcome usable as a QTest data column and with QFETCH and QVariant::value.
Q_DECLARE_METATYPE(Outcome)

class tst_Posting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void startFailureEndsAtOnce();
    void abortRaisesNothing();
    void unknownAccount();

private:
    // The certificates are made once in initTestCase; only the tls-untrusted row uses one, the
    // Untrusted certificate.
    TestSupport::TestCertificates certificates;
};

namespace {

// The post carries only its text, which is all these tests send and read back from finished().
Vaziv::Posting::Post postOf(const QString &text)
{
    Vaziv::Posting::Post post;
    post.text = text;
    return post;
}

// The address of a port nothing listens on: one the system gave out and took back.
QString closedBase()
{
    // The server is destroyed on return, which frees the port. If listening fails, an empty string
    // comes back, and the callers' QVERIFY on the base or the failed connection catches it.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return {};
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

} // namespace

void tst_Posting::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
}

void tst_Posting::outcomes_data()
{
    QTest::addColumn<QString>("peer"); // what the peer does with the request
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("remoteId");

    // Only a whole 200 reply with an id is Sent. A 403 is Refused and keeps its status. A reply
    // cut off, a closed connection or silence after the request is MayHavePosted with status 0. A
    // refused connection or an untrusted certificate is NotSent.
    QTest::newRow("sent") << "200" << Outcome::Sent << 200 << "1234567890";
    QTest::newRow("forbidden") << "403" << Outcome::Refused << 403 << QString();
    QTest::newRow("cut-after-reply-head") << "200-cut" << Outcome::MayHavePosted << 0 << QString();
    QTest::newRow("closed-after-request") << "close" << Outcome::MayHavePosted << 0 << QString();
    QTest::newRow("silent-after-request") << "silent" << Outcome::MayHavePosted << 0 << QString();
    QTest::newRow("connection-refused") << "none" << Outcome::NotSent << 0 << QString();
    QTest::newRow("tls-untrusted") << "untrusted" << Outcome::NotSent << 0 << QString();
}

void tst_Posting::outcomes()
{
    QFETCH(QString, peer);
    QFETCH(Outcome, outcome);
    QFETCH(int, httpStatus);
    QFETCH(QString, remoteId);

    // The peer answers each request by script. "silent" returns without writing or disconnecting,
    // so only the client's exchange timeout ends that post. "close" matches no branch and just
    // disconnects. "200-cut" promises 100 bytes, sends fewer, then disconnects.
    TestSupport::TestPeer server([peer](const QByteArray &, QTcpSocket *socket) {
        if (peer == QLatin1String("200"))
            socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                          "{\"id_str\":\"1234567890\",\"text\":\"hello\"}");
        else if (peer == QLatin1String("403"))
            socket->write("HTTP/1.0 403 Forbidden\r\nContent-Length: 9\r\n\r\nduplicate");
        else if (peer == QLatin1String("200-cut"))
            socket->write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n{\"id_str\":");
        else if (peer == QLatin1String("silent"))
            return;
        socket->disconnectFromHost();
    });
    QString base;
    // For "none" there is no peer at all, only a closed port. For "untrusted", the peer speaks TLS
    // with a certificate the client does not trust.
    if (peer == QLatin1String("none")) {
        base = closedBase();
    } else {
        if (peer == QLatin1String("untrusted"))
            server.setTls(certificates[TestSupport::TestCertificates::Untrusted]);
        base = server.base();
    }
    QVERIFY(!base.isEmpty());

    auto cli = TestSupport::clientFor(base);
    // The 500 ms exchange timeout keeps the silent row short, well inside the 10 s wait for
    // finished().
    cli->setExchangeTimeout(500);
    Poster poster;
    TwitterAccount account(cli.get());
    poster.addAccount(&account);
    QSignalSpy accountDone(&poster, &Poster::accountFinished);
    QSignalSpy done(&poster, &Poster::finished);

    poster.send(postOf(QStringLiteral("hello")));
    // Right after send() both the poster and the account are busy: these posts end later, in the
    // event loop.
    QVERIFY(poster.busy());
    QVERIFY(account.busy());
    QVERIFY(done.wait(10000));
    // The 20 ms wait gives a second finished() or accountFinished() the chance to arrive, and the
    // counts then show there was none.
    QTest::qWait(20); // nothing more may follow
    QCOMPARE(done.count(), 1);
    QCOMPARE(accountDone.count(), 1);
    QVERIFY(!poster.busy());
    QVERIFY(!account.busy());
    QCOMPARE(done.first().at(0).value<Vaziv::Posting::Post>().text, QStringLiteral("hello"));
    const QList<Result> results = done.first().at(1).value<QList<Result>>();
    QCOMPARE(results.size(), 1);
    const Result result = results.first();
    QCOMPARE(result.account, QStringLiteral("twitter"));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.httpStatus, httpStatus);
    QCOMPARE(result.remoteId, remoteId);
    // The reason is the client's, for the tool tip; none after a success.
    QCOMPARE(result.reason, cli->errorString());
    // The reason comes from the client's errorString(), and it is empty only when the post was
    // Sent.
    QCOMPARE(result.reason.isEmpty(), outcome == Outcome::Sent);
    // In the refused and untrusted cases no HTTP request ever reaches the peer, so the peer's
    // request list is checked only for the other rows.
    if (peer != QLatin1String("none") && peer != QLatin1String("untrusted"))
        QCOMPARE(server.requests.size(), 1);
}

void tst_Posting::startFailureEndsAtOnce()
{
    // An address the exchange cannot use: nothing goes out, and the post ends before send() returns.
    auto cli = TestSupport::clientFor(QStringLiteral("ftp://127.0.0.1:1"));
    Poster poster;
    TwitterAccount account(cli.get());
    poster.addAccount(&account);
    QSignalSpy done(&poster, &Poster::finished);
    poster.send(postOf(QStringLiteral("hello")));
    // The post ends inside send(), with no wait: an unusable address fails before any event loop
    // turn.
    QCOMPARE(done.count(), 1);
    const Result result = done.first().at(1).value<QList<Result>>().value(0);
    QCOMPARE(result.outcome, Outcome::NotSent);
    QVERIFY(!result.reason.isEmpty());
    QVERIFY(!poster.busy());
}

void tst_Posting::abortRaisesNothing()
{
    TestSupport::TestPeer server([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        socket->disconnectFromHost();
    });
    auto cli = TestSupport::clientFor(server.base());
    Poster poster;
    TwitterAccount account(cli.get());
    poster.addAccount(&account);
    QSignalSpy done(&poster, &Poster::finished);
    QSignalSpy accountDone(&poster, &Poster::accountFinished);
    // The spy on the client's reqDone checks that abort() silences the client too, not just the
    // poster.
    QSignalSpy reqDone(cli.get(), &TwitterCli::reqDone);

    poster.send(postOf(QStringLiteral("first")));
    // abort() comes right after send(), before the event loop runs, so the request is still in
    // flight.
    poster.abort();
    QVERIFY(!poster.busy());
    QVERIFY(!cli->HTTPClient);
    // The 200 ms wait gives any late signal from the aborted exchange time to arrive; none may
    // come.
    QTest::qWait(200);
    QCOMPARE(done.count(), 0);
    QCOMPARE(accountDone.count(), 0);
    QCOMPARE(reqDone.count(), 0);

    // A second post after it ends as usual, once; so does one that replaces a post in flight.
    poster.send(postOf(QStringLiteral("second")));
    // The third send() replaces the second while it is in flight. Only one finished() follows, for
    // "third", and it is Sent.
    poster.send(postOf(QStringLiteral("third")));
    QVERIFY(done.wait(10000));
    QTest::qWait(20);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).value<Vaziv::Posting::Post>().text, QStringLiteral("third"));
    QCOMPARE(done.first().at(1).value<QList<Result>>().value(0).outcome, Outcome::Sent);
}

void tst_Posting::unknownAccount()
{
    auto cli = TestSupport::clientFor(closedBase());
    Poster poster;
    TwitterAccount account(cli.get());
    poster.addAccount(&account);
    QSignalSpy done(&poster, &Poster::finished);
    // The account named here was never added, so the result carries that name as its account and
    // NotSent. The twitter account is never started, which is why it is not busy.
    poster.send(postOf(QStringLiteral("hello")), {QStringLiteral("mastodon:@nobody@example.org")});
    QCOMPARE(done.count(), 1);
    const Result result = done.first().at(1).value<QList<Result>>().value(0);
    QCOMPARE(result.account, QStringLiteral("mastodon:@nobody@example.org"));
    QCOMPARE(result.outcome, Outcome::NotSent);
    QVERIFY(!account.busy());
}

QTEST_MAIN(tst_Posting)
#include "tst_posting.moc"
