// A post end to end: one status update after another through TwitterCli to the local service on
// loopback, time per post. The floor is the same request bytes, built with the client's own functions
// and a fresh nonce each time, written on a plain blocking socket and the whole reply read back; a
// QTcpSocket doing the same shows what the event loop adds. Building the bytes is left out of the
// floors' time. The service and the status text are the same for every contender.
//
// Over TLS (VAZIV_API_BASE an https address, VAZIV_BENCH_CA the service's certificate) the posts are
// timed twice: the first post to the service, with no TLS session kept, and later posts, which resume
// the session of the one before. The floor is then a bare QSslSocket doing the same handshake, with the
// same checks and the same session kept or not, and the same bytes.
//
// The service's address comes from VAZIV_API_BASE (http or https on 127.0.0.1), the application identity
// from VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET; the access token is fetched with the PIN flow first.
//
// With VAZIV_BENCH_MASTODON naming Mastodon servers (https addresses, separated by blanks) beside the far
// rows, a post goes to the service's login and an account at each of them at once, and each server's own
// floor is measured as the service's is.
#include "ApiExchange.h"
#include "Config.h"
#include "DataProtection.h"
#include "HttpCli.h"
#include "HttpRequest.h"
#include "MastodonAccount.h"
#include "MastodonApi.h"
#include "MastodonLogin.h"
#include "MixedText.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "bench_post: %s\n", qPrintable(message));
    std::exit(1);
}

// Runs the event loop until the client's request ends; false when it does not within 10 s.
bool awaitCompletion(TwitterCli &cli, const std::function<void()> &start)
{
    bool done = false;
    QEventLoop loop;
    QObject::connect(&cli, &TwitterCli::reqDone, &loop, [&] {
        done = true;
        loop.quit();
    });
    // A timer object of its own, gone with this call: a single-shot timer would outlive it by 10 s and
    // pile up in the event loop's timer list, slowing every timer operation the client does.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(10000);
    start();
    if (!done)
        loop.exec();
    return done;
}

// The whole reply to `request`, read until the service closes the connection; empty on any failure.
QByteArray exchangeBlocking(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        qsizetype sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::write(fd, request.constData() + sent, size_t(request.size() - sent));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += n;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            reply.append(buffer, n);
        }
    }
    ::close(fd);
    return reply;
}

// The same, driven by the event loop on a QTcpSocket.
QByteArray exchangeQt(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    QByteArray reply;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { reply += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(10000);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    loop.exec();
    reply += socket.readAll();
    return reply;
}

// The same over TLS on a QSslSocket, with the certificate checks of the client. With `session` set, the
// session it holds is offered and the one the service hands out is kept in it.
QByteArray exchangeTls(quint16 port, const QByteArray &request, QByteArray *session)
{
    QSslSocket socket;
    QByteArray reply;
    QEventLoop loop;
    QSslConfiguration config = socket.sslConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (session) {
        config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        config.setSessionTicket(*session);
    }
    socket.setSslConfiguration(config);
    const auto keep = [&] {
        if (session && !socket.sslConfiguration().sessionTicket().isEmpty())
            *session = socket.sslConfiguration().sessionTicket();
    };
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] {
        keep();
        socket.write(request);
    });
    QObject::connect(&socket, &QSslSocket::newSessionTicketReceived, &loop, keep);
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, [&] { reply += socket.readAll(); });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(10000);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    reply += socket.readAll();
    return reply;
}

QByteArray exchangeTlsFresh(quint16 port, const QByteArray &request)
{
    return exchangeTls(port, request, nullptr);
}

// The session the floor's later posts resume, from a post before the timing.
QByteArray floorSession;

QByteArray exchangeTlsResumed(quint16 port, const QByteArray &request)
{
    return exchangeTls(port, request, &floorSession);
}

