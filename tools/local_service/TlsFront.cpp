/*
 * Ends TLS on a local port and passes the plain bytes to a backend port on the same host. Each
 * accepted socket becomes a Link that runs an OpenSSL server session over memory BIOs: client
 * bytes go into incoming, and whatever the session produces is drained from outgoing onto the
 * client socket by flush. A Link connects to the backend only once its handshake is done;
 * decrypted request bytes wait in pending until that connection is up, and backend replies are
 * encrypted back to the client. setCertificate must succeed before listen, and every Link is
 * created from the one SSL_CTX held in Context.
 */
#include "TlsFront.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

Q_LOGGING_CATEGORY(lcTlsFront, "vaziv.localservice.tls", QtInfoMsg)

namespace {

// A peer that has not finished its handshake by then is not going to.
constexpr int HandshakeTimeoutMs = 10000;
// As many as the plain service behind the front holds.
constexpr qsizetype MaxLinks = 64;

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later call does not
// report a stale error.
QString sslErrorText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

struct TlsFront::Context
{
    SSL_CTX *ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

// One client connection: TLS with memory buffers on the client's socket, plain bytes on the backend's.
struct TlsFront::Link : QObject
{
    // Takes ownership of the client socket and starts the handshake timer.
    Link(TlsFront *owner, SSL_CTX *ctx, QTcpSocket *clientSocket, quint16 backendPort)
        : front(owner)
        , client(clientSocket)
        , port(backendPort)
        , ssl(SSL_new(ctx))
    {
        client->setParent(this);
        // TLS writes a flight in several records and the close in one of its own: none may wait for an
        // acknowledgement of the one before.
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        incoming = BIO_new(BIO_s_mem());
        outgoing = BIO_new(BIO_s_mem());
        // SSL_set_bio hands both BIOs to the SSL object, and SSL_free in the destructor releases
        // them with it.
        SSL_set_bio(ssl, incoming, outgoing);
        SSL_set_accept_state(ssl);
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, this, [this] { end(); });
        deadline.start(HandshakeTimeoutMs);
        connect(client, &QIODevice::readyRead, this, [this] { fromClient(); });
        connect(client, &QAbstractSocket::disconnected, this, [this] { end(); });
        // Bytes that arrived before these connections were made would raise no new readyRead, so
        // they are read now. This may already end the link, which accept checks for.
        if (client->bytesAvailable() > 0)
            fromClient();
    }
    ~Link() override { SSL_free(ssl); }

