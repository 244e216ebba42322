/*
 * Runs a loopback HTTP/1.0 server that imitates the service's OAuth 1.0a login, its classic and
 * current posting endpoints and its media upload, and hands other requests to the Mastodon side,
 * the OAuth 2.0 side and the link-card pages. acceptConnections() registers each socket in
 * `connections` with a deadline timer. readFrom() gathers bytes until parseRequest() reports a
 * whole request; handle() then routes it, verify() checks its signature or Bearer token, and
 * serve() or media() builds the reply, which answer() writes before closing. A connection moves
 * through the phases Reading, Holding, Draining and Closing, and deadlinePassed() acts on
 * whichever phase its timer finds. Request tokens, access tokens and nonces live in
 * capacity-bounded stores, and the access tokens are written to a logins file once keepLoginsIn()
 * has named one.
 */
#include "LocalService.h"

#include "HttpDate.h"
#include "LocalMastodon.h"
#include "LocalOAuth2.h"
#include "LocalPages.h"
#include "LocalServiceHttp.h"
#include "PostText.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QMap>
#include <QOAuth1Signature>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>

using LocalServiceHttp::Params;
using LocalServiceHttp::ParseStatus;
using LocalServiceHttp::Request;
using LocalServiceHttp::sameBytes;
using namespace Qt::StringLiterals;

namespace {

Q_LOGGING_CATEGORY(lcService, "vaziv.localservice")

constexpr int MaxConnections = 64;
// Capacities given to the bounded stores in the constructor.
constexpr qsizetype MaxRequestTokens = 1024;
constexpr qsizetype MaxAccessTokens = 4096;
constexpr qsizetype MaxNonces = 16384;
// Caps the size of each key the nonce store holds.
constexpr qsizetype MaxNonceLength = 128;
// RFC 5849 section 3.3 leaves the window to the server; generous, as desktop clocks drift.
constexpr qint64 TimestampWindowSecs = 600;
// How long a connection refused before its request was whole is still read, so that closing it does
// not reset the connection under the reply before the client has read it.
constexpr int DrainMs = 1000;

const QByteArray RequestTokenPath = "/oauth/request_token";
const QByteArray AccessTokenPath = "/oauth/access_token";
const QByteArray AuthorizePath = "/oauth/authorize";
const QByteArray StatusUpdatePath = "/1/statuses/update.xml";
const QByteArray TweetsPath = "/2/tweets";
const QByteArray MediaUploadPath = "/2/media/upload";
const QByteArray MediaInitializePath = "/2/media/upload/initialize";
const QByteArray MediaMetadataPath = "/2/media/metadata";

QString randomText(int length, QStringView alphabet)
{
    QString text;
    text.reserve(length);
    // Each character is drawn on its own from the system generator; bounded(n) yields 0 to n - 1,
    // so every alphabet position is reachable.
    auto *random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        text.append(alphabet.at(random->bounded(int(alphabet.size()))));
    return text;
}

QString randomToken(int length)
{
    // 62 characters: 26 upper case, 26 lower case and 10 digits.
    return randomText(length, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

QString randomPin()
{
    // bounded(1000000, 10000000) yields 1000000 to 9999999, so a PIN always has exactly seven
    // digits and never a leading zero.
    return QString::number(QRandomGenerator::system()->bounded(1000000, 10000000));
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        // An unlisted status still gets a well-formed status line.
        return "Error";
    }
}

// The Host line names the address the client signed. Only names of this machine are accepted: a web
// page that rebinds its own host name to 127.0.0.1 then cannot talk to the service from a browser.
bool isLoopbackHost(QByteArrayView host)
{
    if (host.isEmpty())
        return false;
    QByteArrayView name = host;
    QByteArrayView port;
    // Bracketed IPv6 form: "[::1]:8080" gives the name "::1" and the port ":8080". Anything after
    // the bracket other than a colon is refused.
    if (host.front() == '[') {
        const qsizetype close = host.indexOf(']');
        if (close < 0)
            return false;
        name = host.sliced(1, close - 1);
        port = host.sliced(close + 1);
        if (!port.isEmpty() && port.front() != ':')
            return false;
    } else if (const qsizetype colon = host.indexOf(':'); colon >= 0) {
        name = host.first(colon);
        port = host.sliced(colon);
    }
    // The port must be one to five digits. Its value is not compared with 65535, so "99999"
    // passes.
    if (!port.isEmpty()) {
        port = port.sliced(1);
        if (port.isEmpty() || port.size() > 5)
            return false;
        for (char c : port)
            if (c < '0' || c > '9')
                return false;
    }
    // Any other name must parse as an address and be a loopback one. A host name other than
    // localhost parses as a null address and is refused.
    if (name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && address.isLoopback();
}

QString xmlEscaped(const QString &text)
{
    QString out;
    // One eighth more room for the characters that grow into entities.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        case u'\'':
            out += QLatin1String("&apos;");
            break;
        case u'\r':
            out += QLatin1String("&#13;");
            break; // a reader would turn a raw CR into LF
        default:
            // XML 1.0 has no form at all for the other C0 controls, nor for U+FFFE and U+FFFF.
            if ((c.unicode() < 0x20 && c != u'\t' && c != u'\n') || c.unicode() == 0xFFFE ||
                c.unicode() == 0xFFFF)
                out += QChar(QChar::ReplacementCharacter);
            else
                out += c;
        }
    }
    return out;
}

// Service-style creation time: "Wed Nov 18 18:54:12 +0000 2009".
QString createdAt(qint64 secs)
{
    // The C locale keeps day and month names in English whatever the system's locale; the offset
    // is written as +0000 because the time is converted in UTC.
    return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC),
                                 u"ddd MMM dd HH:mm:ss +0000 yyyy");
}

} // namespace

