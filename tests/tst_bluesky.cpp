// Bluesky against the protocol's reference server (a PDS with an in-memory PLC directory, started from npm's
// @atproto/dev-env by support/atproto-dev-network.js): adding an account with an app password, its handle
// found through its DNS TXT record or the handle's own https://HANDLE/.well-known/atproto-did, a post whose
// facets the server checks and stores (byte offsets after non-ASCII text), a repeat with the same key that
// stays one record (also when a mention resolves only on the repeat), the session's renewal, a session that
// has ended for good, and an image with its description. Skipped, with the reason, where node or the package
// is not at hand.
#include "AccountsDialog.h"
#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "BlueskyAccount.h"
#include "BlueskyLogin.h"
#include "BlueskyThread.h"
#include "DataProtection.h"
#include "Files.h"
#include "HttpCli.h"
#include "ImageFixtures.h"
#include "LinkCardFetcher.h"
#include "LinkCardMaker.h"
#include "PostFlow.h"
#include "ScopedHome.h"
#include "TestPeer.h"
#include "TestProxy.h"
#include "TwitMain.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace Vaziv::Bluesky;
using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;
using Vaziv::Posting::Post;
using Vaziv::Posting::Result;

namespace {

constexpr int Patience = 60000;

// Seals plain text the way stored tokens are kept, so the tests can give BlueskyAccount and
// account rows the same sealed bytes a saved account holds. The optional that protectData returns
// is dereferenced as it comes.
QByteArray sealed(const QString &plain)
{
    return *Vaziv::protectData(plain.toUtf8());
}

// One GET or POST, waited for.
ApiReply fetch(const QString &url, const QByteArray &method = "GET", const QByteArray &body = {},
               const QString &bearer = {}, const QString &contentType = QStringLiteral("application/json"))
{
    // Runs one request on its own ApiExchange and spins the event loop until finished fires. On
    // timeout it only warns and returns a default-constructed reply, which the callers' status
    // checks then reject.
    Vaziv::Networks::ApiExchange exchange;
    Vaziv::Networks::ApiRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    // A content type goes only with a body, so GET requests carry none; uploads pass their own,
    // such as image/png.
    if (!body.isEmpty())
        request.contentType = contentType;
    // The bearer is the session's access JWT, for calls made on the account's behalf such as
    // uploadBlob and applyWrites.
    if (!bearer.isEmpty())
        request.headers = {QStringLiteral("Authorization: Bearer ") + bearer};
    ApiReply reply;
    bool done = false;
    // The lambda captures locals by reference; that holds because exchange and the locals outlive
    // the wait below, which ends before this function returns.
    QObject::connect(&exchange, &Vaziv::Networks::ApiExchange::finished, [&](const ApiReply &r) {
        reply = r;
        done = true;
    });
    exchange.start(request);
    // Patience bounds the wait; qWaitFor returns false only when done is still unset at the end.
    if (!QTest::qWaitFor([&] { return done; }, Patience))
        qWarning("no answer in time from %s", qPrintable(url));
    return reply;
}

// The machine's DNS inside tests/support/with-private-resolver: TXT records for one name, and "no such
// name" for every other question.
class TxtResponder : public QObject
{
public:
    // The name is lowered once here and each question's labels are lowered as they are read, so
    // the match ignores case, as DNS names do.
    TxtResponder(const QByteArray &name, const QList<QByteArray> &texts)
        : wanted(name.toLower())
        , records(texts)
    {
        connect(&socket, &QUdpSocket::readyRead, this, &TxtResponder::answer);
    }
    // Binds port 53 on the private resolver's address so the environment's resolver reaches this
    // socket; callers outside that environment never call it, and the responder then stays silent.
    bool listen(const QHostAddress &address) { return socket.bind(address, 53); }
    // Counts each datagram long enough to hold a question, answered or not, so a test can tell
    // that the resolver asked at all.
    int questions = 0;

private:
    // Answers every pending datagram in turn. A datagram shorter than a header plus the smallest
    // question, or whose question runs past its end, is dropped without any reply.
    void answer()
    {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram query = socket.receiveDatagram();
            const QByteArray q = query.data();
            // 17 bytes is the 12-byte DNS header plus the shortest question: one zero byte for the
            // root name, then two bytes each of type and class.
            if (q.size() < 17)
                continue;
            ++questions;
            // The question: its labels up to the empty one, then its type and class.
            qsizetype at = 12;
            QByteArrayList labels;
            // Each label is a length byte and that many bytes, read until the zero byte:
            // _atproto.alice.test arrives as 8 "_atproto", 5 "alice", 4 "test", 0, and joins back
            // with dots for the comparison.
            while (at < q.size() && q[at] != 0) {
                const int length = quint8(q[at]);
                labels.append(q.mid(at + 1, length).toLower());
                at += 1 + length;
            }
            // at now points at the name's closing zero; type and class follow in four bytes, so
            // end is one past the class. For _atproto.alice.test the name takes 21 bytes, the zero
            // sits at 32, and end is 37.
            const qsizetype end = at + 5;
            if (end > q.size())
                continue;
            // The type is the two bytes after the zero; 16 is TXT, so any other type asked for the
            // right name gets an answer with no records.
            const bool txt = q[at + 1] == 0 && q[at + 2] == 16;
            const bool known = labels.join('.') == wanted;
            // The reply starts with the query's two-byte id, which is how the resolver pairs it
            // with its question.
            QByteArray reply = q.left(2);
            // The flag bytes are the only difference between the one known name and every other
            // name.
            reply += known ? QByteArray("\x81\x80", 2) : QByteArray("\x81\x83", 2);
            // Records go out only when both the name and the type match; a known name asked for
            // another type gets a reply that is empty but not refused.
            const int answers = known && txt ? int(records.size()) : 0;
            // Then the four counts: one question, the answers as worked out (one byte, so fewer
            // than 256), and none in the two sections after.
            reply += QByteArray("\0\1\0", 3) + char(answers) + QByteArray(4, '\0');
            // The question is echoed unchanged, from the header's end through its class.
            reply += q.mid(12, end - 12);
            for (int i = 0; i < answers; ++i) {
                const QByteArray &text = records[i];
                // The same ten fixed bytes precede each record's data.
                reply += QByteArray("\xc0\x0c\0\x10\0\x01\0\0\0\x3c", 10);
                // The record's data is one TXT string: a two-byte data length of size+1, then the
                // string's own length byte and its bytes. A text must therefore stay under 255
                // bytes, which "did=" and a DID do.
                reply += char(0) + QByteArray(1, char(text.size() + 1)) + char(text.size()) + text;
            }
            // makeReply addresses the datagram back to the sender's address and port.
            socket.writeDatagram(query.makeReply(reply));
        }
    }

    QUdpSocket socket;
    // The asked-for name, lowered and with dots between its labels.
    QByteArray wanted;
    // The TXT texts, answered in this order; empty means the name is known but has no records.
    QList<QByteArray> records;
};

} // namespace

// One reference network serves every test. initTestCase starts it and logs in once, and the tests
// share that session, the PDS address and the line the network printed. Tests that must spend a
// refresh token log in again for their own.
class tst_Bluesky : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Slots run in the order declared. They share one repository, so tests count posts before and
    // after a step rather than from zero, and give each post a key of its own.
    void addAccount();
    void handleFound_data();
    void handleFound();
    void wrongPassword();
    void namedServerChecked_data();
    void namedServerChecked();
    void postWithFacets();
    void repeatIsOnePost_data();
    void repeatIsOnePost();
    void sameKeyOtherText();
    void expiredAccessIsRenewed();
    void renewedElsewhereIsTaken();
    void endedSessionAsksForPassword();
    void imageWithDescription();
    void threadInOneCall();
    void linkCard();
    void throughTheWindow();
    void endedSessionInTheWindow();

