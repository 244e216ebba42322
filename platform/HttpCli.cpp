#include "HttpCli.h"

#include "HttpReply.h"
#include "HttpRequest.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// Start, status and failure of each exchange, by host and path only: the request header carries the
// Authorization line and the bodies carry tokens, so neither is ever logged.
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

} // namespace

class THttpCli::Private
{
public:
    // Connecting: name resolution and TCP connect. Handshake: TLS, after the TCP connect. Head and Body:
    // the request is on its way and the reply is being read. Finishing: the outcome is known and
    // OnRequestDone is queued.
    enum class Phase { Idle, Connecting, Handshake, Head, Body, Finishing };

    explicit Private(THttpCli *owner)
        : q(owner)
    {
        idleTimer.setSingleShot(true);
        QObject::connect(&idleTimer, &QTimer::timeout, q, [this] {
            fail(Error::Timeout, QStringLiteral("no progress from %1 for %2 ms").arg(peer).arg(q->Timeout));
        });
    }

    void start(const QByteArray &startMethod);
    QByteArray buildHeader() const;
    void beginRequest(const QByteArray &header);
    void sendRequest();
    void readAvailable();
    void process();
    void deliver(QByteArrayView data);
    void connectionEnded();
    void socketError(QAbstractSocket::SocketError error);
    void bodiless();
    void tooLarge();
    void docEnd();
    void fail(Error error, const QString &reason);
    void scheduleDone(Error error);
    void teardown();
    void progress();

    THttpCli *q;
    QTimer idleTimer;
    QTcpSocket *socket = nullptr;
    Phase phase = Phase::Idle;
    // Bumped by every end of an exchange that must raise nothing more, so that a queued OnRequestDone
    // of an aborted exchange finds itself stale.
    quint64 generation = 0;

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
    qsizetype partialOffset = 0;
    qsizetype partialSize = 0;
    QString tlsError;
};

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
    q->statusCode = 0;
    q->lastError = Error::NoError;
    q->lastErrorString.clear();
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
    if (firstRequest)
        values.extraLine = q->ExtraSendHeader;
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
    partialOffset = partialSize = 0;
    tlsError.clear();
    const QString host = url.host();
    peer = (host.contains(u':') ? u'[' + host + u']' : host) + u':' +
           QString::number(url.port(defaultPort(url)));
    const bool tls = url.scheme() == QLatin1String("https");
    qCDebug(lcExchange, "%s %s://%s%s", method.constData(), qUtf8Printable(url.scheme()),
            qUtf8Printable(peer), qUtf8Printable(url.path()));

    socket = tls ? new QSslSocket(q) : new QTcpSocket(q);
    QObject::connect(socket, &QAbstractSocket::hostFound, q, [this] { progress(); });
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this] { progress(); });
    QObject::connect(socket, &QIODevice::readyRead, q, [this] { readAvailable(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q,
                     [this](QAbstractSocket::SocketError error) { socketError(error); });
    QObject::connect(socket, &QAbstractSocket::disconnected, q, [this] { connectionEnded(); });
    const QByteArray request = header + body;
    if (tls) {
        auto *ssl = static_cast<QSslSocket *>(socket);
        QObject::connect(ssl, &QAbstractSocket::connected, q, [this] {
            phase = Phase::Handshake;
            progress();
        });
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, q, [this] { progress(); });
        // No error is ever ignored: an untrusted certificate or a name that does not match ends the
        // handshake, and with it the exchange.
        QObject::connect(ssl, &QSslSocket::sslErrors, q, [this](const QList<QSslError> &errors) {
            if (tlsError.isEmpty() && !errors.isEmpty())
                tlsError = errors.first().errorString();
        });
        QObject::connect(ssl, &QSslSocket::encrypted, q, [this, request] {
            progress();
            phase = Phase::Head;
            socket->write(request);
        });
        QSslConfiguration config = ssl->sslConfiguration();
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->setSslConfiguration(config);
        phase = Phase::Connecting;
        progress();
        ssl->connectToHostEncrypted(url.host(), quint16(url.port(defaultPort(url))));
    } else {
        QObject::connect(socket, &QAbstractSocket::connected, q, [this, request] {
            progress();
            phase = Phase::Head;
            socket->write(request);
        });
        phase = Phase::Connecting;
        progress();
        socket->connectToHost(url.host(), quint16(url.port(defaultPort(url))));
    }
}

void THttpCli::Private::progress()
{
    if (q->Timeout > 0)
        idleTimer.start(q->Timeout);
    else
        idleTimer.stop();
}

void THttpCli::Private::readAvailable()
{
    if (phase != Phase::Head && phase != Phase::Body)
        return;
    const QByteArray more = socket->readAll();
    if (more.isEmpty())
        return;
    progress();
    received += more;
    process();
}

