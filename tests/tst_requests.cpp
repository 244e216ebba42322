// The three requests up to the hand-over: field states, the Authorization lines, the authorization page.
#include "Config.h"
#include "HttpRequest.h"
#include "ShellOpen.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QOAuth1Signature>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <unistd.h>

using TestSupport::authorizationParam;
using TestSupport::authorizationParams;

class tst_Requests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void construction();
    void authorizationLines_data();
    void authorizationLines();
    void fieldStates();
    void builtRequestOnTheWire_data();
    void builtRequestOnTheWire();
    void setStoredLogin();
    void requestPin();
    void tokenWithQuote();
    void apiVersionSetting();
    void todayPostOnTheWire_data();
    void todayPostOnTheWire();
    void todayTokenRequestsOnTheWire_data();
    void todayTokenRequestsOnTheWire();

private:
    // Keeps only the parameter names, in the order the header lists them, so a whole order can be
    // compared as one list.
    static QStringList names(const QString &line)
    {
        QStringList out;
        for (const auto &p : authorizationParams(line))
            out << p.first;
        return out;
    }
};

void tst_Requests::initTestCase()
{
    // Nothing listens here, so every exchange these tests start ends at once, without leaving the machine.
    qputenv("VAZIV_API_BASE", "http://127.0.0.1:9");
    // RequestPIN builds the authorization page's address on this base, as requestPin and
    // tokenWithQuote expect.
    qputenv("VAZIV_WEB_BASE", "https://web.example.com");
}

void tst_Requests::construction()
{
    // With the base unset, the client falls back to its built-in endpoints. The block checks those
    // defaults before a base is set again below.
    qunsetenv("VAZIV_API_BASE");
    {
        TwitterCli cli(QStringLiteral("k"), QStringLiteral("s"));
        QCOMPARE(cli.URLRequestToken, QStringLiteral("https://api.twitter.com/oauth/request_token"));
        QCOMPARE(cli.URLRequestAccess, QStringLiteral("https://api.twitter.com/oauth/access_token"));
        QCOMPARE(cli.URLTwit, QStringLiteral("https://api.twitter.com/1/statuses/update.xml"));
        QCOMPARE(cli.ConsumerKey, QStringLiteral("k"));
        QCOMPARE(cli.ConsumerSecret, QStringLiteral("s"));
        // LastReq starts at trDummy and stays there for calls that send nothing (see
        // setStoredLogin and requestPin).
        QCOMPARE(cli.LastReq, trDummy);
        QCOMPARE(cli.LastHttpStatus, 0);
        QVERIFY(cli.RefURL.isEmpty() && cli.OAuthToken.isEmpty() && cli.AccessToken.isEmpty());
        QVERIFY(cli.ResultStrings.isEmpty());
        // Construction makes no HTTP client. builtRequestOnTheWire checks the same after a build.
        QVERIFY(!cli.HTTPClient);
        QVERIFY(!cli.OnReqDone());
    }
    qputenv("VAZIV_API_BASE", "http://127.0.0.1:9/");
    TwitterCli cli(QStringLiteral("k"), QStringLiteral("s"));
    QCOMPARE(cli.URLTwit, QStringLiteral("http://127.0.0.1:9/1/statuses/update.xml"));
}

void tst_Requests::authorizationLines_data()
{
    // The request kind is stored as an int, so the row needs no registered enum type.
    QTest::addColumn<int>("req");
    QTest::addColumn<QStringList>("order");
    // Both token requests use one fixed order: callback and token come before the signature
    // method, and the signature comes before the version. The status update uses a different
    // order.
    QTest::newRow("request-token") << int(trRequestToken)
                                   << QStringList{"oauth_nonce",     "oauth_callback",
                                                  "oauth_token",     "oauth_signature_method",
                                                  "oauth_timestamp", "oauth_consumer_key",
                                                  "oauth_signature", "oauth_version"};
    QTest::newRow("access-token") << int(trRequestAccess)
                                  << QStringList{
                                         "oauth_nonce",        "oauth_callback",         "oauth_token",
                                         "oauth_verifier",     "oauth_signature_method", "oauth_timestamp",
                                         "oauth_consumer_key", "oauth_signature",        "oauth_version"};
    QTest::newRow("status") << int(trTwit)
                            << QStringList{"oauth_consumer_key", "oauth_signature_method", "oauth_timestamp",
                                           "oauth_nonce",        "oauth_version",          "oauth_token",
                                           "oauth_signature"};
}

