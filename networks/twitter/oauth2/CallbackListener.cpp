/*
 * Serves the browser's return from a login on a loopback port. start() listens and arms the
 * overall wait, acceptOne() takes one socket at a time, readRequest() gathers its head and hands
 * it to readCallbackRequest(), and respond() writes one plain page and lets the socket go. The
 * socket being served is held in current and its bytes in received; stop(), respond() and
 * endConnection() each clear both. The two timers bound the whole wait and each single request.
 */
#include "CallbackListener.h"

#include <QTcpSocket>

namespace Vaziv::OAuth2 {

CallbackListener::CallbackListener(QObject *parent)
    : QObject(parent)
{
    waitTimer.setSingleShot(true);
    requestTimer.setSingleShot(true);
    connect(&server, &QTcpServer::newConnection, this, &CallbackListener::acceptOne);
    // The listener is closed before timedOut is emitted, so a handler that calls start() again
    // finds it stopped.
    connect(&waitTimer, &QTimer::timeout, this, [this] {
        stop();
        Q_EMIT timedOut();
    });
    // A slow connection gets a 408 page, and the listener keeps waiting for another.
    connect(&requestTimer, &QTimer::timeout, this,
            [this] { respond(408, QStringLiteral("The request took too long.")); });
}

CallbackListener::~CallbackListener()
{
    stop();
}

bool CallbackListener::start(quint16 port, const QString &state, int waitMs)
{
    // stop() runs first, so a second start() drops any earlier socket, buffer and timers before
    // listening anew.
    stop();
    // The loopback address alone: the callback must not be reachable from another machine.
    if (!server.listen(QHostAddress::LocalHost, port)) {
        lastError = QStringLiteral("Port %1 on 127.0.0.1 is in use by another program (%2).")
                        .arg(port)
                        .arg(server.errorString());
        return false;
    }
    // The state is kept only once the port is held; every callback read afterwards is checked
    // against it.
    expectedState = state;
    lastError.clear();
    waitTimer.start(waitMs);
    return true;
}

void CallbackListener::stop()
{
    waitTimer.stop();
    requestTimer.stop();
    server.close();
    if (current) {
        // Detaching first keeps the socket's disconnected handler from calling endConnection()
        // during abort().
        current->disconnect(this);
        current->abort();
        current->deleteLater();
        current = nullptr;
    }
    received.clear();
}

void CallbackListener::acceptOne()
{
    // Drains every pending connection; any beyond the one being served is refused.
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        if (current) {
            // One at a time: a browser that opens a second connection retries it.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        current = socket;
        received.clear();
        connect(socket, &QTcpSocket::readyRead, this, &CallbackListener::readRequest);
        // The check matters for a socket that respond() has already released: its close must not
        // end a newer connection.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (current == socket)
                endConnection();
        });
        requestTimer.start(RequestTimeoutMs);
        // Bytes that arrived before readyRead was connected raise no further signal, so they are
        // read now.
        if (socket->bytesAvailable() > 0)
            readRequest();
    }
}

void CallbackListener::readRequest()
{
    if (!current)
        return;
    // Reads only enough to bring received up to MaxRequestBytes + 1, so 4097 bytes with no blank
    // line mark the head as too large.
    received += current->read(MaxRequestBytes + 1 - received.size());
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) {
        if (received.size() > MaxRequestBytes)
            respond(431, QStringLiteral("The request is too large."));
        return;
    }
    // Once the head is complete nothing more is read; a body or a second request is ignored.
    QObject::disconnect(current, &QTcpSocket::readyRead, this, &CallbackListener::readRequest);
    // end + 4 keeps the closing blank line: end 40 passes 44 bytes.
    const CallbackRequest request = readCallbackRequest(received.first(end + 4), expectedState);
    if (request.status != 200) {
        respond(request.status, request.page);
        return;
    }
    const Callback &callback = request.callback;
    switch (callback.kind) {
    case Callback::Kind::Code: {
        // The page goes out first: respond() releases current, so stop() then closes the server
        // without cutting that socket off.
        respond(200, QStringLiteral("Vaziv is logged in: you can close this tab."));
        const QString code = callback.code;
        stop();
        Q_EMIT codeReceived(code);
        return;
    }
    case Callback::Kind::Denied:
    case Callback::Kind::Error: {
        const QString reason = callbackProblem(callback);
        respond(200, QStringLiteral("Vaziv is not logged in: %1").arg(reason));
        stop();
        Q_EMIT loginRefused(reason);
        return;
    }
    // A wrong state or a query without a code leaves the listener and its wait running, so the
    // real login's browser can still arrive.
    case Callback::Kind::BadState:
    case Callback::Kind::Malformed: {
        const QString reason = callbackProblem(callback);
        respond(400, QStringLiteral("Vaziv is not logged in: %1").arg(reason));
        Q_EMIT callbackRefused(reason);
        return;
    }
    }
}

void CallbackListener::respond(int status, const QString &text)
{
    if (!current)
        return;
    static const QHash<int, QByteArray> phrases{{200, "OK"},
                                                {400, "Bad Request"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {408, "Request Timeout"},
                                                {431, "Request Header Fields Too Large"}};
    const QByteArray body = text.toUtf8() + "\r\n";
    QByteArray reply =
        "HTTP/1.0 " + QByteArray::number(status) + ' ' + phrases.value(status, "Error") + "\r\n";
    reply += "Content-Type: text/plain; charset=utf-8\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    reply += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    // The Allow line goes before the final blank line: reply ends in \r\n\r\n at this point, so
    // size() - 2 falls between the two.
    if (status == 405)
        reply.insert(reply.size() - 2, "Allow: GET\r\n");
    reply += body;
    // The socket leaves current before it is written to, so the listener can accept another at
    // once and none of its handlers touch this socket again.
    QTcpSocket *socket = current;
    current = nullptr;
    requestTimer.stop();
    received.clear();
    socket->disconnect(this);
    socket->write(reply);
    // The socket goes once its page is out; the listener is free for the next connection at once.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // A socket that closed at once emits no later disconnected, so it is freed here.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    // A socket whose peer never reads goes with the listener's next stop or in a few seconds.
    QTimer::singleShot(RequestTimeoutMs, socket, [socket] { socket->abort(); });
}

// Runs when the peer closes before sending a full request; it resets the listener for the next
// connection without sending a page.
void CallbackListener::endConnection()
{
    requestTimer.stop();
    if (current) {
        current->disconnect(this);
        current->deleteLater();
        current = nullptr;
    }
    received.clear();
}

} // namespace Vaziv::OAuth2