// A TLS connection to the service, its handshake done with the client's checks, ready for a request.
std::unique_ptr<QSslSocket> openTls(quint16 port)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = socket->sslConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(config);
    QEventLoop loop;
    QObject::connect(socket.get(), &QSslSocket::encrypted, &loop, &QEventLoop::quit);
    QObject::connect(socket.get(), &QSslSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(10000);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    if (!socket->isEncrypted())
        return {};
    return socket;
}

// `request` written on a connection that is already open, and the whole reply read until the close.
QByteArray exchangeOn(QSslSocket &socket, const QByteArray &request)
{
    QByteArray reply;
    QEventLoop loop;
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, [&] { reply += socket.readAll(); });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(10000);
    socket.write(request);
    if (socket.state() == QAbstractSocket::ConnectedState)
        loop.exec();
    reply += socket.readAll();
    return reply;
}

struct Service
{
    bool tls = false;
    QUrl base;
    quint16 port = 0;
    QString accessToken;
    QString accessTokenSecret;
};

Service *service = nullptr;

// The PIN flow against the local service: a request token, its authorization page (which shows the PIN
// and lets the service accept it), and the access token.
Service login()
{
    Service s;
    s.base = QUrl(Vaziv::Config::apiBase());
    s.tls = s.base.scheme() == u"https";
    if ((!s.tls && s.base.scheme() != u"http") || s.base.port() <= 0)
        fail(QStringLiteral("VAZIV_API_BASE must be the local service's http or https://127.0.0.1:PORT"));
    s.port = quint16(s.base.port());

    TwitterCli cli(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret());
    if (!awaitCompletion(cli, [&] { cli.RequestToken(); }) || cli.LastHttpStatus != 200)
        fail(QStringLiteral("no request token (status %1)").arg(cli.LastHttpStatus));

    const QByteArray pageRequest = "GET /oauth/authorize?oauth_token=" + cli.OAuthToken.toLatin1() +
                                   " HTTP/1.0\r\nHost: " + Vaziv::Http::hostValue(s.base) + "\r\n\r\n";
    const QByteArray page =
        s.tls ? exchangeTls(s.port, pageRequest, nullptr) : exchangeBlocking(s.port, pageRequest);
    const auto pin =
        QRegularExpression(QStringLiteral("id=\"pin\">([0-9]+)<")).match(QString::fromUtf8(page));
    if (!pin.hasMatch())
        fail(QStringLiteral("the authorization page shows no PIN"));

    cli.AccessPIN = pin.captured(1);
    if (!awaitCompletion(cli, [&] { cli.RequestAccess(); }) || cli.LastHttpStatus != 200)
        fail(QStringLiteral("no access token (status %1)").arg(cli.LastHttpStatus));
    s.accessToken = cli.AccessToken;
    s.accessTokenSecret = cli.AccessTokenSecret;
    return s;
}

// A client logged in with the service's access token, speaking interface `version` (1 classic, 2 today's).
std::unique_ptr<TwitterCli> loggedInClient(int version = 1)
{
    qputenv("VAZIV_API_VERSION", QByteArray::number(version));
    auto cli = std::make_unique<TwitterCli>(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret());
    cli->SetStoredLogin(service->accessToken, service->accessTokenSecret);
    cli->RefURL = Vaziv::Config::makerUrl();
    return cli;
}

// The bytes the client sends for a status update, with a fresh nonce, as its exchange writes them.
QByteArray requestBytes(TwitterCli &cli, const QString &text)
{
    return Vaziv::Http::requestBytes(cli.buildSendTwit(text));
}

bool accepted(const QByteArray &reply, int version)
{
    if (version == 2)
        return reply.startsWith("HTTP/1.0 201 ") && reply.contains("{\"data\":");
    return reply.startsWith("HTTP/1.0 200 ") && reply.contains("<status>");
}

// Today's service refuses the same text twice in a row, so its posts alternate between two texts that
// differ in their last character; the classic interface posts the one text every time. Every post of
// the run counts, as all of them come from the one login.
QString postText(int version)
{
    static qint64 todayPosts = 0;
    QString text = mixedText();
    if (version == 2 && todayPosts++ % 2)
        text[text.size() - 1] = text.back() == u'.' ? u'!' : u'.';
    return text;
}

