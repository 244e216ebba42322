// The three requests on the wire and every way their exchange can end, through TwitterCli against a
// scripted peer on loopback, over plain TCP and over TLS.
#include "HttpCli.h"
#include "HttpDate.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QBuffer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

using TestSupport::clientFor;
using TestSupport::TestCertificates;
using TestSupport::TestPeer;

// Each slot with a _data twin runs once per row that twin adds; initTestCase must succeed first,
// since the TLS slots hand its certificates to the peers.
class tst_Exchange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void requestsOnTheWire_data();
    void requestsOnTheWire();
    void redirectedRequest();
    void replies_data();
    void replies();
    void tokenReplies_data();
    void tokenReplies();
    void transportFailures_data();
    void transportFailures();
    void startFailures_data();
    void startFailures();
    void startRefusals_data();
    void startRefusals();
    void abortRaisesNothing();
    void secondRequestAbortsFirst();
    void releaseInFlight();
    void tls_data();
    void tls();
    void tlsCut_data();
    void tlsCut();
    void redirects_data();
    void redirects();
    void deadline();
    void tlsResumption_data();
    void tlsResumption();
    void clockSkew_data();
    void clockSkew();

private:
    // Made once in initTestCase; indexed by Which to give a TLS peer its identity, and read as
    // files for the openssl server in tlsResumption.
    TestSupport::TestCertificates certificates;
};

namespace {

const QByteArray userAgent = "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";
const QByteArray defaultAccept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";

// Starts one of the three requests by its kind. Any kind other than the two token requests posts
// "hello world", which goes on the wire as status=hello%20world.
void startRequest(TwitterCli &cli, int req)
{
    switch (req) {
    case trRequestToken:
        cli.RequestToken();
        break;
    case trRequestAccess:
        // The access request needs a request token, its secret and a PIN; "rt" is also what
        // tokenReplies expects to remain when the access exchange fails.
        cli.OAuthToken = QStringLiteral("rt");
        cli.OAuthTokenSecret = QStringLiteral("rts");
        cli.AccessPIN = QStringLiteral("1234");
        cli.RequestAccess();
        break;
    default:
        cli.SendTwit(QStringLiteral("hello world"));
        break;
    }
}

// Runs one request to its end and checks what every ending shares: exactly one OnReqDone, the exchange
// let go before it and released only on a later turn of the loop. Returns the exchange's own ending
// (NoError when it had a body), for the caller to check.
struct Ending
{
    // How many times TwitterCli::reqDone fired, counted 20 ms after the first.
    int reqDone = 0;
    // OnDocEnd signals from the exchange: 1 when a whole body arrived, 0 otherwise.
    int docEnds = 0;
    // The second argument of the first OnRequestDone; it stays NoError when no OnRequestDone came.
    THttpCli::Error error = THttpCli::Error::NoError;
};

// Returns an Ending with reqDone 0 if no completion came within waitMs; callers compare reqDone to
// 1, which reports that. Assertion failures inside are recorded in the test, so callers check
// currentTestFailed before reading the result.
Ending runToEnd(TwitterCli &cli, int req, int waitMs = 10000)
{
    Ending ending;
    bool letGoBefore = false;
    int destroyedAtDone = -1;
    QSignalSpy reqDone(&cli, &TwitterCli::reqDone);
    std::unique_ptr<QSignalSpy> destroyed;
    // At completion, records whether the client had already dropped its exchange and how often the
    // exchange had been destroyed by then.
    cli.setOnReqDone([&](TwitterCli *c) {
        letGoBefore = !c->HTTPClient;
        // -1 means no exchange had been spied on yet, as when the start failed before the request
        // returned.
        destroyedAtDone = destroyed ? int(destroyed->count()) : -1;
    });

    startRequest(cli, req);
    // No exchange left after the start: it failed and completed synchronously, so there is nothing
    // to spy on and reqDone already holds the count.
    if (!cli.HTTPClient) {
        ending.reqDone = int(reqDone.count());
        return ending;
    }
    // The spies must attach before the event loop turns, or the first signals of a fast exchange
    // would be missed.
    destroyed = std::make_unique<QSignalSpy>(cli.HTTPClient, &QObject::destroyed);
    QSignalSpy docEnd(cli.HTTPClient, &THttpCli::OnDocEnd);
    QSignalSpy requestDone(cli.HTTPClient, &THttpCli::OnRequestDone);

    // The ending stays at its defaults, with reqDone 0.
    if (!reqDone.wait(waitMs))
        return ending;
    // The checks run in a void lambda because QVERIFY and QCOMPARE return from the function they
    // are in on failure, and runToEnd returns a value.
    [&] {
        QVERIFY(letGoBefore);
        // 0: still alive while OnReqDone ran, so the callback could not have touched a deleted
        // exchange; the next check waits for its deletion on a later turn.
        QCOMPARE(destroyedAtDone, 0);
        QVERIFY(!cli.HTTPClient);
        QTRY_COMPARE(destroyed->count(), 1);
    }();
    QTest::qWait(20); // nothing more may follow
    ending.reqDone = int(reqDone.count());
    ending.docEnds = int(docEnd.count());
    if (!requestDone.isEmpty())
        ending.error = requestDone.first().at(1).value<THttpCli::Error>();
    return ending;
}

// Lets a scripted reply name the peer's own address, as in an absolute Location; reply is taken by
// value, so the caller's list is untouched.
QByteArray expand(QByteArray reply, const TestPeer &peer)
{
    return reply.replace("{base}", peer.base().toUtf8());
}

// A peer that answers the n-th connection with the n-th reply (the last one from then on), closing
// after it when `close` is set.
void script(TestPeer &peer, const QByteArrayList &replies, bool close)
{
    // replies and close are copied into the handler while peer is held by reference, so the peer
    // must outlive its own handler.
    peer.setHandler([&peer, replies, close](const QByteArray &, QTcpSocket *socket) {
        // With no replies the peer sends nothing and leaves the connection open.
        if (replies.isEmpty())
            return;
        // requests counts the current one, so with two replies the first connection gets index 0,
        // the second index 1, and the third and later ones stay at 1.
        const qsizetype n = qMin(peer.requests.size(), replies.size()) - 1;
        socket->write(expand(replies.at(n), peer));
        if (close)
            socket->disconnectFromHost();
    });
}

} // namespace

// A failure to make the certificates ends the whole test case with the reason.
void tst_Exchange::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
}

