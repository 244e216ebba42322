// Mastodon over the program's own exchange: the server address the user gives, the readers of the server's
// replies, adding an account (against the local service's Mastodon side, as each version of Mastodon
// behaves), the ways that fails, and posting with an idempotency key, down to the bytes on the wire.
#include "BlueskyAccount.h"
#include "DataProtection.h"
#include "LocalMastodon.h"
#include "LocalService.h"
#include "MastodonAccount.h"
#include "MastodonLogin.h"
#include "ScopedHome.h"
#include "TestPeer.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using namespace Vaziv::Mastodon;
using TestSupport::TestPeer;
using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;
using Vaziv::Posting::Post;

Q_DECLARE_METATYPE(Vaziv::Posting::Outcome)

namespace {

constexpr int Patience = 30000;

LoginResult lastResult(const QSignalSpy &spy)
{
    return spy.last().at(0).value<LoginResult>();
}

Vaziv::Posting::Result lastPost(const QSignalSpy &spy)
{
    return spy.last().at(0).value<Vaziv::Posting::Result>();
}

QUrl localServer(const LocalService &service)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service.mastodonPort()));
}

// A port that nothing listens on, for a server out of reach.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QByteArray sealed(const QString &plain)
{
    return *Vaziv::protectData(plain.toUtf8());
}

} // namespace

class tst_Mastodon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void serverAddress_data();
    void serverAddress();
    void instance_data();
    void instance();
    void pkceChallenge();
    void errorWords_data();
    void errorWords();

    void addAccount_data();
    void addAccount();
    void knownAppIsReused();
    void addFails_data();
    void addFails();
    void outsideNamesChecked_data();
    void outsideNamesChecked();

    void postOutcome_data();
    void postOutcome();
    void postOnTheWire();
    void repeatAfterCutMakesOneStatus();
    void unreachableIsNotSent();
    void imagesFitTheServersLimit_data();
    void imagesFitTheServersLimit();
    void instanceMovedOnce_data();
    void instanceMovedOnce();
    void mediaNeverProcessed();
    void storedAccountCheckedAtUse_data();
    void storedAccountCheckedAtUse();
    void imagesGoFirst();
    void localServiceReplies();

private:
    LoginResult loggedIn();
    std::unique_ptr<TestSupport::ScopedHome> home;
    std::unique_ptr<LocalService> service;
};

void tst_Mastodon::initTestCase()
{
    qRegisterMetaType<LoginResult>();
    qRegisterMetaType<Vaziv::Posting::Result>();
}

void tst_Mastodon::init()
{
    home = std::make_unique<TestSupport::ScopedHome>();
    service = std::make_unique<LocalService>(TestSupport::ConsumerKey, TestSupport::ConsumerSecret);
    QVERIFY(service->listenMastodon(0));
}

void tst_Mastodon::cleanup()
{
    service.reset();
    home.reset();
}

void tst_Mastodon::serverAddress_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::newRow("bare-name") << "mastodon.social"
                               << "https://mastodon.social";
    QTest::newRow("with-scheme") << "https://mastodon.social"
                                 << "https://mastodon.social";
    QTest::newRow("slash-and-case") << "  HTTPS://Mastodon.Social/ "
                                    << "https://mastodon.social";
    QTest::newRow("handle") << "@me@example.social"
                            << "https://example.social";
    QTest::newRow("port") << "example.social:8443"
                          << "https://example.social:8443";
    QTest::newRow("default-port") << "https://example.social:443"
                                  << "https://example.social";
    QTest::newRow("loopback-http") << "http://127.0.0.1:8471"
                                   << "http://127.0.0.1:8471";
    QTest::newRow("localhost-http") << "http://localhost:9"
                                    << "http://localhost:9";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain-http-elsewhere") << "http://example.social"
                                          << "";
    QTest::newRow("path") << "https://example.social/@me"
                          << "";
    QTest::newRow("query") << "example.social/?x=1"
                           << "";
    QTest::newRow("user-info") << "https://me:secret@example.social"
                               << "";
    QTest::newRow("blank-inside") << "example social"
                                  << "";
    QTest::newRow("other-scheme") << "ftp://example.social"
                                  << "";
}

void tst_Mastodon::serverAddress()
{
    QFETCH(QString, input);
    QFETCH(QString, address);
    QString why;
    const std::optional<QUrl> url = Vaziv::Mastodon::serverAddress(input, &why);
    if (address.isEmpty()) {
        QVERIFY(!url);
        QVERIFY(!why.isEmpty());
    } else {
        QVERIFY2(url, qPrintable(why));
        QCOMPARE(url->toString(), address);
    }
}

