// The service's OAuth 2.0 login against the local service, over real sockets: the authorize address and
// its proof key, the loopback callback, the three grants, rotation, the lock between processes, a pair
// lost to a kill, the move of a stored OAuth 1.0a login, and the revocation.
#include "CallbackListener.h"
#include "LocalOAuth2.h"
#include "LocalServiceFixture.h"
#include "LoginFlow.h"
#include "LoginsFile.h"
#include "OAuth2.h"
#include "OAuth2Session.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TokenStore.h"
#include "TwitterLib.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

using namespace Vaziv::OAuth2;
using namespace Qt::StringLiterals;

namespace {

// Client id the local service is told to accept in init(); every session here uses it, except the
// "another app" row of moveStoredLogin, which presents a different id to draw invalid_client.
const QString AppId = u"TestClientId0123456789"_s;

// A raw HTTP reply split at the first blank line. The tests treat a status of 0 as "nothing
// answered", because it stays 0 whenever no separator was read.
struct HttpAnswer
{
    int status = 0;
    QByteArray head;
    QByteArray body;
    QByteArray location() const
    {
        // The match must start after a CRLF, so it can only hit a header line and never the status
        // line. It is case-sensitive, and it yields an empty result when there is no Location
        // header.
        const QRegularExpression re(u"\r\nLocation: ([^\r]*)"_s);
        return re.match(QString::fromLatin1(head)).captured(1).toLatin1();
    }
};

// What a browser (or anyone) gets from 127.0.0.1:`port` for the raw request `bytes`; status 0 when the
// connection was refused or closed without an answer.
HttpAnswer exchangeRaw(quint16 port, const QByteArray &bytes)
{
    // The socket and spies live only for this call, so every exchange uses its own connection.
    QTcpSocket socket;
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    QSignalSpy failed(&socket, &QTcpSocket::errorOccurred);
    // The request is written from the connected signal, so nothing is sent when the connection is
    // refused.
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(bytes); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Waits in 50 ms steps, at most 100 of them (5 s), until the peer closes. It stops at once
    // when the socket falls back to unconnected, as it does on a refused port.
    for (int i = 0; i < 100 && closed.isEmpty() && socket.state() != QAbstractSocket::UnconnectedState; ++i)
        closed.wait(50);
    // Reading happens only after the wait, so the answer is taken whole once the server has
    // closed. A server that keeps the connection open is read only when the 5 s run out.
    const QByteArray all = socket.readAll();
    HttpAnswer answer;
    const qsizetype end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    answer.head = all.first(end);
    answer.body = all.sliced(end + 4);
    // "HTTP/1.1 200 OK" has "200" at bytes 9 to 11 ("HTTP/1.1" is 8 bytes, then a space), which is
    // why the status is taken from there.
    answer.status = all.mid(9, 3).toInt();
    return answer;
}

// The target must already be the encoded path and query, as targetOf gives it.
HttpAnswer browse(quint16 port, const QByteArray &target)
{
    return exchangeRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                                 "\r\n\r\n");
}

QByteArray targetOf(const QByteArray &address)
{
    const QUrl url = QUrl::fromEncoded(address);
    return url.path(QUrl::FullyEncoded).toLatin1() +
           (url.hasQuery() ? "?" + url.query(QUrl::FullyEncoded).toLatin1() : "");
}

Outcome waitFor(OAuth2Session &session)
{
    // The spy is made only after the call that starts the work. This relies on finished arriving
    // from the event loop rather than from within that call.
    QSignalSpy done(&session, &OAuth2Session::finished);
    // After 15 s without the signal, this returns a failed Outcome carrying "no answer", so a hung
    // session fails the test instead of blocking it.
    if (!done.wait(15000))
        return {false, u"no answer"_s, false, {}};
    return done.takeFirst().at(0).value<Outcome>();
}

// An OAuth 1.0a login the local service knows, as a stored login of the classic flow would be.
const QString OAuth1Token = u"1-oauthOneAccessTokenOfTheLocalUser"_s;
// init() writes this pair with TestSupport::ConsumerKey into the service's logins file. The "wrong
// secret" row of moveStoredLogin swaps the secret out to draw invalid_grant.
const QString OAuth1Secret = u"oauthOneTokenSecretOfTheLocalUserXXXXXXXXXX"_s;

} // namespace