private:
    LoginResult logIn();
    std::unique_ptr<BlueskyAccount> account(const QString &access, const QString &refresh);
    Result postAndWait(BlueskyAccount &account, const Post &post);
    QJsonObject storedRecord(const QString &uri);
    int postCount();
    QString control(const QString &what);

    // The node process that runs the network script; it stays up until cleanupTestCase.
    QProcess network;
    // The first line the script prints, parsed as JSON. This file reads its pds, plc, control,
    // handle, did, bobDid and appPassword values.
    QJsonObject where;
    QUrl pds;
    // A scoped home for the whole run, made before the first login, so the accounts files the
    // tests write land there.
    std::unique_ptr<TestSupport::ScopedHome> home;
    // The shared login from initTestCase. Tests that expire its access token log in again, so its
    // refresh token is never spent.
    LoginResult session;
};

void tst_Bluesky::initTestCase()
{
    // Registered so QSignalSpy can hold LoginResult, Result and LinkCard arguments, which the
    // tests read back with value<T>().
    qRegisterMetaType<LoginResult>();
    qRegisterMetaType<Result>();
    qRegisterMetaType<Vaziv::Posting::LinkCard>();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    // Without node, or without the dev-env package under VAZIV_ATPROTO_MODULES, every test skips
    // with the reason instead of failing.
    if (node.isEmpty())
        QSKIP("node is not installed: the reference server cannot run here (scripts/deps installs it).");
    const QString modules = qEnvironmentVariable("VAZIV_ATPROTO_MODULES");
    if (modules.isEmpty() ||
        !QFileInfo::exists(modules + QStringLiteral("/node_modules/@atproto/dev-env/package.json")))
        QSKIP(
            qPrintable(QStringLiteral("@atproto/dev-env is not installed in \"%1\": scripts/deps installs it "
                                      "with npm.")
                           .arg(modules)));
    network.setProgram(node);
    // VAZIV_ATPROTO_SCRIPT is the script's path, built into the test; the modules directory is its
    // argument.
    network.setArguments({QStringLiteral(VAZIV_ATPROTO_SCRIPT), modules});
    // Only the script's errors pass through to the test's output; its standard output stays here
    // to be read for the address line.
    network.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    network.start();
    QVERIFY2(network.waitForStarted(), qPrintable(network.errorString()));
    // Up to 120 seconds for the first line, since the network is slow to start; an early exit also
    // ends the wait, and the next check then fails with its message.
    QTRY_VERIFY_WITH_TIMEOUT(network.canReadLine() || network.state() != QProcess::Running, 120000);
    QVERIFY2(network.canReadLine(), "the reference network did not start");
    where = QJsonDocument::fromJson(network.readLine()).object();
    pds = QUrl(where.value(QLatin1StringView("pds")).toString());
    QVERIFY(pds.isValid());
    // The program's DID lookups go to the network's own PLC directory, which knows the accounts it
    // made.
    qputenv("VAZIV_PLC_DIRECTORY", where.value(QLatin1StringView("plc")).toString().toUtf8());
    home = std::make_unique<TestSupport::ScopedHome>();
    // Any test that needs the shared session depends on this login, so a failure here fails the
    // whole run.
    session = logIn();
    QVERIFY(session.ok);
}

void tst_Bluesky::cleanupTestCase()
{
    // Closing the script's input comes first. The process is killed only if it has not ended
    // within 15 seconds, and then gets up to 5 more.
    if (network.state() == QProcess::Running) {
        network.closeWriteChannel();
        if (!network.waitForFinished(15000))
            network.kill();
        network.waitForFinished(5000);
    }
    // The scoped home goes last, after the network has stopped.
    home.reset();
}

// Empty: no test needs its own setup beyond the shared network and session.
void tst_Bluesky::init() {}
void tst_Bluesky::cleanup() {}

// Logs in with the network's handle and app password at the PDS named directly. On timeout it
// returns a default LoginResult, which callers check through ok.
LoginResult tst_Bluesky::logIn()
{
    BlueskyLogin login;
    QSignalSpy done(&login, &BlueskyLogin::finished);
    login.start(where.value(QLatin1StringView("handle")).toString(),
                where.value(QLatin1StringView("appPassword")).toString(), pds);
    if (!done.wait(Patience))
        return {};
    return done.last().at(0).value<LoginResult>();
}

// Builds an account for the shared session's server, DID and handle, but with the tokens given and
// no stored records. Tests give it fresh, expired or renewed tokens this way.
std::unique_ptr<BlueskyAccount> tst_Bluesky::account(const QString &access, const QString &refresh)
{
    return std::make_unique<BlueskyAccount>(session.server, session.did, session.handle, sealed(access),
                                            sealed(refresh), QJsonObject());
}

// Posts and waits for the account's finished signal, reading its last emission. On timeout a
// default-constructed Result comes back, which the callers' outcome checks reject.
Result tst_Bluesky::postAndWait(BlueskyAccount &a, const Post &post)
{
    QSignalSpy done(&a, &BlueskyAccount::finished);
    a.post(post);
    if (!done.wait(Patience))
        return {};
    return done.last().at(0).value<Result>();
}

QJsonObject tst_Bluesky::storedRecord(const QString &uri)
{
    // at://DID/COLLECTION/RKEY
    const QStringList parts = uri.mid(5).split(u'/');
    if (parts.size() != 3)
        return {};
    const ApiReply reply = fetch(xrpc(pds, QStringLiteral("com.atproto.repo.getRecord"),
                                      {{QStringLiteral("repo"), parts[0]},
                                       {QStringLiteral("collection"), parts[1]},
                                       {QStringLiteral("rkey"), parts[2]}})
                                     .toString(QUrl::FullyEncoded));
    // Any status but 200, such as a record that is not there, gives an empty object;
    // threadInOneCall relies on this to show that a refused part was never stored.
    return reply.status == 200 ? QJsonDocument::fromJson(reply.body).object() : QJsonObject();
}

// Counts the session's posts from one listRecords page of at most 100 records, or returns -1 when
// the list cannot be had. The before and after counts show how many posts a step added.
int tst_Bluesky::postCount()
{
    const ApiReply reply = fetch(xrpc(pds, QStringLiteral("com.atproto.repo.listRecords"),
                                      {{QStringLiteral("repo"), session.did},
                                       {QStringLiteral("collection"), QString::fromLatin1(PostCollection)},
                                       {QStringLiteral("limit"), QStringLiteral("100")}})
                                     .toString(QUrl::FullyEncoded));
    return reply.status == 200 ? int(QJsonDocument::fromJson(reply.body)
                                         .object()
                                         .value(QLatin1StringView("records"))
                                         .toArray()
                                         .size())
                               : -1;
}

// Asks the network's control address for a value about the session's DID, such as expired-access
// or expired-refresh. It returns the body as text, or an empty string on any status but 200.
QString tst_Bluesky::control(const QString &what)
{
    const ApiReply reply = fetch(where.value(QLatin1StringView("control")).toString() + u'/' + what +
                                 QStringLiteral("?did=") + session.did);
    return reply.status == 200 ? QString::fromUtf8(reply.body) : QString();
}

void tst_Bluesky::addAccount()
{
    // The session names the account's DID, its handle, and the server its DID document names.
    QCOMPARE(session.did, where.value(QLatin1StringView("did")).toString());
    QCOMPARE(session.handle, QStringLiteral("alice.test"));
    QCOMPARE(session.server.port(), pds.port());
    // Both tokens must be there, because the renewal tests build accounts from them.
    QVERIFY(!session.accessJwt.isEmpty() && !session.refreshJwt.isEmpty());
}

