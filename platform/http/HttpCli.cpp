#include "HttpCli.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "ProxyChoice.h"

#include <QCoreApplication>
#include <QHash>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// Start, phases, status and failure of each exchange, by host and path only: the request header carries
// the Authorization line and the bodies carry tokens, so neither is ever logged.
Q_LOGGING_CATEGORY(lcExchange, "vaziv.exchange", QtInfoMsg)

using namespace Vaziv::Http;

namespace {

// Why `url` cannot be fetched, or null when it can.
const char *unusableReason(const QUrl &url)
{
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return "not an http or https address";
    if (url.host().isEmpty())
        return "the address names no host";
    if (url.scheme() == QLatin1String("https") && !QSslSocket::supportsSsl())
        return "no TLS support is available for an https address";
    return nullptr;
}

int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

// The last TLS session of each origin ("host:port"), for the whole process: every exchange has an object
// of its own, and all of them run on the one thread. A session is kept only from a connection whose
// handshake passed the certificate checks, and offered only to the same host name and port, so a
// resumed connection reaches the peer that was verified for that name.
QHash<QString, QByteArray> &tlsSessions()
{
    static QHash<QString, QByteArray> sessions;
    return sessions;
}

// Connections made ahead of a request (THttpCli::prepareConnection), a few per origin and route at most. Each
// is an exchange of its own that stops where it would write its request; a later exchange to the same
// origin by the same route takes its connection over. They are children of the application, so none
// outlives it.
QList<QPointer<THttpCli>> &readyExchanges()
{
    static QList<QPointer<THttpCli>> exchanges;
    return exchanges;
}

// The origin and the route to it: a connection is used only by a request that would have made the very
// same one.
QString routeKey(const QUrl &url, const Vaziv::Http::ProxyChoice &proxy)
{
    return url.scheme() + QStringLiteral("://") + url.host() + u':' +
           QString::number(url.port(defaultPort(url))) +
           (proxy.direct() ? QString() : QStringLiteral(" via ") + proxy.peer());
}

} // namespace

class THttpCli::Private
{
public:
    // One exchange, one phase at a time, and every change of phase goes through setPhase(), so that the
    // log tells where an exchange stood when it ended. A redirect goes from Head back to Resolving with
    // the next address.
    enum class Phase {
        Idle,       // no exchange under way
        Resolving,  // looking up the name of the origin, or of the proxy
        Connecting, // the TCP connect to the origin, or to the proxy
        Tunnel,     // connected to a proxy, the tunnel to the origin being opened (see Tunnel below)
        Handshake,  // TLS with the origin, after the TCP connect or inside the tunnel
        Head,       // the request on its way, the reply head being read
        Body,       // the reply body being read
        Finishing,  // the outcome known and OnRequestDone queued
        Ready,      // made ahead of a request: connected, tunnel open, TLS verified; held to be taken over
    };
    // The CONNECT tunnel through a proxy, beside the phase; its changes go through setTunnel().
    enum class Tunnel {
        None,       // no proxy: the connection goes to the origin
        Connecting, // the connection to the proxy being made
        Asking,     // CONNECT sent, the proxy's answer being read
        Open,       // the proxy answered with 2xx: what follows goes to the origin
        Failed,     // the proxy cannot be used or reached, or it refused the tunnel
    };

    explicit Private(THttpCli *owner)
        : q(owner)
    {
        idleTimer.setSingleShot(true);
        QObject::connect(&idleTimer, &QTimer::timeout, q, [this] {
            if (phase == Phase::Ready)
                return release(); // held long enough
            fail(Error::Timeout,
                 QStringLiteral("no progress from %1 for %2 ms").arg(waitingOn()).arg(q->Timeout));
        });
        // Progress alone would let a peer that trickles a byte now and then hold the exchange for ever.
        deadlineTimer.setSingleShot(true);
        QObject::connect(&deadlineTimer, &QTimer::timeout, q, [this] {
            fail(Error::Timeout,
                 QStringLiteral("the exchange with %1 took longer than %2 ms").arg(peer).arg(q->Deadline));
        });
    }

    void setPhase(Phase next);
    void setTunnel(Tunnel next);
    static const char *phaseName(Phase phase);
    static const char *tunnelName(Tunnel state);

    // Starting, and the request of each address in turn.
    void start(const QByteArray &startMethod);
    QByteArray buildHeader() const;
    void beginRequest(const QByteArray &header);