void tst_Requests::authorizationLines()
{
    QFETCH(int, req);
    QFETCH(QStringList, order);

    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    // SetStoredLogin fills both the access pair and the OAuth pair, so the status update signs
    // with "at". RequestToken empties them again, which is why its oauth_token is empty.
    cli.SetStoredLogin(QStringLiteral("at"), QStringLiteral("ats"));
    // Each call fails at once against the closed port. The fields it set while signing (Nonce,
    // TStamp, SignBase, Signature) are still there to read.
    if (req == trRequestToken) {
        cli.RequestToken();
    } else if (req == trRequestAccess) {
        cli.OAuthToken = QStringLiteral("rt");
        cli.OAuthTokenSecret = QStringLiteral("rts");
        cli.AccessPIN = QStringLiteral("12345");
        cli.RequestAccess();
    } else {
        cli.SendTwit(QStringLiteral("hello world"));
    }
    // The header of the request just built, with no trailing CRLF (checked on the next lines).
    const QString line = cli.authorizationLine();

    QVERIFY(line.startsWith(QStringLiteral("Authorization: OAuth oauth_")));
    QVERIFY(line.endsWith(u'"'));
    QVERIFY(!line.contains(u'\r') && !line.contains(u'\n'));
    QCOMPARE(names(line), order);
    // The header carries the nonce and timestamp that were signed, and the encoded signature.
    QCOMPARE(authorizationParam(line, "oauth_nonce"), cli.Nonce);
    QCOMPARE(authorizationParam(line, "oauth_timestamp"), cli.TStamp);
    // In the signature base string, "=" and "&" appear as %3D and %26. This only matches if the
    // nonce and timestamp hold no characters that need encoding.
    QVERIFY(cli.SignBase.contains(QStringLiteral("oauth_nonce%3D") + cli.Nonce + QStringLiteral("%26")));
    QVERIFY(cli.SignBase.contains(QStringLiteral("oauth_timestamp%3D") + cli.TStamp + QStringLiteral("%26")));
    QCOMPARE(authorizationParam(line, "oauth_signature"), PercentEncode(cli.Signature));
    // HMAC-SHA1 gives 20 bytes, which Base64 turns into 28 characters ending in one "=". Once
    // percent-encoded, that "=" becomes the closing %3D.
    QVERIFY(authorizationParam(line, "oauth_signature").endsWith(QStringLiteral("%3D")));
    QCOMPARE(authorizationParam(line, "oauth_consumer_key"), QStringLiteral("ck"));
    QCOMPARE(authorizationParam(line, "oauth_version"), QStringLiteral("1.0"));
    QCOMPARE(authorizationParam(line, "oauth_signature_method"), QStringLiteral("HMAC-SHA1"));

    // Separators: single spaces, except the two before the status update's signature.
    const qsizetype sigAt = line.indexOf(QStringLiteral("oauth_signature="));
    if (req == trTwit) {
        // The four characters before the signature are: closing quote, comma, space, space.
        QCOMPARE(line.mid(sigAt - 4, 4), QStringLiteral("\",  "));
        QCOMPARE(line.count(QStringLiteral(",  ")), 1);
        QCOMPARE(authorizationParam(line, "oauth_token"), QStringLiteral("at"));
    } else {
        QCOMPARE(line.count(QStringLiteral(",  ")), 0);
        QCOMPARE(authorizationParam(line, "oauth_callback"), QStringLiteral("oob"));
    }
    // Each separator holds ", " exactly once, the double one included. Seven parameters therefore
    // give 6 separators, eight give 7, and nine give 8.
    QCOMPARE(line.count(QStringLiteral(", ")), order.size() - 1);
    if (req == trRequestToken)
        QVERIFY(line.contains(QStringLiteral(", oauth_token=\"\", ")));
    if (req == trRequestAccess) {
        QCOMPARE(authorizationParam(line, "oauth_token"), QStringLiteral("rt"));
        QCOMPARE(authorizationParam(line, "oauth_verifier"), QStringLiteral("12345"));
    }
}