void tst_Bluesky::handleFound_data()
{
    // The DIDs that the TXT records of _atproto.alice.test name, and the one that
    // https://alice.test/.well-known/atproto-did serves (none: a 404); the DID document then comes from the
    // reference server's PLC directory and must name alice.test back. The DNS rows only where the test
    // answers the DNS itself (tests/support/with-private-resolver); anywhere else ".test" has no DNS, so the
    // TXT record is never found and the well-known address is asked.
    QTest::addColumn<QStringList>("txt"); // "alice", "bob"
    // Which account's DID the handle's site serves at its well-known address; empty means the site
    // answers 404.
    QTest::addColumn<QString>("served");
    // A piece of the expected refusal reason, or empty when the login must succeed.
    QTest::addColumn<QString>("failure");
    const QString alice = QStringLiteral("alice");
    const QString bob = QStringLiteral("bob");
    const QString notNamed = QStringLiteral("does not name alice.test as its handle");
    QTest::newRow("well-known") << QStringList() << alice << QString();
    QTest::newRow("well-known-another-account") << QStringList() << bob << notNamed;
    QTest::newRow("none") << QStringList() << QString() << QStringLiteral("names no Bluesky account");
    // Rows with TXT records need the test's own resolver, so without VAZIV_PRIVATE_RESOLVER only
    // the well-known rows run.
    if (qEnvironmentVariableIsEmpty("VAZIV_PRIVATE_RESOLVER"))
        return;
    QTest::newRow("dns") << QStringList{alice} << QString() << QString();
    QTest::newRow("dns-another-account") << QStringList{bob} << QString() << notNamed;
    // Two DIDs for one handle name neither: the handle's site decides.
    QTest::newRow("dns-two-accounts") << QStringList{alice, bob} << alice << QString();
}