// Each request kind with and without a Referer, so every optional header is checked in its place.
void tst_Exchange::requestsOnTheWire_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("refUrl");
    QTest::newRow("request-token") << int(trRequestToken) << QString();
    QTest::newRow("request-token-referer") << int(trRequestToken) << QStringLiteral("https://maker.example/");
    QTest::newRow("access-token") << int(trRequestAccess) << QString();
    QTest::newRow("access-token-referer") << int(trRequestAccess) << QStringLiteral("https://maker.example/");
    QTest::newRow("status") << int(trTwit) << QString();
    QTest::newRow("status-referer") << int(trTwit) << QStringLiteral("https://maker.example/");
}

// Compares the whole first request byte for byte, so header order, spelling and line endings all
// count.
void tst_Exchange::requestsOnTheWire()
{
    QFETCH(int, req);
    QFETCH(QString, refUrl);
    TestPeer peer;
    script(peer, {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true);
    auto cli = clientFor(peer.base());
    cli->RefURL = refUrl;
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    startRequest(*cli, req);
    // Read right after the start, so it is the signed line of the request just sent.
    const QByteArray authorization = cli->authorizationLine().toLatin1();
    QVERIFY(done.wait());

    QByteArray expected;
    // Order on the wire: request line, Accept, Referer, Content-Type, User-Agent, Host,
    // Content-Length, Authorization, a blank line, then the body.
    if (req == trRequestToken)
        expected = "GET /oauth/request_token HTTP/1.0\r\nAccept: */*\r\n";
    else if (req == trRequestAccess)
        expected = "GET /oauth/access_token HTTP/1.0\r\n" + defaultAccept;
    else
        expected = "POST /1/statuses/update.xml HTTP/1.0\r\n" + defaultAccept;
    if (!refUrl.isEmpty())
        expected += "Referer: " + refUrl.toLatin1() + "\r\n";
    if (req == trTwit)
        expected += "Content-Type: application/x-www-form-urlencoded\r\n";
    expected += userAgent + "Host: 127.0.0.1:" + QByteArray::number(peer.serverPort()) + "\r\n";
    if (req == trTwit)
        expected += "Content-Length: " + QByteArray::number(cli->Postvars.size()) + "\r\n";
    expected += authorization + "\r\n\r\n";
    if (req == trTwit)
        expected += "status=hello%20world";

    QCOMPARE(peer.requests.size(), 1);
    QCOMPARE(peer.requests.first(), expected);
}

// Drives THttpCli directly, with its own streams and an extra header line standing in for the
// credentials.
void tst_Exchange::redirectedRequest()
{
    // A POST redirected without a body goes on as a bare GET to the new place: no body, no Content-Type
    // or Content-Length, and no extra line, which carries the first request's credentials alone.
    TestPeer peer;
    // The first connection gets the redirect and the second the final 200, which then ends the
    // exchange.
    script(peer, {"HTTP/1.0 302 Found\r\nLocation: /moved/here?x=1\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nok"},
           true);
    THttpCli http;
    // sent holds the body to post; received collects the body of the reply.
    QBuffer sent, received;
    sent.setData("status=hello");
    sent.open(QIODevice::ReadOnly);
    received.open(QIODevice::ReadWrite);
    http.SendStream = &sent;
    http.RcvdStream = &received;
    http.URL = peer.base() + QStringLiteral("/1/statuses/update.xml");
    http.Reference = QStringLiteral("https://maker.example/");
    http.ExtraSendHeader = QStringLiteral("Authorization: OAuth oauth_token=\"t\"");
    QSignalSpy done(&http, &THttpCli::OnRequestDone);
    http.PostASync();
    QVERIFY(done.wait());
    QCOMPARE(done.first().at(1).value<THttpCli::Error>(), THttpCli::Error::NoError);
    QCOMPARE(http.StatusCode(), 200);
    QCOMPARE(received.data(), QByteArray("ok"));
    QCOMPARE(peer.requests.size(), 2);
    // On the first request the extra line comes last, directly before the body.
    QVERIFY(peer.requests.at(0).contains("\r\nAuthorization: OAuth oauth_token=\"t\"\r\n\r\nstatus=hello"));
    // The second request takes its path and query from Location, keeps the Referer and drops the
    // extra line and all body headers.
    QCOMPARE(peer.requests.at(1),
             "GET /moved/here?x=1 HTTP/1.0\r\n" + defaultAccept + "Referer: https://maker.example/\r\n" +
                 userAgent + "Host: 127.0.0.1:" + QByteArray::number(peer.serverPort()) + "\r\n\r\n");
}

// Every row goes through TwitterCli with one connection: the client never follows a redirect here,
// unlike a bare THttpCli in redirects.
void tst_Exchange::replies_data()
{
    QTest::addColumn<QByteArrayList>("replies"); // one per connection, the last repeated
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines"); // a single "ERROR" stands for any error text
    QTest::addColumn<THttpCli::Error>("error");
    QTest::addColumn<int>("connections");

    using E = THttpCli::Error;
    const QStringList error{"ERROR"};
    // A 200 whose Content-Length matches its body: ok("a=1") declares 3.
    const auto ok = [](const QByteArray &body) {
        return QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\n\r\n" + body};
    };
    // However the lines end, with CRLF, LF or CR, each gives one result line, and a final line end
    // adds no empty line.
    QTest::newRow("one-line") << ok("a=1") << true << 200 << QStringList{"a=1"} << E::NoError << 1;
    QTest::newRow("one-line-crlf") << ok("a=1\r\n") << true << 200 << QStringList{"a=1"} << E::NoError << 1;
    QTest::newRow("crlf") << ok("a\r\nb\r\n") << true << 200 << QStringList{"a", "b"} << E::NoError << 1;
    QTest::newRow("lf") << ok("a\nb\n") << true << 200 << QStringList{"a", "b"} << E::NoError << 1;
    QTest::newRow("cr") << ok("a\rb\r") << true << 200 << QStringList{"a", "b"} << E::NoError << 1;
    // A leading byte order mark is dropped and the rest is decoded as UTF-8.
    QTest::newRow("utf8-bom") << ok("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9") << true << 200
                              << QStringList{"\u00e9t\u00e9"} << E::NoError << 1;
    // With close unset the peer keeps the connection open, so Content-Length alone must end the
    // body.
    QTest::newRow("length-without-close") << ok("ok") << false << 200 << QStringList{"ok"} << E::NoError << 1;
    // An error status with a body is still a reply: the body is returned and no error is raised.
    QTest::newRow("401-body") << QByteArrayList{"HTTP/1.0 401 Unauthorized\r\nContent-Length: 12\r\n\r\nno "
                                                "such user"}
                              << true << 401 << QStringList{"no such user"} << E::NoError << 1;
    // No length and no chunking: the body runs until the close, and an HTTP/1.1 status line is
    // accepted.
    QTest::newRow("500-until-close") << QByteArrayList{"HTTP/1.1 500 Oops\r\n\r\nbroken\n"} << true << 500
                                     << QStringList{"broken"} << E::NoError << 1;
    // Chunk sizes are hex: 3 carries "ab\n", 4 carries "cd\r\n" after its ";x=y" extension is
    // skipped, and the "T: 1" trailer is dropped.
    QTest::newRow("chunked") << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "3\r\nab\n\r\n4;x=y\r\ncd\r\n\r\n0\r\nT: 1\r\n\r\n"}
                             << false << 200 << QStringList{"ab", "cd"} << E::NoError << 1;
    QTest::newRow("until-close") << QByteArrayList{"HTTP/1.0 200 OK\r\n\r\nhello\r\nworld"} << true << 200
                                 << QStringList{"hello", "world"} << E::NoError << 1;
    // The whole body once the last chunk is in, though the trailer's end never comes.
    QTest::newRow("chunked-last-chunk-kept-open")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"} << false
        << 200 << QStringList{"hello"} << E::NoError << 1;
    QTest::newRow("chunked-last-chunk-in-trailer")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1"}
        << false << 200 << QStringList{"hello"} << E::NoError << 1;
    // Bytes past the declared length are ignored.
    QTest::newRow("bytes-past-length")
        << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.0"} << true << 200
        << QStringList{"ok"} << E::NoError << 1;

    // Endings without a body.
    QTest::newRow("length-0") << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"} << false << 0
                              << error << E::NoBody << 1;
    QTest::newRow("204") << QByteArrayList{"HTTP/1.0 204 No Content\r\n\r\n"} << false << 204 << error
                         << E::NoBody << 1;
    QTest::newRow("401-no-length") << QByteArrayList{"HTTP/1.0 401 Unauthorized\r\n\r\n"} << false << 401
                                   << error << E::NoBody << 1;
    QTest::newRow("closed-empty") << QByteArrayList{"HTTP/1.0 200 OK\r\n\r\n"} << true << 0 << error
                                  << E::NoBody << 1;
    // A declared body that never came is a lost connection; a 503 keeps its status even so.
    QTest::newRow("closed-before-body") << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"}
                                        << true << 0 << error << E::ConnectionLost << 1;
    QTest::newRow("503-closed-before-body")
        << QByteArrayList{"HTTP/1.0 503 Busy\r\nContent-Length: 9\r\n\r\n"} << true << 503 << error
        << E::ConnectionLost << 1;
    // A body cut short of its length or its last chunk is no reply, whatever part of it arrived.
    QTest::newRow("cut-by-close") << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart"}
                                  << true << 0 << error << E::ConnectionLost << 1;
    QTest::newRow("503-cut-by-close")
        << QByteArrayList{"HTTP/1.0 503 Busy\r\nContent-Length: 100\r\n\r\npart"} << true << 503 << error
        << E::ConnectionLost << 1;
    QTest::newRow("chunked-cut-by-close")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwo"}
        << true << 0 << error << E::ConnectionLost << 1;
    QTest::newRow("chunked-cut-after-chunk")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"} << true << 0
        << error << E::ConnectionLost << 1;
    // The peer closes without writing a byte.
    QTest::newRow("closed-without-reply")
        << QByteArrayList{""} << true << 0 << error << E::ConnectionLost << 1;
    QTest::newRow("closed-in-header")
        << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Le"} << true << 0 << error << E::ConnectionLost << 1;
    // close is unset, so the status line alone must be enough to end the exchange.
    QTest::newRow("not-http") << QByteArrayList{"SSH-2.0-OpenSSH_9.2\r\n"} << false << 0 << error
                              << E::MalformedReply << 1;
    // Only HTTP/1.0 and HTTP/1.1 status lines are accepted.
    QTest::newRow("bad-version") << QByteArrayList{"HTTP/2.0 200 OK\r\n\r\nok"} << true << 0 << error
                                 << E::MalformedReply << 1;
    // Two differing Content-Length lines make the reply malformed rather than one being chosen.
    QTest::newRow("smuggled-length")
        << QByteArrayList{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: "
                          "3\r\n\r\nabc"}
        << true << 0 << error << E::MalformedReply << 1;
    // A chunk size that is not hex, after a good chunk.
    QTest::newRow("bad-chunk-after-data")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"}
        << false << 0 << error << E::MalformedReply << 1;
    // Chunk data not followed by its line end.
    QTest::newRow("500-bad-chunk")
        << QByteArrayList{"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX"} << false << 500
        << error << E::MalformedReply << 1;

    // The client follows no redirect: its Authorization line goes with the first request only, so no
    // redirect target can answer a signed request, and the redirect's own status completes it.
    QTest::newRow("redirect") << QByteArrayList{"HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n",
                                                ok("done").first()}
                              << true << 302 << error << E::NoBody << 1;
    // Location on a non-redirect status changes nothing: the 401 stands on its own.
    QTest::newRow("401-with-location")
        << QByteArrayList{"HTTP/1.0 401 Unauthorized\r\nLocation: /next\r\n\r\n", ok("done").first()} << true
        << 401 << error << E::NoBody << 1;
    // A 200 without a body ends with status 0, as in length-0, whether or not it has a Location.
    QTest::newRow("200-with-location")
        << QByteArrayList{"HTTP/1.0 200 OK\r\nLocation: /next\r\n\r\n", ok("done").first()} << true << 0
        << error << E::NoBody << 1;
    // A redirect that carries a body is reported as an ordinary reply with that body.
    QTest::newRow("redirect-with-body")
        << QByteArrayList{"HTTP/1.0 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\n\r\nmoved"} << true
        << 302 << QStringList{"moved"} << E::NoError << 1;
}