void THttpCli::Private::process()
{
    for (;;) {
        if (phase == Phase::Head) {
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
            q->statusCode = head.status;
            framing = replyFraming(head);
            qCDebug(lcExchange, "%s: status %d", qUtf8Printable(peer), head.status);
            if (framing.why)
                return fail(
                    Error::MalformedReply,
                    QStringLiteral("malformed reply from %1: %2").arg(peer, QLatin1String(framing.why)));
            if (framing.kind == BodyKind::None)
                return bodiless();
            if (framing.kind == BodyKind::Length && framing.length > MaxBodyBytes)
                return tooLarge();
            phase = Phase::Body;
            bodyRemaining = framing.length;
            continue;
        }
        if (phase != Phase::Body)
            return;
        switch (framing.kind) {
        case BodyKind::Length: {
            const qsizetype take = qsizetype(qMin<qint64>(bodyRemaining, received.size()));
            deliver(QByteArrayView(received).first(take));
            bodyRemaining -= take;
            // Bytes past the length are not ours: the connection is closed right after the reply.
            received.clear();
            if (bodyRemaining == 0)
                docEnd();
            return;
        }
        case BodyKind::Chunked: {
            const ChunkResult r = decodeChunked(received);
            // The chunk in progress counts as well: its bytes wait in the buffer until it is whole.
            const qint64 pending = r.result == Parse::NeedMore ? r.partialSize : 0;
            if (bodyBytes + r.data.size() + pending > MaxBodyBytes)
                return tooLarge();
            deliver(r.data);
            // The decoded part of a chunked body is not handed on when the coding goes wrong later:
            // what follows a framing error cannot be told apart from what the peer meant to send.
            if (r.result == Parse::Malformed)
                return fail(Error::MalformedReply,
                            QStringLiteral("malformed reply from %1: %2").arg(peer, QLatin1String(r.why)));
            if (r.result == Parse::Complete)
                return docEnd();
            received.remove(0, r.used);
            partialSize = r.partialSize;
            partialOffset = partialSize > 0 ? r.partialOffset - r.used : 0;
            return;
        }
        case BodyKind::UntilClose:
            if (bodyBytes + received.size() > MaxBodyBytes)
                return tooLarge();
            deliver(received);
            received.clear();
            return;
        case BodyKind::None:
            return;
        }
    }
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
    if (phase == Phase::Connecting || phase == Phase::Handshake)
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
    // HTTP/1.0 lets a body end with the connection; a body cut short is handed on with what arrived.
    if (framing.kind == BodyKind::Chunked)
        deliver(QByteArrayView(received).sliced(partialOffset, partialSize));
    if (bodyBytes > 0)
        return docEnd();
    if (framing.kind == BodyKind::UntilClose)
        return bodiless();
    fail(Error::ConnectionLost, QStringLiteral("%1 closed the connection before the reply body").arg(peer));
}

void THttpCli::Private::socketError(QAbstractSocket::SocketError error)
{
    switch (phase) {
    case Phase::Head:
    case Phase::Body:
        // A close or a reset while the reply is read: whatever arrived decides the outcome.
        return connectionEnded();
    case Phase::Connecting:
        if (error == QAbstractSocket::HostNotFoundError)
            return fail(Error::HostNotFound, QStringLiteral("host %1 not found").arg(url.host()));
        if (error != QAbstractSocket::SslHandshakeFailedError && tlsError.isEmpty()) {
            if (error == QAbstractSocket::ConnectionRefusedError)
                return fail(Error::ConnectionRefused, QStringLiteral("%1 refused the connection").arg(peer));
            return fail(Error::ConnectionRefused,
                        QStringLiteral("cannot connect to %1: %2").arg(peer, socket->errorString()));
        }
        [[fallthrough]];
    case Phase::Handshake:
        return fail(Error::TlsFailed, QStringLiteral("TLS handshake with %1 failed: %2")
                                          .arg(peer, tlsError.isEmpty() ? socket->errorString() : tlsError));
    case Phase::Idle:
    case Phase::Finishing:
        return;
    }
}

void THttpCli::Private::bodiless()
{
    const QByteArray location = head.field("Location");
    if (location.isEmpty() || !q->FollowRelocation)
        return fail(Error::NoBody,
                    QStringLiteral("the reply from %1 (status %2) has no body").arg(peer).arg(head.status));
    if (redirects >= q->LocationChangeMaxCount)
        return fail(Error::TooManyRedirects,
                    QStringLiteral("more than %1 redirects in a row").arg(q->LocationChangeMaxCount));
    const QUrl next = redirectTarget(url, location);
    if (const char *why = unusableReason(next))
        return fail(Error::InvalidUrl, QStringLiteral("%1 redirects to an address that cannot be used: %2")
                                           .arg(peer, QLatin1String(why)));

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
         QStringLiteral("the reply from %1 is larger than %2 bytes").arg(peer).arg(MaxBodyBytes));
}

void THttpCli::Private::docEnd()
{
    qCDebug(lcExchange, "%s: body of %lld bytes", qUtf8Printable(peer), static_cast<long long>(bodyBytes));
    teardown();
    phase = Phase::Finishing;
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
    qCInfo(lcExchange, "%s", qUtf8Printable(reason));
    teardown();
    q->lastError = error;
    q->lastErrorString = reason;
    scheduleDone(error);
}

void THttpCli::Private::scheduleDone(Error error)
{
    phase = Phase::Finishing;
    // Always from a later turn of the loop, never from inside the socket's own signal, so the receiver
    // may release the exchange there. A destroyed object takes the queued call with it.
    const quint64 current = generation;
    QMetaObject::invokeMethod(
        q,
        [this, current, error] {
            if (current != generation || phase != Phase::Finishing)
                return;
            phase = Phase::Idle;
            Q_EMIT q->OnRequestDone(q, error);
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
    , d(new Private(this))
{}

THttpCli::~THttpCli()
{
    Abort();
    delete d;
}

QByteArray THttpCli::ReplyHeader(QByteArrayView name) const
{
    return d->head.field(name);
}

void THttpCli::GetASync()
{
    d->start("GET");
}

void THttpCli::PostASync()
{
    d->start("POST");
}

void THttpCli::Abort()
{
    if (d->phase == Private::Phase::Idle)
        return;
    ++d->generation;
    d->teardown();
    d->phase = Private::Phase::Idle;
}