    // Feeds client bytes to the session. Before the handshake finishes it only advances the
    // handshake; after that it decrypts every complete record into pending and passes pending to
    // the backend.
    void fromClient()
    {
        const QByteArray bytes = client->readAll();
        BIO_write(incoming, bytes.constData(), int(bytes.size()));
        if (!SSL_is_init_finished(ssl)) {
            const int r = SSL_do_handshake(ssl);
            // Flushed even when the handshake fails, so that the next flight or an alert still
            // reaches the client.
            flush();
            if (r <= 0) {
                const int error = SSL_get_error(ssl, r);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    qCInfo(lcTlsFront).noquote() << "TLS handshake failed:" << sslErrorText();
                    return end();
                }
                return;
            }
            deadline.stop();
            // Runs once, on the call that completes the handshake. Later calls skip this block.
            openBackend();
        }
        char buffer[16384];
        for (;;) {
            // One socket read may hold several records, so reading goes on until the session wants
            // more input.
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, n);
                // Marks the link as having begun a request, which exempts it from eviction in
                // accept.
                requested = true;
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            flush();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                break;
            // The client's close_notify, or a broken record: nothing more comes from it.
            return end();
        }
        // Does nothing until the backend is connected. The connected handler sends whatever
        // pending holds by then.
        toBackend();
    }

    void openBackend()
    {
        backend = new QTcpSocket(this);
        backend->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(backend, &QAbstractSocket::connected, this, [this] { toBackend(); });
        connect(backend, &QIODevice::readyRead, this, [this] { fromBackend(); });
        connect(backend, &QAbstractSocket::disconnected, this, [this] { backendClosed(); });
        // Only an error before the connection is up closes the link here. An error on a connected
        // socket is left to the disconnected handler.
        connect(backend, &QAbstractSocket::errorOccurred, this, [this] {
            if (backend->state() != QAbstractSocket::ConnectedState)
                backendClosed();
        });
        backend->connectToHost(QHostAddress::LocalHost, port);
    }

    void toBackend()
    {
        if (!backend || backend->state() != QAbstractSocket::ConnectedState || pending.isEmpty())
            return;
        backend->write(pending);
        pending.clear();
    }

    void fromBackend()
    {
        const QByteArray bytes = backend->readAll();
        if (!bytes.isEmpty() && SSL_write(ssl, bytes.constData(), int(bytes.size())) <= 0)
            return end();
        flush();
    }

    // Encrypts any last reply bytes, sends close_notify and closes the client socket gracefully.
    // closing keeps a second call, from disconnected and errorOccurred both firing, from repeating
    // this.
    void backendClosed()
    {
        if (closing)
            return;
        closing = true;
        if (backend->bytesAvailable() > 0)
            fromBackend();
        SSL_shutdown(ssl);
        flush();
        client->disconnectFromHost();
        // If the socket closed at once, the link ends here. Otherwise the client's disconnected
        // signal ends it.
        if (client->state() == QAbstractSocket::UnconnectedState)
            end();
    }

    // Whatever TLS has to send goes out on the client's socket.
    void flush()
    {
        char buffer[16384];
        int n;
        while ((n = BIO_read(outgoing, buffer, sizeof buffer)) > 0)
            client->write(buffer, n);
    }

    // Can be reached from the timer, either socket, a failed handshake or eviction, and runs only
    // once. Signals are disconnected before abort so that nothing re-enters, and deletion is
    // deferred because end() is often called from this link's own slots.
    void end()
    {
        if (ended)
            return;
        ended = true;
        // front is null once the TlsFront has been destroyed.
        if (front)
            front->links.removeOne(this);
        deadline.stop();
        client->disconnect(this);
        client->abort();
        if (backend) {
            backend->disconnect(this);
            backend->abort();
        }
        deleteLater();
    }

    TlsFront *front;
    QTcpSocket *client;
    QTcpSocket *backend = nullptr;
    quint16 port;
    SSL *ssl;
    BIO *incoming = nullptr;
    BIO *outgoing = nullptr;
    QByteArray pending;
    QTimer deadline;
    bool closing = false;
    bool ended = false;
    bool requested = false; // a byte of a request came through
};

TlsFront::TlsFront(QObject *parent)
    : QObject(parent)
    , context(std::make_unique<Context>())
{
    connect(&server, &QTcpServer::newConnection, this, &TlsFront::accept);
}

// Links have no QObject parent and are deleted later, so they can outlive the front. Clearing
// front keeps end() away from the destroyed list.
TlsFront::~TlsFront()
{
    for (Link *link : std::as_const(links))
        link->front = nullptr;
}

// The new context is built in full before it replaces the old one. On any failure the old context
// stays in use.
bool TlsFront::setCertificate(const QString &certPath, const QString &keyPath, QString *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = sslErrorText();
        return false;
    }
    // Refuses anything older than TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, certPath.toLocal8Bit().constData()) != 1) {
        *error = QStringLiteral("cannot use the certificate in %1: %2").arg(certPath, sslErrorText());
        SSL_CTX_free(ctx);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *error = QStringLiteral("cannot use the key in %1: %2").arg(keyPath, sslErrorText());
        SSL_CTX_free(ctx);
        return false;
    }
    SSL_CTX_free(context->ctx);
    context->ctx = ctx;
    return true;
}

bool TlsFront::listen(quint16 port, quint16 backendPort, QString *error)
{
    // The backend port is stored even when listening fails.
    backend = backendPort;
    if (!context->ctx) {
        *error = QStringLiteral("no certificate");
        return false;
    }
    // Listens on the loopback address only.
    if (!server.listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.errorString());
        return false;
    }
    return true;
}

void TlsFront::accept()
{
    // Takes every pending connection in one call.
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        // Handshakes that never finish, or requests that never start, would otherwise hold the front: the
        // oldest of them makes room. One that has begun a request is the service's to end.
        if (links.size() >= MaxLinks) {
            // Links are appended as they are accepted, so the first idle one found is the oldest
            // idle one.
            const auto idle =
                std::find_if(links.cbegin(), links.cend(), [](const Link *l) { return !l->requested; });
            if (idle == links.cend()) {
                qCInfo(lcTlsFront) << "too many connections; one refused";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            qCInfo(lcTlsFront) << "too many connections; the one idle longest is closed";
            (*idle)->end();
        }
        // One that ended within its construction (a failed handshake read at once) is gone already.
        auto *link = new Link(this, context->ctx, socket, backend);
        if (!link->ended)
            links.append(link);
    }
}