// Every row posts a status; only the peer's script and the expected ending differ.
void tst_Exchange::replies()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, close);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    QFETCH(THttpCli::Error, error);
    QFETCH(int, connections);

    TestPeer peer;
    script(peer, replies, close);
    auto cli = clientFor(peer.base());
    // Any leftover status must be overwritten by the exchange's own ending.
    cli->LastHttpStatus = 777; // whatever came before is replaced
    const Ending ending = runToEnd(*cli, trTwit);
    // runToEnd has already recorded the failure.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(cli->LastHttpStatus, status);
    QCOMPARE(peer.requests.size(), connections);
    // For an error the result is one line that starts with "ERROR " and carries more than just
    // that prefix; no document end may have fired.
    if (lines == QStringList{"ERROR"}) {
        QCOMPARE(cli->ResultStrings.size(), 1);
        QVERIFY2(cli->ResultStrings.first().startsWith(QStringLiteral("ERROR ")),
                 qPrintable(cli->ResultStrings.first()));
        QVERIFY(cli->ResultStrings.first().size() > 10);
        QCOMPARE(ending.docEnds, 0);
        QCOMPARE(ending.error, error);
    } else {
        QCOMPARE(cli->ResultStrings, lines);
        QCOMPARE(ending.docEnds, 1);
    }
}