// One client goes through three requests in turn. Each step starts from the fields the previous
// step left behind.
void tst_Requests::fieldStates()
{
    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    cli.SetStoredLogin(QStringLiteral("at"), QStringLiteral("ats"));
    // Set here only to show that the status update empties it.
    cli.AccessPIN = QStringLiteral("99");

    // A status update empties the PIN, signs with the access token, and leaves only the body behind.
    cli.SendTwit(QStringLiteral("a b\u00e9"));
    QCOMPARE(cli.LastReq, trTwit);
    QVERIFY(cli.SendStatus.isEmpty());
    QVERIFY(cli.AccessPIN.isEmpty());
    // The body is form-encoded from UTF-8: the space becomes %20 (not "+"), and é becomes %C3%A9.
    QCOMPARE(cli.Postvars, QByteArray("status=a%20b%C3%A9"));
    // The base string encodes the body once more: "%" becomes %25, so %20 turns into %2520. The
    // status parameter sorts after every oauth_ one, so it ends the base string.
    QVERIFY(cli.SignBase.endsWith(QStringLiteral("%26status%3Da%2520b%25C3%25A9")));
    QVERIFY(!cli.SignBase.contains(QStringLiteral("oauth_callback")));
    QCOMPARE(cli.OAuthToken, QStringLiteral("at"));

    // The access-token request changes no credential field and signs with the PIN.
    cli.OAuthToken = QStringLiteral("rt");
    cli.OAuthTokenSecret = QStringLiteral("rts");
    // Leading zeros show that the PIN travels as text: "0042" stays "0042".
    cli.AccessPIN = QStringLiteral("0042");
    cli.RequestAccess();
    QCOMPARE(cli.LastReq, trRequestAccess);
    QCOMPARE(cli.OAuthToken, QStringLiteral("rt"));
    QCOMPARE(cli.AccessPIN, QStringLiteral("0042"));
    QVERIFY(cli.SignBase.contains(QStringLiteral("oauth_verifier%3D0042")));

    // The request-token request empties every credential field at once, whatever the outcome.
    cli.RequestToken();
    QCOMPARE(cli.LastReq, trRequestToken);
    QVERIFY(cli.OAuthToken.isEmpty() && cli.OAuthTokenSecret.isEmpty());
    QVERIFY(cli.AccessToken.isEmpty() && cli.AccessTokenSecret.isEmpty() && cli.AccessPIN.isEmpty());
    // The empty token is still signed. It sorts just before oauth_version, leaving "%3D" followed
    // directly by "%26".
    QVERIFY(cli.SignBase.contains(QStringLiteral("oauth_token%3D%26oauth_version")));
}

// Which request to put on the wire. The last two are built by hand rather than by the client.
enum class Built { RequestToken, RequestAccess, SendTwit, JsonPost, BareGet };

void tst_Requests::builtRequestOnTheWire_data()
{
    QTest::addColumn<Built>("built");
    QTest::addColumn<QString>("referer");
    QTest::newRow("request-token") << Built::RequestToken << QString();
    QTest::newRow("access-token-referer") << Built::RequestAccess << QStringLiteral("https://maker.example/");
    QTest::newRow("status") << Built::SendTwit << QString();
    QTest::newRow("status-referer") << Built::SendTwit << QStringLiteral("https://maker.example/");
    // Requests of other shapes go through the same seam unchanged.
    QTest::newRow("json-post") << Built::JsonPost << QString();
    QTest::newRow("bare-get") << Built::BareGet << QString();
}