void tst_Mastodon::instance_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("v2");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("urlLength");
    QTest::addColumn<QString>("scopes");
    QTest::addColumn<bool>("pkce");
    QTest::addColumn<qint64>("imageLimit");
    const qint64 fallback = DefaultImageSizeLimit;
    const QString now = QStringLiteral("write:statuses write:media profile");
    const QString before = QStringLiteral("write:statuses write:media read:accounts");
    QTest::newRow("v2") << QByteArray(R"({"domain": "Ex.Social", "version": "4.3.0", "configuration":
                                     {"statuses": {"max_characters": 1000, "characters_reserved_per_url": 30},
                                      "media_attachments": {"image_size_limit": 16777216}}})")
                        << true << true << "ex.social" << 1000 << 30 << now << true << qint64(16777216);
    QTest::newRow("v2-defaults") << QByteArray(R"({"domain": "a.b", "version": "4.2.10+glitch"})") << true
                                 << true << "a.b" << 500 << 23 << before << false << fallback;
    QTest::newRow("v1-uri") << QByteArray(R"({"uri": "old.social", "version": "3.5.3",
                                          "configuration": {"statuses": {"max_characters": 600},
                                          "media_attachments": {"image_size_limit": 10485760}}})")
                            << false << true << "old.social" << 600 << 23 << before << false
                            << qint64(10485760);
    QTest::newRow("v1-toot-chars") << QByteArray(
                                          R"j({"uri": "p.l", "version": "2.7.2 (compatible; Pleroma 2.5.0)",
                                                 "max_toot_chars": 5000})j")
                                   << false << true << "p.l" << 5000 << 23 << before << false << fallback;
    QTest::newRow("limits-out-of-sense") << QByteArray(R"({"version": "5.0", "configuration": {"statuses":
                                                       {"max_characters": -3, "characters_reserved_per_url": 2.5},
                                                       "media_attachments": {"image_size_limit": 1e12}}})")
                                         << true << true << "" << 500 << 23 << now << true << fallback;
    QTest::newRow("image-limit-a-string") << QByteArray(R"({"version": "5.0", "configuration":
                                                        {"media_attachments": {"image_size_limit": "16MB"}}})")
                                          << true << true << "" << 500 << 23 << now << true << fallback;
    QTest::newRow("no-version") << QByteArray(R"({"domain": "a.b"})") << true << false << "" << 0 << 0 << ""
                                << false << fallback;
    QTest::newRow("html") << QByteArray("<html>Not found</html>") << true << false << "" << 0 << 0 << ""
                          << false << fallback;
    QTest::newRow("array") << QByteArray("[]") << false << false << "" << 0 << 0 << "" << false << fallback;
}

void tst_Mastodon::instance()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, v2);
    QFETCH(bool, read);
    const std::optional<Instance> instance = readInstance(body, v2);
    QCOMPARE(bool(instance), read);
    if (!read)
        return;
    QTEST(instance->domain, "domain");
    QTEST(instance->rules.maxCharacters, "limit");
    QTEST(instance->rules.charactersReservedPerUrl, "urlLength");
    QTEST(instance->scopes(), "scopes");
    QTEST(instance->offersPkce(), "pkce");
    QTEST(instance->imageSizeLimit, "imageLimit");
}

void tst_Mastodon::pkceChallenge()
{
    // RFC 7636 appendix B.
    QCOMPARE(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
             QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    const QByteArray a = makeCodeVerifier(), b = makeCodeVerifier();
    QCOMPARE(a.size(), 43);
    QVERIFY(a != b);
}

void tst_Mastodon::errorWords_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("words");
    QTest::newRow("error") << QByteArray(R"({"error": "Validation failed: Text can't be blank"})")
                           << "Validation failed: Text can't be blank";
    QTest::newRow("oauth")
        << QByteArray(R"({"error": "invalid_grant", "error_description": "The grant is invalid."})")
        << "The grant is invalid.";
    QTest::newRow("controls") << QByteArray("{\"error\": \"a\\u001b[31mb\\nc\"}") << "a[31mb c";
    QTest::newRow("not-json") << QByteArray("<h1>Bad gateway</h1>") << "";
    QTest::newRow("not-text") << QByteArray(R"({"error": {"x": 1}})") << "";
}

void tst_Mastodon::errorWords()
{
    QFETCH(QByteArray, body);
    QTEST(readError(body), "words");
}

void tst_Mastodon::addAccount_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("pkce");
    QTest::addColumn<QString>("scope");
    QTest::newRow("4.3-pkce-profile") << "4.3.0" << true << "write:statuses write:media profile";
    QTest::newRow("4.2-read-accounts") << "4.2.10" << false << "write:statuses write:media read:accounts";
    QTest::newRow("3.5-first-instance") << "3.5.3" << false << "write:statuses write:media read:accounts";
}