// The expected token and secret are those the client holds afterwards; empty ones mean nothing was
// taken from the reply.
void tst_Exchange::tokenReplies_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("screenName");

    const QByteArray requestToken = "oauth_token=rq&oauth_token_secret=rqs&oauth_callback_confirmed=true";
    const QByteArray accessToken = "oauth_token=ac&oauth_token_secret=acs&user_id=42&screen_name=someone";
    // 67 is the length of requestToken.
    QTest::newRow("request-token") << int(trRequestToken)
                                   << "HTTP/1.0 200 OK\r\nContent-Length: 67\r\n\r\n" + requestToken << 200
                                   << QStringLiteral("rq") << QStringLiteral("rqs") << QString();
    // 0x10 is 16 bytes and 0x33 is 51, together the 67 bytes of requestToken.
    QTest::newRow("request-token-chunked")
        << int(trRequestToken)
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + requestToken.left(16) +
               "\r\n33\r\n" + requestToken.mid(16) + "\r\n0\r\n\r\n"
        << 200 << QStringLiteral("rq") << QStringLiteral("rqs") << QString();
    // A token body under a 401 is not taken.
    QTest::newRow("request-token-401")
        << int(trRequestToken) << "HTTP/1.0 401 No\r\nContent-Length: 67\r\n\r\n" + requestToken << 401
        << QString() << QString() << QString();
    // Only 30 of the 67 declared bytes arrive: status 0 and no token.
    QTest::newRow("request-token-cut")
        << int(trRequestToken) << "HTTP/1.0 200 OK\r\nContent-Length: 67\r\n\r\n" + requestToken.left(30) << 0
        << QString() << QString() << QString();
    // 70 is the 68 bytes of accessToken plus its CRLF; the screen name keeps that CRLF.
    QTest::newRow("access-token") << int(trRequestAccess)
                                  << "HTTP/1.0 200 OK\r\nContent-Length: 70\r\n\r\n" + accessToken + "\r\n"
                                  << 200 << QStringLiteral("ac") << QStringLiteral("acs")
                                  << QStringLiteral("someone\r\n");
    // Past the "user_id" gate, but no login: a failure, and the login held before stays.
    QTest::newRow("access-token-without-secret")
        << int(trRequestAccess)
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 65\r\n\r\n"
                      "oauth_token=ac&oauth_token_secret=&user_id=42&screen_name=someone")
        << 0 << QStringLiteral("at") << QStringLiteral("ats") << QString();
}

// For the access request, a success also makes the access token the signing token and stores the
// user ID; a failure leaves "rt" from startRequest.
void tst_Exchange::tokenReplies()
{
    QFETCH(int, req);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QString, token);
    QFETCH(QString, secret);
    QFETCH(QString, screenName);

    TestPeer peer;
    script(peer, {reply}, true);
    auto cli = clientFor(peer.base());
    const Ending ending = runToEnd(*cli, req);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(cli->LastHttpStatus, status);
    if (req == trRequestToken) {
        QCOMPARE(cli->OAuthToken, token);
        QCOMPARE(cli->OAuthTokenSecret, secret);
    } else {
        QCOMPARE(cli->AccessToken, token);
        QCOMPARE(cli->AccessTokenSecret, secret);
        QCOMPARE(cli->OAuthToken, status == 200 ? token : QStringLiteral("rt"));
        QCOMPARE(cli->AccessUserID, status == 200 ? QStringLiteral("42") : QString());
        QCOMPARE(cli->AccessScreenName, screenName);
    }
}

// A base URL left empty means the scripted peer answers with the row's reply and never closes.
void tst_Exchange::transportFailures_data()
{
    QTest::addColumn<QString>("base"); // empty: the scripted peer
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("timeout"); // 0: the client's own
    QTest::addColumn<int>("status");
    QTest::addColumn<THttpCli::Error>("error");

    // Listens on a free port and closes it again, so a connection to that port is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("http://127.0.0.1:") + QString::number(closed.serverPort());
    closed.close();

    QTest::newRow("refused") << refused << QByteArray() << 0 << 0 << THttpCli::Error::ConnectionRefused;
    // The reserved top-level domain never resolves, and fails without asking the network (RFC 6761).
    QTest::newRow("host-not-found") << QStringLiteral("http://vaziv-test.invalid") << QByteArray() << 0 << 0
                                    << THttpCli::Error::HostNotFound;
    // The peer writes nothing, and the 300 ms timeout ends the exchange.
    QTest::newRow("silent-peer") << QString() << QByteArray() << 300 << 0 << THttpCli::Error::Timeout;
    // Three of nine body bytes and then silence: a timeout that keeps the 503 status.
    QTest::newRow("stalled-body") << QString()
                                  << QByteArray("HTTP/1.0 503 Busy\r\nContent-Length: 9\r\n\r\nabc") << 300
                                  << 503 << THttpCli::Error::Timeout;
}

// Each row ends with one ERROR line, no document end and no token taken.
void tst_Exchange::transportFailures()
{
    QFETCH(QString, base);
    QFETCH(QByteArray, reply);
    QFETCH(int, timeout);
    QFETCH(int, status);
    QFETCH(THttpCli::Error, error);

    TestPeer peer([reply](const QByteArray &, QTcpSocket *socket) { socket->write(reply); });
    auto cli = clientFor(base.isEmpty() ? peer.base() : base);
    if (timeout > 0)
        cli->setExchangeTimeout(timeout);
    // Replaced by the failure's status: 0, or the 503 that had arrived.
    cli->LastHttpStatus = 200;
    // A resolver that must ask a name server may take a while to say no.
    const Ending ending = runToEnd(*cli, trRequestToken, 40000);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(ending.docEnds, 0);
    QCOMPARE(ending.error, error);
    QCOMPARE(cli->LastHttpStatus, status);
    QCOMPARE(cli->ResultStrings.size(), 1);
    QVERIFY(cli->ResultStrings.first().startsWith(QStringLiteral("ERROR ")));
    // The reason never carries the request, whose Authorization line is a credential.
    QVERIFY(!cli->ResultStrings.first().contains(QStringLiteral("oauth")));
    QVERIFY(cli->OAuthToken.isEmpty());
}