// What a built request says is what the exchange sends: the bytes requestBytes() gives for it, no more,
// no less. The build itself starts nothing.
void tst_Requests::builtRequestOnTheWire()
{
    QFETCH(Built, built);
    QFETCH(QString, referer);
    // The peer records each request and answers every one with the same short 200 reply, then
    // closes.
    TestSupport::TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        // A Content-Length of 2 matches the two-byte body "ok".
        socket->write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        socket->disconnectFromHost();
    });
    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    cli.SetStoredLogin(QStringLiteral("at"), QStringLiteral("ats"));
    // All three endpoints point at the peer, so whichever request is built reaches it.
    cli.URLRequestToken = peer.base() + QStringLiteral("/oauth/request_token");
    cli.URLRequestAccess = peer.base() + QStringLiteral("/oauth/access_token");
    cli.URLTwit = peer.base() + QStringLiteral("/1/statuses/update.xml");
    cli.RefURL = referer;
    // Gives the access-token build a verifier to sign.
    cli.AccessPIN = QStringLiteral("4321");

    Vaziv::Http::OutgoingRequest request;
    switch (built) {
    case Built::RequestToken:
        request = cli.buildRequestToken();
        QCOMPARE(request.accept, QStringLiteral("*/*"));
        break;
    case Built::RequestAccess:
        request = cli.buildRequestAccess();
        // The classic access-token request goes out by GET; with VAZIV_API_VERSION=2 it is a POST
        // (see todayTokenRequestsOnTheWire).
        QCOMPARE(request.method, QByteArray("GET"));
        break;
    case Built::SendTwit:
        request = cli.buildSendTwit(QStringLiteral("hello world"));
        QCOMPARE(request.body, QByteArray("status=hello%20world"));
        QCOMPARE(request.contentType, QStringLiteral("application/x-www-form-urlencoded"));
        break;
    case Built::JsonPost:
        // A request filled in positionally, carrying its own Authorization line and a JSON body;
        // the client adds nothing to it.
        request = {"POST",
                   peer.base() + QStringLiteral("/2/tweets"),
                   QStringLiteral("Authorization: OAuth x=\"1\""),
                   QString(),
                   QStringLiteral("application/json"),
                   QStringLiteral("application/json"),
                   QByteArray("{\"text\":\"hi\"}")};
        break;
    case Built::BareGet:
        request = {"GET", peer.base() + QStringLiteral("/x?y=1"), QString(), QString(), QString(), QString(),
                   {}};
        break;
    }
    // Building alone has still created no HTTP client.
    QVERIFY(!cli.HTTPClient);
    // The hand-made requests have no client header to match against.
    if (built != Built::JsonPost && built != Built::BareGet) {
        QCOMPARE(request.authorization, cli.authorizationLine());
        QCOMPARE(request.referer, referer);
    }
    // The expected bytes are taken before sending, from the same request value.
    const QByteArray expected = Vaziv::Http::requestBytes(request);
    QVERIFY(!expected.isEmpty());

    QSignalSpy done(&cli, &TwitterCli::reqDone);
    // startExchange sends the request as given. reqDone fires once, after the peer closes.
    cli.startExchange(request);
    QVERIFY(done.wait());
    QCOMPARE(done.count(), 1);
    QCOMPARE(peer.requests.size(), 1);
    // The peer received exactly the bytes requestBytes() produced, byte for byte.
    QCOMPARE(peer.requests.first(), expected);
}

void tst_Requests::setStoredLogin()
{
    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    int fired = 0;
    // Counts callbacks, to show that storing a login reports nothing.
    cli.setOnReqDone([&](TwitterCli *) { ++fired; });
    cli.SetStoredLogin(QStringLiteral("tok"), QStringLiteral("sec"));
    QCOMPARE(cli.AccessToken, QStringLiteral("tok"));
    QCOMPARE(cli.AccessTokenSecret, QStringLiteral("sec"));
    // Both pairs get the same token and secret, so the next status update signs with them.
    QCOMPARE(cli.OAuthToken, QStringLiteral("tok"));
    QCOMPARE(cli.OAuthTokenSecret, QStringLiteral("sec"));
    QCOMPARE(cli.LastReq, trDummy);
    QCOMPARE(cli.LastHttpStatus, 0);
    QCOMPARE(fired, 0);
}