template<int version> void BM_PostVaziv(benchmark::State &state)
{
    auto cli = loggedInClient(version);
    for (auto _ : state) {
        const QString text = postText(version);
        if (!awaitCompletion(*cli, [&] { cli->SendTwit(text); }) || !cli->succeeded()) {
            state.SkipWithError("a post was not accepted");
            break;
        }
    }
}

// A post over TLS through the client, timed alone; `first`: with no session kept, as the first post of
// a run is.
template<bool first> void BM_PostVazivTls(benchmark::State &state)
{
    const QString text = mixedText();
    auto cli = loggedInClient();
    if (!first && !awaitCompletion(*cli, [&] { cli->SendTwit(text); }))
        state.SkipWithError("a post was not accepted");
    for (auto _ : state) {
        if (first)
            THttpCli::forgetTlsSessions();
        const auto start = std::chrono::steady_clock::now();
        const bool done = awaitCompletion(*cli, [&] { cli->SendTwit(text); });
        const auto end = std::chrono::steady_clock::now();
        if (!done || !cli->succeeded()) {
            state.SkipWithError("a post was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

template<int version, QByteArray (*exchange)(quint16, const QByteArray &)>
void BM_PostFloor(benchmark::State &state)
{
    auto cli = loggedInClient(version);
    for (auto _ : state) {
        const QByteArray request = requestBytes(*cli, postText(version));
        const auto start = std::chrono::steady_clock::now();
        const QByteArray reply = exchange(service->port, request);
        const auto end = std::chrono::steady_clock::now();
        if (!accepted(reply, version)) {
            state.SkipWithError("a post was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// Through the relay that delays every byte (VAZIV_BENCH_FAR): a post sent with nothing open yet, the
// client's way.
void BM_FarVaziv(benchmark::State &state)
{
    const QString text = mixedText();
    auto cli = loggedInClient();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = awaitCompletion(*cli, [&] { cli->SendTwit(text); });
        const auto end = std::chrono::steady_clock::now();
        if (!done || !cli->succeeded()) {
            state.SkipWithError("a post was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// The same post with its connection made beforehand, as the window makes it while the text is typed; timed
// from the send.
void BM_FarVazivReady(benchmark::State &state)
{
    const QString text = mixedText();
    auto cli = loggedInClient();
    const QUrl origin(cli->URLTwit);
    for (auto _ : state) {
        THttpCli::prepareConnection(origin);
        QElapsedTimer waited;
        waited.start();
        while (THttpCli::preparedConnections() == 0 && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (THttpCli::preparedConnections() == 0) {
            state.SkipWithError("no connection was made ahead");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool done = awaitCompletion(*cli, [&] { cli->SendTwit(text); });
        const auto end = std::chrono::steady_clock::now();
        if (!done || !cli->succeeded() || THttpCli::preparedConnections() != 0) {
            state.SkipWithError("a post was not accepted, or not sent on the connection made ahead");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// The physical floor: the same request, a fresh nonce each, written on a connection already open through
// the relay, and its whole answer read: one round trip and the service's own time.
void BM_FarFloor(benchmark::State &state)
{
    auto cli = loggedInClient();
    for (auto _ : state) {
        const auto socket = openTls(service->port);
        if (!socket) {
            state.SkipWithError("no connection through the relay");
            break;
        }
        const QByteArray request = requestBytes(*cli, mixedText());
        const auto start = std::chrono::steady_clock::now();
        const QByteArray reply = exchangeOn(*socket, request);
        const auto end = std::chrono::steady_clock::now();
        if (!accepted(reply, 1)) {
            state.SkipWithError("a post was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// curl sending the same signed request (the same header lines and body, HTTP/1.0, a fresh nonce each): a
// fresh connection's floor. Timed by curl itself from the start of its connection to the end of the answer,
// so that its process start and the reading of its certificate store count for nothing.
void BM_FarCurl(benchmark::State &state)
{
    auto cli = loggedInClient();
    const QString ca = qEnvironmentVariable("VAZIV_BENCH_CA");
    for (auto _ : state) {
        const Vaziv::Http::OutgoingRequest request = cli->buildSendTwit(mixedText());
        const Vaziv::Http::RequestValues values = Vaziv::Http::requestValues(request);
        const QStringList args{QStringLiteral("-sS"),
                               QStringLiteral("-0"),
                               QStringLiteral("--cacert"),
                               ca,
                               QStringLiteral("-o"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("-w"),
                               QStringLiteral("%{http_code} %{time_total}"),
                               QStringLiteral("-A"),
                               values.agent,
                               QStringLiteral("-H"),
                               QStringLiteral("Accept: ") + request.accept,
                               QStringLiteral("-H"),
                               QStringLiteral("Content-Type: ") + request.contentType,
                               QStringLiteral("-H"),
                               request.authorization,
                               QStringLiteral("--data-binary"),
                               QStringLiteral("@-"),
                               request.url};
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        curl.write(request.body);
        curl.closeWriteChannel();
        const bool done = curl.waitForFinished(30000);
        const QList<QByteArray> written = curl.readAllStandardOutput().split(' ');
        if (!done || written.size() != 2 || written[0] != "200") {
            state.SkipWithError("curl's post was not accepted");
            break;
        }
        state.SetIterationTime(written[1].toDouble());
    }
}

// A Mastodon account at one of the servers of VAZIV_BENCH_MASTODON, logged in there before any timing.
struct FarMastodon
{
    QUrl server;
    QString token;
    QByteArray sealedToken;
};

QList<FarMastodon> farMastodons;

// Runs the event loop until `done` holds; false when it does not within 10 s.
bool awaitCondition(const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Mastodon's login as the window runs it, the code read off the authorization page as the user would.
FarMastodon mastodonLogin(const QUrl &server)
{
    Vaziv::Mastodon::MastodonLogin login;
    std::optional<Vaziv::Mastodon::LoginResult> result;
    QObject::connect(&login, &Vaziv::Mastodon::MastodonLogin::codeNeeded, &login, [&](const QUrl &page) {
        const QByteArray request = "GET " + Vaziv::Http::requestTarget(page) +
                                   " HTTP/1.0\r\nHost: " + Vaziv::Http::hostValue(page) + "\r\n\r\n";
        const auto code = QRegularExpression(QStringLiteral("id=\"code\">\\s*([A-Za-z0-9_-]+)"))
                              .match(QString::fromUtf8(exchangeTls(quint16(page.port()), request, nullptr)));
        login.submitCode(code.hasMatch() ? code.captured(1) : QString());
    });
    QObject::connect(&login, &Vaziv::Mastodon::MastodonLogin::finished, &login,
                     [&](const Vaziv::Mastodon::LoginResult &r) { result = r; });
    login.start(server, std::nullopt, false);
    if (!awaitCondition([&] { return result.has_value(); }) || !result->ok)
        fail(QStringLiteral("no Mastodon login at %1: %2")
                 .arg(server.toString(), result ? result->reason : QStringLiteral("no end")));
    QString why;
    const std::optional<QByteArray> sealed = Vaziv::protectData(result->token.toUtf8(), &why);
    if (!sealed)
        fail(QStringLiteral("the Mastodon token cannot be sealed: ") + why);
    return {server, result->token, *sealed};
}

// The bytes a Mastodon account writes for a status with `key`, as its exchange writes them.
QByteArray mastodonRequestBytes(const FarMastodon &account, const QString &text, const QString &key)
{
    QUrl url = account.server;
    url.setPath(QStringLiteral("/api/v1/statuses"));
    Vaziv::Http::RequestValues values;
    values.method = "POST";
    values.url = url;
    values.version = Vaziv::Http::defaultVersion();
    values.accept = QStringLiteral("application/json");
    values.contentType = Vaziv::Http::formContentType();
    values.agent = Vaziv::Networks::apiUserAgent();
    values.moreLines = {QStringLiteral("Authorization: Bearer ") + account.token,
                        QStringLiteral("Idempotency-Key: ") + key};
    const QByteArray body = Vaziv::Mastodon::statusBody(text);
    values.contentLength = body.size();
    return Vaziv::Http::requestHeader(values) + body;
}

bool mastodonAccepted(const QByteArray &reply)
{
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return reply.startsWith("HTTP/1.") && reply.mid(9, 4) == "200 " && end > 0 &&
           Vaziv::Mastodon::readStatusId(QByteArrayView(reply).sliced(end + 4)).has_value();
}

// One post to the service's login and to every Mastodon account at once, through the poster the window
// hands its posts to, with each account's connection made beforehand as while the text is typed; timed from
// the send to the last account's outcome.
void BM_FarSeveral(benchmark::State &state)
{
    auto cli = loggedInClient();
    Vaziv::Posting::Poster poster;
    Vaziv::Posting::TwitterAccount twitter(cli.get());
    poster.addAccount(&twitter);
    int n = 0;
    for (const FarMastodon &m : std::as_const(farMastodons))
        poster.addAccount(new Vaziv::Mastodon::MastodonAccount(
            m.server, m.sealedToken, QStringLiteral("@localuser@far-%1").arg(++n), &poster));
    const int accounts = int(poster.accounts().size());
    // One connection is made ahead per account, two accounts on one server included.
    std::optional<QList<Vaziv::Posting::Result>> results;
    QObject::connect(
        &poster, &Vaziv::Posting::Poster::finished, &poster,
        [&](const Vaziv::Posting::Post &, const QList<Vaziv::Posting::Result> &r) { results = r; });
    const auto sendAll = [&] {
        Vaziv::Posting::Post post;
        post.text = mixedText();
        post.key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        results.reset();
        poster.send(post);
        if (!awaitCondition([&] { return results.has_value(); }))
            return false;
        for (const Vaziv::Posting::Result &r : std::as_const(*results))
            if (r.outcome != Vaziv::Posting::Outcome::Sent)
                return false;
        return int(results->size()) == accounts;
    };
    // The first post opens the accounts' sealed tokens, as the window's first post does.
    if (!sendAll()) {
        state.SkipWithError("a post was not accepted by every account");
        return;
    }
    for (auto _ : state) {
        poster.prepareConnections({}, 30000);
        if (!awaitCondition([&] { return THttpCli::preparedConnections() == accounts; })) {
            state.SkipWithError("not every connection was made ahead");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool done = sendAll();
        const auto end = std::chrono::steady_clock::now();
        if (!done || THttpCli::preparedConnections() != 0) {
            state.SkipWithError("a post was not accepted by every account, or not sent on its connection");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// A Mastodon account's physical floor, as the service's: its status request written on a connection
// already open through its server's relay. The servers take turns.
void BM_FarFloorMastodon(benchmark::State &state)
{
    qsizetype next = 0;
    for (auto _ : state) {
        const FarMastodon &account = farMastodons.at(next++ % farMastodons.size());
        const auto socket = openTls(quint16(account.server.port()));
        if (!socket) {
            state.SkipWithError("no connection through the relay");
            break;
        }
        const QByteArray request =
            mastodonRequestBytes(account, mixedText(), QUuid::createUuid().toString(QUuid::WithoutBraces));
        const auto start = std::chrono::steady_clock::now();
        const QByteArray reply = exchangeOn(*socket, request);
        const auto end = std::chrono::steady_clock::now();
        if (!mastodonAccepted(reply)) {
            state.SkipWithError("a Mastodon post was not accepted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (const QByteArray ca = qgetenv("VAZIV_BENCH_CA"); !ca.isEmpty()) {
        QFile file(QString::fromLocal8Bit(ca));
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read VAZIV_BENCH_CA"));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(config);
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    Service s = login();
    service = &s;
    // One post each way before any timing, so that a fault shows as an error rather than a figure.
    if (s.tls && qEnvironmentVariableIsSet("VAZIV_BENCH_FAR")) {
        auto cli = loggedInClient();
        if (!awaitCompletion(*cli, [&] { cli->SendTwit(mixedText()); }) || !cli->succeeded())
            fail(QStringLiteral("the client's post was not accepted (status %1)").arg(cli->LastHttpStatus));
        const auto socket = openTls(s.port);
        if (!socket || !accepted(exchangeOn(*socket, requestBytes(*cli, mixedText())), 1))
            fail(QStringLiteral("the floor's post was not accepted"));
        const int posts = qEnvironmentVariableIntValue("VAZIV_BENCH_FAR");
        using Far = std::pair<const char *, void (*)(benchmark::State &)>;
        QList<Far> rows{Far{"far/vaziv", BM_FarVaziv}, Far{"far/vaziv_ready", BM_FarVazivReady},
                        Far{"far/floor", BM_FarFloor}, Far{"far/curl", BM_FarCurl}};
        for (const QString &server :
             qEnvironmentVariable("VAZIV_BENCH_MASTODON").split(u' ', Qt::SkipEmptyParts)) {
            farMastodons.append(mastodonLogin(QUrl(server)));
            const FarMastodon &m = farMastodons.last();
            const auto open = openTls(quint16(m.server.port()));
            if (!open || !mastodonAccepted(exchangeOn(
                             *open, mastodonRequestBytes(m, mixedText(), QUuid::createUuid().toString()))))
                fail(QStringLiteral("the Mastodon floor's post was not accepted"));
        }
        if (!farMastodons.isEmpty())
            rows += {Far{"far/several", BM_FarSeveral}, Far{"far/floor_mastodon", BM_FarFloorMastodon}};
        for (const auto &[name, function] : std::as_const(rows))
            benchmark::RegisterBenchmark(name, function)
                ->UseManualTime()
                ->Iterations(posts > 0 ? posts : 5)
                ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    if (s.tls) {
        auto cli = loggedInClient();
        if (!awaitCompletion(*cli, [&] { cli->SendTwit(mixedText()); }) || !cli->succeeded())
            fail(QStringLiteral("the client's post was not accepted (status %1)").arg(cli->LastHttpStatus));
        if (!accepted(exchangeTlsFresh(s.port, requestBytes(*cli, mixedText())), 1))
            fail(QStringLiteral("the floor's post was not accepted"));
        if (!accepted(exchangeTlsResumed(s.port, requestBytes(*cli, mixedText())), 1) ||
            floorSession.isEmpty())
            fail(QStringLiteral("the floor's post was not accepted, or it got no TLS session"));

        benchmark::RegisterBenchmark("post_tls/vaziv_first", BM_PostVazivTls<true>)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("post_tls/vaziv_later", BM_PostVazivTls<false>)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("post_tls/qsslsocket_first", BM_PostFloor<1, exchangeTlsFresh>)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("post_tls/qsslsocket_later", BM_PostFloor<1, exchangeTlsResumed>)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    for (const int version : {1, 2}) {
        auto cli = loggedInClient(version);
        if (!awaitCompletion(*cli, [&] { cli->SendTwit(postText(version)); }) || !cli->succeeded())
            fail(QStringLiteral("the client's post (interface %1) was not accepted (status %2)")
                     .arg(version)
                     .arg(cli->LastHttpStatus));
        if (!accepted(exchangeBlocking(s.port, requestBytes(*cli, postText(version))), version))
            fail(QStringLiteral("the plain socket's post (interface %1) was not accepted").arg(version));
    }

    // The classic interface's rows keep their names; today's stand beside them as post2/.
    benchmark::RegisterBenchmark("post/vaziv", BM_PostVaziv<1>)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("post/socket_floor", BM_PostFloor<1, exchangeBlocking>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("post/qtcpsocket", BM_PostFloor<1, exchangeQt>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("post2/vaziv", BM_PostVaziv<2>)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("post2/socket_floor", BM_PostFloor<2, exchangeBlocking>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("post2/qtcpsocket", BM_PostFloor<2, exchangeQt>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