// Each reason is the client's error line for an exchange refused at its start.
void tst_Exchange::startFailures_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("refUrl");
    QTest::addColumn<QString>("reason");
    QTest::newRow("bad-scheme") << QStringLiteral("ftp://127.0.0.1") << QString()
                                << QStringLiteral(
                                       "ERROR HTTP component cannot use the address: not an http or https "
                                       "address");
    // A Referer holding CR LF is refused before any connection is made.
    QTest::newRow("referer-line-break")
        << QStringLiteral("http://127.0.0.1:9") << QStringLiteral("https://maker.example/\r\nX-Injected: 1")
        << QStringLiteral("ERROR HTTP component refuses a header value that holds a "
                          "line break");
}

void tst_Exchange::startFailures()
{
    // An exchange that cannot start completes before the request returns, with status 0.
    QFETCH(QString, base);
    QFETCH(QString, refUrl);
    QFETCH(QString, reason);
    auto cli = clientFor(base);
    cli->RefURL = refUrl;
    // The refused start must reset the status to 0.
    cli->LastHttpStatus = 200;
    const Ending ending = runToEnd(*cli, trTwit);
    QCOMPARE(ending.reqDone, 1);
    QVERIFY(!cli->HTTPClient);
    QCOMPARE(cli->LastHttpStatus, 0);
    QCOMPARE(cli->ResultStrings, QStringList{reason});
    // A later turn of the loop must bring no second completion.
    QTest::qWait(20);
    QCOMPARE(ending.reqDone, 1);
}

// An empty message means the start is accepted.
void tst_Exchange::startRefusals_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("post");
    QTest::addColumn<bool>("withStream");
    QTest::addColumn<QString>("message");
    const QString http = QStringLiteral("http://127.0.0.1:9/x");
    QTest::newRow("post-without-stream")
        << http << true << false << QStringLiteral("HTTP component has nothing to post or put");
    // GET needs no send stream; POST with no stream is refused above.
    QTest::newRow("get-without-stream-is-fine") << http << false << false << QString();
    QTest::newRow("ftp") << QStringLiteral("ftp://h/x") << false << false
                         << QStringLiteral(
                                "HTTP component cannot use the address: not an http or https address");
    QTest::newRow("relative") << QStringLiteral("/x") << false << false
                              << QStringLiteral(
                                     "HTTP component cannot use the address: not an http or https address");
    // The stream is set so that the refusal comes from the missing host and not from the missing
    // body.
    QTest::newRow("no-host") << QStringLiteral("http:///x") << true << true
                             << QStringLiteral(
                                    "HTTP component cannot use the address: the address names no host");
}

// THttpCli refuses a start by throwing EHttpException at once; the message is read from what().
void tst_Exchange::startRefusals()
{
    QFETCH(QString, url);
    QFETCH(bool, post);
    QFETCH(bool, withStream);
    QFETCH(QString, message);
    THttpCli http;
    // The busy message below names the object by this name.
    http.setObjectName(QStringLiteral("HttpCli1"));
    QBuffer stream;
    stream.open(QIODevice::ReadWrite);
    if (withStream)
        http.SendStream = &stream;
    http.URL = url;
    QString thrown;
    try {
        post ? http.PostASync() : http.GetASync();
    } catch (const EHttpException &e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, message);
    // A refused start leaves nothing under way, so there is no second start to try.
    if (!message.isEmpty())
        return;
    // Started: a second start is refused while the first is under way.
    try {
        // The first GET is still connecting, so this start finds the exchange busy.
        http.GetASync();
        QFAIL("a busy exchange started again");
    } catch (const EHttpException &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("HTTP component HttpCli1 is busy"));
    }
}