void tst_Requests::requestPin()
{
    QStringList opened;
    // The handler records the address instead of opening it.
    Vaziv::setShellOpenHandler([&](const QString &address) { opened << address; });
    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    int fired = 0;
    cli.setOnReqDone([&](TwitterCli *) { ++fired; });
    // Each part needs encoding: space becomes %20, "%" becomes %25 (so %2F turns into %252F), "+"
    // becomes %2B, and é becomes %C3%A9.
    cli.OAuthToken = QStringLiteral("a b%2F+é");
    cli.RequestPIN();
    // The handler is reset before any check, so a failing QCOMPARE, which returns early, cannot
    // leave it installed.
    Vaziv::setShellOpenHandler({});
    // The token goes in as a query value: encoded whole, so nothing of it reads as the address's own.
    QCOMPARE(opened, QStringList{QStringLiteral(
                         "https://web.example.com/oauth/authorize?oauth_token=a%20b%252F%2B%C3%A9")});
    QCOMPARE(fired, 0);
    QCOMPARE(cli.LastReq, trDummy);
    QVERIFY(!cli.HTTPClient);
}

// A request token that holds a quote, a comma and a "#" cannot add a parameter to the next Authorization
// line nor to the authorization page's address.
void tst_Requests::tokenWithQuote()
{
    const QString token = QStringLiteral("T1\", oauth_evil=\"1#x");
    // Each special character encoded: quote %22, comma %2C, space %20, "=" %3D, "#" %23.
    const QString encoded = QStringLiteral("T1%22%2C%20oauth_evil%3D%221%23x");
    TestSupport::TestPeer peer([](const QByteArray &request, QTcpSocket *socket) {
        // The peer tells the two requests apart by their first line. The request-token answer
        // carries the raw quote, comma and "#" in oauth_token.
        const QByteArray body = request.startsWith("GET /oauth/request_token")
                                    ? "oauth_token=T1\", oauth_evil=\"1#x&oauth_token_secret=S1&"
                                      "oauth_callback_confirmed=true"
                                    : "oauth_token=A1&oauth_token_secret=AS&user_id=1&screen_name=x";
        // Content-Length is taken from the body actually chosen.
        socket->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                      body);
        socket->disconnectFromHost();
    });
    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    cli.URLRequestToken = peer.base() + QStringLiteral("/oauth/request_token");
    cli.URLRequestAccess = peer.base() + QStringLiteral("/oauth/access_token");
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    cli.RequestToken();
    QVERIFY(done.wait());
    QCOMPARE(cli.LastHttpStatus, 200);
    // The token is stored exactly as the answer gave it, quote and all.
    QCOMPARE(cli.OAuthToken, token);

    QStringList opened;
    Vaziv::setShellOpenHandler([&](const QString &address) { opened << address; });
    cli.RequestPIN();
    Vaziv::setShellOpenHandler({});
    QCOMPARE(opened,
             QStringList{QStringLiteral("https://web.example.com/oauth/authorize?oauth_token=") + encoded});
    const QUrl page(opened.first());
    // An empty fragment shows the "#" was encoded and does not cut the address.
    QCOMPARE(page.fragment(), QString());
    // Exactly one query item, which decodes back to the whole token.
    QCOMPARE(QUrlQuery(page).queryItems(QUrl::FullyDecoded),
             (QList<QPair<QString, QString>>{{QStringLiteral("oauth_token"), token}}));

    cli.AccessPIN = QStringLiteral("1234");
    cli.RequestAccess();
    QVERIFY(done.wait());
    // Both exchanges went to the peer; the second request is the access-token one.
    QCOMPARE(peer.requests.size(), 2);
    QString line;
    // The raw request is split on "\n". trimmed() then drops the "\r" that ends each header line.
    for (const QByteArray &field : peer.requests.at(1).split('\n'))
        if (field.startsWith("Authorization: "))
            line = QString::fromLatin1(field.trimmed());
    // Still the nine usual names; the token added no oauth_evil parameter.
    QCOMPARE(names(line), (QStringList{"oauth_nonce", "oauth_callback", "oauth_token", "oauth_verifier",
                                       "oauth_signature_method", "oauth_timestamp", "oauth_consumer_key",
                                       "oauth_signature", "oauth_version"}));
    // Inside the header, the token appears only in encoded form.
    QCOMPARE(authorizationParam(line, "oauth_token"), encoded);

    // A peer decodes the values (RFC 5849 section 3.5.1) and finds the token as it was issued, and the
    // signature the client made.
    const auto params = authorizationParams(line);
    QCOMPARE(params.size(), 9);
    for (const auto &[name, value] : params) {
        if (name == QLatin1String("oauth_token"))
            QCOMPARE(QUrl::fromPercentEncoding(value.toLatin1()), token);
        if (name == QLatin1String("oauth_signature"))
            QCOMPARE(value, PercentEncode(cli.Signature));
    }
}

