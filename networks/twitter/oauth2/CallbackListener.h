#pragma once

#include "OAuth2.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

namespace Vaziv::OAuth2 {

/// The loopback end of a login (RFC 8252 section 7.3): listens on 127.0.0.1 at the redirect port while a
/// login waits, and only then. It serves one connection at a time (others are closed at once), reads a
/// request line and headers of at most MaxRequestBytes, and answers nothing but "GET /callback" with its
/// query; every answer is a short plain page for the browser. A callback whose state is not the login's
/// is refused with a page that says so, and the listener goes on waiting; a code or an error with the
/// right state ends the wait, and the listener closes. It gives up after the time given to start().
class CallbackListener : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype MaxRequestBytes = 4096;
    /// How long one connection may take to deliver its request.
    static constexpr int RequestTimeoutMs = 10000;

    explicit CallbackListener(QObject *parent = nullptr);
    ~CallbackListener() override;

    /// Starts listening for the callback of the login with `state`; false, with errorString() telling
    /// why, when the port cannot be had (another program holds it).
    bool start(quint16 port, const QString &state, int waitMs = LoginWaitMs);
    /// Stops listening, without a signal; nothing when not listening.
    void stop();
    bool isListening() const { return server.isListening(); }
    quint16 port() const { return server.serverPort(); }
    QString errorString() const { return lastError; }

Q_SIGNALS:
    /// The login's code arrived; the listener has closed.
    void codeReceived(const QString &code);
    /// The browser brought back a refusal or an error of this login; the listener has closed.
    void loginRefused(const QString &reason);
    /// A callback that is not this login's was refused; the listener goes on waiting.
    void callbackRefused(const QString &reason);
    /// No callback came in time; the listener has closed.
    void timedOut();

private:
    void acceptOne();
    void readRequest();
    void respond(int status, const QString &text);
    void endConnection();

    QTcpServer server;
    QTimer waitTimer;
    QTimer requestTimer;
    QTcpSocket *current = nullptr;
    QByteArray received;
    QString expectedState;
    QString lastError;
};

} // namespace Vaziv::OAuth2