// The same buffer and signal spies serve all three exchanges, so the counts below add up across
// them.
void tst_Exchange::abortRaisesNothing()
{
    // Aborted from inside its own document end, an exchange raises nothing more, and it can start anew.
    TestPeer peer;
    script(peer, {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false);
    THttpCli http;
    QBuffer received;
    received.open(QIODevice::ReadWrite);
    http.RcvdStream = &received;
    http.URL = peer.base() + QStringLiteral("/x");
    QSignalSpy done(&http, &THttpCli::OnRequestDone);
    QSignalSpy docEnd(&http, &THttpCli::OnDocEnd);
    // Abort from within OnDocEnd itself.
    connect(&http, &THttpCli::OnDocEnd, this, [](THttpCli *sender) { sender->Abort(); });
    http.GetASync();
    QVERIFY(docEnd.wait());
    QTest::qWait(50);
    // An abort after the document end suppresses OnRequestDone.
    QCOMPARE(done.count(), 0);
    QCOMPARE(received.data(), QByteArray("ok"));
    QCOMPARE(http.StatusCode(), 200);

    // Aborted while connecting: nothing at all.
    disconnect(&http, &THttpCli::OnDocEnd, this, nullptr);
    // Aborted straight after the start: neither signal fires and the buffer is not written.
    http.GetASync();
    http.Abort();
    QTest::qWait(50);
    QCOMPARE(done.count(), 0);
    QCOMPARE(docEnd.count(), 1);

    // And a last exchange on the same object runs to its end.
    http.GetASync();
    QVERIFY(done.wait());
    QCOMPARE(docEnd.count(), 2);
    QCOMPARE(done.first().at(1).value<THttpCli::Error>(), THttpCli::Error::NoError);
    // The buffer is appended to, so two completed bodies read "okok".
    QCOMPARE(received.data(), QByteArray("okok"));
}

void tst_Exchange::secondRequestAbortsFirst()
{
    // The first request gets no answer; the second, started meanwhile, is the only one to complete.
    TestPeer peer([&peer](const QByteArray &, QTcpSocket *socket) {
        if (peer.requests.size() == 2)
            socket->write("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsent");
    });
    auto cli = clientFor(peer.base());
    QList<int> completed;
    cli->setOnReqDone([&](TwitterCli *c) { completed << c->LastReq; });
    cli->RequestToken();
    // Wait until the first request is in flight before starting the second.
    QTRY_COMPARE(peer.requests.size(), 1);
    // Spies on the first exchange while the client still points at it.
    QSignalSpy firstReleased(cli->HTTPClient, &QObject::destroyed);
    QSignalSpy firstDone(cli->HTTPClient, &THttpCli::OnRequestDone);

    cli->SendTwit(QStringLiteral("second"));
    // LastReq names the newest request as soon as it is started.
    QCOMPARE(cli->LastReq, trTwit);
    QTRY_COMPARE(completed.size(), 1);
    QCOMPARE(completed.first(), int(trTwit));
    QCOMPARE(cli->LastHttpStatus, 200);
    QCOMPARE(cli->ResultStrings, QStringList{"sent"});
    QTRY_COMPARE(firstReleased.count(), 1);
    // The first request's connection is closed, not left open.
    QTRY_COMPARE(peer.sockets.first()->state(), QAbstractSocket::UnconnectedState);
    QTest::qWait(50);
    QCOMPARE(completed.size(), 1);
    // The replaced exchange never reports completion.
    QCOMPARE(firstDone.count(), 0);
}

// The reply never comes, since the peer has no handler.
void tst_Exchange::releaseInFlight()
{
    // A client released while its exchange waits closes the connection and hears nothing more.
    TestPeer peer;
    auto cli = clientFor(peer.base());
    int completed = 0;
    cli->setOnReqDone([&](TwitterCli *) { ++completed; });
    cli->RequestToken();
    QTRY_COMPARE(peer.requests.size(), 1);
    QPointer<THttpCli> exchange = cli->HTTPClient;
    // Releasing the client deletes its exchange at once, which the QPointer shows as null right
    // away.
    cli.reset();
    QVERIFY(!exchange);
    QTRY_COMPARE(peer.sockets.first()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(completed, 0);
}

// Only the trusted certificate yields a reply; the other two end in TlsFailed with status 0.
void tst_Exchange::tls_data()
{
    QTest::addColumn<TestCertificates::Which>("cert");
    QTest::addColumn<int>("status");
    QTest::addColumn<THttpCli::Error>("error");
    QTest::newRow("trusted") << TestCertificates::Trusted << 200 << THttpCli::Error::NoError;
    QTest::newRow("wrong-name") << TestCertificates::OtherName << 0 << THttpCli::Error::TlsFailed;
    QTest::newRow("untrusted") << TestCertificates::Untrusted << 0 << THttpCli::Error::TlsFailed;
}

void tst_Exchange::tls()
{
    QFETCH(TestCertificates::Which, cert);
    QFETCH(int, status);
    QFETCH(THttpCli::Error, error);
    const QString host = QStringLiteral("127.0.0.1");

    TestPeer peer;
    peer.setTls(certificates[cert]);
    script(peer,
           {"HTTP/1.0 200 OK\r\nContent-Length: 67\r\n\r\n"
            "oauth_token=rq&oauth_token_secret=rqs&oauth_callback_confirmed=true"},
           true);
    auto cli = clientFor(peer.base(host));
    const Ending ending = runToEnd(*cli, trRequestToken);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(cli->LastHttpStatus, status);
    QCOMPARE(ending.error, error);
    if (status == 200) {
        QCOMPARE(cli->OAuthToken, QStringLiteral("rq"));
        QCOMPARE(peer.requests.size(), 1);
        QVERIFY(peer.requests.first().startsWith(
            "GET /oauth/request_token HTTP/1.0\r\nAccept: */*\r\n" + userAgent + "Host: " + host.toLatin1() +
            ':' + QByteArray::number(peer.serverPort()) + "\r\nAuthorization: "));
    } else {
        // A failed handshake lets no request bytes, and so no credentials, reach the peer.
        QVERIFY(peer.requests.isEmpty());
        QVERIFY(cli->ResultStrings.value(0).startsWith(QStringLiteral("ERROR TLS handshake")));
    }
}

void tst_Exchange::tlsCut_data()
{
    QTest::addColumn<bool>("reset"); // else the TCP connection is closed without a TLS close_notify
    QTest::newRow("reset") << true;
    QTest::newRow("no-close-notify") << false;
}

// A TLS peer that ends the connection in the middle of an access reply: no login is taken from the part
// that arrived, and the one held before stays.
void tst_Exchange::tlsCut()
{
    // The access reply declares 70 bytes but sends only part of them before the connection is cut.
    QFETCH(bool, reset);
    TestPeer peer([reset](const QByteArray &, QTcpSocket *socket) {
        socket->write(
            "HTTP/1.0 200 OK\r\nContent-Length: 70\r\n\r\noauth_token=ac&oauth_token_secret=acs&user_id");
        // Valid only because setTls below puts the peer in TLS mode.
        auto *ssl = static_cast<QSslSocket *>(socket);
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, ssl, [ssl, reset] {
            // Cut only once every encrypted byte has gone out, so the partial reply reaches the
            // client first.
            if (ssl->encryptedBytesToWrite() > 0)
                return;
            const int fd = int(ssl->socketDescriptor());
            if (reset) {
                // SO_LINGER on with a zero timeout makes the close send a reset.
                const linger abortive{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                ssl->abort();
            } else {
                ::shutdown(fd, SHUT_RDWR);
            }
        });
    });
    peer.setTls(certificates[TestCertificates::Trusted]);
    auto cli = clientFor(peer.base());
    const Ending ending = runToEnd(*cli, trRequestAccess);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(ending.docEnds, 0);
    QCOMPARE(ending.error, THttpCli::Error::ConnectionLost);
    QCOMPARE(cli->LastHttpStatus, 0);
    QVERIFY(cli->ResultStrings.value(0).startsWith(QStringLiteral("ERROR ")));
    // The login held before the exchange stays.
    QCOMPARE(cli->AccessToken, QStringLiteral("at"));
    QCOMPARE(cli->AccessTokenSecret, QStringLiteral("ats"));
}

// The connections column counts the requests the peer received, the first one included.
void tst_Exchange::redirects_data()
{
    QTest::addColumn<QByteArrayList>("replies"); // one per connection, the last repeated
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // null: no body
    QTest::addColumn<THttpCli::Error>("error");
    QTest::addColumn<int>("connections");

    using E = THttpCli::Error;
    const QByteArray done = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    // A redirect to the relative /next with an empty body.
    const auto moved = [](int status) {
        return "HTTP/1.0 " + QByteArray::number(status) +
               " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    };
    // Each of these five statuses is followed, taking two connections.
    for (const int status : {301, 302, 303, 307, 308})
        QTest::addRow("%d", status) << QByteArrayList{moved(status), done} << false << 200
                                    << QByteArray("done") << E::NoError << 2;
    QTest::newRow("absolute") << QByteArrayList{"HTTP/1.0 301 Moved\r\nLocation: {base}/elsewhere\r\n\r\n",
                                                done}
                              << false << 200 << QByteArray("done") << E::NoError << 2;
    // Five redirects and then the 200: six requests in all.
    QTest::newRow("five") << QByteArrayList{moved(302), moved(302), moved(302), moved(302), moved(302), done}
                          << false << 200 << QByteArray("done") << E::NoError << 6;
    // Six redirects in a row: the sixth is not followed, and the exchange ends with its status
    // after six requests.
    QTest::newRow("six") << QByteArrayList{moved(302)} << false << 302 << QByteArray() << E::TooManyRedirects
                         << 6;
    // Until the next status line, the status is the redirect's.
    QTest::newRow("to-nowhere")
        << QByteArrayList{"HTTP/1.0 307 Elsewhere\r\nLocation: http://vaziv-test.invalid/x\r\n\r\n"} << false
        << 307 << QByteArray() << E::HostNotFound << 1;
    // A Location that is not http or https ends the exchange with InvalidUrl and keeps the 302.
    QTest::newRow("bad-scheme") << QByteArrayList{"HTTP/1.0 302 Found\r\nLocation: ftp://h/x\r\n\r\n"}
                                << false << 302 << QByteArray() << E::InvalidUrl << 1;
    // A Location line on any other status is no redirect.
    for (const int status : {200, 201, 204, 300, 304, 401, 404, 500})
        QTest::addRow("%d-with-location", status)
            << QByteArrayList{"HTTP/1.0 " + QByteArray::number(status) +
                                  " X\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
                              done}
            << false << status << QByteArray() << E::NoBody << 1;
    // Never from https to plain http: what comes back in the clear is no reply of the https endpoint.
    QTest::newRow("https-to-http") << QByteArrayList{"HTTP/1.0 302 Found\r\nLocation: {plain}/next\r\n\r\n"}
                                   << true << 302 << QByteArray() << E::InvalidUrl << 1;
    // https to https is followed.
    QTest::newRow("https-to-https") << QByteArrayList{"HTTP/1.0 302 Found\r\nLocation: {base}/next\r\n\r\n",
                                                      done}
                                    << true << 200 << QByteArray("done") << E::NoError << 2;
}

// The exchange itself follows redirects when asked to, and only real ones.
void tst_Exchange::redirects()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, tls);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(THttpCli::Error, error);
    QFETCH(int, connections);

    // Any request that reaches this plain peer fails the row's last check; the https-to-http row
    // points Location at it.
    TestPeer plain([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nin clear!");
        socket->disconnectFromHost();
    });
    TestPeer peer;
    if (tls)
        peer.setTls(certificates[TestCertificates::Trusted]);
    // {plain} is filled in here, while script fills in {base}.
    for (QByteArray &reply : replies)
        reply.replace("{plain}", plain.base().toUtf8());
    script(peer, replies, true);

    THttpCli http;
    QBuffer received;
    received.open(QIODevice::ReadWrite);
    http.RcvdStream = &received;
    http.URL = peer.base() + QStringLiteral("/start");
    QSignalSpy docEnd(&http, &THttpCli::OnDocEnd);
    QSignalSpy done(&http, &THttpCli::OnRequestDone);
    http.GetASync();
    // Up to six connections, some of them TLS, within 20 s.
    QVERIFY(done.wait(20000));
    QCOMPARE(done.first().at(1).value<THttpCli::Error>(), error);
    QCOMPARE(http.StatusCode(), status);
    QCOMPARE(docEnd.count(), body.isNull() ? 0 : 1);
    if (!body.isNull())
        QCOMPARE(received.data(), body);
    QCOMPARE(peer.requests.size(), connections);
    QVERIFY(plain.requests.isEmpty());
    // The credentials go with the first request only.
    for (qsizetype i = 1; i < peer.requests.size(); ++i)
        QVERIFY(peer.requests.at(i).startsWith("GET /"));
}

// A peer that trickles a byte now and then never lets the exchange go idle; the deadline ends it all the
// same.
void tst_Exchange::deadline()
{
    // The 41 header bytes go out one every 50 ms, about 2 s, past the 1.5 s deadline, so the
    // exchange ends with status 0; the declared 1000-byte body would take far longer.
    const QByteArray reply = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
    TestPeer peer([reply](const QByteArray &, QTcpSocket *socket) {
        // Parented to the socket, so the timer goes when the connection does.
        auto *timer = new QTimer(socket);
        // Shared, so that every call of the lambda below advances the same position.
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, sent, reply] {
            // One header byte per tick and then an endless trickle of "x", so the 5 s idle timeout
            // is never reached.
            socket->write(*sent < reply.size() ? reply.mid((*sent)++, 1) : QByteArray("x"));
        });
        timer->start(50);
    });
    auto cli = clientFor(peer.base());
    cli->setExchangeTimeout(5000);
    cli->setExchangeDeadline(1500);
    QCOMPARE(cli->exchangeDeadline(), 1500);
    const Ending ending = runToEnd(*cli, trTwit, 30000);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ending.reqDone, 1);
    QCOMPARE(ending.docEnds, 0);
    QCOMPARE(ending.error, THttpCli::Error::Timeout);
    QCOMPARE(cli->LastHttpStatus, 0);
    QVERIFY(cli->ResultStrings.value(0).startsWith(QStringLiteral("ERROR ")));
}