namespace {

// A client for today's interface, its endpoints on the discard port of this machine.
std::unique_ptr<TwitterCli> todayClient()
{
    // The version is read when the client is constructed. It is unset straight after, so no later
    // client picks it up.
    qputenv("VAZIV_API_VERSION", "2");
    auto cli = std::make_unique<TwitterCli>(QStringLiteral("ck"), QStringLiteral("cs"));
    qunsetenv("VAZIV_API_VERSION");
    // Gives the expected requests a Referer line.
    cli->RefURL = QStringLiteral("https://maker.example.org");
    return cli;
}

// The signature of `cli`'s last request as Qt's own OAuth 1.0 code computes it from what the request
// carries, without a body: `extra` holds the parameters beyond the status update's.
QString referenceSignature(const TwitterCli &cli, const QString &url, const QString &tokenSecret,
                           const QMultiMap<QString, QVariant> &extra)
{
    // The standard OAuth parameters are added to the caller's extras. QOAuth1Signature sorts them
    // itself when it builds the base string.
    QMultiMap<QString, QVariant> params = extra;
    params.insert(QStringLiteral("oauth_consumer_key"), cli.ConsumerKey);
    params.insert(QStringLiteral("oauth_nonce"), cli.Nonce);
    params.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    params.insert(QStringLiteral("oauth_timestamp"), cli.TStamp);
    params.insert(QStringLiteral("oauth_version"), QStringLiteral("1.0"));
    // The key comes from the consumer secret and the token secret. The method is POST, because the
    // classic tests sign GET.
    QOAuth1Signature reference(QUrl(url), cli.ConsumerSecret, tokenSecret,
                               QOAuth1Signature::HttpRequestMethod::Post, params);
    // Encoded the same way as the client's header value, so the two strings can be compared
    // directly.
    return PercentEncode(QString::fromLatin1(reference.hmacSha1().toBase64()));
}

const QByteArray todayHead = "User-Agent: Mozilla/4.0 (compatible; ICS)\r\nHost: 127.0.0.1:9\r\n";

} // namespace