void tst_Bluesky::handleFound()
{
    // The handle's own site answers over TLS; a proxy reaches it by name, while the directory and the server
    // on this machine are reached directly.
    QFETCH(QStringList, txt);
    QFETCH(QString, served);
    QFETCH(QString, failure);
    // Maps a name from the table to a DID the network printed: alice to did, any other name to
    // bobDid.
    const auto didOf = [this](const QString &who) {
        return where
            .value(who == QLatin1StringView("alice") ? QLatin1StringView("did") : QLatin1StringView("bobDid"))
            .toString();
    };
    QList<QByteArray> records;
    // One record "did=<DID>" per name in the row, in the row's order.
    for (const QString &who : std::as_const(txt))
        records.append("did=" + didOf(who).toUtf8());
    // Made in every row. With no names it still answers the handle's TXT question, but with no
    // records.
    TxtResponder dns("_atproto.alice.test", records);
    const QString resolver = qEnvironmentVariable("VAZIV_PRIVATE_RESOLVER");
    if (!resolver.isEmpty())
        QVERIFY(dns.listen(QHostAddress(resolver)));
    QTemporaryDir dir;
    QSslCertificate certificate;
    QSslKey key;
    QString error;
    // The certificate names alice.test, so TLS to the site, reached through the proxy, matches the
    // handle.
    QVERIFY2(TestSupport::makeCertificate(dir.path(), QStringLiteral("alice"),
                                          QStringLiteral("DNS:alice.test"), &certificate, &key, &error),
             qPrintable(error));
    // The default TLS configuration is swapped for one that also trusts the test certificate, and
    // the old one is put back after the wait.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    const QString did = served.isEmpty() ? QString() : didOf(served);
    // The site answers every request alike: the served DID as plain text, or 404 with an empty
    // body when the row serves none.
    TestSupport::TestPeer site([&](const QByteArray &, QTcpSocket *socket) {
        const QByteArray body = did.toUtf8();
        socket->write(did.isEmpty() ? QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                                    : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    site.setTls(certificate, key);
    TestSupport::TestProxy proxy;
    // The proxy tunnels each CONNECT to the site's local port, whatever host is named, and records
    // the target it was asked for.
    proxy.tunnelTo(site.serverPort());
    // HTTPS requests then go through the proxy; as the comment above says, the directory and
    // server on this machine are reached without it.
    qputenv("https_proxy", proxy.address().toUtf8());

    BlueskyLogin login;
    QSignalSpy done(&login, &BlueskyLogin::finished);
    // No server is given, so the login must find the DID from the handle alone, then the server
    // from the DID document.
    login.start(QStringLiteral("alice.test"), where.value(QLatin1StringView("appPassword")).toString(),
                std::nullopt);
    const bool finished = done.wait(Patience);
    // The proxy variable and the TLS defaults are restored before the first check, since a failing
    // QVERIFY returns at once and would leave them set for the tests after.
    qunsetenv("https_proxy");
    QSslConfiguration::setDefaultConfiguration(before);
    QVERIFY(finished);
    const LoginResult result = done.last().at(0).value<LoginResult>();
    // With the private resolver, at least one question must have reached the responder.
    if (!resolver.isEmpty())
        QVERIFY(dns.questions > 0);
    // The site is asked only when the DNS names no one account.
    const bool asked = txt.size() != 1;
    // The site is reached when there are no TXT records, or two; a single record settles the DID
    // without it. The "dns" row has one record, so it sees no CONNECT and no request.
    QCOMPARE(proxy.connects.size(), asked ? 1 : 0);
    QCOMPARE(site.requests.size(), asked ? 1 : 0);
    if (asked) {
        // The proxy is asked for the handle's host on port 443, and the site gets a GET of the
        // well-known path.
        QCOMPARE(proxy.connects.first().target, QByteArray("alice.test:443"));
        QVERIFY(site.requests.first().startsWith("GET /.well-known/atproto-did HTTP/1."));
    }
    if (failure.isEmpty()) {
        QVERIFY2(result.ok, qPrintable(result.reason));
        QCOMPARE(result.did, where.value(QLatin1StringView("did")).toString());
        // The server found is the network's PDS, compared by port because both run on this
        // machine.
        QCOMPARE(result.server.port(), pds.port());
    } else {
        QVERIFY(!result.ok);
        QVERIFY2(result.reason.contains(failure), qPrintable(result.reason));
    }
}

void tst_Bluesky::wrongPassword()
{
    BlueskyLogin login;
    QSignalSpy done(&login, &BlueskyLogin::finished);
    // A made-up app password; the last check below makes sure the refusal never echoes what was
    // typed.
    login.start(QStringLiteral("alice.test"), QStringLiteral("aaaa-bbbb-cccc-dddd"), pds);
    QVERIFY(done.wait(Patience));
    const LoginResult result = done.last().at(0).value<LoginResult>();
    QVERIFY(!result.ok);
    QVERIFY2(result.reason.contains(QLatin1StringView("app password")), qPrintable(result.reason));
    QVERIFY(!result.reason.contains(QLatin1StringView("aaaa-bbbb")));
}

void tst_Bluesky::namedServerChecked_data()
{
    // A server named by the user answers createSession for `sessionHandle`; the directory (over https)
    // serves the session DID's document, which names `documentHandle` and the server `documentServer`
    // ("named" for the server named, over plain http on this machine).
    QTest::addColumn<QString>("sessionHandle");
    QTest::addColumn<QString>("documentHandle");
    QTest::addColumn<QString>("documentServer");
    QTest::addColumn<QString>("failure"); // empty when the account is added
    const QString alice = QStringLiteral("alice.example");
    QTest::newRow("all agree") << alice << alice << "named"
                               << "";
    // Without a handle from the server, the handle the document names is used, and the login still
    // succeeds.
    QTest::newRow("no handle in the session") << "" << alice << "named"
                                              << "";
    // The document names another handle for the DID, so the account is not the one asked for.
    QTest::newRow("another account's DID") << alice << "bob.example"
                                           << "named"
                                           << "does not name";
    // The server reports another handle than the one asked for, and the login is refused.
    QTest::newRow("another handle") << "bob.example"
                                    << "bob.example"
                                    << "named"
                                    << "another account";
    // A handle made of markup is refused, and the test below checks that the reason holds no '<'.
    QTest::newRow("markup as the handle") << R"(<img src="/dev/zero">)" << alice << "named"
                                          << "another account";
    // A document fetched over https may not move the account to plain http; port 9 is never
    // reached.
    QTest::newRow("moved to plain http") << alice << alice << "http://127.0.0.1:9"
                                         << "plain http";
    // Moving to another https server is accepted, and the result names that server.
    QTest::newRow("moved elsewhere over https") << alice << alice << "https://pds.example"
                                                << "";
}

// What a server named by the user says of the account is checked where the account's DID is kept: the
// account is the handle asked for, and the server it lives on is its document's, never plain http where
// that document came over https.
void tst_Bluesky::namedServerChecked()
{
    QFETCH(QString, sessionHandle);
    QFETCH(QString, documentHandle);
    QFETCH(QString, documentServer);
    QFETCH(QString, failure);
    // A fixed DID in the plc form, which only this test's directory serves.
    const QString did = QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx");
    // The named server answers every request, whatever its path, with the same session for that
    // DID and the row's handle, carrying fixed token strings.
    TestSupport::TestPeer named([&](const QByteArray &, QTcpSocket *socket) {
        const QByteArray body =
            QJsonDocument(QJsonObject{{QStringLiteral("did"), did},
                                      {QStringLiteral("handle"), sessionHandle},
                                      {QStringLiteral("accessJwt"), QStringLiteral("a.b.c")},
                                      {QStringLiteral("refreshJwt"), QStringLiteral("d.e.f")}})
                .toJson(QJsonDocument::Compact);
        socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    const QString namedServer = named.base();
    // "named" in the table means the named server's own address, so the document points back at
    // it.
    const QString pdsAddress = documentServer == u"named" ? namedServer : documentServer;
    TestSupport::TestCertificates certificates;
    QString error;
    // Makes the test certificates; the directory serves TLS with the one under Trusted.
    QVERIFY2(certificates.make(&error), qPrintable(error));
    TestSupport::TestPeer directory([&](const QByteArray &request, QTcpSocket *socket) {
        // Only GET /<did> counts as a request for the document; any other path gets the same body
        // under 404.
        const bool asked = request.startsWith("GET /" + did.toUtf8() + ' ');
        const QByteArray body =
            QJsonDocument(
                QJsonObject{
                    {QStringLiteral("id"), did},
                    {QStringLiteral("alsoKnownAs"), QJsonArray{QStringLiteral("at://") + documentHandle}},
                    {QStringLiteral("service"),
                     QJsonArray{
                         QJsonObject{{QStringLiteral("id"), QStringLiteral("#atproto_pds")},
                                     {QStringLiteral("type"), QStringLiteral("AtprotoPersonalDataServer")},
                                     {QStringLiteral("serviceEndpoint"), pdsAddress}}}}})
                .toJson(QJsonDocument::Compact);
        socket->write((asked ? QByteArray("HTTP/1.0 200 OK\r\n") : QByteArray("HTTP/1.0 404 Not Found\r\n")) +
                      "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    directory.setTls(certificates[TestSupport::TestCertificates::Trusted]);

    BlueskyLogin login;
    // The directory is set for this login alone, so the network's PLC directory is never asked.
    login.setPlcDirectory(QUrl(directory.base()));
    QSignalSpy done(&login, &BlueskyLogin::finished);
    // The handle is given as a user might type it, with '@' and a capital letter; the successful
    // rows still expect alice.example back.
    login.start(QStringLiteral("@Alice.example"), QStringLiteral("app-pass-word-here"), QUrl(namedServer));
    QVERIFY(done.wait(Patience));
    const LoginResult result = done.last().at(0).value<LoginResult>();
    // Success must match the row exactly: an empty failure demands ok, anything else demands a
    // refusal.
    QVERIFY2(result.ok == failure.isEmpty(), qPrintable(result.reason));
    if (!result.ok) {
        QVERIFY2(result.reason.contains(failure), qPrintable(result.reason));
        QVERIFY(!result.reason.contains(u'<'));
        // A refused login hands back no access token.
        QVERIFY(result.accessJwt.isEmpty());
        return;
    }
    QCOMPARE(result.did, did);
    QCOMPARE(result.handle, QStringLiteral("alice.example"));
    QCOMPARE(result.server, QUrl(pdsAddress));
}

void tst_Bluesky::postWithFacets()
{
    auto a = account(session.accessJwt, session.refreshJwt);
    Post post;
    // Non-ASCII comes before every facet, so byte offsets differ from character offsets: "Grüße"
    // is five characters but seven UTF-8 bytes, and the emoji and the dash add more.
    post.text = QStringLiteral(
        "Grüße aus Köln 🎉 — see example.com/köln?x=1 and https://bsky.app/ with @bob.test #vaziv");
    // A key of its own, so the post is never taken for an earlier one.
    post.key = QStringLiteral("facets-1");
    const Result result = postAndWait(*a, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const QJsonObject stored = storedRecord(result.remoteId);
    // Printed so a failing comparison can be read against the record as the server stored it.
    qInfo().noquote() << "stored record:" << QJsonDocument(stored).toJson(QJsonDocument::Indented);
    const QJsonObject value = stored.value(QLatin1StringView("value")).toObject();
    QCOMPARE(value.value(QLatin1StringView("text")).toString(), post.text);
    // createdAt must end in Z, that is, be written in UTC.
    QVERIFY(value.value(QLatin1StringView("createdAt")).toString().endsWith(u'Z'));
    // Every facet's bytes are what it stands for, in the UTF-8 text as stored.
    const QByteArray utf8 = value.value(QLatin1StringView("text")).toString().toUtf8();
    QStringList spans;
    // Each facet becomes "kind bytes target". The kind is what follows '#' in its first feature's
    // $type, the bytes are cut from the UTF-8 text from byteStart up to byteEnd, and the target is
    // the uri, did or tag.
    for (const QJsonValue &f : value.value(QLatin1StringView("facets")).toArray()) {
        const QJsonObject index = f.toObject().value(QLatin1StringView("index")).toObject();
        const int start = index.value(QLatin1StringView("byteStart")).toInt();
        const int end = index.value(QLatin1StringView("byteEnd")).toInt();
        const QJsonObject feature =
            f.toObject().value(QLatin1StringView("features")).toArray().at(0).toObject();
        const QString kind = feature.value(QLatin1StringView("$type")).toString().section(u'#', 1);
        const QString target =
            kind == QLatin1StringView("link")      ? feature.value(QLatin1StringView("uri")).toString()
            : kind == QLatin1StringView("mention") ? feature.value(QLatin1StringView("did")).toString()
                                                   : feature.value(QLatin1StringView("tag")).toString();
        spans.append(kind + u' ' + QString::fromUtf8(utf8.mid(start, end - start)) + u' ' + target);
    }
    QCOMPARE(spans, (QStringList{QStringLiteral("link example.com/köln?x=1 https://example.com/köln?x=1"),
                                 QStringLiteral("link https://bsky.app/ https://bsky.app/"),
                                 QStringLiteral("mention @bob.test ") +
                                     where.value(QLatin1StringView("bobDid")).toString(),
                                 QStringLiteral("tag #vaziv vaziv")}));
}

void tst_Bluesky::repeatIsOnePost_data()
{
    // Whether the handle of the text's mention gets an account between the two tries: the first time it
    // names nobody and the mention is plain text, so the repeat's record carries a mention the stored one
    // has not. It is the same post all the same.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("madeBetween");
    // Plain text, with nothing that changes between the tries.
    QTest::newRow("plain") << QStringLiteral("once only") << QString();
    // carol.test has no account at the first try, and gets one before the repeat.
    QTest::newRow("mention-resolved-on-repeat")
        << QStringLiteral("hello @carol.test") << QStringLiteral("carol");
}

void tst_Bluesky::repeatIsOnePost()
{
    // The first answer is lost (the account is gone before it reads it); the same post goes again.
    QFETCH(QString, text);
    QFETCH(QString, madeBetween);
    // Counted first, so the end can show exactly one post was added across both tries.
    const int before = postCount();
    Post post;
    post.text = text;
    // The data tag makes each row's key its own.
    post.key = QStringLiteral("repeat-") + QTest::currentDataTag();
    QJsonObject records;
    {
        // The first account lives only in this block. Destroying it stands for the lost answer,
        // and the records it kept are carried over.
        auto first = account(session.accessJwt, session.refreshJwt);
        QSignalSpy kept(first.get(), &BlueskyAccount::recordsChanged);
        const Result result = postAndWait(*first, post);
        QCOMPARE(result.outcome, Outcome::Sent);
        // recordsChanged fires once, when the post's key is stored with its record key.
        QCOMPARE(kept.size(), 1);
        // At the first try the mention names nobody, so in both rows the stored record has no
        // facets.
        QVERIFY(!storedRecord(result.remoteId)
                     .value(QLatin1StringView("value"))
                     .toObject()
                     .contains(QLatin1StringView("facets")));
        records = first->records();
    }
    // Only the mention row makes carol.test's account between the tries, through createAccount
    // with its own email and password.
    if (!madeBetween.isEmpty()) {
        const ApiReply made = fetch(
            xrpc(pds, QStringLiteral("com.atproto.server.createAccount")).toString(), "POST",
            QJsonDocument(
                QJsonObject{{QStringLiteral("handle"), madeBetween + QStringLiteral(".test")},
                            {QStringLiteral("email"), madeBetween + QStringLiteral("@example.com")},
                            {QStringLiteral("password"), madeBetween + QStringLiteral("-own-password")}})
                .toJson(QJsonDocument::Compact));
        QVERIFY2(made.status == 200, made.body.constData());
    }
    // The second account starts from the records the first one kept, with the same session tokens.
    BlueskyAccount again(session.server, session.did, session.handle, sealed(session.accessJwt),
                         sealed(session.refreshJwt), records);
    const Result result = postAndWait(again, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    // The repeat's URI ends with the record key stored under the post's key, so it names the
    // record already there.
    QVERIFY(result.remoteId.endsWith(
        records.value(post.key).toObject().value(QLatin1StringView("rkey")).toString()));
    // Still only one post more than before, even though the repeat's record could now carry a
    // mention facet.
    QCOMPARE(postCount(), before + 1);
}

void tst_Bluesky::sameKeyOtherText()
{
    auto a = account(session.accessJwt, session.refreshJwt);
    Post post;
    post.text = QStringLiteral("first words");
    post.key = QStringLiteral("changed-1");
    // First post under the key, sent normally.
    QCOMPARE(postAndWait(*a, post).outcome, Outcome::Sent);
    const int before = postCount();
    // The same key with new text is refused, neither repeated nor replacing the first, and nothing
    // new is stored.
    post.text = QStringLiteral("other words");
    const Result result = postAndWait(*a, post);
    QCOMPARE(result.outcome, Outcome::Refused);
    QVERIFY2(result.reason.contains(QLatin1StringView("another post")), qPrintable(result.reason));
    QCOMPARE(postCount(), before);
}

void tst_Bluesky::expiredAccessIsRenewed()
{
    // A fresh session of its own, so that its refresh token is spent here alone.
    const LoginResult own = logIn();
    QVERIFY(own.ok);
    // The control address gives an access token for the DID that the server treats as expired.
    const QString expired = control(QStringLiteral("expired-access"));
    QVERIFY(!expired.isEmpty());
    // The expired access token with a live refresh token forces a renewal before the post can go.
    auto a = account(expired, own.refreshJwt);
    QSignalSpy renewed(a.get(), &BlueskyAccount::sessionChanged);
    Post post;
    post.text = QStringLiteral("after a renewal");
    post.key = QStringLiteral("renewal-1");
    const Result result = postAndWait(*a, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    QCOMPARE(renewed.size(), 1);
    // The second argument of sessionChanged is the sealed refresh token, and it must be the one
    // the account now holds.
    const QByteArray newRefresh = renewed.last().at(1).toByteArray();
    QCOMPARE(newRefresh, a->sealedRefresh());
    // Unsealed, the new refresh token differs from the one the login gave, so it really was
    // replaced.
    QCOMPARE(*Vaziv::unprotectData(newRefresh) == own.refreshJwt.toUtf8(), false);
    // The next post goes with the renewed access token: no second renewal.
    post.text = QStringLiteral("and once more");
    // A second post with its own key, sent on the renewed access token.
    post.key = QStringLiteral("renewal-2");
    QCOMPARE(postAndWait(*a, post).outcome, Outcome::Sent);
    QCOMPARE(renewed.size(), 1);
}

// Two of the program's processes with the same row (the bar, and a --send of a script's while the bar runs):
// the one that renews the session stores it; the other, its access token expired too, reads the row again
// before it renews and takes that session, rather than spending a refresh token that is spent already.
void tst_Bluesky::renewedElsewhereIsTaken()
{
    const LoginResult own = logIn();
    QVERIFY(own.ok);
    // An expired access token for this DID, to be saved in the row next to the fresh refresh
    // token.
    const QString expired = control(QStringLiteral("expired-access"));
    Vaziv::Accounts::AccountList list;
    // The service's own row first, then the Bluesky row with the expired access token and the
    // fresh refresh token, both sealed.
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    Vaziv::Accounts::Account row;
    row.kind = QStringLiteral("bluesky");
    // accountId derives the row's id from the DID; the same id finds the row again after saving.
    row.id = accountId(own.did);
    row.name = QStringLiteral("@") + own.handle;
    row.values = {{QStringLiteral("server"), own.server.toString()},
                  {QStringLiteral("did"), own.did},
                  {QStringLiteral("handle"), own.handle}};
    row.secrets.insert(QStringLiteral("access"), sealed(expired));
    row.secrets.insert(QStringLiteral("refresh"), sealed(own.refreshJwt));
    list.accounts.append(row);
    // saveAccounts returns an empty value when saving succeeded.
    QVERIFY(Vaziv::Accounts::saveAccounts(list).isEmpty());

    // Both accounts start from the same saved secrets and keep their sessions in that same row of
    // the accounts file.
    const auto fromRow = [&] {
        auto a = std::make_unique<BlueskyAccount>(
            own.server, own.did, own.handle, row.secrets.value(QStringLiteral("access")),
            row.secrets.value(QStringLiteral("refresh")), QJsonObject());
        a->setSessionStore(accountsFileSession(row.id));
        return a;
    };
    auto first = fromRow();
    auto second = fromRow();
    // Only the second account's renewals are watched; it must never renew.
    QSignalSpy secondRenewed(second.get(), &BlueskyAccount::sessionChanged);
    Post post;
    post.text = QStringLiteral("from one process");
    post.key = QStringLiteral("elsewhere-1");
    // The first post finds its access token expired, renews, and stores the new session in the
    // row.
    Result result = postAndWait(*first, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const Vaziv::Accounts::AccountList stored = Vaziv::Accounts::loadAccounts();
    const QByteArray renewedRefresh = stored.find(row.id)->secrets.value(QStringLiteral("refresh"));
    QCOMPARE(renewedRefresh, first->sealedRefresh());
    // The stored refresh token has changed, and it is the first account's.
    QVERIFY(renewedRefresh != row.secrets.value(QStringLiteral("refresh")));

    post.text = QStringLiteral("from the other");
    post.key = QStringLiteral("elsewhere-2");
    // The second account's access token is expired too; it reads the row before renewing and takes
    // the session stored there.
    result = postAndWait(*second, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    // No sessionChanged: it never spent the old refresh token, and it now holds the stored one,
    // which is left in the file unchanged.
    QCOMPARE(secondRenewed.size(), 0);
    QCOMPARE(second->sealedRefresh(), renewedRefresh);
    QCOMPARE(Vaziv::Accounts::loadAccounts().find(row.id)->secrets.value(QStringLiteral("refresh")),
             renewedRefresh);
}

void tst_Bluesky::endedSessionAsksForPassword()
{
    // Both tokens come expired from the control address, so no renewal can help.
    auto a = account(control(QStringLiteral("expired-access")), control(QStringLiteral("expired-refresh")));
    QSignalSpy needed(a.get(), &BlueskyAccount::loginNeeded);
    const int before = postCount();
    Post post;
    post.text = QStringLiteral("never posted");
    post.key = QStringLiteral("ended-1");
    const Result result = postAndWait(*a, post);
    QCOMPARE(result.outcome, Outcome::Refused);
    QVERIFY2(result.reason.contains(QLatin1StringView("app password")), qPrintable(result.reason));
    // loginNeeded fires exactly once for the one refused post.
    QCOMPARE(needed.size(), 1);
    // Nothing reached the repository.
    QCOMPARE(postCount(), before);
}

void tst_Bluesky::imageWithDescription()
{
    // Noise does not compress: the PNG is well over the network's 1,000,000 bytes, and is made to fit.
    QImage noise(900, 600, QImage::Format_RGB32);
    // A fixed seed makes the same noise on every run.
    QRandomGenerator random(28);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    // The PNG must start over MaxImageBytes, so the account has to shrink it before upload.
    QVERIFY(png.size() > MaxImageBytes);

    Post post;
    post.text = QStringLiteral("a picture");
    post.key = QStringLiteral("image-1");
    Vaziv::Posting::Image image;
    image.bytes = png;
    image.mimeType = "image/png";
    image.altText = QStringLiteral("Grey noise, nine hundred by six hundred");
    // The size given is the original 900 by 600; the stored ratio is checked against the scaled
    // picture.
    image.size = noise.size();
    post.images = {image};
    auto a = account(session.accessJwt, session.refreshJwt);
    const Result result = postAndWait(*a, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const QJsonObject embed = storedRecord(result.remoteId)
                                  .value(QLatin1StringView("value"))
                                  .toObject()
                                  .value(QLatin1StringView("embed"))
                                  .toObject();
    QCOMPARE(embed.value(QLatin1StringView("$type")).toString(), QStringLiteral("app.bsky.embed.images"));
    const QJsonObject first = embed.value(QLatin1StringView("images")).toArray().at(0).toObject();
    QCOMPARE(first.value(QLatin1StringView("alt")).toString(), image.altText);
    const QJsonObject ratio = first.value(QLatin1StringView("aspectRatio")).toObject();
    QVERIFY(ratio.value(QLatin1StringView("width")).toInt() > 0);
    // The picture was scaled down to fit: its ratio is the scaled picture's, as the pixels round.
    const int width = ratio.value(QLatin1StringView("width")).toInt();
    const int height = ratio.value(QLatin1StringView("height")).toInt();
    // The stored ratio must be under 900 wide and still 3:2, with width*2 and height*3 differing
    // by at most 3 for rounding. For 600 by 400 both give 1200.
    QVERIFY2(width < 900 && qAbs(width * 2 - height * 3) <= 3,
             qPrintable(QStringLiteral("%1x%2").arg(width).arg(height)));
    const QJsonObject blob = first.value(QLatin1StringView("image")).toObject();
    // The uploaded blob itself is within the limit.
    QVERIFY(blob.value(QLatin1StringView("size")).toInt() <= MaxImageBytes);
    QCOMPARE(blob.value(QLatin1StringView("mimeType")).toString(), QStringLiteral("image/png"));
}

void tst_Bluesky::threadInOneCall()
{
    // A thread of three in one applyWrites: facets after non-ASCII text, a mention, languages and a picture
    // on part 2, so that every kind of value the records hold is in the CIDs worked out here.
    QImage picture(40, 30, QImage::Format_RGB32);
    // A small flat picture, uploaded directly; readBlob reads the blob reference out of the
    // upload's answer.
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const ApiReply upload = fetch(xrpc(pds, QStringLiteral("com.atproto.repo.uploadBlob")).toString(), "POST",
                                  png, session.accessJwt, QStringLiteral("image/png"));
    QCOMPARE(upload.status, 200);
    const std::optional<QJsonObject> blob = readBlob(upload.body);
    QVERIFY(blob);

    const QString text1 =
        QStringLiteral("Gr\u00fc\u00dfe \u65e5\u672c, see https://example.com/a?b=1 #vaziv");
    // findFacets finds the link and the tag in text1, with byte offsets after the non-ASCII words.
    QList<Facet> facets1 = findFacets(text1);
    const QString text2 = QStringLiteral("@bob.test here is a picture");
    QList<Facet> facets2 = findFacets(text2);
    // text2 has only the mention, whose DID is set by hand to bob's from the network.
    QCOMPARE(facets2.size(), 1);
    facets2[0].value = where.value(QLatin1StringView("bobDid")).toString();
    // Three times for the parts; the check further down requires them in strictly increasing
    // order.
    const QStringList times = threadTimes(QDateTime::currentDateTimeUtc(), 3);
    // Part 1 gets two languages and no picture, part 2 one language, the mention and the picture
    // with its alt text and size, and part 3 no languages and an emoji joined by zero-width
    // joiners.
    const QList<QJsonObject> records{
        postRecord(text1, times[0], {QStringLiteral("de"), QStringLiteral("ja")}, facets1, {}),
        postRecord(text2, times[1], {QStringLiteral("en")}, facets2,
                   {{*blob, QStringLiteral("A dark cyan square"), picture.size()}}),
        postRecord(QStringLiteral("the end \U0001F468\u200D\U0001F469\u200D\U0001F467"), times[2], {}, {},
                   {})};
    // Three record keys from the current time in microseconds; they set the parts' order in the
    // repository, which the listing further down checks.
    const QStringList keys = threadRecordKeys(QDateTime::currentMSecsSinceEpoch() * 1000, 42, 3);
    // chainThread links each part to the root and to the one before, working out each record's
    // CID; an empty result fails the test.
    const std::optional<QList<ThreadPart>> parts = chainThread(session.did, keys, records);
    QVERIFY(parts);

    const QString applyWrites = xrpc(pds, QStringLiteral("com.atproto.repo.applyWrites")).toString();
    const ApiReply reply =
        fetch(applyWrites, "POST", applyWritesBody(session.did, *parts), session.accessJwt);
    QVERIFY2(reply.status == 200, reply.body.constData());
    // The server's CIDs are the ones worked out here.
    const std::optional<QList<StrongRef>> answer = readApplyWrites(reply.body);
    QVERIFY(answer);
    // answerMismatch gives an empty string when the server's URIs and CIDs are the ones worked out
    // for each part.
    QCOMPARE(answerMismatch(*parts, *answer), QString());

    // Read back: each record under its key, with the CID named, its text, and its root and parent.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject stored = storedRecord(parts->at(i).ref.uri);
        QCOMPARE(stored.value(QLatin1StringView("cid")).toString(), parts->at(i).ref.cid);
        const QJsonObject value = stored.value(QLatin1StringView("value")).toObject();
        QCOMPARE(value.value(QLatin1StringView("text")), records[i].value(QLatin1StringView("text")));
        const QJsonObject replyTo = value.value(QLatin1StringView("reply")).toObject();
        const auto ref = [&](const char *which) {
            const QJsonObject r = replyTo.value(QLatin1StringView(which)).toObject();
            return StrongRef{r.value(QLatin1StringView("uri")).toString(),
                             r.value(QLatin1StringView("cid")).toString()};
        };
        // The first part has no reply field; each later part has part 1 as root and the part
        // before as parent.
        if (i == 0) {
            QVERIFY(replyTo.isEmpty());
        } else {
            QCOMPARE(ref("root"), parts->at(0).ref);
            QCOMPARE(ref("parent"), parts->at(i - 1).ref);
        }
    }
    // In order, by key and by time.
    const ApiReply list = fetch(xrpc(pds, QStringLiteral("com.atproto.repo.listRecords"),
                                     {{QStringLiteral("repo"), session.did},
                                      {QStringLiteral("collection"), QString::fromLatin1(PostCollection)},
                                      {QStringLiteral("limit"), QStringLiteral("3")}})
                                    .toString(QUrl::FullyEncoded));
    // listRecords gives the newest first, so prepending puts the three back in part order.
    QStringList newest;
    for (const QJsonValue &r :
         QJsonDocument::fromJson(list.body).object().value(QLatin1StringView("records")).toArray())
        newest.prepend(r.toObject().value(QLatin1StringView("uri")).toString());
    QCOMPARE(newest, (QStringList{parts->at(0).ref.uri, parts->at(1).ref.uri, parts->at(2).ref.uri}));
    QVERIFY(times[0] < times[1] && times[1] < times[2]);

    // Going on under part 3, as a thread that broke there would.
    const QStringList moreKeys = threadRecordKeys(QDateTime::currentMSecsSinceEpoch() * 1000, 42, 1);
    // One more part under part 3, anchored with part 1 as root and part 3 as parent.
    const auto more = chainThread(
        session.did, moreKeys,
        {postRecord(QStringLiteral("a fourth"), recordTime(QDateTime::currentDateTimeUtc()), {}, {}, {})},
        ThreadAnchor{parts->at(0).ref, parts->at(2).ref});
    QVERIFY(more);
    const ApiReply moreReply =
        fetch(applyWrites, "POST", applyWritesBody(session.did, *more), session.accessJwt);
    QCOMPARE(moreReply.status, 200);
    QCOMPARE(answerMismatch(*more, readApplyWrites(moreReply.body).value()), QString());

    // One part the server refuses (over 300 characters) and none lands: not the valid part before it.
    const QStringList badKeys = threadRecordKeys(QDateTime::currentMSecsSinceEpoch() * 1000, 43, 2);
    // Two parts, the second of 301 characters, which the server's 300-character limit refuses.
    const QStringList badTimes = threadTimes(QDateTime::currentDateTimeUtc(), 2);
    const auto bad = chainThread(session.did, badKeys,
                                 {postRecord(QStringLiteral("fine"), badTimes[0], {}, {}, {}),
                                  postRecord(QString(301, u'x'), badTimes[1], {}, {}, {})});
    QVERIFY(bad);
    const int before = postCount();
    const ApiReply refused =
        fetch(applyWrites, "POST", applyWritesBody(session.did, *bad), session.accessJwt);
    // The whole call fails with 400, no post is added, and the valid first part is not stored
    // either.
    QCOMPARE(refused.status, 400);
    QCOMPARE(postCount(), before);
    QVERIFY(storedRecord(bad->at(0).ref.uri).isEmpty());
}

void tst_Bluesky::linkCard()
{
    // The card made from a page served here, its picture a camera's photo with a GPS position.
    TestSupport::TestPeer site([](const QByteArray &request, QTcpSocket *socket) {
        // Serves the photo for GET /photo.jpg and, for any other path, a page whose og tags give
        // title, description and image. The <title> is there so the card must prefer og:title.
        const QByteArray body =
            request.startsWith("GET /photo.jpg")
                ? TestSupport::cameraJpeg()
                : QByteArray("<html><head><title>Fallback</title><meta property=\"og:title\" content=\"A "
                             "card &amp; its picture\"><meta property=\"og:description\" content=\"Said by "
                             "the page.\"><meta property=\"og:image\" content=\"/photo.jpg\"></head></html>");
        const QByteArray type = request.startsWith("GET /photo.jpg") ? "image/jpeg" : "text/html";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    QVERIFY(site.isListening());
    // The path is not special: any path other than the photo's serves the page.
    const QString link = site.base() + QStringLiteral("/article");
    LinkCardFetcher fetcher;
    QSignalSpy made(&fetcher, &LinkCardFetcher::finished);
    fetcher.fetch(link);
    QVERIFY(made.wait(Patience));
    // The card comes from the first finished signal, and its thumbnail must have bytes.
    const auto card = made.at(0).at(0).value<Vaziv::Posting::LinkCard>();
    QVERIFY(!card.thumb.bytes.isEmpty());

    Post post;
    post.text = QStringLiteral("read ") + link;
    post.key = QStringLiteral("card-1");
    // The card goes with a post whose text holds the same link.
    post.card = card;
    auto a = account(session.accessJwt, session.refreshJwt);
    Result result = postAndWait(*a, post);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const QJsonObject record = storedRecord(result.remoteId).value(QLatin1StringView("value")).toObject();
    QCOMPARE(record.value(QLatin1StringView("text")).toString(), post.text);
    const QJsonObject embed = record.value(QLatin1StringView("embed")).toObject();
    QCOMPARE(embed.value(QLatin1StringView("$type")).toString(), QStringLiteral("app.bsky.embed.external"));
    const QJsonObject external = embed.value(QLatin1StringView("external")).toObject();
    QCOMPARE(external.value(QLatin1StringView("uri")).toString(), link);
    // The &amp; in the page's title is decoded to &.
    QCOMPARE(external.value(QLatin1StringView("title")).toString(), QStringLiteral("A card & its picture"));
    QCOMPARE(external.value(QLatin1StringView("description")).toString(),
             QStringLiteral("Said by the page."));
    const QJsonObject thumb = external.value(QLatin1StringView("thumb")).toObject();
    QCOMPARE(thumb.value(QLatin1StringView("mimeType")).toString(), QStringLiteral("image/jpeg"));
    // The thumbnail's blob is within the image limit.
    QVERIFY(thumb.value(QLatin1StringView("size")).toInt() <= MaxImageBytes);

    // The blob fetched back is a picture without the camera's position.
    const QString cid =
        thumb.value(QLatin1StringView("ref")).toObject().value(QLatin1StringView("$link")).toString();
    // The CID comes from the thumb's ref/$link, and getBlob fetches the blob back.
    const ApiReply blob = fetch(xrpc(pds, QStringLiteral("com.atproto.sync.getBlob"),
                                     {{QStringLiteral("did"), session.did}, {QStringLiteral("cid"), cid}})
                                    .toString(QUrl::FullyEncoded));
    QCOMPARE(blob.status, 200);
    // The blob is byte for byte the card's thumbnail; it holds no GPS marker and still decodes as
    // a picture.
    QCOMPARE(blob.body, card.thumb.bytes);
    QVERIFY(!blob.body.contains(TestSupport::GpsMarker));
    QVERIFY(!QImage::fromData(blob.body).isNull());

    // Beside pictures the card gives way: one embed, the pictures'.
    Post pictured = post;
    // With a picture added, the images embed wins and the card is left out.
    pictured.key = QStringLiteral("card-2");
    pictured.images = {{TestSupport::encodedImage(TestSupport::cornerImage(), "png"), "image/png",
                        QStringLiteral("a corner"), QSize(64, 32), false}};
    result = postAndWait(*a, pictured);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const QJsonObject both = storedRecord(result.remoteId)
                                 .value(QLatin1StringView("value"))
                                 .toObject()
                                 .value(QLatin1StringView("embed"))
                                 .toObject();
    QCOMPARE(both.value(QLatin1StringView("$type")).toString(), QStringLiteral("app.bsky.embed.images"));
    QVERIFY(!both.contains(QLatin1StringView("external")));

    // A card without a picture has no thumb field.
    Post bare = post;
    // Clearing the thumb leaves a card with a title and a description only.
    bare.key = QStringLiteral("card-3");
    bare.card.thumb = {};
    result = postAndWait(*a, bare);
    QVERIFY2(result.outcome == Outcome::Sent, qPrintable(result.reason));
    const QJsonObject plain = storedRecord(result.remoteId)
                                  .value(QLatin1StringView("value"))
                                  .toObject()
                                  .value(QLatin1StringView("embed"))
                                  .toObject()
                                  .value(QLatin1StringView("external"))
                                  .toObject();
    QCOMPARE(plain.value(QLatin1StringView("title")).toString(), card.title);
    QVERIFY(!plain.contains(QLatin1StringView("thumb")));
}

void tst_Bluesky::throughTheWindow()
{
    // The account added in the dialog, its app password never kept; then a post from the bar, counted and
    // cut as Bluesky counts, that lands on the server.
    TestSupport::MessageCapture log;
    // The window is made while MessageCapture collects the program's log messages, which are
    // checked at the end for any secret.
    TPirlMain w;
    w.accounts()->openDialog();
    // The dialog is opened through the accounts flow and found by its object name.
    auto *dialog = w.findChild<TAccountsDialog *>(QStringLiteral("AccountsDialog"));
    QVERIFY(dialog);
    const QString password = where.value(QLatin1StringView("appPassword")).toString();
    dialog->HandleEdit->setText(QStringLiteral("@Alice.test"));
    dialog->AppPasswordEdit->setText(password);
    // The server is given directly as the network's PDS.
    dialog->BlueskyServerEdit->setText(pds.toString());
    QTest::mouseClick(dialog->AddBlueskyButton, Qt::LeftButton);
    // The status label tells when the account is added; the handle shows lowered and with '@'.
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Added @alice.test."), Patience);

    const QString id = accountId(session.did);
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    const Vaziv::Accounts::Account *row = list.find(id);
    // The new row is chosen and names the same server as the shared session.
    QVERIFY(row && row->chosen);
    QCOMPARE(row->values.value(QLatin1StringView("server")).toString(), session.server.toString());
    const QByteArray file = TestSupport::fileBytes(Vaziv::Accounts::accountsFilePath());
    const QString refresh =
        QString::fromUtf8(*Vaziv::unprotectData(row->secrets.value(QStringLiteral("refresh"))));
    QVERIFY(!refresh.isEmpty());
    // The accounts file holds neither the app password nor the unsealed refresh token.
    QVERIFY(!file.contains(password.toUtf8()));
    QVERIFY(!file.contains(refresh.toUtf8()));

    // 300 characters, whatever their bytes: a family of four code points is one.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // Ten families in the line; the count in the label comes from the count Bluesky uses, not from
    // UTF-16 units or bytes.
    w.FlatEdit1->setText(family.repeated(10));
    // The Shift release is the key event after which the label and the line's length are checked
    // for the text just set.
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), QStringLiteral("282 characters left."));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("@alice.test")), qPrintable(w.Label1->toolTip()));
    // 305 characters are cut to Bluesky's 300.
    w.FlatEdit1->setText(QStringLiteral("x").repeated(305));
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.FlatEdit1->text().size(), 300);

    // Typed in the active window, the text has a connection to the account's server made ahead, and the
    // post takes it.
    const int before = postCount();
    // Counted before the post, so exactly one new post can be shown.
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.FlatEdit1->setText(QStringLiteral("Ça marche: vaziv.example/o"));
    // The last letter is typed as a real key press; a prepared connection must appear before the
    // post.
    QTest::keyClick(w.FlatEdit1, Qt::Key_K);
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("Ça marche: vaziv.example/ok"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // The service's row, checked without a login, was passed over.
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Not sent to Twitter: logged out."), Patience);
    // The post used the prepared connection, leaving none prepared, and added exactly one post.
    QCOMPARE(THttpCli::preparedConnections(), 0);
    QCOMPARE(postCount(), before + 1);
    // None of the app password, the refresh token or the shared access token appears in the
    // captured messages.
    for (const QString &secret : {password, refresh, session.accessJwt})
        QVERIFY(!log.mentions(secret.toUtf8()));

    // A link typed in the line: its card is made while typing rests and goes with the post. A page that
    // drips never holds the post back: it goes without a card.
    TestSupport::TestPeer site([](const QByteArray &request, QTcpSocket *socket) {
        // /drip sends its headers and the start of the page, then a space every 50 ms without end,
        // so its card never completes; the timer is the socket's child and goes with it.
        if (request.startsWith("GET /drip")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head>");
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
            timer->start(50);
            return;
        }
        // Any other path: a page with og:title and only a plain description meta, so the
        // description must come from it.
        const QByteArray body = "<html><head><meta property=\"og:title\" content=\"Typed page\">"
                                "<meta name=\"description\" content=\"Its description.\"></head></html>";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    QVERIFY(site.isListening());
    const QString page = site.base() + QStringLiteral("/page");
    w.FlatEdit1->setText(QStringLiteral("read ") + page);
    // Waits until the card maker is Ready with this link's card before posting.
    QTRY_COMPARE_WITH_TIMEOUT(w.posts()->linkCards()->state(), Vaziv::Bluesky::LinkCardMaker::State::Ready,
                              Patience);
    // PostFlow::finished carries the results as its second argument.
    QSignalSpy ended(w.posts(), &PostFlow::finished);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(ended.wait(Patience));
    auto results = ended.last().at(1).value<QList<Result>>();
    // Exactly one result, and it must be Sent.
    QCOMPARE(results.size(), 1);
    QVERIFY2(results.first().outcome == Outcome::Sent, qPrintable(results.first().reason));
    QJsonObject external = storedRecord(results.first().remoteId)
                               .value(QLatin1StringView("value"))
                               .toObject()
                               .value(QLatin1StringView("embed"))
                               .toObject()
                               .value(QLatin1StringView("external"))
                               .toObject();
    QCOMPARE(external.value(QLatin1StringView("uri")).toString(), page);
    QCOMPARE(external.value(QLatin1StringView("title")).toString(), QStringLiteral("Typed page"));
    QCOMPARE(external.value(QLatin1StringView("description")).toString(), QStringLiteral("Its description."));

    // Posted at once, without waiting for a card: the dripping page must not hold the post back.
    w.FlatEdit1->setText(QStringLiteral("slow ") + site.base() + QStringLiteral("/drip"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(ended.wait(Patience));
    results = ended.last().at(1).value<QList<Result>>();
    QVERIFY2(results.first().outcome == Outcome::Sent, qPrintable(results.first().reason));
    // Sent with no embed at all.
    QVERIFY(!storedRecord(results.first().remoteId)
                 .value(QLatin1StringView("value"))
                 .toObject()
                 .contains(QLatin1StringView("embed")));

    // The list shows the account checked.
    w.accounts()->openDialog();
    // The dialog is found again after opening it a second time.
    dialog = w.findChild<TAccountsDialog *>(QStringLiteral("AccountsDialog"));
    QVERIFY(dialog);
    bool shown = false;
    // Looks through every row of the list for the account's line.
    for (int i = 0; i < dialog->AccountList->count(); ++i)
        shown = shown || dialog->AccountList->item(i)->text() == QStringLiteral("@alice.test");
    QVERIFY(shown);
}

void tst_Bluesky::endedSessionInTheWindow()
{
    // An account whose session has ended for good: the post says so, and the list asks for the app password.
    Vaziv::Accounts::AccountList list;
    // Saved before the window is made, so TPirlMain starts with these rows: the service row and a
    // Bluesky row whose access and refresh tokens have both expired.
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    Vaziv::Accounts::Account row;
    row.kind = QStringLiteral("bluesky");
    row.id = accountId(session.did);
    row.name = QStringLiteral("@alice.test");
    row.values = {{QStringLiteral("server"), session.server.toString()},
                  {QStringLiteral("did"), session.did},
                  {QStringLiteral("handle"), session.handle}};
    row.secrets.insert(QStringLiteral("access"), sealed(control(QStringLiteral("expired-access"))));
    row.secrets.insert(QStringLiteral("refresh"), sealed(control(QStringLiteral("expired-refresh"))));
    list.accounts.append(row);
    QVERIFY(Vaziv::Accounts::saveAccounts(list).isEmpty());

    TPirlMain w;
    w.FlatEdit1->setText(QStringLiteral("not with an ended session"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // The status names the account the post did not reach, and the tooltip holds the reason.
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Not sent to @alice.test."), Patience);
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("app password")), qPrintable(w.Label1->toolTip()));
    // The text stays in the line so it can be sent again.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("not with an ended session"));
    w.accounts()->openDialog();
    auto *dialog = w.findChild<TAccountsDialog *>(QStringLiteral("AccountsDialog"));
    QVERIFY(dialog);
    // Row 1 is the Bluesky account, after the service row at 0, marked as needing the app
    // password.
    QCOMPARE(dialog->AccountList->item(1)->text(),
             QStringLiteral("@alice.test (app password needed: add it again)"));
    // Kept for the next start too.
    QVERIFY(Vaziv::Accounts::loadAccounts()
                .find(row.id)
                ->values.value(QLatin1StringView("needsPassword"))
                .toBool());
}

// QTEST_MAIN makes the application object the window tests need and runs the private slots in the
// order they are declared.
QTEST_MAIN(tst_Bluesky)
#include "tst_bluesky.moc"