namespace {

// One GET of `url` with a fresh exchange, run to its end; the body, or a null array when it failed.
QByteArray fetch(const QString &url)
{
    // A fresh exchange for each call: a session resumed by the second call must have outlived the
    // first object.
    THttpCli exchange;
    QBuffer body;
    body.open(QIODevice::ReadWrite);
    exchange.RcvdStream = &body;
    exchange.URL = url;
    QSignalSpy done(&exchange, &THttpCli::OnRequestDone);
    exchange.GetASync();
    // A null array on timeout or error, which the callers' contains checks then reject.
    if (!done.wait(20000) || exchange.error() != THttpCli::Error::NoError)
        return {};
    return body.data();
}

} // namespace

// The second host decides whether the cached session may be offered again.
void tst_Exchange::tlsResumption_data()
{
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<QString>("secondHost");
    QTest::addColumn<bool>("resumed");
    // TLS 1.3 sends its tickets after the handshake; TLS 1.2 resumes by ticket or by session ID.
    QTest::newRow("tls1.3-ticket") << QStringList{"-tls1_3"} << "127.0.0.1" << true;
    QTest::newRow("tls1.2-ticket") << QStringList{"-tls1_2"} << "127.0.0.1" << true;
    QTest::newRow("tls1.2-session-id") << QStringList{"-tls1_2", "-no_ticket"} << "127.0.0.1" << true;
    // A session belongs to the name it was verified for.
    QTest::newRow("other-name") << QStringList{"-tls1_3"} << "localhost" << false;
}