void tst_Requests::apiVersionSetting()
{
    // All three variables are cleared, so the next call reads the build's own default version.
    qunsetenv("VAZIV_API_BASE");
    qunsetenv("VAZIV_WEB_BASE");
    qunsetenv("VAZIV_API_VERSION");
    const int builtIn = Vaziv::Config::apiVersion();
    QVERIFY(builtIn == 1 || builtIn == 2);

    // Today's interface lives on another host, unless an address of one's own is set.
    qputenv("VAZIV_API_VERSION", "2");
    QCOMPARE(Vaziv::Config::apiVersion(), 2);
    // With no VAZIV_WEB_BASE set, version 2 uses this web base.
    QCOMPARE(Vaziv::Config::webBase(), QStringLiteral("https://api.x.com"));
    {
        TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
        QCOMPARE(cli.apiVersion(), 2);
        QCOMPARE(cli.URLRequestToken, QStringLiteral("https://api.x.com/oauth/request_token"));
        QCOMPARE(cli.URLRequestAccess, QStringLiteral("https://api.x.com/oauth/access_token"));
        QCOMPARE(cli.URLTwit, QStringLiteral("https://api.x.com/2/tweets"));
    }
    qputenv("VAZIV_API_BASE", "http://127.0.0.1:9/");
    // The trailing slash is dropped here too. The value stays set for todayClient.
    QCOMPARE(Vaziv::Config::apiBase(), QStringLiteral("http://127.0.0.1:9"));

    // An unknown value is named once on stderr, and the build's default holds.
    QTemporaryFile err;
    QVERIFY(err.open());
    // Buffered stderr output is flushed before fd 2 is swapped, so nothing earlier lands in the
    // file.
    std::fflush(stderr);
    // The original stderr is kept, so the lines below can restore it.
    const int saved = ::dup(2);
    ::dup2(err.handle(), 2);
    qputenv("VAZIV_API_VERSION", "two");
    const int first = Vaziv::Config::apiVersion();
    // A second read must produce no second warning; the line count below checks this.
    const int again = Vaziv::Config::apiVersion();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QCOMPARE(first, builtIn);
    QCOMPARE(again, builtIn);
    err.seek(0);
    const QByteArray said = err.readAll();
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.contains("VAZIV_API_VERSION") && said.contains("\"two\""), said.constData());

    // Restores the environment initTestCase set up; the API base stays at the local port.
    qunsetenv("VAZIV_API_VERSION");
    qputenv("VAZIV_WEB_BASE", "https://web.example.com");
}

void tst_Requests::todayPostOnTheWire_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("space") << QStringLiteral("a b") << QByteArray("{\"text\":\"a b\"}");
    QTest::newRow("e-acute") << QStringLiteral("caf\u00e9") << QByteArray("{\"text\":\"caf\xc3\xa9\"}");
    QTest::newRow("euro") << QStringLiteral("5 \u20ac") << QByteArray("{\"text\":\"5 \xe2\x82\xac\"}");
    // Built from UCS-4 because the emoji lies outside the BMP and needs a surrogate pair in a
    // QString.
    QTest::newRow("emoji") << QString::fromUcs4(U"hi \U0001F600")
                           << QByteArray("{\"text\":\"hi \xf0\x9f\x98\x80\"}");
    // Quote, backslash and line break are the characters JSON escapes with a backslash.
    QTest::newRow("quote") << QStringLiteral("say \"hi\"") << QByteArray("{\"text\":\"say \\\"hi\\\"\"}");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QByteArray("{\"text\":\"a\\\\b\"}");
    QTest::newRow("line-break") << QStringLiteral("one\ntwo") << QByteArray("{\"text\":\"one\\ntwo\"}");
}

// Today's post, byte for byte: a JSON body under its own content type, the status update's Authorization
// line, and a signature over the OAuth parameters alone, since a JSON body is not signed.
void tst_Requests::todayPostOnTheWire()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, body);
    auto cli = todayClient();
    // Depends on the API base that earlier slots left set.
    QCOMPARE(cli->URLTwit, QStringLiteral("http://127.0.0.1:9/2/tweets"));
    cli->SetStoredLogin(QStringLiteral("at"), QStringLiteral("ats"));
    // Set only to show that the status update empties it.
    cli->AccessPIN = QStringLiteral("99");
    const Vaziv::Http::OutgoingRequest request = cli->buildSendTwit(text);
    // Neither the old form field nor the JSON key appears in the signature base string.
    QVERIFY(!cli->SignBase.contains(QStringLiteral("status")) &&
            !cli->SignBase.contains(QStringLiteral("text")));
    QVERIFY(cli->AccessPIN.isEmpty());

    // Beyond the standard set, the only extra parameter signed is the access token.
    const QString signature = referenceSignature(*cli, cli->URLTwit, QStringLiteral("ats"),
                                                 {{QStringLiteral("oauth_token"), QStringLiteral("at")}});
    // The Authorization line keeps the classic status update's order, including the double space
    // before oauth_signature.
    const QByteArray expected =
        "POST /2/tweets HTTP/1.0\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
        "Referer: https://maker.example.org\r\nContent-Type: application/json\r\n" +
        todayHead + "Content-Length: " + QByteArray::number(body.size()) +
        "\r\nAuthorization: OAuth oauth_consumer_key=\"ck\", oauth_signature_method=\"HMAC-SHA1\", "
        "oauth_timestamp=\"" +
        cli->TStamp.toLatin1() + "\", oauth_nonce=\"" + cli->Nonce.toLatin1() +
        "\", oauth_version=\"1.0\", oauth_token=\"at\",  oauth_signature=\"" + signature.toLatin1() +
        "\"\r\n\r\n" + body;
    QCOMPARE(Vaziv::Http::requestBytes(request), expected);
}