// init() and cleanup() give each test slot a fresh home and a freshly started local service. The
// helpers and slots share base and redirect.
class TestOAuth2 : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::ScopedHome> home;
    // Started anew in each init(), listening on a port picked at run time.
    std::unique_ptr<LocalService> service;
    QString base;
    // Set by browserLogin to its listener's callback address. The code exchange must name the same
    // redirect that the authorize address named.
    QString redirect;

    // AppId with an empty second member, as init() registers it with setClient.
    Client client() const { return {AppId, {}}; }

    // A whole login in the browser, the callback taken by the listener: the code, or empty.
    QString browserLogin(const QString &verifier, quint16 *listenerPort = nullptr)
    {
        // The listener exists only inside this call, so its port closes on return. The optional
        // listenerPort reports the number for later use.
        CallbackListener listener;
        // Port 0 lets the system pick a free port. This state string must equal the one put into
        // the authorize address, or the listener refuses the callback.
        if (!listener.start(0, u"the-state-of-this-login-0123456789abcdefghi"_s))
            return {};
        const QString redirectAddress = redirectUri(listener.port());
        redirect = redirectAddress;
        if (listenerPort)
            *listenerPort = listener.port();
        const QUrl authorize =
            authorizeUrl(base, AppId, redirectAddress, u"the-state-of-this-login-0123456789abcdefghi"_s,
                         challengeOf(verifier));
        // Plays the browser: it fetches the consent page through the service's port, using the
        // authorize address stripped to path and query.
        const HttpAnswer page = browse(service->serverPort(), targetOf(authorize.toEncoded()));
        // Takes the consent token from the page's form field. Without it, the allow step has
        // nothing to submit.
        const QString consent = QRegularExpression(u"name=\"consent\" value=\"([^\"]+)\""_s)
                                    .match(QString::fromUtf8(page.body))
                                    .captured(1);
        if (page.status != 200 || consent.isEmpty())
            return {};
        // Submits the allow decision. The service answers with a 302 whose Location holds the
        // callback address with the code and state.
        const HttpAnswer allowed = browse(
            service->serverPort(), "/i/oauth2/authorize?consent=" + consent.toLatin1() + "&decision=allow");
        if (allowed.status != 302)
            return {};
        // codeReceived is checked without waiting, so it must already have been emitted when the
        // listener's answer came back.
        QSignalSpy code(&listener, &CallbackListener::codeReceived);
        const HttpAnswer back = browse(listener.port(), targetOf(allowed.location()));
        if (back.status != 200 || code.isEmpty())
            return {};
        // Every failed step returns an empty string, so callers test isEmpty() rather than look
        // for errors.
        return code.first().at(0).toString();
    }

    bool loggedIn(OAuth2Session &session)
    {
        // A fresh verifier for each login. The same value goes into the challenge and into the
        // exchange, as the proof key needs.
        const QString verifier = newVerifier();
        const QString code = browserLogin(verifier);
        if (code.isEmpty())
            return false;
        session.exchangeCode(code, redirect, verifier);
        return waitFor(session).ok;
    }