void tst_Mastodon::addAccount()
{
    QFETCH(QString, version);
    QFETCH(bool, pkce);
    QFETCH(QString, scope);
    service->mastodon().setVersion(version);
    service->mastodon().setMaxCharacters(777);
    TestSupport::MessageCapture log;

    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy done(&login, &MastodonLogin::finished);
    login.start(localServer(*service), std::nullopt, false);
    QVERIFY(asked.wait(Patience));
    QVERIFY(login.waitingForCode());
    const QUrl page = asked.first().at(0).toUrl();
    QCOMPARE(page.path(), QStringLiteral("/oauth/authorize"));
    const QUrlQuery query(page);
    QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), scope);
    QCOMPARE(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
             QStringLiteral("urn:ietf:wg:oauth:2.0:oob"));
    QCOMPARE(query.hasQueryItem(QStringLiteral("code_challenge")), pkce);
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")),
             pkce ? QStringLiteral("S256") : QString());

    const QString code = TestSupport::fetchAuthorizationCode(page.toString());
    QVERIFY(!code.isEmpty());
    login.submitCode(QStringLiteral("  ") + code + u'\n'); // as pasted, with blanks around
    QVERIFY(done.wait(Patience));
    const LoginResult result = lastResult(done);
    QVERIFY2(result.ok, qPrintable(result.reason));
    QCOMPARE(result.name, QStringLiteral("@localuser@localhost"));
    QCOMPARE(result.instance.rules.maxCharacters, 777);
    QVERIFY(!result.token.isEmpty());
    QVERIFY(result.newApp);
    QCOMPARE(result.appScopes, scope);
    QCOMPARE(service->mastodon().appCount(), 1);
    // Neither the code, the client secret nor the token is in any message.
    QVERIFY(!log.mentions(code.toLatin1()));
    QVERIFY(!log.mentions(result.token.toLatin1()));
    QVERIFY(!log.mentions(result.newApp->clientSecret.toLatin1()));
}

void tst_Mastodon::knownAppIsReused()
{
    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy done(&login, &MastodonLogin::finished);
    const auto add = [&](const std::optional<KnownApp> &known) {
        login.start(localServer(*service), known, known.has_value());
        if (!asked.wait(Patience))
            return LoginResult{};
        login.submitCode(TestSupport::fetchAuthorizationCode(asked.takeLast().at(0).toString()));
        if (!done.wait(Patience))
            return LoginResult{};
        return lastResult(done);
    };
    const LoginResult first = add(std::nullopt);
    QVERIFY2(first.ok, qPrintable(first.reason));
    const KnownApp known{first.newApp->clientId, first.appScopes, sealed(first.newApp->clientSecret)};
    const LoginResult second = add(known);
    QVERIFY2(second.ok, qPrintable(second.reason));
    QVERIFY(!second.newApp);
    QCOMPARE(service->mastodon().appCount(), 1);

    // A registration with other scopes (the server has moved on) is made anew.
    const LoginResult third =
        add(KnownApp{first.newApp->clientId, QStringLiteral("read"), known.sealedSecret});
    QVERIFY2(third.ok, qPrintable(third.reason));
    QVERIFY(third.newApp);
    QCOMPARE(service->mastodon().appCount(), 2);
}

void tst_Mastodon::addFails_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong-code") << "wrong-code"
                                << "The code was not accepted by 127.0.0.1";
    QTest::newRow("not-a-code") << "not-a-code"
                                << "That is not a code";
    QTest::newRow("not-mastodon") << "not-mastodon"
                                  << "does not answer as a Mastodon server does (HTTP status 404)";
    QTest::newRow("unreachable") << "unreachable"
                                 << "Cannot reach 127.0.0.1";
    QTest::newRow("registration-refused") << "registration-refused"
                                          << "says: Validation failed: Scopes are invalid";
    QTest::newRow("stale-app") << "stale-app"
                               << "Client authentication failed";
}