void tst_Requests::todayTokenRequestsOnTheWire_data()
{
    QTest::addColumn<int>("req");
    QTest::newRow("request-token") << int(trRequestToken);
    QTest::newRow("access-token") << int(trRequestAccess);
}

// Both token requests by POST with an empty body, their Authorization lines those of the classic
// interface, signed for POST.
void tst_Requests::todayTokenRequestsOnTheWire()
{
    QFETCH(int, req);
    auto cli = todayClient();
    Vaziv::Http::OutgoingRequest request;
    QString line;
    QByteArray path;
    QString signature;
    // Both token requests sign oauth_callback=oob.
    QMultiMap<QString, QVariant> extra{{QStringLiteral("oauth_callback"), QStringLiteral("oob")}};
    if (req == trRequestToken) {
        request = cli->buildRequestToken();
        path = "/oauth/request_token";
        // The empty request token is signed, as in fieldStates.
        extra.insert(QStringLiteral("oauth_token"), QString());
        signature = referenceSignature(*cli, cli->URLRequestToken, QString(), extra);
        line = "Authorization: OAuth oauth_nonce=\"" + cli->Nonce +
               "\", oauth_callback=\"oob\", "
               "oauth_token=\"\", oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"" +
               cli->TStamp + "\", oauth_consumer_key=\"ck\", oauth_signature=\"" + signature +
               "\", oauth_version=\"1.0\"";
    } else {
        cli->OAuthToken = QStringLiteral("rt");
        cli->OAuthTokenSecret = QStringLiteral("rts");
        cli->AccessPIN = QStringLiteral("0042");
        request = cli->buildRequestAccess();
        path = "/oauth/access_token";
        extra.insert(QStringLiteral("oauth_token"), QStringLiteral("rt"));
        extra.insert(QStringLiteral("oauth_verifier"), QStringLiteral("0042"));
        signature = referenceSignature(*cli, cli->URLRequestAccess, QStringLiteral("rts"), extra);
        line = "Authorization: OAuth oauth_nonce=\"" + cli->Nonce +
               "\", oauth_callback=\"oob\", "
               "oauth_token=\"rt\", oauth_verifier=\"0042\", oauth_signature_method=\"HMAC-SHA1\", "
               "oauth_timestamp=\"" +
               cli->TStamp + "\", oauth_consumer_key=\"ck\", oauth_signature=\"" + signature +
               "\", oauth_version=\"1.0\"";
    }
    // The base string starts with the method, so this confirms the token requests were signed as
    // POST.
    QVERIFY(cli->SignBase.startsWith(QStringLiteral("POST&")));
    const QByteArray accept =
        req == trRequestToken ? "*/*" : "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    // The body is empty, so Content-Length is 0 and nothing follows the blank line.
    const QByteArray expected = "POST " + path + " HTTP/1.0\r\nAccept: " + accept +
                                "\r\nReferer: https://maker.example.org\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n" +
                                todayHead + "Content-Length: 0\r\n" + line.toLatin1() + "\r\n\r\n";
    QCOMPARE(Vaziv::Http::requestBytes(request), expected);
}

// Runs the slots under a QCoreApplication, without a GUI application object.
QTEST_GUILESS_MAIN(tst_Requests)
#include "tst_requests.moc"