template<typename T> void LocalService::Bounded<T>::insert(const QString &key, T value)
{
    // Evicts in order of insertion: the front of `order` goes first until the map is within
    // capacity again.
    items.insert(key, std::move(value));
    order.push_back(key);
    while (items.size() > capacity && !order.empty()) {
        items.remove(order.front());
        order.pop_front();
    }
    // Keys taken out early stay in `order`; drop them once they outnumber the live ones.
    if (qsizetype(order.size()) > 2 * capacity) {
        std::erase_if(order, [this](const QString &k) { return !items.contains(k); });
    }
}

// The media endpoints, in a file of their own, keep their pictures in one as well.
template struct LocalService::Bounded<LocalService::Media>;

LocalService::LocalService(const QString &consumerKey, const QString &consumerSecret, QObject *parent)
    : QObject(parent)
    , consumerKey(consumerKey)
    , consumerSecret(consumerSecret)
{
    requestTokens.capacity = MaxRequestTokens;
    accessTokens.capacity = MaxAccessTokens;
    nonces.capacity = MaxNonces;
    mediaStore.capacity = 1024;
    // Both sides read the time through now(), so clockOffsetSecs shifts their expiries together
    // with this side's timestamps.
    mastodonSide = new LocalMastodon([this] { return now(); }, this);
    // The check the OAuth 2.0 side uses for an OAuth 1.0a pair: the token must be non-empty and
    // held in the access-token store, and the secret must match with sameBytes.
    oauth2Side = new LocalOAuth2([this] { return now(); },
                                 [this](const QString &token, const QString &secret) {
                                     const auto it = accessTokens.items.constFind(token);
                                     return !token.isEmpty() && it != accessTokens.items.cend() &&
                                            sameBytes(it->secret.toUtf8(), secret.toUtf8());
                                 },
                                 this);
    // Both servers share one accept path; the flag decides whether the connection's requests go to
    // the Mastodon side.
    connect(&server, &QTcpServer::newConnection, this, [this] { acceptConnections(&server, false); });
    connect(&mastodonServer, &QTcpServer::newConnection, this,
            [this] { acceptConnections(&mastodonServer, true); });
}

LocalService::~LocalService()
{
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        // Signals are cut first: abort() emits disconnected, whose handler would remove entries
        // from `connections` during this loop.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
    }
}

bool LocalService::listen(quint16 port)
{
    // Either the OAuth 1.0a consumer pair or an OAuth 2.0 client id is enough to start.
    if ((consumerKey.isEmpty() || consumerSecret.isEmpty()) && oauth2Side->clientId().isEmpty()) {
        lastError =
            QStringLiteral("no consumer key or secret: set VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET");
        return false;
    }
    if (!server.listen(QHostAddress::LocalHost, port)) {
        lastError = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.errorString());
        return false;
    }
    lastError.clear();
    return true;
}

bool LocalService::listenMastodon(quint16 port)
{
    if (!mastodonServer.listen(QHostAddress::LocalHost, port)) {
        lastError =
            QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(mastodonServer.errorString());
        return false;
    }
    return true;
}