void tst_Mastodon::addFails()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QUrl server = localServer(*service);
    // A web server that is not Mastodon: every path is a page that does not exist.
    TestPeer web([](const QByteArray &, QTcpSocket *socket) {
        socket->write(
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nNot found");
        socket->disconnectFromHost();
    });
    // A server that describes itself and then refuses the registration.
    TestPeer refusing([](const QByteArray &request, QTcpSocket *socket) {
        const bool describe = request.startsWith("GET /api/v2/instance");
        const QByteArray body = describe ? R"({"domain": "x.y", "version": "4.3.0"})"
                                         : R"({"error": "Validation failed: Scopes are invalid"})";
        socket->write((describe ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 422 Unprocessable Content\r\n") +
                      QByteArray("Content-Length: ") + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    std::optional<KnownApp> known;
    if (how == u"not-mastodon")
        server = QUrl(web.base());
    else if (how == u"unreachable")
        server = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    else if (how == u"registration-refused")
        server = QUrl(refusing.base());
    else if (how == u"stale-app")
        known = KnownApp{QStringLiteral("forgotten-id"), QStringLiteral("write:statuses write:media profile"),
                         sealed(QStringLiteral("forgotten-secret"))};

    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy done(&login, &MastodonLogin::finished);
    login.start(server, known, false);
    if (how == u"wrong-code" || how == u"not-a-code" || how == u"stale-app") {
        QVERIFY(asked.wait(Patience));
        if (how == u"stale-app")
            TestSupport::fetchAuthorizationCode(asked.first().at(0).toString());
        login.submitCode(how == u"not-a-code" ? QStringLiteral("two words") : QStringLiteral("not-the-code"));
    }
    QVERIFY(done.count() == 1 || done.wait(Patience));
    const LoginResult result = lastResult(done);
    QVERIFY(!result.ok);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    // A failed login hands on nothing to keep.
    QVERIFY(result.token.isEmpty());
    QVERIFY(!result.newApp);
    QCOMPARE(result.appStale, how == u"stale-app");
    QVERIFY(!login.busy());
}

void tst_Mastodon::outsideNamesChecked_data()
{
    // What the server names the account with stands in the list, its messages and its boxes.
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("name"); // of the account added; empty when the login is refused
    const QString user = QStringLiteral("localuser");
    QTest::newRow("markup as the domain") << R"(<img src="/dev/zero">)" << user << "";
    QTest::newRow("a path in the domain") << "ex.social/x" << user << "";
    QTest::newRow("an @ in the domain") << "a@ex.social" << user << "";
    QTest::newRow("a label ending in -") << "ex-.social" << user << "";
    QTest::newRow("markup as the user") << "ex.social"
                                        << R"(<img src="/dev/zero">)"
                                        << "";
    QTest::newRow("a line break in the user") << "ex.social"
                                              << "me\nyou"
                                              << "";
    QTest::newRow("two dots in the user") << "ex.social"
                                          << "me..you"
                                          << "";
    QTest::newRow("usual") << "Ex.Social"
                           << "Me_2.x-y"
                           << "@Me_2.x-y@ex.social";
    QTest::newRow("with a port") << "localhost:3000" << user << "@localuser@localhost:3000";
    QTest::newRow("in Unicode") << "b\u00fccher.example" << user << "@localuser@xn--bcher-kva.example";
}

void tst_Mastodon::outsideNamesChecked()
{
    QFETCH(QString, domain);
    QFETCH(QString, user);
    QFETCH(QString, name);
    service->mastodon().setDomain(domain);
    service->mastodon().setUserName(user);
    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy done(&login, &MastodonLogin::finished);
    login.start(localServer(*service), std::nullopt, false);
    QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty() || !done.isEmpty(), Patience);
    if (!asked.isEmpty()) {
        login.submitCode(TestSupport::fetchAuthorizationCode(asked.first().at(0).toString()));
        QVERIFY(done.wait(Patience));
    }
    const LoginResult result = lastResult(done);
    QCOMPARE(result.ok, !name.isEmpty());
    if (result.ok) {
        QCOMPARE(result.name, name);
        return;
    }
    QVERIFY2(result.reason.contains(QStringLiteral(" name")), qPrintable(result.reason));
    QVERIFY(!result.reason.contains(u'<'));
    QVERIFY(result.token.isEmpty());
}

void tst_Mastodon::postOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("reset");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::newRow("sent") << 200 << QByteArray(R"({"id": "109", "content": "<p>x</p>"})") << true
                          << QByteArray() << Outcome::Sent << "";
    QTest::newRow("200-unreadable") << 200 << QByteArray("<html>") << true << QByteArray()
                                    << Outcome::MayHavePosted << "may have been made";
    QTest::newRow("422")
        << 422 << QByteArray(R"({"error": "Validation failed: Text character limit of 500 exceeded"})")
        << true << QByteArray() << Outcome::Refused
        << "ex.social says: Validation failed: Text character limit of 500 exceeded (HTTP status 422).";
    QTest::newRow("429-reset") << 429 << QByteArray(R"({"error": "Too many requests"})") << true
                               << QByteArray("2031-05-04T10:20:30.123456Z") << Outcome::Refused
                               << "ex.social limits posting until";
    QTest::newRow("429-no-reset") << 429 << QByteArray() << true << QByteArray() << Outcome::Refused
                                  << "limits posting for now";
    QTest::newRow("401") << 401 << QByteArray(R"({"error": "The access token is invalid"})") << true
                         << QByteArray() << Outcome::Refused << "add it again";
    QTest::newRow("500") << 500 << QByteArray() << true << QByteArray() << Outcome::MayHavePosted
                         << "may have been made (HTTP status 500)";
    QTest::newRow("cut-after-write") << 0 << QByteArray() << true << QByteArray() << Outcome::MayHavePosted
                                     << "No answer came from ex.social";
    QTest::newRow("never-written") << 0 << QByteArray() << false << QByteArray() << Outcome::NotSent
                                   << "Cannot reach ex.social";
}

void tst_Mastodon::postOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, written);
    QFETCH(QByteArray, reset);
    QFETCH(Outcome, outcome);
    QFETCH(QString, reason);
    ApiReply reply;
    reply.status = status;
    reply.body = body;
    reply.requestWritten = written;
    if (status == 0) {
        reply.error = THttpCli::Error::ConnectionLost;
        reply.errorString = QStringLiteral("the connection was lost");
    }
    if (!reset.isEmpty())
        reply.headers.insert("X-RateLimit-Reset", reset);
    const Vaziv::Posting::Result result = Vaziv::Mastodon::postOutcome(reply, QStringLiteral("ex.social"));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.httpStatus, status);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    QCOMPARE(result.reason.isEmpty(), outcome == Outcome::Sent);
    if (outcome == Outcome::Sent)
        QCOMPARE(result.remoteId, QStringLiteral("109"));
}