void tst_Exchange::tlsResumption()
{
    QFETCH(QStringList, serverOptions);
    QFETCH(QString, secondHost);
    QFETCH(bool, resumed);

    // openssl's own server tells on its status page whether it resumed the session: "New, TLSv1.3, ..."
    // or "Reused, TLSv1.3, ...".
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    QVERIFY2(!tool.isEmpty(), "the openssl tool is not installed (scripts/deps installs it)");
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the system pick a free port; -www has the server answer every GET with its
    // status page.
    server.start(tool,
                 QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"),
                             QStringLiteral("127.0.0.1:0"), QStringLiteral("-www"), QStringLiteral("-cert"),
                             certificates.certificateFile(TestCertificates::Trusted), QStringLiteral("-key"),
                             certificates.keyFile(TestCertificates::Trusted)} +
                     serverOptions);
    QByteArray banner;
    // Collects the server's output until a full line containing "ACCEPT" has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(
        (banner += server.readAllStandardOutput()).contains('\n') && banner.contains("ACCEPT"), 20000);
    // The port is the text after the banner's last colon.
    const QByteArray port = banner.mid(banner.lastIndexOf(':') + 1).trimmed();
    QVERIFY2(port.toInt() > 0, banner.constData());

    // The first fetch must open a new session.
    const QByteArray first = fetch(QStringLiteral("https://127.0.0.1:") + QLatin1String(port) + u'/');
    QVERIFY2(first.contains("\nNew, TLSv1."), first.constData());
    const QByteArray second = fetch(QStringLiteral("https://%1:%2/").arg(secondHost, QLatin1String(port)));
    QVERIFY2(second.contains(resumed ? "\nReused, TLSv1." : "\nNew, TLSv1."), second.constData());
    // The server does not stop on its own.
    server.kill();
    server.waitForFinished();
}

// One 401 with a far Date brings a single retry; a second 401 brings none, an offset of 250 s is
// not far enough, and a 403 is never retried.
void tst_Exchange::clockSkew_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QList<int>>("statuses");   // the peer's status for each request in turn
    QTest::addColumn<QList<qint64>>("offsets"); // and how far its Date is from our clock
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("finalStatus");
    QTest::addColumn<qint64>("correction");
    // 3600 s ahead: 401 and then 200, two requests, correction 3600.
    QTest::newRow("ahead") << int(trTwit) << QList<int>{401, 200} << QList<qint64>{3600, 3600} << 2 << 200
                           << qint64(3600);
    // The peer's "ok" is no token reply, so the request token's status ends at 0.
    QTest::newRow("behind") << int(trRequestToken) << QList<int>{401, 200} << QList<qint64>{-7200, -7200} << 2
                            << 0 << qint64(-7200);
    // Both requests get 401: the retry happens once, the status stays 401, and the 900 s
    // correction is kept.
    QTest::newRow("access-token") << int(trRequestAccess) << QList<int>{401, 401} << QList<qint64>{900, 900}
                                  << 2 << 401 << qint64(900);
    // The second 401 claims 7200 s but brings no third request; the correction stays at the first
    // 3600.
    QTest::newRow("never-twice") << int(trTwit) << QList<int>{401, 401, 200}
                                 << QList<qint64>{3600, 7200, 7200} << 2 << 401 << qint64(3600);
    // 250 s off: no retry and no correction.
    QTest::newRow("near-clock") << int(trTwit) << QList<int>{401, 200} << QList<qint64>{250, 250} << 1 << 401
                                << qint64(0);
    QTest::newRow("not-401") << int(trTwit) << QList<int>{403, 200} << QList<qint64>{3600, 3600} << 1 << 403
                             << qint64(0);
}

// A 401 from a service whose clock is far from ours: the same request once more, by its clock, with a
// fresh nonce and signature, and still exactly one completion; the correction holds for what follows.
void tst_Exchange::clockSkew()
{
    QFETCH(int, req);
    QFETCH(QList<int>, statuses);
    QFETCH(QList<qint64>, offsets);
    QFETCH(int, requests);
    QFETCH(int, finalStatus);
    QFETCH(qint64, correction);
    TestPeer peer;
    // statuses and offsets are held by reference, so their new values below change the later
    // replies; each request gets the entry at its count, the last one repeated.
    peer.setHandler([&](const QByteArray &, QTcpSocket *socket) {
        const qsizetype n = qMin(peer.requests.size(), statuses.size()) - 1;
        socket->write("HTTP/1.0 " + QByteArray::number(statuses.at(n)) + " X\r\nDate: " +
                      Vaziv::Http::httpDate(QDateTime::currentSecsSinceEpoch() + offsets.at(n)) +
                      "\r\nContent-Length: 2\r\n\r\nok");
        socket->disconnectFromHost();
    });
    auto cli = clientFor(peer.base());
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    // Runs one request to a single completion with the exchange let go.
    const auto complete = [&] {
        done.clear();
        startRequest(*cli, req);
        QVERIFY(done.wait(10000));
        QTest::qWait(50); // nothing more may follow
        QCOMPARE(done.size(), 1);
        QVERIFY(!cli->HTTPClient);
    };
    complete();
    QCOMPARE(peer.requests.size(), requests);
    QCOMPARE(cli->LastHttpStatus, finalStatus);
    QCOMPARE(cli->LastReq, TwitterRequests(req));
    // Five seconds of slack for the time between the peer's Date and this check.
    QVERIFY(qAbs(cli->clockCorrection() - correction) <= 5);

    static const QRegularExpression stamp(QStringLiteral("oauth_timestamp=\"(\\d+)\""));
    // The nonce is made of capital letters.
    static const QRegularExpression nonce(QStringLiteral("oauth_nonce=\"([A-Z]+)\""));
    const auto field = [](const QRegularExpression &re, const QByteArray &request) {
        return re.match(QString::fromLatin1(request)).captured(1);
    };
    const qint64 last = field(stamp, peer.requests.last()).toLongLong();
    // The last request's timestamp is our clock moved by the correction.
    QVERIFY2(qAbs(last - QDateTime::currentSecsSinceEpoch() - correction) <= 5,
             peer.requests.last().constData());
    if (requests == 2) {
        // The retry carries a fresh nonce but the same request line.
        QVERIFY(field(nonce, peer.requests.at(0)) != field(nonce, peer.requests.at(1)));
        QCOMPARE(peer.requests.at(0).split('\n').first(), peer.requests.at(1).split('\n').first());
    }

    // The next request goes by the corrected clock from the start.
    statuses = {200};
    // With the Date now at the corrected clock and a 200, one request must be enough.
    offsets = {correction};
    peer.requests.clear();
    complete();
    QCOMPARE(peer.requests.size(), 1);
    // The first request after the retry is already stamped by the corrected clock.
    QVERIFY(qAbs(field(stamp, peer.requests.first()).toLongLong() - QDateTime::currentSecsSinceEpoch() -
                 correction) <= 5);
}

QTEST_GUILESS_MAIN(tst_Exchange)
#include "tst_exchange.moc"