    // The connection, step by step.
    void openConnection(const QByteArray &request);
    bool chooseRoute();
    void makeSocket(bool tls);
    void wireSocket(bool tls);
    void adoptSocket(QTcpSocket *ready, bool tls);
    void prepareTls(QSslSocket *ssl);
    void configureTls(QSslSocket *ssl);
    void connectSocket(bool tls);
    void nameFound();
    void connected(bool tls);
    void askProxy();
    void tunnelReply();
    void afterTunnel();
    void proxyFailed(const QString &reason);
    void sendRequest();

    // The reply, step by step.
    void readAvailable();
    void process();
    void readHead();
    void readBody();
    void readLengthBody();
    void readChunkedBody();
    void readBodyUntilClose();
    void deliver(QByteArrayView data);

    // Endings.
    void connectionEnded();
    void socketError(QAbstractSocket::SocketError error);
    void connectFailed(QAbstractSocket::SocketError error);
    void bodiless();
    void tooLarge();
    void docEnd();
    void fail(Error error, const QString &reason);
    void scheduleDone(Error error);
    void teardown();

    QString waitingOn() const;
    QString proxyName() const;
    void progress();
    // Connections made ahead of a request.
    void hold();
    void release();
    QTcpSocket *takeReady();

    THttpCli *q;
    QTimer idleTimer;
    QTimer deadlineTimer;
    QTcpSocket *socket = nullptr;
    Phase phase = Phase::Idle;
    Tunnel tunnel = Tunnel::None;
    // Bumped by every end of an exchange that must raise nothing more, so that a queued OnRequestDone
    // of an aborted exchange finds itself stale.
    quint64 generation = 0;

    // What the owner reads back: the last status line's status and the outcome.
    int statusCode = 0;
    Error lastError = Error::NoError;
    QString lastErrorString;

    QUrl url;
    QString peer; // host:port, for messages and the log
    QByteArray method;
    QByteArray body;
    bool firstRequest = true;
    int redirects = 0;

    QByteArray received;
    qsizetype previousSize = 0;
    ReplyHead head;
    Framing framing;
    qint64 bodyRemaining = 0;
    qint64 bodyBytes = 0;
    qsizetype partialSize = 0; // data bytes of a chunk in progress, waiting in `received`
    QString tlsError;
    bool requestWritten = false;
    ProxyChoice proxy;
    QByteArray request; // the header and body, once the connection is ready for them
    // Only making a connection, for a later exchange to take over; the time it is held for, from the last
    // prepareConnection() for it.
    bool ahead = false;
    int holdMs = 0;
    QString route; // routeKey() of the connection, once it is chosen
};

const char *THttpCli::Private::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return "idle";
    case Phase::Resolving:
        return "resolving";
    case Phase::Connecting:
        return "connecting";
    case Phase::Tunnel:
        return "tunnelling";
    case Phase::Handshake:
        return "handshake";
    case Phase::Head:
        return "head";
    case Phase::Body:
        return "body";
    case Phase::Finishing:
        return "finishing";
    case Phase::Ready:
        return "ready";
    }
    return "?";
}

const char *THttpCli::Private::tunnelName(Tunnel state)
{
    switch (state) {
    case Tunnel::None:
        return "none";
    case Tunnel::Connecting:
        return "connecting";
    case Tunnel::Asking:
        return "asking";
    case Tunnel::Open:
        return "open";
    case Tunnel::Failed:
        return "failed";
    }
    return "?";
}

// The one place where an exchange changes phase. The line names the peer and the two phases only.
void THttpCli::Private::setPhase(Phase next)
{
    if (next == phase)
        return;
    qCDebug(lcExchange, "%s: %s -> %s", qUtf8Printable(peer), phaseName(phase), phaseName(next));
    phase = next;
}

void THttpCli::Private::setTunnel(Tunnel next)
{
    if (next == tunnel)
        return;
    qCDebug(lcExchange, "%s: tunnel %s -> %s", qUtf8Printable(peer), tunnelName(tunnel), tunnelName(next));
    tunnel = next;
}