private Q_SLOTS:
    void init()
    {
        // The home comes first and is reset last in cleanup(), so the service, the logins file and
        // the default token store all live inside it.
        home = std::make_unique<TestSupport::ScopedHome>();
        QString error;
        service = TestSupport::startLocalService(&error);
        QVERIFY2(service, qPrintable(error));
        // Registers AppId with the service's OAuth 2.0 side, with an empty second member as in
        // client().
        service->oauth2().setClient(AppId, {});
        base = u"http://127.0.0.1:"_s + QString::number(service->serverPort());
        const QString logins = home->path() + u"/service-logins"_s;
        // The logins file holds one OAuth 1.0a entry: the consumer key with OAuth1Token and
        // OAuth1Secret. This is the login that migrate() and the fallback present later.
        QVERIFY(LoginsFile::write(
            logins, {{{TestSupport::ConsumerKey, OAuth1Token, OAuth1Secret}}, {}, {}, {}, {}}, &error));
        QVERIFY2(service->keepLoginsIn(logins), qPrintable(service->errorString()));
    }
    void cleanup()
    {
        // Teardown runs in the reverse order of init(): the service stops before its home is
        // removed.
        service.reset();
        home.reset();
    }

    void proofKeyAndAddress()
    {
        // RFC 7636 appendix B.
        QCOMPARE(challengeOf(u"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"_s),
                 u"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"_s);
        // Two verifiers in a row must differ, and each must pass isVerifier.
        const QString a = newVerifier(), b = newVerifier();
        QVERIFY(isVerifier(a));
        QVERIFY(a != b);
        QVERIFY(newState() != newState());
        // If each character carries 6 bits, as in base64url, 21 characters give only 126 bits and
        // 22 give 132, hence the bound of 22.
        QVERIFY(newState().size() >= 22); // 128 bits at the least

        // The client id and state contain a space, '&', '+' and '/', to show that they are
        // percent-encoded and decode back unchanged.
        const QUrl url = authorizeUrl(u"https://x.com"_s, u"id with space&more"_s, redirectUri(8472),
                                      u"s+t/ate"_s, challengeOf(a));
        QCOMPARE(url.toString(QUrl::RemoveQuery), u"https://x.com/i/oauth2/authorize"_s);
        const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
        // The redirect address must be fully encoded, including ':' and '/'.
        QVERIFY2(query.contains("redirect_uri=http%3A%2F%2F127.0.0.1%3A8472%2Fcallback"), query.constData());
        // The scopes are joined by %20, not '+'.
        QVERIFY2(query.contains("scope=tweet.read%20tweet.write%20users.read%20media.write%20offline.access"),
                 query.constData());
        const QUrlQuery q(url);
        QCOMPARE(q.queryItemValue(u"response_type"_s), u"code"_s);
        QCOMPARE(q.queryItemValue(u"client_id"_s, QUrl::FullyDecoded), u"id with space&more"_s);
        QCOMPARE(q.queryItemValue(u"state"_s, QUrl::FullyDecoded), u"s+t/ate"_s);
        QCOMPARE(q.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
        QCOMPARE(q.queryItemValue(u"code_challenge"_s), challengeOf(a));
    }

    // The kind is kept as an int because the data column is an int. The expected code is empty for
    // every row except the first.
    void callbackQuery_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("code");
        using K = Callback::Kind;
        // "%2B" decodes to '+', so the code comes out as "abc+d".
        QTest::newRow("code") << QByteArray("state=S1&code=abc%2Bd") << int(K::Code) << u"abc+d"_s;
        QTest::newRow("wrong state") << QByteArray("state=S2&code=abc") << int(K::BadState) << QString();
        QTest::newRow("no state") << QByteArray("code=abc") << int(K::BadState) << QString();
        QTest::newRow("denied") << QByteArray("error=access_denied&state=S1") << int(K::Denied) << QString();
        // The state is checked before the error: a denial carrying another login's state is
        // BadState, not Denied.
        QTest::newRow("denied, other state")
            << QByteArray("error=access_denied&state=S9") << int(K::BadState) << QString();
        // A repeated code, a broken escape, an empty query and a code that decodes to a line feed
        // are all Malformed.
        QTest::newRow("two codes") << QByteArray("state=S1&code=a&code=b") << int(K::Malformed) << QString();
        QTest::newRow("bad escape") << QByteArray("state=S1&code=a%zz") << int(K::Malformed) << QString();
        QTest::newRow("nothing") << QByteArray() << int(K::Malformed) << QString();
        QTest::newRow("code with a control")
            << QByteArray("state=S1&code=a%0Ab") << int(K::Malformed) << QString();
    }
    void callbackQuery()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, kind);
        QFETCH(QString, code);
        // "S1" is the expected state for every row.
        const Callback c = readCallbackQuery(query, u"S1"_s);
        QCOMPARE(int(c.kind), kind);
        QCOMPARE(c.code, code);
        // The same answer pasted from the browser's address bar, and one from another address.
        const QString pasted = u"  http://127.0.0.1:8472/callback?"_s + QString::fromLatin1(query) + u" "_s;
        // The pasted form has spaces around it and must parse to the same kind. The empty query is
        // left out of this check.
        if (!query.isEmpty())
            QCOMPARE(int(readPastedAddress(pasted, redirectUri(8472), u"S1"_s).kind), kind);
        // The same query from port 8473 is always Malformed, because the address does not match
        // redirectUri(8472).
        QCOMPARE(int(readPastedAddress(u"http://127.0.0.1:8473/callback?"_s + QString::fromLatin1(query),
                                       redirectUri(8472), u"S1"_s)
                         .kind),
                 int(Callback::Kind::Malformed));
    }

    void listenerRefusesAndGivesUp()
    {
        CallbackListener listener;
        QSignalSpy refused(&listener, &CallbackListener::callbackRefused);
        QSignalSpy code(&listener, &CallbackListener::codeReceived);
        QVERIFY(listener.start(0, u"S1"_s));
        const quint16 port = listener.port();
        // Starting again on the port it already holds succeeds.
        QCOMPARE(listener.start(port, u"S1"_s), true); // started again on its own port

        // A wrong state gets 400 and one callbackRefused, but the listener keeps listening.
        HttpAnswer a = browse(port, "/callback?state=S2&code=abc");
        QCOMPARE(a.status, 400);
        QVERIFY2(a.body.contains("state does not match"), a.body.constData());
        QCOMPARE(refused.size(), 1);
        // Other paths get 404, a POST gets 405, and a 5000-byte request line gets 431. None of
        // them emits a code or ends the wait.
        QCOMPARE(browse(port, "/favicon.ico").status, 404);
        QCOMPARE(exchangeRaw(port, "POST /callback?state=S1&code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                     .status,
                 405);
        QCOMPARE(exchangeRaw(port, "GET /callback?" + QByteArray(5000, 'a') + " HTTP/1.1\r\n\r\n").status,
                 431);
        QVERIFY(listener.isListening());
        QVERIFY(code.isEmpty());

        a = browse(port, "/callback?state=S1&code=the-code");
        QCOMPARE(a.status, 200);
        QVERIFY2(a.body.startsWith("Vaziv is logged in: you can close this tab"), a.body.constData());
        QCOMPARE(code.size(), 1);
        QCOMPARE(code.first().at(0).toString(), u"the-code"_s);
        // Exactly one code: the port is closed after it.
        QVERIFY(!listener.isListening());
        QCOMPARE(browse(port, "/callback?state=S1&code=second").status, 0);
        QCOMPARE(code.size(), 1);

        // A denial ends the wait too, and a listener nobody answers gives up.
        QSignalSpy loginRefused(&listener, &CallbackListener::loginRefused);
        QVERIFY(listener.start(0, u"S1"_s));
        // A denial also gets 200, but emits loginRefused instead of a code and closes the port.
        QCOMPARE(browse(listener.port(), "/callback?error=access_denied&state=S1").status, 200);
        QCOMPARE(loginRefused.size(), 1);
        QVERIFY(!listener.isListening());
        QSignalSpy timedOut(&listener, &CallbackListener::timedOut);
        // The third argument is the wait limit. A small value makes timedOut come well within the
        // spy's 3 s.
        QVERIFY(listener.start(0, u"S1"_s, 200));
        QVERIFY(timedOut.wait(3000));
        QVERIFY(!listener.isListening());

        // Another program on the port: the login says so rather than waiting in vain.
        QTcpServer other;
        // The other server holds a port, so start must fail there, and the error names that port.
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QVERIFY(!listener.start(other.serverPort(), u"S1"_s));
        QVERIFY(listener.errorString().contains(QString::number(other.serverPort())));
    }

    void loginRenewAndRotation()
    {
        OAuth2Session session(client(), base);
        QVERIFY(loggedIn(session));
        const Tokens first = session.tokens();
        QCOMPARE(first.username, u"localuser"_s);
        QVERIFY(first.scope.contains(u"tweet.write"_s));
        QVERIFY(!first.refreshToken.isEmpty());
        // On disk, sealed: neither token is in the file.
        QFile file(TokenStore().path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Neither token's bytes occur anywhere in the stored file.
        QVERIFY(!bytes.contains(first.accessToken.toLatin1()) &&
                !bytes.contains(first.refreshToken.toLatin1()));
        // No group or other read bits are set on the token file.
        QCOMPARE(int(file.permissions() & (QFile::ReadGroup | QFile::ReadOther)), 0);

        // Good and not forced: nothing is sent.
        const int issued = service->oauth2().tokensIssued();
        session.ensureFresh();
        QVERIFY(waitFor(session).ok);
        QCOMPARE(service->oauth2().tokensIssued(), issued);

        // A forced renewal rotates the refresh token, and the store follows the session's new
        // pair.
        session.ensureFresh(true);
        const Outcome renewed = waitFor(session);
        QVERIFY2(renewed.ok, qPrintable(renewed.problem));
        QVERIFY(session.tokens().refreshToken != first.refreshToken);
        QCOMPARE(TokenStore().read()->refreshToken, session.tokens().refreshToken);

        // The old refresh token is spent.
        OAuth2Session stale(client(), base, TokenStore(home->path() + u"/other-store"_s));
        QVERIFY(TokenStore(home->path() + u"/other-store"_s).write(first));
        stale.load();
        stale.ensureFresh(true);
        const Outcome refused = waitFor(stale);
        QVERIFY(!refused.ok);
        QVERIFY(refused.needsLogin);
        // The spent token draws invalid_grant, which the session turns into needsLogin with a
        // problem naming the Ctrl+L shortcut.
        QCOMPARE(refused.reply.error, u"invalid_grant"_s);
        QVERIFY(refused.problem.contains(u"Ctrl+L"_s));
    }

    void expiredAndWrongCode_data()
    {
        QTest::addColumn<int>("codeSeconds");
        QTest::addColumn<bool>("wrongVerifier");
        QTest::addColumn<QString>("description");
        // A code lifetime of 0 makes the code expire before it is exchanged. The second row
        // presents a verifier that does not match the challenge.
        QTest::newRow("expired") << 0 << false << u"expired"_s;
        QTest::newRow("another verifier") << 30 << true << u"code_verifier"_s;
    }
    void expiredAndWrongCode()
    {
        QFETCH(int, codeSeconds);
        QFETCH(bool, wrongVerifier);
        QFETCH(QString, description);
        service->oauth2().setCodeSeconds(codeSeconds);
        const QString verifier = newVerifier();
        const QString code = browserLogin(verifier);
        QVERIFY(!code.isEmpty());
        OAuth2Session session(client(), base);
        session.exchangeCode(code, redirect, wrongVerifier ? newVerifier() : verifier);
        const Outcome outcome = waitFor(session);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.reply.error, u"invalid_grant"_s);
        QVERIFY2(outcome.reply.description.contains(description), qPrintable(outcome.reply.description));
        // A failed exchange writes nothing to the default store.
        QVERIFY(!TokenStore().read()); // nothing kept
        // The code was used up by the failed try.
        session.exchangeCode(code, redirect, verifier);
        QCOMPARE(waitFor(session).reply.error, u"invalid_grant"_s);
    }

    void moveStoredLogin_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QString>("error");
        // Only the matching secret and client id move the login. The other rows name the error the
        // service must return.
        QTest::newRow("moved") << OAuth1Secret << AppId << QString();
        QTest::newRow("wrong secret") << u"not-the-secret"_s << AppId << u"invalid_grant"_s;
        QTest::newRow("another app") << OAuth1Secret << u"AnotherAppsClientId"_s << u"invalid_client"_s;
    }
    void moveStoredLogin()
    {
        QFETCH(QString, secret);
        QFETCH(QString, clientId);
        QFETCH(QString, error);
        OAuth2Session session({clientId, {}}, base);
        // migrate() presents the OAuth 1.0a pair in exchange for an OAuth 2.0 pair.
        session.setOAuth1Login(OAuth1Token, secret);
        session.migrate();
        const Outcome outcome = waitFor(session);
        QCOMPARE(outcome.ok, error.isEmpty());
        QCOMPARE(outcome.reply.error, error);
        // The store is written only when the move succeeds.
        QCOMPARE(bool(TokenStore().read()), error.isEmpty());
        if (error.isEmpty())
            QCOMPARE(session.tokens().username, u"localuser"_s);
        else
            QVERIFY(!outcome.problem.isEmpty());
    }

    // The service answered a renewal, and the process died before the pair was written: the store holds a
    // spent refresh token. The next start falls back on the OAuth 1.0a login once, or says to log in again.
    void killBetweenAnswerAndWrite_data()
    {
        // oauth1 says whether the old login is offered, retired sets the clock past
        // retirementTime(), and posts is the expected success.
        QTest::addColumn<bool>("oauth1");
        QTest::addColumn<bool>("retired");
        QTest::addColumn<bool>("posts");
        QTest::newRow("with the old login") << true << false << true;
        QTest::newRow("without it") << false << false << false;
        QTest::newRow("after the retirement") << true << true << false;
    }
    void killBetweenAnswerAndWrite()
    {
        QFETCH(bool, oauth1);
        QFETCH(bool, retired);
        QFETCH(bool, posts);
        {
            // This login writes its pair to the default store.
            OAuth2Session first(client(), base);
            QVERIFY(loggedIn(first));
            // The renewal's answer, never written.
            OAuth2Session lost(client(), base, TokenStore(home->path() + u"/lost"_s));
            QVERIFY(TokenStore(home->path() + u"/lost"_s).write(first.tokens()));
            lost.load();
            lost.ensureFresh(true);
            QVERIFY(waitFor(lost).ok);
        }
        OAuth2Session next(client(), base);
        // The default store still holds the spent pair, so it loads.
        QVERIFY(next.load());
        if (oauth1)
            next.setOAuth1Login(OAuth1Token, OAuth1Secret);
        if (retired)
            next.setClock([] { return retirementTime() + 3600; });
        next.ensureFresh(true);
        const Outcome outcome = waitFor(next);
        QCOMPARE(outcome.ok, posts);
        QCOMPARE(outcome.needsLogin, !posts);
        if (!posts) {
            QVERIFY(outcome.problem.contains(u"log in again (Ctrl+L)"_s));
            return;
        }
        // The pair it got works: the account is named with it.
        const HttpAnswer me = exchangeRaw(
            service->serverPort(), "GET /2/users/me HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                       next.tokens().accessToken.toLatin1() + "\r\n\r\n");
        QCOMPARE(me.status, 200);
    }

    // Two processes renew the same stored pair at once: one renews, the other finds the new pair under
    // the lock, and one working pair is left.
    void twoProcessesRenew()
    {
        OAuth2Session session(client(), base);
        QVERIFY(loggedIn(session));
        // The stored access token ends now: both find it must be renewed.
        Tokens ending = session.tokens();
        // An expiry of now makes both children renew without being forced.
        ending.expiresAt = QDateTime::currentSecsSinceEpoch();
        QVERIFY(TokenStore().write(ending));
        const int issued = service->oauth2().tokensIssued();
        QList<QProcess *> children;
        for (int i = 0; i < 2; ++i) {
            // Each child runs this same test executable. The environment variable sends its main()
            // to renewInChild instead of the tests.
            auto *child = new QProcess(this);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(u"VAZIV_TEST_RENEW_BASE"_s, base);
            child->setProcessEnvironment(env);
            child->start(QCoreApplication::applicationFilePath(), {});
            children.append(child);
        }
        for (QProcess *child : children) {
            // The service answers on this process's event loop, which must run meanwhile.
            QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 20000);
            QVERIFY2(child->exitCode() == 0, child->readAllStandardError().constData());
        }
        // Exactly one new pair was issued, so the second child took the first child's pair from
        // the store instead of renewing.
        QCOMPARE(service->oauth2().tokensIssued(), issued + 1);
        // The stored pair is the live one: it renews again.
        OAuth2Session after(client(), base);
        QVERIFY(after.load());
        after.ensureFresh(true);
        QVERIFY(waitFor(after).ok);
    }

    void bearerChecks()
    {
        OAuth2Session session(client(), base);
        QVERIFY(loggedIn(session));
        const QByteArray token = session.tokens().accessToken.toLatin1();
        // The authorization argument carries its own CRLF, so an empty one sends no Authorization
        // line at all.
        const auto tweet = [this](const QByteArray &authorization) {
            const QByteArray body = R"({"text":"hello"})";
            return exchangeRaw(service->serverPort(),
                               "POST /2/tweets HTTP/1.0\r\nHost: 127.0.0.1\r\n" + authorization +
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        // A valid Bearer token gets 201 Created. A made-up token or no header gets 401.
        QCOMPARE(tweet("Authorization: Bearer " + token + "\r\n").status, 201);
        QCOMPARE(tweet("Authorization: Bearer not-a-token\r\n").status, 401);
        QCOMPARE(tweet({}).status, 401);

        // The access token's end, and a revocation, end it.
        service->oauth2().setAccessTokenSeconds(0);
        session.ensureFresh(true);
        QVERIFY(waitFor(session).ok);
        QCOMPARE(tweet("Authorization: Bearer " + session.tokens().accessToken.toLatin1() + "\r\n").status,
                 401);
        service->oauth2().setAccessTokenSeconds(7200);
        session.ensureFresh(true);
        QVERIFY(waitFor(session).ok);
        const QByteArray live = session.tokens().accessToken.toLatin1();
        // Revoking empties the store and ends the last access token, which then draws 401.
        session.revoke();
        QVERIFY(waitFor(session).ok);
        QVERIFY(!TokenStore().read());
        QCOMPARE(tweet("Authorization: Bearer " + live + "\r\n").status, 401);
    }

    // Where the listener cannot have the port, the address the browser was sent back to is pasted.
    void loginByPastedAddress()
    {
        // The squatter holds the port the flow asks for, so the listener cannot start.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost));
        QString opened;
        // Captures the authorize address instead of opening a browser. It is cleared right after
        // start() so that later code opens nothing through it.
        Vaziv::setShellOpenHandler([&opened](const QString &address) { opened = address; });
        OAuth2Session session(client(), base);
        LoginFlow flow(&session, base, AppId, squatter.serverPort());
        QSignalSpy waiting(&flow, &LoginFlow::waitingForBrowser);
        QSignalSpy loggedIn(&flow, &LoginFlow::loggedIn);
        flow.start();
        Vaziv::setShellOpenHandler({});
        QCOMPARE(waiting.size(), 1);
        // One waitingForBrowser with false, and the flow takes a pasted address instead.
        QCOMPARE(waiting.first().at(0).toBool(), false);
        QVERIFY(flow.takesPastedAddress());
        const HttpAnswer page = browse(service->serverPort(), targetOf(opened.toLatin1()));
        const QString consent = QRegularExpression(u"name=\"consent\" value=\"([^\"]+)\""_s)
                                    .match(QString::fromUtf8(page.body))
                                    .captured(1);
        const HttpAnswer allowed = browse(
            service->serverPort(), "/i/oauth2/authorize?consent=" + consent.toLatin1() + "&decision=allow");
        const QString back = QString::fromLatin1(allowed.location());
        // The service sends the browser back to the squatter's port, where nothing answers, just
        // as a user would see.
        QVERIFY2(back.startsWith(redirectUri(squatter.serverPort())), qPrintable(back));
        // Another login's answer is refused and the login goes on.
        QString forged = back;
        // Only the state is swapped out, so the code in the forged address is still genuine.
        forged.replace(QRegularExpression(u"state=[^&]*"_s), u"state=forged"_s);
        QVERIFY(!flow.acceptPasted(forged));
        // The refusal leaves the flow running, and the genuine address is then accepted.
        QVERIFY(flow.problem().contains(u"state"_s));
        QVERIFY(flow.acceptPasted(back));
        QVERIFY(loggedIn.wait(5000));
        QCOMPARE(loggedIn.first().at(0).toString(), u"localuser"_s);
    }

    // A post of today's interface with the pair: the Bearer line and no signature, and it is accepted.
    void postWithBearer()
    {
        // Set before the requests are built and removed after the post.
        qputenv("VAZIV_API_VERSION", "2");
        OAuth2Session session(client(), base);
        QVERIFY(loggedIn(session));
        TwitterCli cli(TestSupport::ConsumerKey, TestSupport::ConsumerSecret);
        const QByteArray signedBytes = Vaziv::Http::requestBytes(cli.buildSendTwit(u"hello"_s));
        // With no BearerToken, the request is signed with OAuth 1.0a.
        QVERIFY(signedBytes.contains("Authorization: OAuth oauth_consumer_key="));
        cli.BearerToken = session.tokens().accessToken;
        const QByteArray bytes = Vaziv::Http::requestBytes(cli.buildSendTwit(u"hello"_s));
        // Once BearerToken is set, the same call carries the Bearer line and no signature.
        QVERIFY(bytes.contains("\r\nAuthorization: Bearer " + cli.BearerToken.toLatin1() + "\r\n"));
        QVERIFY(!bytes.contains("oauth_signature"));
        // Everything else as the signed post: same lines, same body.
        QCOMPARE(bytes.sliced(bytes.indexOf("\r\n\r\n")),
                 signedBytes.sliced(signedBytes.indexOf("\r\n\r\n")));
        // One post reached the service and one Bearer token was accepted, so the post used the
        // pair.
        QSignalSpy posted(service.get(), &LocalService::statusPosted);
        QSignalSpy bearer(&service->oauth2(), &LocalOAuth2::bearerAccepted);
        QSignalSpy done(&cli, &TwitterCli::reqDone);
        cli.SendTwit(u"hello"_s);
        QVERIFY(done.wait(5000));
        qunsetenv("VAZIV_API_VERSION");
        QVERIFY2(cli.succeeded(), qPrintable(cli.errorString()));
        QCOMPARE(posted.size(), 1);
        QCOMPARE(bearer.size(), 1);
    }

    void readOnlyApp()
    {
        // An app with read permission only: the missing write permission is said at the login.
        service->oauth2().setAllowedScopes({u"tweet.read"_s, u"users.read"_s, u"offline.access"_s});
        OAuth2Session session(client(), base);
        const QString verifier = newVerifier();
        const QString code = browserLogin(verifier);
        session.exchangeCode(code, redirect, verifier);
        const Outcome outcome = waitFor(session);
        // The login still succeeds, and the outcome's problem names the missing write scope.
        QVERIFY(outcome.ok);
        QVERIFY2(outcome.problem.contains(u"tweet.write"_s), qPrintable(outcome.problem));
    }

    void tokenReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("transient");
        // A 200 with a bearer token is accepted. A wrong token type, a line break in the token or
        // a negative expires_in are each invalid_response.
        QTest::newRow("ok") << 200
                            << QByteArray(R"({"token_type":"bearer","access_token":"a","expires_in":7200})")
                            << QString() << false;
        QTest::newRow("not bearer") << 200 << QByteArray(R"({"token_type":"mac","access_token":"a"})")
                                    << u"invalid_response"_s << false;
        QTest::newRow("token with a line break")
            << 200 << QByteArray(R"({"token_type":"bearer","access_token":"a\r\nX: y"})")
            << u"invalid_response"_s << false;
        QTest::newRow("negative expiry")
            << 200 << QByteArray(R"({"token_type":"bearer","access_token":"a","expires_in":-1})")
            << u"invalid_response"_s << false;
        QTest::newRow("invalid_grant")
            << 400 << QByteArray(R"({"error":"invalid_grant"})") << u"invalid_grant"_s << false;
        // Only 429 and 503 are transient among these rows. Neither has a JSON body, so the error
        // comes from the status alone.
        QTest::newRow("429 without body") << 429 << QByteArray() << u"rate_limited"_s << true;
        QTest::newRow("503 html") << 503 << QByteArray("<html>") << u"temporarily_unavailable"_s << true;
        QTest::newRow("invalid_client")
            << 401 << QByteArray(R"({"error":"invalid_client"})") << u"invalid_client"_s << false;
    }
    void tokenReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(bool, transient);
        const TokenReply reply = parseTokenReply(status, body);
        QCOMPARE(reply.ok, error.isEmpty());
        QCOMPARE(reply.error, error);
        QCOMPARE(isTransient(reply), transient);
        // Every refused reply has problem text to show.
        if (!reply.ok)
            QVERIFY(!tokenProblem(reply).isEmpty());
    }
};

// A second process of the renewal test: renews the stored pair as it ends, and says how it went.
static int renewInChild(const QString &base)
{
    // Exit codes: 3 when no pair is stored, 1 when the renewal failed (with its problem on
    // stderr), and 0 on success.
    Vaziv::OAuth2::OAuth2Session session({AppId, {}}, base);
    if (!session.load())
        return 3;
    // Not forced: the pair the parent stored expires now, so the renewal comes from the expiry,
    // and the second child can find a fresh pair.
    session.ensureFresh();
    const Vaziv::OAuth2::Outcome outcome = waitFor(session);
    if (!outcome.ok)
        std::fprintf(stderr, "%s\n", qPrintable(outcome.problem));
    return outcome.ok ? 0 : 1;
}

// A main() of its own, so that the same executable can run as the renewal child.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Registered so that QSignalSpy can hold the Outcome of finished, which waitFor reads back
    // with value<Outcome>().
    qRegisterMetaType<Vaziv::OAuth2::Outcome>();
    // Only twoProcessesRenew sets this variable, for its children.
    const QString childBase = qEnvironmentVariable("VAZIV_TEST_RENEW_BASE");
    if (!childBase.isEmpty())
        return renewInChild(childBase);
    TestOAuth2 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_oauth2.moc"