void LocalService::acceptConnections(QTcpServer *from, bool mastodon)
{
    while (QTcpSocket *socket = from->nextPendingConnection()) {
        // Connections that never finish their request would otherwise hold every place until their
        // deadline, and again once reopened: the one that has waited longest for its request makes room.
        if (connections.size() >= MaxConnections) {
            QTcpSocket *oldest = nullptr;
            quint64 oldestSerial = 0;
            for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
                // Only connections still in Reading are candidates, so one being answered, held or
                // drained is never cut. A lower serial means it was accepted earlier.
                if (it->phase == Phase::Reading && (!oldest || it->serial < oldestSerial)) {
                    oldest = it.key();
                    oldestSerial = it->serial;
                }
            }
            // With every place past Reading, the newcomer is the one refused.
            if (!oldest) {
                qCWarning(lcService) << "too many connections; one refused";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            qCInfo(lcService) << "too many connections; the one idle longest is closed";
            dropConnection(oldest);
        }
        // operator[] creates the entry that every later handler looks up.
        Connection &c = connections[socket];
        c.serial = ++connectionSerial;
        c.mastodon = mastodon;
        c.deadline = new QTimer(socket);
        c.deadline->setSingleShot(true);
        connect(c.deadline, &QTimer::timeout, this, [this, socket] { deadlinePassed(socket); });
        // idleTimeoutMs covers the wait for a first byte; readFrom() switches to requestTimeoutMs
        // once that byte arrives.
        c.deadline->start(idleTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // After this removal, any late timer or reply finds no entry and does nothing.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            connections.remove(socket);
            socket->deleteLater();
        });
        // Bytes may already be buffered before readyRead was connected, and no readyRead would
        // come for them.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void LocalService::readFrom(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    Connection &c = *it;
    if (c.phase != Phase::Reading) {
        // Input is still drained so the client is not stalled by a full buffer while its reply is
        // written.
        socket->readAll(); // what a refused client still sends is of no interest
        return;
    }
    // Never hold more than the largest request allowed; the parser tells what is wrong with more.
    // The pictures' endpoints take more than the rest of the service's side; the parser holds each
    // request to its own path's limit.
    const qsizetype maxBody = c.mastodon ? LocalMastodon::MaxBodyBytes : LocalServiceHttp::MaxBodyBytes;
    const qsizetype maxHeld = std::max(maxBody, LocalServiceHttp::MaxMediaBodyBytes);
    // The limit of header plus largest body, plus one byte. A request over the limit thus puts at
    // least one byte past it in front of the parser, which can then report it too large instead of
    // waiting. Once the buffer is full, qMax makes room zero and the rest stays in the socket.
    const qsizetype room = LocalServiceHttp::MaxHeaderBytes + maxHeld + 1 - c.received.size();
    const bool first = c.received.isEmpty();
    c.received += socket->read(qMax<qsizetype>(room, 0));
    // A connection made ahead has until its first byte; the request then has its own time.
    if (first && !c.received.isEmpty())
        c.deadline->start(requestTimeoutMs);

    Request request;
    // The whole buffer is parsed again on each read, so a request split over many reads is judged
    // only once it is all present.
    const auto result = LocalServiceHttp::parseRequest(c.received, request, maxBody);
    switch (result.status) {
    case ParseStatus::Incomplete:
        return;
    case ParseStatus::Complete: {
        // The dripping page is served only on the main server and only for a loopback Host. The
        // phase becomes Holding with the deadline stopped, so deadlinePassed() never cuts the
        // minute-long answer; drip() closes the socket itself.
        if (!c.mastodon && LocalPages::drips(request) && isLoopbackHost(request.header("host"))) {
            c.phase = Phase::Holding;
            c.deadline->stop();
            return LocalPages::drip(socket);
        }
        const Reply reply = handle(request, c.mastodon);
        // The request's effects stay in place while the client gets no answer, only a closed
        // connection.
        if (c.mastodon && mastodonSide->takeCut()) {
            // The request was served and its answer is lost on the way: the connection ends without it.
            qCInfo(lcService).noquote() << request.method << request.path << "-> cut before the answer";
            dropConnection(socket);
            return;
        }
        // The reason of a refusal is one of the service's own fixed texts, never a value it received.
        QString line = QStringLiteral("%1 %2 -> %3")
                           .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.path),
                                QString::number(reply.status));
        if (!reply.reason.isEmpty())
            line += QStringLiteral(" (%1)").arg(QString::fromUtf8(reply.reason));
        if (LocalOAuth2::carriesBearer(request))
            line += QStringLiteral(" [Bearer]");
        qCInfo(lcService).noquote() << line;
        // A posted reply is held for postReplyDelayMs with the deadline stopped. The reply is
        // copied into the lambda. The socket as context drops the call if the socket is destroyed,
        // and the contains() test covers a socket already removed by dropConnection() but not yet
        // deleted.
        if (reply.posted && postReplyDelayMs > 0) {
            c.phase = Phase::Holding;
            c.deadline->stop();
            QTimer::singleShot(postReplyDelayMs, socket, [this, socket, reply] {
                if (connections.contains(socket))
                    answer(socket, reply, true);
            });
            return;
        }
        answer(socket, reply, true);
        return;
    }
    case ParseStatus::Malformed:
    case ParseStatus::HeaderTooLarge:
    case ParseStatus::BodyTooLarge:
    case ParseStatus::LengthRequired:
        break;
    }
    // Maps the parser's failure onto a status; a plain Malformed request falls to 400.
    const int status = result.status == ParseStatus::HeaderTooLarge   ? 431
                       : result.status == ParseStatus::BodyTooLarge   ? 413
                       : result.status == ParseStatus::LengthRequired ? 411
                                                                      : 400;
    qCInfo(lcService).noquote() << "refused:" << QString::fromLatin1(result.reason) << "->" << status;
    // false: the request was never whole, so the connection goes on reading for DrainMs before it
    // closes.
    answer(socket, textReply(status, result.reason.constData()), false);
}

void LocalService::deadlinePassed(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    switch (it->phase) {
    case Phase::Reading:
        // An empty buffer in Reading means the idle deadline passed before any byte. Closing with
        // a new requestTimeoutMs deadline lets a peer that never completes the close be aborted on
        // the next expiry.
        if (it->received.isEmpty()) {
            // Made ahead and never used: closed without a word, as a server closes an idle connection.
            it->phase = Phase::Closing;
            it->deadline->start(requestTimeoutMs);
            socket->disconnectFromHost();
            break;
        }
        qCInfo(lcService) << "request not complete in time -> 408";
        answer(socket, textReply(408, "request not complete in time"), false);
        break;
    // Holding stops the deadline, so nothing is left to do if a timeout still arrives.
    case Phase::Holding:
        break;
    // The drain time is over: the refusal has had its chance to be read, and a graceful close
    // follows.
    case Phase::Draining:
        it->phase = Phase::Closing;
        it->deadline->start(requestTimeoutMs);
        socket->disconnectFromHost();
        break;
    case Phase::Closing:
        // Closing expired: the client never finished the close, so the connection is aborted.
        dropConnection(socket); // the client does not read its reply
        break;
    }
}

void LocalService::answer(QTcpSocket *socket, const Reply &reply, bool requestComplete)
{
    // Callers pass only a socket still in `connections`; operator[] would otherwise make a fresh
    // entry with no deadline timer.
    Connection &c = connections[socket];
    // One request per connection: HTTP/1.0 with Connection: close, and the socket is closed once
    // the reply is written.
    QByteArray out =
        "HTTP/1.0 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    out += "Date: " + Vaziv::Http::httpDate(now()) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n";
    for (const QByteArray &h : reply.extraHeaders)
        out += h + "\r\n";
    out += "\r\n";
    out += reply.body;
    socket->write(out);
    c.received.clear();
    // squeeze() gives back the memory a large upload held.
    c.received.squeeze();
    if (requestComplete) {
        c.phase = Phase::Closing;
        c.deadline->start(requestTimeoutMs);
        socket->disconnectFromHost();
    } else {
        c.phase = Phase::Draining;
        c.deadline->start(DrainMs);
    }
}