void THttpCli::Private::start(const QByteArray &startMethod)
{
    if (phase != Phase::Idle)
        throw EHttpException("HTTP component " + q->objectName().toStdString() + " is busy");
    const bool post = startMethod == "POST";
    if (post && (!q->SendStream || !q->SendStream->isReadable()))
        throw EHttpException("HTTP component has nothing to post or put");
    const QUrl target(q->URL);
    if (const char *why = unusableReason(target))
        throw EHttpException(std::string("HTTP component cannot use the address: ") + why);

    url = target;
    method = startMethod;
    firstRequest = true;
    redirects = 0;
    body = post ? q->SendStream->readAll() : QByteArray();
    const QByteArray header = buildHeader();
    if (header.isNull())
        throw EHttpException("HTTP component refuses a header value that holds a line break");
    statusCode = 0;
    lastError = Error::NoError;
    lastErrorString.clear();
    requestWritten = false;
    if (q->Deadline > 0)
        deadlineTimer.start(q->Deadline);
    else
        deadlineTimer.stop();
    beginRequest(header);
}

QByteArray THttpCli::Private::buildHeader() const
{
    RequestValues values;
    values.method = method;
    values.url = url;
    values.version = q->RequestVer;
    values.accept = q->Accept;
    values.referer = q->Reference;
    values.contentType = q->ContentTypePost;
    values.agent = q->Agent;
    // The extra line carries the request's credentials; a redirect target gets none of them.
    if (firstRequest) {
        values.extraLine = q->ExtraSendHeader;
        values.moreLines = q->ExtraHeaders;
    }
    values.contentLength = body.size();
    return requestHeader(values);
}

void THttpCli::Private::beginRequest(const QByteArray &header)
{
    received.clear();
    previousSize = 0;
    head = {};
    framing = {};
    bodyBytes = 0;
    partialSize = 0;
    tlsError.clear();
    const QString host = url.host();
    peer = (host.contains(u':') ? u'[' + host + u']' : host) + u':' +
           QString::number(url.port(defaultPort(url)));
    qCDebug(lcExchange, "%s %s://%s%s", method.constData(), qUtf8Printable(url.scheme()),
            qUtf8Printable(peer), qUtf8Printable(url.path()));

    openConnection(header + body);
}

// The connection of one exchange, ready for `bytes`: straight to the origin, or through a CONNECT tunnel
// when the environment names a proxy for it; then TLS for an https address.
//
// Through a proxy an http address is tunnelled as well, rather than sent to the proxy in absolute form:
// the origin then gets the same bytes with or without a proxy, and the proxy sees neither the
// Authorization line nor the body. A proxy that allows CONNECT only to port 443 refuses such a tunnel,
// which ends the exchange with a reason that names the proxy.
void THttpCli::Private::openConnection(const QByteArray &bytes)
{
    request = bytes;
    if (!chooseRoute())
        return;
    const bool tls = url.scheme() == QLatin1String("https");
    route = routeKey(url, proxy);
    // A connection made ahead to the same origin by the same route takes the place of a new one: the same
    // checks were made on it, and the request goes out on it at once.
    if (QTcpSocket *ready = ahead ? nullptr : takeReady())
        return adoptSocket(ready, tls);
    makeSocket(tls);
    connectSocket(tls);
}

// The proxy for this address, if any; false when the one named cannot be used, which ends the exchange.
bool THttpCli::Private::chooseRoute()
{
    proxy = chooseProxy(url, QProcessEnvironment::systemEnvironment());
    if (proxy.unusable) {
        proxyFailed(QStringLiteral("the proxy in %1 cannot be used: %2")
                        .arg(proxy.setting, QLatin1String(proxy.unusable)));
        return false;
    }
    if (!proxy.direct())
        qCDebug(lcExchange, "%s through the proxy %s", qUtf8Printable(peer), qUtf8Printable(proxyName()));
    setTunnel(proxy.direct() ? Tunnel::None : Tunnel::Connecting);
    return true;
}

void THttpCli::Private::makeSocket(bool tls)
{
    socket = tls ? new QSslSocket(q) : new QTcpSocket(q);
    // The proxy is chosen above, by the rules of chooseProxy() alone. Qt's own choice, made from the same
    // variables by other rules, would route this socket too: a socket to the proxy would then be sent to the
    // proxy, and an address exempted by no_proxy or meant for another scheme through it.
    socket->setProxy(QNetworkProxy::NoProxy);
    wireSocket(tls);
    if (tls)
        configureTls(static_cast<QSslSocket *>(socket));
}

// A connection made ahead, now this exchange's: it hears the socket from here on and writes its request.
void THttpCli::Private::adoptSocket(QTcpSocket *ready, bool tls)
{
    socket = ready;
    socket->setParent(q);
    wireSocket(tls);
    if (tunnel != Tunnel::None)
        setTunnel(Tunnel::Open);
    qCDebug(lcExchange, "%s: on a connection made ahead", qUtf8Printable(peer));
    progress();
    sendRequest();
}

