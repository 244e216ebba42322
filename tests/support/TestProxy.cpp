/*
 * Acts as an HTTP CONNECT proxy for tests, giving each accepted client its own buffer and a shared
 * pointer to its upstream socket. Bytes are buffered until the head's empty line arrives; the head
 * is then parsed and recorded in connects. It is checked against the scripted refusal, the method,
 * the target and the required credentials, and is either refused with a reply and a close or
 * tunnelled through a new socket to the target. Bytes sent before the upstream connects wait in
 * the same buffer and are flushed after the 200 reply; every client byte goes into received, and
 * tunnel bytes also into tunnelled.
 */
#include "TestProxy.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace TestSupport {

TestProxy::TestProxy(QObject *parent)
    : TestProxy(QHostAddress(QHostAddress::LocalHost), parent)
{}

TestProxy::TestProxy(const QHostAddress &address, QObject *parent)
    : QTcpServer(parent)
{
    // Port 0 lets the system choose the port, which address() then reports.
    listen(address, 0);
}

QString TestProxy::address(const QString &userInfo) const
{
    // userInfo is inserted verbatim, so it must already be percent-encoded.
    return QStringLiteral("http://") + (userInfo.isEmpty() ? QString() : userInfo + u'@') +
           serverAddress().toString() + u':' + QString::number(serverPort());
}

quint16 TestProxy::unusedPort()
{
    // The server is destroyed on return and frees the port it was given, so nothing listens there
    // afterwards.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

void TestProxy::incomingConnection(qintptr descriptor)
{
    auto *client = new QTcpSocket(this);
    client->setSocketDescriptor(descriptor);
    auto buffer = std::make_shared<QByteArray>();
    // A QPointer turns null if the upstream socket, a child of the client, is deleted.
    auto upstream = std::make_shared<QPointer<QTcpSocket>>();
    connect(client, &QIODevice::readyRead, this, [this, client, buffer, upstream] {
        const QByteArray more = client->readAll();
        received += more;
        // Once a tunnel exists every byte belongs to it; until the upstream connects, those bytes
        // queue in the buffer.
        if (*upstream) {
            tunnelled += more;
            if ((*upstream)->state() == QAbstractSocket::ConnectedState)
                (*upstream)->write(more);
            else
                *buffer += more;
            return;
        }
        *buffer += more;
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Connect request;
        request.head = buffer->left(end + 4);
        // Bytes sent right behind the head, such as the start of a TLS handshake, are kept for the
        // tunnel.
        const QByteArray rest = buffer->mid(end + 4);
        buffer->clear();
        const QList<QByteArray> lines = request.head.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.target = requestLine.value(1);
        for (const QByteArray &line : lines)
            if (line.toLower().startsWith("proxy-authorization:"))
                request.authorization = line.mid(20).trimmed();
        // The request is recorded before any check, so refused requests are listed too.
        connects.append(request);

        const bool isConnect = requestLine.value(0) == "CONNECT";
        QHostAddress targetAddress(QHostAddress::LocalHost);
        quint16 port = targetPort;
        if (toTarget) {
            // The last colon splits "host:port"; a host name rather than an IP gives a null
            // address and therefore a refusal.
            const qsizetype colon = request.target.lastIndexOf(':');
            targetAddress = QHostAddress(QString::fromLatin1(request.target.left(colon)));
            port = quint16(request.target.mid(colon + 1).toUInt());
            // A tunnel to the proxy itself would only loop: real proxies refuse it.
            if (targetAddress.isNull() || (targetAddress == serverAddress() && port == serverPort()))
                port = 0;
        }
        // The scripted refusal takes precedence. The 405 covers a non-CONNECT method and a port of
        // 0, including when tunnelTo() was never called.
        if (!refusal.isEmpty() || !isConnect || port == 0) {
            client->write(!refusal.isEmpty() ? refusal
                                             : QByteArray("HTTP/1.1 405 Method Not Allowed\r\n\r\n"));
            client->disconnectFromHost();
            return;
        }
        // Credentials are checked only after the other refusals; a null value means none are
        // required.
        if (!wantedCredentials.isNull() && request.authorization != wantedCredentials) {
            client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        auto *origin = new QTcpSocket(client);
        // Keeps any proxy from the environment or the application from being applied to the
        // upstream connection.
        origin->setProxy(QNetworkProxy::NoProxy);
        *upstream = origin;
        tunnelled += rest;
        *buffer = rest;
        auto established = std::make_shared<bool>(false);
        // The 200 is written before the queued bytes go upstream, so the client sees it first.
        connect(origin, &QAbstractSocket::connected, client, [client, origin, buffer, established] {
            *established = true;
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            origin->write(*buffer);
            buffer->clear();
        });
        connect(origin, &QIODevice::readyRead, client,
                [client, origin] { client->write(origin->readAll()); });
        connect(origin, &QAbstractSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // Once the tunnel is up, an error such as the origin closing ends it only through
        // disconnected; the 502 is for a connection that never opened.
        connect(origin, &QAbstractSocket::errorOccurred, client, [client, established] {
            if (*established)
                return;
            client->write("HTTP/1.1 502 Bad Gateway\r\n\r\n");
            client->disconnectFromHost();
        });
        connect(client, &QAbstractSocket::disconnected, origin, [origin] { origin->disconnectFromHost(); });
        origin->connectToHost(targetAddress, port);
    });
}

} // namespace TestSupport