void tst_Mastodon::postOnTheWire()
{
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        const QByteArray body = R"({"id": "4242", "content": "<p>caf&eacute;</p>"})";
        socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    TestSupport::MessageCapture log;
    MastodonAccount poster(QUrl(peer.base()), sealed(QStringLiteral("tok-123_ABC")),
                           QStringLiteral("@me@ex.social"));
    QSignalSpy done(&poster, &MastodonAccount::finished);
    poster.post(Post{QStringLiteral("caf\u00e9 & more"), {}, QStringLiteral("0f7e-key")});
    QVERIFY(poster.busy());
    QVERIFY(done.wait(Patience));
    const Vaziv::Posting::Result result = lastPost(done);
    QCOMPARE(result.outcome, Outcome::Sent);
    QCOMPARE(result.remoteId, QStringLiteral("4242"));
    QCOMPARE(peer.requests.size(), 1);
    const QByteArray expected = "POST /api/v1/statuses HTTP/1.0\r\n"
                                "Accept: application/json\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "User-Agent: Vaziv/0.1\r\n"
                                "Host: 127.0.0.1:" +
                                QByteArray::number(peer.serverPort()) +
                                "\r\n"
                                "Content-Length: 29\r\n"
                                "Authorization: Bearer tok-123_ABC\r\n"
                                "Idempotency-Key: 0f7e-key\r\n"
                                "\r\n"
                                "status=caf%C3%A9%20%26%20more";
    QCOMPARE(peer.requests.first(), expected);
    QVERIFY(!log.mentions("tok-123_ABC"));
}

void tst_Mastodon::repeatAfterCutMakesOneStatus()
{
    // Log in for a real token, then lose the answer to the first post on the way.
    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy added(&login, &MastodonLogin::finished);
    login.start(localServer(*service), std::nullopt, false);
    QVERIFY(asked.wait(Patience));
    login.submitCode(TestSupport::fetchAuthorizationCode(asked.first().at(0).toString()));
    QVERIFY(added.wait(Patience));
    const LoginResult account = lastResult(added);
    QVERIFY2(account.ok, qPrintable(account.reason));

    service->mastodon().cutAnswersAfterPosting(1);
    MastodonAccount poster(localServer(*service), sealed(account.token), account.name);
    QSignalSpy done(&poster, &MastodonAccount::finished);
    poster.post(Post{QStringLiteral("once only"), {}, QStringLiteral("key-1")});
    QVERIFY(done.wait(Patience));
    QCOMPARE(lastPost(done).outcome, Outcome::MayHavePosted);
    QCOMPARE(service->mastodon().statuses().size(), 1);

    // The same post again, with its key: the server answers with the status it made, and makes no other.
    poster.post(Post{QStringLiteral("once only"), {}, QStringLiteral("key-1")});
    QVERIFY(done.wait(Patience));
    const Vaziv::Posting::Result again = lastPost(done);
    QCOMPARE(again.outcome, Outcome::Sent);
    QCOMPARE(service->mastodon().statuses().size(), 1);
    QCOMPARE(again.remoteId, service->mastodon().statuses().first().id);

    // Another key is another post.
    poster.post(Post{QStringLiteral("once only"), {}, QStringLiteral("key-2")});
    QVERIFY(done.wait(Patience));
    QCOMPARE(lastPost(done).outcome, Outcome::Sent);
    QCOMPARE(service->mastodon().statuses().size(), 2);
}

void tst_Mastodon::unreachableIsNotSent()
{
    MastodonAccount poster(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())),
                           sealed(QStringLiteral("t")), QStringLiteral("@me@ex.social"));
    QSignalSpy done(&poster, &MastodonAccount::finished);
    poster.post(Post{QStringLiteral("x"), {}, QStringLiteral("k")});
    QVERIFY(done.wait(Patience));
    const Vaziv::Posting::Result result = lastPost(done);
    QCOMPARE(result.outcome, Outcome::NotSent);
    QCOMPARE(result.httpStatus, 0);
    QVERIFY(result.reason.contains(QStringLiteral("Cannot reach")));
}