void THttpCli::Private::wireSocket(bool tls)
{
    QObject::connect(socket, &QAbstractSocket::hostFound, q, [this] { nameFound(); });
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this] {
        // Counted once the bytes are out of our hands; the CONNECT request to a proxy is not the request.
        if (phase == Phase::Head || phase == Phase::Body)
            requestWritten = true;
        progress();
    });
    QObject::connect(socket, &QIODevice::readyRead, q, [this] { readAvailable(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q,
                     [this](QAbstractSocket::SocketError error) { socketError(error); });
    QObject::connect(socket, &QAbstractSocket::disconnected, q, [this] { connectionEnded(); });
    QObject::connect(socket, &QAbstractSocket::connected, q, [this, tls] { connected(tls); });
    if (tls)
        prepareTls(static_cast<QSslSocket *>(socket));
}

void THttpCli::Private::configureTls(QSslSocket *ssl)
{
    QSslConfiguration config = ssl->sslConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    config.setSessionTicket(tlsSessions().value(peer));
    ssl->setSslConfiguration(config);
    // Checked against the origin's name, also when the connection goes to a proxy.
    ssl->setPeerVerifyName(url.host());
}

void THttpCli::Private::prepareTls(QSslSocket *ssl)
{
    QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, q, [this] { progress(); });
    // No error is ever ignored: an untrusted certificate or a name that does not match ends the
    // handshake, and with it the exchange.
    QObject::connect(ssl, &QSslSocket::sslErrors, q, [this](const QList<QSslError> &errors) {
        if (tlsError.isEmpty() && !errors.isEmpty())
            tlsError = errors.first().errorString();
    });
    const QString origin = peer;
    // A TLS 1.2 session is known once the handshake is done; TLS 1.3 tickets come after it.
    const auto keepSession = [ssl, origin] {
        const QByteArray session = ssl->sslConfiguration().sessionTicket();
        if (!session.isEmpty())
            tlsSessions().insert(origin, session);
    };
    QObject::connect(ssl, &QSslSocket::newSessionTicketReceived, q, keepSession);
    QObject::connect(ssl, &QSslSocket::encrypted, q, [this, keepSession] {
        keepSession();
        progress();
        sendRequest();
    });
}

