#include "TlsListener.h"

#include <QSslSocket>
#include <QTimer>

namespace {
// A peer that has not finished its handshake by then is not going to.
constexpr int HandshakeTimeoutMs = 10000;
} // namespace

void TlsListener::incomingConnection(qintptr descriptor)
{
    if (!isTls())
        return QTcpServer::incomingConnection(descriptor);
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(tls);
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, &QSslSocket::abort);
    deadline->start(HandshakeTimeoutMs);
    connect(socket, &QSslSocket::encrypted, this, [this, socket, deadline] {
        delete deadline;
        socket->disconnect(this);
        addPendingConnection(socket);
        Q_EMIT newConnection();
    });
    // Until it is handed on, a connection that ends is this listener's to release.
    connect(socket, &QAbstractSocket::disconnected, this, [socket] { socket->deleteLater(); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->startServerEncryption();
}