void tst_Mastodon::instanceMovedOnce_data()
{
    // Where the server's description moves to; "%1" is its own port. It refuses the registration after it.
    QTest::addColumn<QByteArrayList>("moves");
    QTest::addColumn<QString>("reason");
    const QString followed = QStringLiteral("Scopes are invalid");
    const QString refused = QStringLiteral("sends its description elsewhere");
    QTest::newRow("on its own host") << QByteArrayList{"https://127.0.0.1:%1/moved"} << followed;
    QTest::newRow("a path alone") << QByteArrayList{"/moved"} << followed;
    QTest::newRow("another host") << QByteArrayList{"https://localhost:%1/moved"} << refused;
    QTest::newRow("another port") << QByteArrayList{"https://127.0.0.1:1/moved"} << refused;
    QTest::newRow("plain http") << QByteArrayList{"http://127.0.0.1:%1/moved"} << refused;
    QTest::newRow("twice") << QByteArrayList{"/moved", "/moved-again"} << refused;
}

// A description behind a redirect with a body, as web servers send them, is followed once, on the server's
// own address over https.
void tst_Mastodon::instanceMovedOnce()
{
    QFETCH(QByteArrayList, moves);
    QFETCH(QString, reason);
    TestSupport::TestCertificates certificates;
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
    int moved = 0;
    TestPeer server;
    server.setHandler([&](const QByteArray &request, QTcpSocket *socket) {
        const auto answer = [socket](const QByteArray &status, const QByteArray &extra,
                                     const QByteArray &body) {
            socket->write("HTTP/1.0 " + status + "\r\n" + extra +
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        };
        if (request.startsWith("GET ") && moved < moves.size()) {
            const QByteArray to = QString::fromLatin1(moves.at(moved++)).arg(server.serverPort()).toLatin1();
            return answer("301 Moved Permanently", "Location: " + to + "\r\n", "<html>Moved</html>");
        }
        if (request.startsWith("GET "))
            return answer("200 OK", {}, R"({"domain": "x.y", "version": "4.3.0"})");
        answer("422 Unprocessable Content", {}, R"({"error": "Validation failed: Scopes are invalid"})");
    });
    server.setTls(certificates[TestSupport::TestCertificates::Trusted]);
    MastodonLogin login;
    QSignalSpy done(&login, &MastodonLogin::finished);
    login.start(QUrl(server.base()), std::nullopt, false);
    QVERIFY(done.wait(Patience));
    const LoginResult result = lastResult(done);
    QVERIFY(!result.ok);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
}

// An image the server never finishes holds the post about a minute (here, as set, a second and a half),
// then it is not sent, saying why; no status is made without it.
void tst_Mastodon::mediaNeverProcessed()
{
    TestPeer peer([](const QByteArray &request, QTcpSocket *socket) {
        const QByteArray status =
            request.startsWith("POST /api/v2/media") ? "202 Accepted" : "206 Partial Content";
        const QByteArray body = R"({"id": "m1", "type": "image", "url": null})";
        socket->write("HTTP/1.0 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    MastodonAccount poster(QUrl(peer.base()), sealed(QStringLiteral("t")), QStringLiteral("@me@ex.social"));
    poster.setFirstMediaWait(20);
    poster.setMediaPatience(1500);
    QSignalSpy done(&poster, &MastodonAccount::finished);
    Post post{QStringLiteral("with a picture"), {}, QStringLiteral("k")};
    post.images.append({QByteArray("\x89PNG\r\n\x1a\n", 8), "image/png", QString(), QSize(1, 1)});
    poster.post(post);
    QVERIFY(done.wait(Patience));
    const Vaziv::Posting::Result result = lastPost(done);
    QVERIFY(result.outcome != Outcome::Sent);
    QVERIFY2(result.reason.contains(QStringLiteral("did not finish processing an image within")),
             qPrintable(result.reason));
    for (const QByteArray &request : std::as_const(peer.requests))
        QVERIFY(!request.startsWith("POST /api/v1/statuses"));
}

void tst_Mastodon::storedAccountCheckedAtUse_data()
{
    // "%1" is a peer on this machine that answers every request as a post made.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("token");
    const QString token = QStringLiteral("tok-123");
    QTest::newRow("plain http off this machine") << "http://10.99.0.1:%1" << token;
    QTest::newRow("loopback as a user name") << "http://127.0.0.1:%1@10.99.0.1:%1" << token;
    QTest::newRow("no port") << "http://127.0.0.1:99999" << token;
    QTest::newRow("port 0") << "http://127.0.0.1:0" << token;
    QTest::newRow("a path") << "http://127.0.0.1:%1/x" << token;
    QTest::newRow("a query") << "http://127.0.0.1:%1?x=1" << token;
    QTest::newRow("another scheme") << "ftp://127.0.0.1:%1" << token;
    QTest::newRow("token with a quote") << "http://127.0.0.1:%1"
                                        << "tok\"123";
    QTest::newRow("token with a tab") << "http://127.0.0.1:%1"
                                      << "tok\t123";
    QTest::newRow("token with an escape") << "http://127.0.0.1:%1"
                                          << "tok\x1b[2J";
}

// What the accounts file holds is checked at each post, on either network, as at the login: an edited file
// sends no token anywhere it would not go then.
void tst_Mastodon::storedAccountCheckedAtUse()
{
    QFETCH(QString, server);
    QFETCH(QString, token);
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        const QByteArray body = R"({"id": "1", "uri": "at://did:plc:x/app.bsky.feed.post/1", "cid": "c"})";
        socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    const QUrl address(server.arg(peer.serverPort()));
    MastodonAccount mastodon(address, sealed(token), QStringLiteral("@me@ex.social"));
    Vaziv::Bluesky::BlueskyAccount bluesky(address, QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx"),
                                           QStringLiteral("me.ex.social"), sealed(token), sealed(token), {});
    for (Vaziv::Posting::Account *account : {static_cast<Vaziv::Posting::Account *>(&mastodon),
                                             static_cast<Vaziv::Posting::Account *>(&bluesky)}) {
        QSignalSpy done(account, &Vaziv::Posting::Account::finished);
        account->post(Post{QStringLiteral("x"), {}, QStringLiteral("k")});
        QVERIFY(done.wait(Patience));
        const Vaziv::Posting::Result result = lastPost(done);
        QVERIFY2(result.outcome != Outcome::Sent, qPrintable(account->displayName()));
        QVERIFY2(result.reason.contains(QStringLiteral("cannot be used")), qPrintable(result.reason));
    }
    QCOMPARE(peer.requests.size(), 0);
}

LoginResult tst_Mastodon::loggedIn()
{
    MastodonLogin login;
    QSignalSpy asked(&login, &MastodonLogin::codeNeeded);
    QSignalSpy added(&login, &MastodonLogin::finished);
    login.start(localServer(*service), std::nullopt, false);
    if (!asked.wait(Patience))
        return {};
    login.submitCode(TestSupport::fetchAuthorizationCode(asked.first().at(0).toString()));
    if (!added.wait(Patience))
        return {};
    return lastResult(added);
}

// Each image is uploaded with its description, waited for while the server processes it, and the status
// carries their ids in order; a resend uploads none again, and a refused image makes no status.
// A picture over the server's image size limit goes as a smaller version made from it; one within it goes
// as it is, byte for byte.
void tst_Mastodon::imagesFitTheServersLimit_data()
{
    QTest::addColumn<bool>("over");
    QTest::newRow("within") << false;
    QTest::newRow("over") << true;
}

void tst_Mastodon::imagesFitTheServersLimit()
{
    QFETCH(bool, over);
    const LoginResult account = loggedIn();
    QVERIFY2(account.ok, qPrintable(account.reason));
    QImage noise(400, 300, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb((x * 7 + y * 13) % 256, (x * y) % 256, (x ^ y) % 256));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && noise.save(&buffer, "JPEG", 95));
    const qint64 limit = over ? jpeg.size() / 2 : jpeg.size();
    MastodonAccount poster(localServer(*service), sealed(account.token), account.name);
    poster.setFirstMediaWait(10);
    poster.setImageSizeLimit(limit);
    QSignalSpy done(&poster, &MastodonAccount::finished);
    const Vaziv::Posting::Image image{jpeg, "image/jpeg", QString(), noise.size(), false};
    poster.post(Post{QStringLiteral("a picture"), {image}, QStringLiteral("key-limit-%1").arg(over)});
    QVERIFY(done.wait(Patience));
    QCOMPARE(lastPost(done).outcome, Outcome::Sent);
    const QByteArray taken =
        service->mastodon().mediaBytes(service->mastodon().statuses().last().mediaIds.value(0));
    QVERIFY(taken.size() <= limit);
    QCOMPARE(taken == jpeg, !over);
    const QImage shown = QImage::fromData(taken, "JPEG");
    QVERIFY(!shown.isNull());
    QCOMPARE(shown.width() < 400, over);
}

void tst_Mastodon::imagesGoFirst()
{
    const LoginResult account = loggedIn();
    QVERIFY2(account.ok, qPrintable(account.reason));
    MastodonAccount poster(localServer(*service), sealed(account.token), account.name);
    poster.setFirstMediaWait(10);
    QSignalSpy done(&poster, &MastodonAccount::finished);
    QImage red(8, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && red.save(&buffer, "PNG"));
    const Vaziv::Posting::Image first{png, "image/png", QStringLiteral("A red bar"), red.size(), false};
    Vaziv::Posting::Image second = first;
    second.altText.clear();

    poster.post(Post{QStringLiteral("two pictures"), {first, second}, QStringLiteral("key-a")});
    QVERIFY(done.wait(Patience));
    QCOMPARE(lastPost(done).outcome, Outcome::Sent);
    QCOMPARE(service->mastodon().statuses().size(), 1);
    const QList<QString> ids = service->mastodon().statuses().first().mediaIds;
    QCOMPARE(ids.size(), 2);
    QCOMPARE(service->mastodon().mediaDescription(ids.at(0)), QStringLiteral("A red bar"));
    QCOMPARE(service->mastodon().mediaDescription(ids.at(1)), QString());
    QCOMPARE(service->mastodon().mediaCount(), 2);

    poster.post(Post{QStringLiteral("the same again"), {first, second}, QStringLiteral("key-b")});
    QVERIFY(done.wait(Patience));
    QCOMPARE(lastPost(done).outcome, Outcome::Sent);
    QCOMPARE(service->mastodon().mediaCount(), 2);
    QCOMPARE(service->mastodon().statuses().last().mediaIds, ids);

    Vaziv::Posting::Image odd = first;
    odd.bytes = "BM not a picture a server takes";
    odd.mimeType = "image/bmp";
    poster.post(Post{QStringLiteral("never without it"), {odd}, QStringLiteral("key-c")});
    QVERIFY(done.wait(Patience));
    const Vaziv::Posting::Result refused = lastPost(done);
    QCOMPARE(refused.outcome, Outcome::Refused);
    QVERIFY2(refused.reason.contains(u"content type"), qPrintable(refused.reason));
    QCOMPARE(service->mastodon().statuses().size(), 2);
}

// The local service's Mastodon side answers replies: a parent it knows (or a 404 with Mastodon's words, also
// when told to miss one made just now), the visibility asked for or the account's default, and the chain.
void tst_Mastodon::localServiceReplies()
{
    const LoginResult account = loggedIn();
    QVERIFY2(account.ok, qPrintable(account.reason));
    LocalMastodon &side = service->mastodon();
    side.setDefaultVisibility(QStringLiteral("private"));
    const auto post = [&](const QString &text, const QString &parent, const QString &visibility) {
        QByteArray body = statusBody(text);
        if (!parent.isEmpty())
            body += "&in_reply_to_id=" + parent.toLatin1();
        if (!visibility.isEmpty())
            body += "&visibility=" + visibility.toLatin1();
        Vaziv::Networks::ApiExchange exchange;
        Vaziv::Networks::ApiRequest request;
        request.method = "POST";
        request.url = localServer(*service).toString() + QStringLiteral("/api/v1/statuses");
        request.headers = {QStringLiteral("Authorization: Bearer ") + account.token};
        request.contentType = QStringLiteral("application/x-www-form-urlencoded");
        request.body = body;
        ApiReply reply;
        bool done = false;
        connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, [&](const ApiReply &r) {
            reply = r;
            done = true;
        });
        exchange.start(request);
        if (!QTest::qWaitFor([&] { return done; }, Patience))
            qWarning("no answer in time");
        return reply;
    };
    const auto field = [](const ApiReply &reply, const char *name) {
        return QJsonDocument::fromJson(reply.body).object().value(QLatin1StringView(name));
    };

    const ApiReply first = post(QStringLiteral("one"), {}, QStringLiteral("unlisted"));
    QCOMPARE(first.status, 200);
    const QString id1 = field(first, "id").toString();
    QCOMPARE(field(first, "visibility").toString(), QStringLiteral("unlisted"));
    QVERIFY(field(first, "in_reply_to_id").isNull());

    const ApiReply second = post(QStringLiteral("two"), id1, QStringLiteral("unlisted"));
    QCOMPARE(second.status, 200);
    const QString id2 = field(second, "id").toString();
    QCOMPARE(field(second, "in_reply_to_id").toString(), id1);
    QCOMPARE(field(second, "visibility").toString(), QStringLiteral("unlisted"));

    // A reply that names no visibility takes the account's default.
    const ApiReply third = post(QStringLiteral("three"), id2, {});
    QCOMPARE(third.status, 200);
    QCOMPARE(field(third, "visibility").toString(), QStringLiteral("private"));
    QCOMPARE(side.threadOf(field(third, "id").toString()),
             (QStringList{id1, id2, field(third, "id").toString()}));
    QCOMPARE(side.threadOf(id1), QStringList{id1});

    const ApiReply unknown = post(QStringLiteral("four"), QStringLiteral("999999"), {});
    QCOMPARE(unknown.status, 404);
    QCOMPARE(field(unknown, "error").toString(),
             QStringLiteral("The post you are trying to reply to does not appear to exist."));
    side.missParents(1);
    QCOMPARE(post(QStringLiteral("four"), id2, {}).status, 404);
    QCOMPARE(post(QStringLiteral("four"), id2, {}).status, 200);
    QCOMPARE(post(QStringLiteral("five"), {}, QStringLiteral("everyone")).status, 422);
    QCOMPARE(side.statuses().size(), 4);
}

QTEST_GUILESS_MAIN(tst_Mastodon)
#include "tst_mastodon.moc"