// The phase is set first: the socket may report the name found, or fail, before it returns.
void THttpCli::Private::connectSocket(bool tls)
{
    setPhase(Phase::Resolving);
    progress();
    if (tunnel != Tunnel::None)
        socket->connectToHost(proxy.host, proxy.port);
    else if (tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(url.host(),
                                                                  quint16(url.port(defaultPort(url))));
    else
        socket->connectToHost(url.host(), quint16(url.port(defaultPort(url))));
}

void THttpCli::Private::nameFound()
{
    progress();
    if (phase == Phase::Resolving)
        setPhase(Phase::Connecting);
}

void THttpCli::Private::connected(bool tls)
{
    progress();
    if (tunnel == Tunnel::Connecting)
        askProxy();
    else if (tls)
        setPhase(Phase::Handshake);
    else
        sendRequest();
}

void THttpCli::Private::askProxy()
{
    setPhase(Phase::Tunnel);
    setTunnel(Tunnel::Asking);
    QByteArray connect = "CONNECT " + peer.toUtf8() + " HTTP/1.1\r\nHost: " + peer.toUtf8() + "\r\n";
    if (proxy.credentials)
        connect += "Proxy-Authorization: " + proxy.basicCredentials() + "\r\n";
    socket->write(connect + "\r\n");
}

QString THttpCli::Private::proxyName() const
{
    return QStringLiteral("%1 (%2)").arg(proxy.peer(), proxy.setting);
}

QString THttpCli::Private::waitingOn() const
{
    if (tunnel == Tunnel::Connecting || tunnel == Tunnel::Asking)
        return QStringLiteral("the proxy ") + proxyName();
    return peer;
}

// The proxy's answer to CONNECT: any 2xx opens the tunnel and has no body; anything else ends the
// exchange. Its status is the proxy's, not the origin's, so it is not the exchange's status.
void THttpCli::Private::tunnelReply()
{
    const HeadResult r = parseReplyHead(received, previousSize);
    if (r.result == Parse::NeedMore) {
        previousSize = received.size();
        return;
    }
    if (r.result == Parse::Malformed)
        return proxyFailed(
            QStringLiteral("malformed reply from the proxy %1: %2").arg(proxyName(), QLatin1String(r.why)));
    const int answer = r.head.status;
    qCDebug(lcExchange, "%s: the proxy answers %d", qUtf8Printable(peer), answer);
    if (answer == 407)
        return proxyFailed(
            proxy.credentials
                ? QStringLiteral("the proxy %1 did not accept its credentials (status 407)").arg(proxyName())
                : QStringLiteral("the proxy %1 asks for credentials (status 407)").arg(proxyName()));
    if (answer < 200 || answer > 299)
        return proxyFailed(QStringLiteral("the proxy %1 refused the connection to %2 (status %3)")
                               .arg(proxyName(), peer)
                               .arg(answer));
    // Nothing may follow the answer before the request is out: the origin speaks only when spoken to.
    if (received.size() > r.used)
        return proxyFailed(
            QStringLiteral("malformed reply from the proxy %1: bytes past its answer").arg(proxyName()));
    received.clear();
    previousSize = 0;
    setTunnel(Tunnel::Open);
    afterTunnel();
}

void THttpCli::Private::afterTunnel()
{
    if (url.scheme() == QLatin1String("https")) {
        setPhase(Phase::Handshake);
        static_cast<QSslSocket *>(socket)->startClientEncryption();
        return;
    }
    sendRequest();
}

void THttpCli::Private::proxyFailed(const QString &reason)
{
    setTunnel(Tunnel::Failed);
    fail(Error::ProxyFailed, reason);
}

void THttpCli::Private::sendRequest()
{
    if (ahead)
        return hold();
    setPhase(Phase::Head);
    socket->write(request);
}

// The connection is made: it waits for the exchange that takes it over, for the time asked, and is let go
// without a word when it closes or is not taken by then.
void THttpCli::Private::hold()
{
    setPhase(Phase::Ready);
    deadlineTimer.stop();
    idleTimer.start(holdMs);
}

void THttpCli::Private::release()
{
    readyExchanges().removeAll(q);
    ++generation;
    teardown();
    deadlineTimer.stop();
    setPhase(Phase::Idle);
    q->deleteLater();
}

// The held connection for this exchange's origin and route, now this exchange's to use; null when there is
// none, or the one there is no longer fit for a request (closed, or the peer has spoken unasked).
QTcpSocket *THttpCli::Private::takeReady()
{
    // One still being made is not waited for: this request then makes its own, as it always has.
    const QList<QPointer<THttpCli>> exchanges = readyExchanges();
    for (const QPointer<THttpCli> &other : exchanges) {
        if (!other || other->d->route != route || other->d->phase != Phase::Ready)
            continue;
        Private *held = other->d.get();
        QTcpSocket *taken = held->socket;
        const bool usable =
            taken->state() == QAbstractSocket::ConnectedState && taken->bytesAvailable() == 0 &&
            (url.scheme() != QLatin1String("https") || static_cast<QSslSocket *>(taken)->isEncrypted());
        if (!usable) {
            held->release();
            continue;
        }
        QObject::disconnect(taken, nullptr, other, nullptr);
        held->socket = nullptr;
        held->release();
        return taken;
    }
    return nullptr;
}

void THttpCli::Private::progress()
{
    if (phase == Phase::Ready)
        return; // the hold runs from the last prepareConnection(), not from the traffic
    if (q->Timeout > 0)
        idleTimer.start(q->Timeout);
    else
        idleTimer.stop();
}

void THttpCli::Private::readAvailable()
{
    if (phase != Phase::Tunnel && phase != Phase::Head && phase != Phase::Body)
        return;
    const QByteArray more = socket->readAll();
    if (more.isEmpty())
        return;
    progress();
    received += more;
    if (phase == Phase::Tunnel)
        tunnelReply();
    else
        process();
}

// What has arrived of the reply: the head once it is whole, then as much of the body as is there.
void THttpCli::Private::process()
{
    if (phase == Phase::Head)
        readHead();
    if (phase == Phase::Body)
        readBody();
}

void THttpCli::Private::readHead()
{
    const HeadResult r = parseReplyHead(received, previousSize);
    if (r.result == Parse::NeedMore) {
        previousSize = received.size();
        return;
    }
    if (r.result == Parse::Malformed)
        return fail(Error::MalformedReply,
                    QStringLiteral("malformed reply from %1: %2").arg(peer, QLatin1String(r.why)));
    head = r.head;
    received.remove(0, r.used);
    statusCode = head.status;
    framing = replyFraming(head);
    qCDebug(lcExchange, "%s: status %d", qUtf8Printable(peer), head.status);
    if (framing.why)
        return fail(Error::MalformedReply,
                    QStringLiteral("malformed reply from %1: %2").arg(peer, QLatin1String(framing.why)));
    if (framing.kind == BodyKind::None)
        return bodiless();
    if (framing.kind == BodyKind::Length && framing.length > q->MaxBody)
        return tooLarge();
    setPhase(Phase::Body);
    bodyRemaining = framing.length;
}

void THttpCli::Private::readBody()
{
    switch (framing.kind) {
    case BodyKind::Length:
        return readLengthBody();
    case BodyKind::Chunked:
        return readChunkedBody();
    case BodyKind::UntilClose:
        return readBodyUntilClose();
    case BodyKind::None:
        return;
    }
}

void THttpCli::Private::readLengthBody()
{
    const qsizetype take = qsizetype(qMin<qint64>(bodyRemaining, received.size()));
    deliver(QByteArrayView(received).first(take));
    bodyRemaining -= take;
    // Bytes past the length are not ours: the connection is closed right after the reply.
    received.clear();
    if (bodyRemaining == 0)
        docEnd();
}

void THttpCli::Private::readChunkedBody()
{
    const ChunkResult r = decodeChunked(received);
    // The chunk in progress counts as well: its bytes wait in the buffer until it is whole.
    const qint64 pending = r.result == Parse::NeedMore ? r.partialSize : 0;
    if (bodyBytes + r.data.size() + pending > q->MaxBody)
        return tooLarge();
    deliver(r.data);
    // The decoded part of a chunked body is not handed on when the coding goes wrong later:
    // what follows a framing error cannot be told apart from what the peer meant to send.
    if (r.result == Parse::Malformed)
        return fail(Error::MalformedReply,
                    QStringLiteral("malformed reply from %1: %2").arg(peer, QLatin1String(r.why)));
    if (r.result == Parse::Complete || r.lastChunkRead)
        return docEnd();
    received.remove(0, r.used);
    partialSize = r.partialSize;
}

void THttpCli::Private::readBodyUntilClose()
{
    if (bodyBytes + received.size() > q->MaxBody)
        return tooLarge();
    deliver(received);
    received.clear();
}

void THttpCli::Private::deliver(QByteArrayView data)
{
    if (data.isEmpty())
        return;
    bodyBytes += data.size();
    if (q->RcvdStream)
        q->RcvdStream->write(data.data(), data.size());
}

void THttpCli::Private::connectionEnded()
{
    if (phase == Phase::Ready)
        return release();
    if (phase == Phase::Resolving || phase == Phase::Connecting || phase == Phase::Tunnel ||
        phase == Phase::Handshake)
        return socketError(socket->error());
    if (phase != Phase::Head && phase != Phase::Body)
        return;
    // What arrived before the close is read first; it may complete the reply on its own.
    if (socket->bytesAvailable() > 0) {
        received += socket->readAll();
        process();
        if (phase != Phase::Head && phase != Phase::Body)
            return;
    }
    if (phase == Phase::Head)
        return fail(
            Error::ConnectionLost,
            received.isEmpty()
                ? QStringLiteral("%1 closed the connection without a reply").arg(peer)
                : QStringLiteral("%1 closed the connection in the middle of the reply header").arg(peer));
    // Only a body without a length ends with the connection. One cut short of its length or its last chunk
    // is no reply: a part of it can read as a whole one, a token reply without its secret among them.
    if (framing.kind == BodyKind::UntilClose)
        return bodyBytes > 0 ? docEnd() : bodiless();
    if (bodyBytes > 0 || partialSize > 0 || !received.isEmpty())
        return fail(Error::ConnectionLost,
                    QStringLiteral("%1 closed the connection in the middle of the reply body").arg(peer));
    fail(Error::ConnectionLost, QStringLiteral("%1 closed the connection before the reply body").arg(peer));
}

void THttpCli::Private::socketError(QAbstractSocket::SocketError error)
{
    switch (phase) {
    case Phase::Head:
    case Phase::Body:
        // A close or a reset while the reply is read: whatever arrived decides the outcome.
        return connectionEnded();
    case Phase::Tunnel:
        if (socket->bytesAvailable() > 0) {
            received += socket->readAll();
            tunnelReply();
            if (phase != Phase::Tunnel)
                return;
        }
        return proxyFailed(
            QStringLiteral("the proxy %1 closed the connection before it answered").arg(proxyName()));
    case Phase::Resolving:
    case Phase::Connecting:
        return connectFailed(error);
    case Phase::Handshake:
        return fail(Error::TlsFailed, QStringLiteral("TLS handshake with %1 failed: %2")
                                          .arg(peer, tlsError.isEmpty() ? socket->errorString() : tlsError));
    case Phase::Ready:
        return release();
    case Phase::Idle:
    case Phase::Finishing:
        return;
    }
}

// No connection to the proxy or the origin. A direct TLS connection reports a failed handshake here too,
// since the socket is still connecting while it runs.
void THttpCli::Private::connectFailed(QAbstractSocket::SocketError error)
{
    if (tunnel != Tunnel::None) {
        if (error == QAbstractSocket::HostNotFoundError)
            return proxyFailed(QStringLiteral("the proxy %1 is not found").arg(proxyName()));
        if (error == QAbstractSocket::ConnectionRefusedError)
            return proxyFailed(QStringLiteral("the proxy %1 refused the connection").arg(proxyName()));
        return proxyFailed(
            QStringLiteral("cannot connect to the proxy %1: %2").arg(proxyName(), socket->errorString()));
    }
    if (error == QAbstractSocket::HostNotFoundError)
        return fail(Error::HostNotFound, QStringLiteral("host %1 not found").arg(url.host()));
    if (error != QAbstractSocket::SslHandshakeFailedError && tlsError.isEmpty()) {
        if (error == QAbstractSocket::ConnectionRefusedError)
            return fail(Error::ConnectionRefused, QStringLiteral("%1 refused the connection").arg(peer));
        return fail(Error::ConnectionRefused,
                    QStringLiteral("cannot connect to %1: %2").arg(peer, socket->errorString()));
    }
    fail(Error::TlsFailed, QStringLiteral("TLS handshake with %1 failed: %2")
                               .arg(peer, tlsError.isEmpty() ? socket->errorString() : tlsError));
}

void THttpCli::Private::bodiless()
{
    // Only a redirect status makes a Location line a redirect: followed on any other, it would turn a
    // refusal into whatever the next address answers.
    const bool redirect = head.status == 301 || head.status == 302 || head.status == 303 ||
                          head.status == 307 || head.status == 308;
    const QByteArray location = head.field("Location");
    if (!redirect || location.isEmpty() || !q->FollowRelocation)
        return fail(Error::NoBody,
                    QStringLiteral("the reply from %1 (status %2) has no body").arg(peer).arg(head.status));
    if (redirects >= q->LocationChangeMaxCount)
        return fail(Error::TooManyRedirects,
                    QStringLiteral("more than %1 redirects in a row").arg(q->LocationChangeMaxCount));
    const QUrl next = redirectTarget(url, location);
    if (const char *why = unusableReason(next))
        return fail(Error::InvalidUrl, QStringLiteral("%1 redirects to an address that cannot be used: %2")
                                           .arg(peer, QLatin1String(why)));
    // What comes back in the clear could come from anyone on the way.
    if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
        return fail(Error::InvalidUrl,
                    QStringLiteral("%1 redirects from https to an address without TLS").arg(peer));

    // The next request is a fresh exchange on a new connection. A POST goes on as a GET without its body
    // whatever the status, as user agents have long done with 301 and 302; nothing is posted twice.
    ++redirects;
    qCDebug(lcExchange, "%s: redirect %d", qUtf8Printable(peer), redirects);
    teardown();
    url = next;
    method = "GET";
    body.clear();
    firstRequest = false;
    const QByteArray header = buildHeader();
    if (header.isNull())
        return fail(Error::InvalidUrl, QStringLiteral("%1 redirects to an unusable address").arg(peer));
    beginRequest(header);
}

void THttpCli::Private::tooLarge()
{
    fail(Error::ReplyTooLarge,
         QStringLiteral("the reply from %1 is larger than %2 bytes").arg(peer).arg(q->MaxBody));
}

void THttpCli::Private::docEnd()
{
    qCDebug(lcExchange, "%s: body of %lld bytes", qUtf8Printable(peer), static_cast<long long>(bodyBytes));
    teardown();
    deadlineTimer.stop();
    setPhase(Phase::Finishing);
    const quint64 current = generation;
    const QPointer<THttpCli> alive(q);
    Q_EMIT q->OnDocEnd(q);
    // The handler may have aborted this exchange; then nothing more is raised.
    if (!alive || current != generation)
        return;
    scheduleDone(Error::NoError);
}

void THttpCli::Private::fail(Error error, const QString &reason)
{
    if (ahead) {
        // Nobody waits for a connection made ahead: the request that would have used it makes its own.
        qCDebug(lcExchange, "%s: no connection made ahead: %s", qUtf8Printable(peer), qUtf8Printable(reason));
        return release();
    }
    qCInfo(lcExchange, "%s", qUtf8Printable(reason));
    teardown();
    deadlineTimer.stop();
    lastError = error;
    lastErrorString = reason;
    scheduleDone(error);
}

void THttpCli::Private::scheduleDone(Error outcome)
{
    setPhase(Phase::Finishing);
    // Always from a later turn of the loop, never from inside the socket's own signal, so the receiver
    // may release the exchange there. A destroyed object takes the queued call with it.
    const quint64 current = generation;
    QMetaObject::invokeMethod(
        q,
        [this, current, outcome] {
            if (current != generation || phase != Phase::Finishing)
                return;
            setPhase(Phase::Idle);
            Q_EMIT q->OnRequestDone(q, outcome);
        },
        Qt::QueuedConnection);
}

void THttpCli::Private::teardown()
{
    idleTimer.stop();
    if (!socket)
        return;
    // This may run inside one of the socket's own signals, so it is released later, and hears nothing
    // from here on.
    QObject::disconnect(socket, nullptr, q, nullptr);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
}

THttpCli::THttpCli(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{}

THttpCli::~THttpCli()
{
    Abort();
}

int THttpCli::StatusCode() const
{
    return d->statusCode;
}

QByteArray THttpCli::ReplyHeader(QByteArrayView name) const
{
    return d->head.field(name);
}

THttpCli::Error THttpCli::error() const
{
    return d->lastError;
}

QString THttpCli::errorString() const
{
    return d->lastErrorString;
}

bool THttpCli::requestWritten() const
{
    return d->requestWritten;
}

void THttpCli::GetASync()
{
    d->start("GET");
}

void THttpCli::PostASync()
{
    d->start("POST");
}

void THttpCli::forgetTlsSessions()
{
    tlsSessions().clear();
}

void THttpCli::prepareConnection(const QUrl &url, int holdMs, int count)
{
    if (unusableReason(url) || !QCoreApplication::instance())
        return;
    const ProxyChoice proxy = chooseProxy(url, QProcessEnvironment::systemEnvironment());
    if (proxy.unusable)
        return;
    const QString route = routeKey(url, proxy);
    int there = 0;
    for (const QPointer<THttpCli> &other : std::as_const(readyExchanges())) {
        if (other && other->d->route == route) {
            ++there;
            other->d->holdMs = holdMs;
            if (other->d->phase == Private::Phase::Ready)
                other->d->idleTimer.start(holdMs);
        }
    }
    for (; there < count; ++there)
        prepareOne(url, route, holdMs);
}

void THttpCli::prepareOne(const QUrl &url, const QString &route, int holdMs)
{
    auto *exchange = new THttpCli(QCoreApplication::instance());
    exchange->setObjectName(QStringLiteral("ready connection"));
    Private *d = exchange->d.get();
    d->ahead = true;
    d->holdMs = holdMs;
    d->route = route;
    d->url = url;
    d->method = "CONNECT";
    d->firstRequest = true;
    readyExchanges().append(exchange);
    if (exchange->Deadline > 0)
        d->deadlineTimer.start(exchange->Deadline);
    d->beginRequest(QByteArray());
}

void THttpCli::dropPreparedConnections()
{
    const QList<QPointer<THttpCli>> all = std::exchange(readyExchanges(), {});
    for (const QPointer<THttpCli> &exchange : all)
        if (exchange)
            exchange->d->release();
}

int THttpCli::preparedConnections()
{
    int ready = 0;
    for (const QPointer<THttpCli> &exchange : std::as_const(readyExchanges()))
        if (exchange && exchange->d->phase == Private::Phase::Ready)
            ++ready;
    return ready;
}

void THttpCli::Abort()
{
    if (d->phase == Private::Phase::Idle)
        return;
    ++d->generation;
    d->teardown();
    d->deadlineTimer.stop();
    d->setPhase(Private::Phase::Idle);
}