void LocalService::dropConnection(QTcpSocket *socket)
{
    // The entry goes first, then the signals, so the disconnected handler that abort() triggers
    // cannot remove or schedule deletion a second time. deleteLater() lets this run from inside
    // one of the socket's own slots.
    connections.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

LocalService::Reply LocalService::textReply(int status, const char *message)
{
    Reply reply;
    reply.status = status;
    // The message is both the body and the logged reason; the content type stays the Reply
    // default.
    reply.body = QByteArray(message) + "\r\n";
    reply.reason = message;
    return reply;
}

// The shape of a refusal follows the endpoint: plain text for the two token endpoints, the XML
// error document for the classic post, problem details for the rest.
LocalService::Reply LocalService::refusal(Endpoint endpoint, int status, const char *message)
{
    Reply reply;
    switch (endpoint) {
    case Endpoint::RequestToken:
    case Endpoint::AccessToken:
        reply = textReply(status, message);
        break;
    case Endpoint::StatusUpdate:
        // The classic interface's error document: the request's path and the reason.
        reply.status = status;
        reply.contentType = "application/xml; charset=utf-8";
        reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<hash>\r\n  <request>" +
                     StatusUpdatePath + "</request>\r\n  <error>" +
                     xmlEscaped(QString::fromUtf8(message)).toUtf8() + "</error>\r\n</hash>\r\n";
        reply.reason = message;
        break;
    default: {
        // RFC 9457 problem details, as today's interface sends them.
        reply.status = status;
        reply.contentType = "application/problem+json";
        // For a 401, for example, the title is "Unauthorized" and the detail is the message.
        const QJsonObject problem{{u"title"_s, QString::fromLatin1(reasonPhrase(status))},
                                  {u"detail"_s, QString::fromUtf8(message)},
                                  {u"type"_s, u"about:blank"_s},
                                  {u"status"_s, status}};
        reply.body = QJsonDocument(problem).toJson(QJsonDocument::Compact);
        reply.reason = message;
        break;
    }
    }
    // Every 401 names the OAuth scheme, whatever body format was chosen.
    if (status == 401)
        reply.extraHeaders.append("WWW-Authenticate: OAuth realm=\"local\"");
    return reply;
}

qint64 LocalService::now() const
{
    // clockOffsetSecs moves the service's clock, which shifts the timestamp window, the Date
    // header, creation times and the other sides' expiries.
    return QDateTime::currentSecsSinceEpoch() + clockOffsetSecs;
}

LocalService::Reply LocalService::handle(const Request &request, bool mastodon)
{
    // The Host check comes before every route, the Mastodon side and the pages included.
    if (!isLoopbackHost(request.header("host")))
        return textReply(400, "the Host line must name this machine");
    if (mastodon)
        return mastodonSide->handle(request);
    if (std::optional<Reply> page = LocalPages::reply(request))
        return *page;

    // Method and path tell the two interfaces apart: the classic one asks for tokens by GET, today's
    // by POST, each posting to its own path.
    struct Route
    {
        const QByteArray &path;
        const char *method;
        Endpoint endpoint;
    };
    // One path may appear with several methods; handle() collects the other methods for the Allow
    // header.
    static const Route routes[] = {
        {RequestTokenPath, "GET", Endpoint::RequestToken},
        {RequestTokenPath, "POST", Endpoint::RequestToken},
        {AccessTokenPath, "GET", Endpoint::AccessToken},
        {AccessTokenPath, "POST", Endpoint::AccessToken},
        {StatusUpdatePath, "POST", Endpoint::StatusUpdate},
        {TweetsPath, "POST", Endpoint::Tweet},
        {MediaUploadPath, "POST", Endpoint::MediaUpload},
        {MediaUploadPath, "GET", Endpoint::MediaStatus},
        {MediaInitializePath, "POST", Endpoint::MediaInitialize},
        {MediaMetadataPath, "POST", Endpoint::MediaMetadata},
    };
    // The segments and the end of an upload are addressed by its id: /2/media/upload/{id}/append.
    if (request.path.startsWith(MediaUploadPath + '/') && request.path != MediaInitializePath) {
        const QByteArray rest = request.path.sliced(MediaUploadPath.size() + 1);
        const qsizetype slash = rest.indexOf('/');
        const QByteArray action = slash < 0 ? QByteArray() : rest.sliced(slash + 1);
        if (slash <= 0 || (action != "append" && action != "finalize"))
            return textReply(404, "no such endpoint");
        if (request.method != "POST") {
            Reply reply = textReply(405, "method not allowed here");
            reply.extraHeaders.append("Allow: POST");
            return reply;
        }
        const Endpoint endpoint = action == "append" ? Endpoint::MediaAppend : Endpoint::MediaFinalize;
        Verified verified;
        // The request is verified before media() sees it, and media() gets the id cut from the
        // path.
        if (auto refused = verify(request, endpoint, verified))
            return *refused;
        return media(request, endpoint, verified, QString::fromLatin1(rest.first(slash)));
    }
    if (LocalOAuth2::serves(request.path))
        return oauth2Side->handle(request);
    if (request.path == AuthorizePath) {
        if (request.method != "GET") {
            Reply reply = textReply(405, "method not allowed here");
            reply.extraHeaders.append("Allow: GET");
            return reply;
        }
        return authorizePage(request);
    }
    // A known path with the wrong method gets 405 naming the methods that path serves: DELETE on
    // /oauth/request_token gets "Allow: GET, POST".
    QByteArrayList allowed;
    for (const Route &route : routes) {
        if (request.path != route.path)
            continue;
        if (request.method != route.method) {
            allowed.append(route.method);
            continue;
        }
        Verified verified;
        if (auto refused = verify(request, route.endpoint, verified))
            return *refused;
        return serve(request, route.endpoint, verified);
    }
    if (!allowed.isEmpty()) {
        Reply reply = textReply(405, "method not allowed here");
        reply.extraHeaders.append("Allow: " + allowed.join(", "));
        return reply;
    }
    return textReply(404, "no such endpoint");
}

LocalService::Reply LocalService::authorizePage(const Request &request)
{
    const auto query = LocalServiceHttp::parseForm(request.query);
    if (!query)
        return textReply(400, "malformed query");
    QString token;
    // When oauth_token appears more than once, the last value counts.
    for (const auto &[name, value] : *query)
        if (name == u"oauth_token")
            token = value;

    Reply reply;
    reply.contentType = "text/html; charset=utf-8";
    // The page allows no scripts, styles or other sources, cannot be framed and may not be sniffed
    // as another type.
    reply.extraHeaders = {"Content-Security-Policy: default-src 'none'", "X-Frame-Options: DENY",
                          "X-Content-Type-Options: nosniff"};
    const auto it = requestTokens.items.find(token);
    if (token.isEmpty() || it == requestTokens.items.end()) {
        reply.status = 404;
        reply.body = "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<title>Unknown request token</title></head>\r\n<body><h1>Unknown request token</h1>\r\n"
                     "<p>This request token is unknown or has been used already. Start the login again "
                     "in the application.</p></body></html>\r\n";
        return reply;
    }
    // pinShown is emitted once per request token. The flag also lets issueAccessToken() accept a
    // PIN for this token.
    if (!it->pinShown) {
        it->pinShown = true;
        Q_EMIT pinShown(token, it->pin);
    }
    reply.body =
        "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Authorize the application</title></head>\r\n<body><h1>Authorize the application</h1>\r\n"
        "<p>Signed in as " +
        userScreenName.toUtf8() +
        ". The application asks to post status updates for you.</p>\r\n"
        "<p>To allow it, type this PIN into the application:</p>\r\n<h2 id=\"pin\">" +
        it->pin.toLatin1() + "</h2>\r\n</body></html>\r\n";
    return reply;
}

std::optional<LocalService::Reply> LocalService::verify(const Request &request, Endpoint endpoint,
                                                        Verified &verified)
{
    // Every refusal from here takes the shape of the endpoint being verified.
    const auto refuse = [endpoint](int status, const char *message) {
        return refusal(endpoint, status, message);
    };
    // Today's interface takes a Bearer token of the OAuth 2.0 side in place of the signature.
    const bool today = endpoint != Endpoint::RequestToken && endpoint != Endpoint::AccessToken &&
                       endpoint != Endpoint::StatusUpdate;
    // A Bearer request skips the signature, timestamp and nonce checks. Its scope is tweet.write
    // for a post and media.write for every media endpoint. Only the query becomes `others`; the
    // body is left for the endpoint to read.
    if (today && LocalOAuth2::carriesBearer(request)) {
        Reply refused;
        const auto owner = oauth2Side->checkBearer(
            request, endpoint == Endpoint::Tweet ? "tweet.write" : "media.write", &refused);
        if (!owner)
            return refused;
        verified.token = *owner;
        if (request.hasQuery) {
            const auto query = LocalServiceHttp::parseForm(request.query);
            if (!query)
                return refuse(400, "malformed query");
            verified.others = *query;
        }
        return std::nullopt;
    }
    const QByteArray authorization = request.header("authorization");
    // A missing header or a different scheme is a 401, not a 400, so the client is told which
    // credentials are wanted.
    if (!LocalServiceHttp::isOAuthScheme(authorization))
        return refuse(401, "OAuth credentials required");
    const auto headerParams = LocalServiceHttp::parseOAuthAuthorization(authorization);
    if (!headerParams)
        return refuse(400, "malformed Authorization header");

    // RFC 5849 section 3.2: a missing, repeated or unsupported parameter is a bad request; a wrong
    // key, token, signature or nonce is unauthorized.
    QMap<QString, QString> oauth;
    // realm is allowed and ignored. Any other name outside the oauth_ set, or given twice, is a
    // bad request.
    for (const auto &[name, value] : *headerParams) {
        if (name == u"realm")
            continue;
        if (!name.startsWith(u"oauth_"))
            return refuse(400, "unexpected parameter in the Authorization header");
        if (oauth.contains(name))
            return refuse(400, "repeated parameter in the Authorization header");
        oauth.insert(name, value);
    }
    // oauth_token is not required here, because a request-token request carries none; the endpoint
    // switch below checks it.
    for (const char16_t *required : {u"oauth_consumer_key", u"oauth_signature_method", u"oauth_signature",
                                     u"oauth_timestamp", u"oauth_nonce"})
        if (!oauth.contains(QString::fromUtf16(required)))
            return refuse(400, "missing OAuth parameter");
    if (oauth.value(QStringLiteral("oauth_signature_method")) != u"HMAC-SHA1")
        return refuse(400, "unsupported signature method");
    if (oauth.contains(QStringLiteral("oauth_version")) &&
        oauth.value(QStringLiteral("oauth_version")) != u"1.0")
        return refuse(400, "unsupported OAuth version");

    const QString timestampText = oauth.value(QStringLiteral("oauth_timestamp"));
    // At most 18 digits keeps toLongLong() from overflowing: 10^18 - 1 is below 2^63 - 1.
    bool timestampOk = !timestampText.isEmpty() && timestampText.size() <= 18;
    for (const QChar c : timestampText)
        timestampOk = timestampOk && c >= u'0' && c <= u'9';
    if (!timestampOk)
        return refuse(400, "malformed timestamp");
    const QString nonce = oauth.value(QStringLiteral("oauth_nonce"));
    if (nonce.isEmpty() || nonce.size() > MaxNonceLength)
        return refuse(400, "malformed nonce");

    // The other signed parameters: the query, and the body of a form post (RFC 5849 section 3.4.1.3.1).
    Params others;
    if (request.hasQuery) {
        const auto query = LocalServiceHttp::parseForm(request.query);
        if (!query)
            return refuse(400, "malformed query");
        others += *query;
    }
    const QByteArray contentType = request.header("content-type");
    const bool formBody =
        request.method == "POST" &&
        contentType.split(';').constFirst().trimmed().toLower() == "application/x-www-form-urlencoded";
    if (formBody) {
        const auto form = LocalServiceHttp::parseForm(request.body);
        if (!form)
            return refuse(400, "malformed form body");
        others += *form;
    }
    QMultiMap<QString, QVariant> signedParams;
    for (auto it = oauth.cbegin(); it != oauth.cend(); ++it)
        if (it.key() != u"oauth_signature")
            signedParams.insert(it.key(), it.value());
    // status=a&status=b is refused, and so is the same name in both query and body.
    for (const auto &[name, value] : std::as_const(others)) {
        // One place for the protocol parameters, and no name twice: otherwise which value counts would
        // depend on how each side sorts equal names.
        if (name.startsWith(u"oauth_") || signedParams.contains(name))
            return refuse(400, "repeated or misplaced parameter");
        signedParams.insert(name, value);
    }

    if (!sameBytes(oauth.value(QStringLiteral("oauth_consumer_key")).toUtf8(), consumerKey.toUtf8()))
        return refuse(401, "unknown consumer key");
    const qint64 timestamp = timestampText.toLongLong();
    const qint64 now = this->now();
    // With now at 1000000, timestamps from 999400 to 1000600 inclusive are accepted.
    if (timestamp < now - TimestampWindowSecs || timestamp > now + TimestampWindowSecs)
        return refuse(401, "timestamp too far from the service's clock");

    const QString token = oauth.value(QStringLiteral("oauth_token"));
    QString tokenSecret;
    switch (endpoint) {
    case Endpoint::RequestToken:
        if (!token.isEmpty())
            return refuse(400, "a request-token request carries no token");
        if (!oauth.contains(QStringLiteral("oauth_callback")))
            return refuse(400, "missing oauth_callback");
        // Only the literal "oob" callback is accepted; any address is refused.
        if (oauth.value(QStringLiteral("oauth_callback")) != u"oob")
            return refuse(400, "only the out-of-band callback \"oob\" is served");
        break;
    case Endpoint::AccessToken: {
        // The request token is signed with its own secret and must still be in the store;
        // issueAccessToken() removes it.
        const auto it = requestTokens.items.constFind(token);
        if (token.isEmpty() || it == requestTokens.items.cend())
            return refuse(401, "unknown or used request token");
        if (!oauth.contains(QStringLiteral("oauth_verifier")))
            return refuse(400, "missing oauth_verifier");
        tokenSecret = it->secret;
        break;
    }
    default: {
        const auto it = accessTokens.items.constFind(token);
        if (token.isEmpty() || it == accessTokens.items.cend())
            return refuse(401, "unknown access token");
        tokenSecret = it->secret;
        break;
    }
    }

    // The client signs the address it sent the request to: the scheme, the Host line, the path.
    const QUrl url(addressScheme + QStringLiteral("://") + QString::fromLatin1(request.header("host")) +
                   QString::fromLatin1(request.path));
    // Any method other than POST is signed as GET; the routes lead here only with GET or POST.
    const auto method = request.method == "POST" ? QOAuth1Signature::HttpRequestMethod::Post
                                                 : QOAuth1Signature::HttpRequestMethod::Get;
    const QOAuth1Signature signature(url, consumerSecret, tokenSecret, method, signedParams);
    if (!sameBytes(oauth.value(QStringLiteral("oauth_signature")).toLatin1(),
                   signature.hmacSha1().toBase64()))
        return refuse(401, "invalid signature");

    // Only a request that verified takes a nonce, so no one else can use up the store.
    const QString nonceKey = timestampText + u' ' + nonce + u' ' + token;
    if (nonces.items.contains(nonceKey))
        return refuse(401, "nonce already used");
    // Drops entries from the front while their timestamps are older than the window. Keys whose
    // entries were removed elsewhere are popped as well.
    while (!nonces.order.empty()) {
        const auto oldest = nonces.items.constFind(nonces.order.front());
        if (oldest != nonces.items.cend() && *oldest >= now - TimestampWindowSecs)
            break;
        if (oldest != nonces.items.cend())
            nonces.items.erase(oldest); // its timestamp alone now refuses a replay
        nonces.order.pop_front();
    }
    // A nonce inside the window is never forgotten, or a captured request could be sent again; when the
    // store is full of them, the request waits for some to age out instead.
    if (nonces.items.size() >= nonces.capacity) {
        // Timestamps arrive out of order, so aged ones can sit behind a live one at the front.
        nonces.items.removeIf([now](const auto &entry) { return entry.value() < now - TimestampWindowSecs; });
        if (nonces.items.size() >= nonces.capacity)
            return textReply(503, "too many requests, try again later");
    }
    // The value kept is the request's timestamp, which the pruning above compares with the window.
    nonces.insert(nonceKey, timestamp);

    verified.token = token;
    verified.others = others;
    // Empty unless the request carried oauth_verifier, which only the access-token endpoint
    // requires.
    verified.verifier = oauth.value(QStringLiteral("oauth_verifier"));
    return std::nullopt;
}

LocalService::Reply LocalService::serve(const Request &request, Endpoint endpoint, const Verified &verified)
{
    switch (endpoint) {
    case Endpoint::RequestToken:
        return issueRequestToken();
    case Endpoint::AccessToken:
        return issueAccessToken(verified);
    case Endpoint::StatusUpdate:
    case Endpoint::Tweet:
        break;
    default:
        return media(request, endpoint, verified, QString());
    }
    return post(request, endpoint, verified);
}

LocalService::Reply LocalService::issueRequestToken()
{
    const QString newToken = randomToken(32);
    // A set pinOverride gives every request token that PIN. With announceOnIssue the PIN counts as
    // shown at once and pinShown is emitted without the authorize page.
    RequestToken entry{randomToken(40), pinOverride.isEmpty() ? randomPin() : pinOverride, announceOnIssue};
    const QString pin = entry.pin;
    Reply reply;
    reply.body = "oauth_token=" + newToken.toLatin1() + "&oauth_token_secret=" + entry.secret.toLatin1() +
                 "&oauth_callback_confirmed=true\r\n";
    requestTokens.insert(newToken, std::move(entry));
    if (announceOnIssue)
        Q_EMIT pinShown(newToken, pin);
    return reply;
}

bool LocalService::keepLoginsIn(const QString &path)
{
    // On failure the previous logins path and stores stay as they were.
    const std::optional<LoginsFile::Contents> contents = LoginsFile::read(path, &lastError);
    if (!contents)
        return false;
    lastError.clear();
    loginsPath = path;
    otherLogins.clear();
    // Logins for this consumer key become live access tokens; those of other keys are kept aside
    // and written back unchanged. The store is bounded, so past MaxAccessTokens the earliest
    // logins read are evicted.
    for (const LoginsFile::Login &login : contents->logins) {
        if (login.consumerKey == consumerKey)
            accessTokens.insert(login.token, AccessToken{login.secret});
        else
            otherLogins.append(login);
    }
    mastodonSide->restore(*contents);
    // The OAuth 2.0 side takes only the grants of its current client id, so setClient() must come
    // before this call.
    oauth2Side->restore(*contents);
    otherGrants = LoginsFile::Contents();
    const QString client = oauth2Side->clientId();
    for (const LoginsFile::OAuth2Token &t : contents->oauth2Access) {
        if (t.clientId != client)
            otherGrants.oauth2Access.append(t);
    }
    for (const LoginsFile::OAuth2Token &t : contents->oauth2Refresh) {
        if (t.clientId != client)
            otherGrants.oauth2Refresh.append(t);
    }
    // UniqueConnection keeps a second call from writing the file twice per change.
    connect(mastodonSide, &LocalMastodon::keptChanged, this, &LocalService::writeLogins,
            Qt::UniqueConnection);
    connect(oauth2Side, &LocalOAuth2::keptChanged, this, &LocalService::writeLogins, Qt::UniqueConnection);
    return true;
}

void LocalService::writeLogins()
{
    if (loginsPath.isEmpty())
        return;
    // The Mastodon side's contents are the base; the other consumers' logins and other clients'
    // grants are put back; the OAuth 2.0 side adds its live grant.
    LoginsFile::Contents contents = mastodonSide->kept();
    contents.logins = otherLogins;
    contents.oauth2Access = otherGrants.oauth2Access;
    contents.oauth2Refresh = otherGrants.oauth2Refresh;
    oauth2Side->keep(&contents);
    QSet<QString> written;
    // `order` can hold a key twice or keys no longer live; the lookup drops stale ones and the set
    // writes each token once, in the order it was issued.
    for (const QString &token : accessTokens.order) {
        const auto it = accessTokens.items.constFind(token);
        if (it != accessTokens.items.cend() && !written.contains(token)) {
            written.insert(token);
            contents.logins.append({consumerKey, token, it->secret});
        }
    }
    QString error;
    if (!LoginsFile::write(loginsPath, contents, &error))
        qCWarning(lcService).noquote() << error << "- the new login lasts until the service stops";
}

LocalService::Reply LocalService::issueAccessToken(const Verified &verified)
{
    // A request token serves one attempt: a wrong PIN cannot be followed by guesses.
    const RequestToken entry = requestTokens.items.take(verified.token);
    if (!entry.pinShown)
        return refusal(Endpoint::AccessToken, 401, "the PIN of this request token has not been shown");
    if (!sameBytes(verified.verifier.toUtf8(), entry.pin.toUtf8()))
        return refusal(Endpoint::AccessToken, 401, "wrong PIN");
    const QString newToken = randomToken(40);
    const QString newSecret = randomToken(43);
    // The new login is written to the file before the reply leaves.
    accessTokens.insert(newToken, AccessToken{newSecret});
    writeLogins();
    Reply reply;
    reply.body = "oauth_token=" + newToken.toLatin1() + "&oauth_token_secret=" + newSecret.toLatin1() +
                 "&user_id=" + userIdText.toLatin1() + "&screen_name=" + userScreenName.toLatin1() + "\r\n";
    return reply;
}

QList<qint64> LocalService::threadOf(qint64 id) const
{
    QList<qint64> chain;
    // Walks from the post back through repliedTo to the first post of the thread, putting each
    // earlier post in front: if 3 replies to 2 and 2 to 1, threadOf(3) is [1, 2, 3]. A post with
    // no parent gives value() 0, which ends the loop, and the contains() test stops a cycle.
    for (qint64 at = id; at >= 1 && at <= lastStatusId && !chain.contains(at); at = repliedTo.value(at))
        chain.prepend(at);
    return chain;
}

LocalService::Reply LocalService::post(const Request &request, Endpoint endpoint, const Verified &verified)
{
    const bool today = endpoint == Endpoint::Tweet;
    QString text;
    QList<PostedImage> images;
    qint64 parent = 0;
    if (today) {
        // Today's post is a JSON object with the text; its body is not signed, so it is read only now.
        const QByteArray contentType = request.header("content-type");
        if (contentType.split(';').constFirst().trimmed().toLower() != "application/json")
            return refusal(endpoint, 400, "the body must be application/json");
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
        const QJsonValue value = doc.object().value(u"text"_s);
        // doc.object() of a non-object is empty, so `value` is undefined and the same refusal
        // covers every bad shape.
        if (error.error != QJsonParseError::NoError || !doc.isObject() || !value.isString())
            return refusal(endpoint, 400, "the body must be a JSON object with a text");
        text = value.toString();
        if (doc.object().contains(u"media"_s)) {
            // Media ids are looked up against the poster's token, which is the owner key when a
            // Bearer token was used.
            if (auto refused = postedMedia(doc.object().value(u"media"_s), verified.token, images))
                return *refused;
        }
        if (doc.object().contains(u"reply"_s)) {
            const QJsonValue id = doc.object().value(u"reply"_s).toObject().value(u"in_reply_to_tweet_id"_s);
            static const QRegularExpression digits(u"^[0-9]{1,19}$"_s);
            // Up to 19 digits can exceed 2^63 - 1: for "9999999999999999999" toLongLong() fails
            // and gives 0, which the range check answers with 403.
            if (!id.isString() || !digits.match(id.toString()).hasMatch())
                return refusal(endpoint, 400, "The `reply.in_reply_to_tweet_id` field is not a Tweet id.");
            parent = id.toString().toLongLong();
            if (parent < 1 || parent > lastStatusId)
                return refusal(endpoint, 403,
                               "You attempted to reply to a Tweet that is deleted or not visible to you.");
            if (refuseReplies)
                return refusal(
                    endpoint, 403,
                    "Reply to this conversation is not allowed because you have not been mentioned or "
                    "otherwise engaged by the author of the post you are replying to.");
        }
    } else {
        // verify() refuses a repeated name, so at most one status parameter is present.
        for (const auto &[name, value] : verified.others)
            if (name == u"status")
                text = value;
    }
    if (text.isEmpty())
        return refusal(endpoint, 400, "missing status");
    // The weighted length limit and the duplicate check apply to today's interface only.
    if (today && WeightedLength(text) > WeightedLimit)
        return refusal(endpoint, 403, "Your Tweet text is too long.");
    if (today && lastPostText.value(verified.token) == text)
        return refusal(endpoint, 403, "You are not allowed to create a Tweet with duplicate content.");

    const qint64 at = now();
    constexpr qint64 WindowSecs = 15 * 60;
    // A fixed 15-minute window, begun by the first post after the previous one ended; a limit of
    // zero or less turns it off. With a limit of 3 and a window begun at 1000, a fourth post
    // before 1900 gets 429 with reset 1900.
    if (postsPerWindow > 0) {
        if (at >= windowStart + WindowSecs) {
            windowStart = at;
            postsInWindow = 0;
        }
        if (postsInWindow >= postsPerWindow) {
            Reply reply = refusal(endpoint, 429, "Too Many Requests");
            reply.extraHeaders +=
                {"x-rate-limit-limit: " + QByteArray::number(postsPerWindow), "x-rate-limit-remaining: 0",
                 "x-rate-limit-reset: " + QByteArray::number(windowStart + WindowSecs)};
            return reply;
        }
        // The post is counted before the credit check, so one refused for credit still uses a
        // place in the window.
        ++postsInWindow;
    }

    // A credit of zero refuses, a positive credit is spent one per post, and a negative one never
    // runs out.
    if (credit == 0)
        return refusal(endpoint, 402, "Your account has no credits left to post.");
    if (credit > 0)
        --credit;

    // Ids start at 1 and only grow, which is what the reply check and threadOf() take as the range
    // of posted ids.
    const qint64 id = ++lastStatusId;
    if (parent > 0)
        repliedTo.insert(id, parent);
    Q_EMIT statusPosted(userScreenName, text, id);
    if (!images.isEmpty())
        Q_EMIT imagesPosted(id, images);
    Reply reply;
    reply.posted = true;
    if (today) {
        lastPostText.insert(verified.token, text);
        // Today's interface answers 201 with the id as a string.
        reply.status = 201;
        reply.contentType = "application/json; charset=utf-8";
        const QJsonObject data{{u"id"_s, QString::number(id)}, {u"text"_s, text}};
        reply.body = QJsonDocument(QJsonObject{{u"data"_s, data}}).toJson(QJsonDocument::Compact);
        return reply;
    }
    // The classic interface answers with the status XML under the Reply default status, dated by
    // the time the post was counted.
    reply.contentType = "application/xml; charset=utf-8";
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n  <created_at>" +
                 createdAt(at).toLatin1() + "</created_at>\r\n  <id>" + QByteArray::number(id) +
                 "</id>\r\n  <text>" + xmlEscaped(text).toUtf8() +
                 "</text>\r\n  <truncated>false</truncated>\r\n  <user>\r\n    <id>" + userIdText.toLatin1() +
                 "</id>\r\n    <screen_name>" + userScreenName.toLatin1() +
                 "</screen_name>\r\n  </user>\r\n</status>\r\n";
    return reply;
}
