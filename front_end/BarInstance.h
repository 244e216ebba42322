#pragma once

#include "AccountsFlow.h"
#include "BarSocket.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QLocalSocket;
class BarWindow;
class QWidget;

// One bar per user and display. The bar listens on a local socket, "bar-" and the display's key in the
// user's runtime folder (BarSocket.h, LocalChannel.h); a start that finds a bar answering there asks it to
// come forward and ends, and `vaziv --send` hands it posts. Each request and answer is one line of JSON.
namespace Vaziv {

/// The bar's side of the socket: it claims the socket at start-up, then serves the requests of later starts
/// and of `vaziv --send`.
class BarInstance final : public QObject
{
    Q_OBJECT
public:
    explicit BarInstance(const QString &socketPath, QObject *parent = nullptr);
    ~BarInstance() override;

    /// Makes this process the display's bar, unless one runs already: then that one is asked to come
    /// forward, with `activationId` (startupActivationId()), and the exit status for this start is returned:
    /// 0 once it has answered, 1 (with a message on stderr) when it does not. Nullopt when this process is
    /// to be the bar: it listens on the socket then, or, when the socket cannot be had, runs on alone after
    /// saying so. Two starts at the same moment end with one bar: the check and the listening are done
    /// under a lock file beside the socket, and a socket left by a bar that died is taken over.
    std::optional<int> claim(const QByteArray &activationId);

    /// Serves the requests: "raise" brings `window` forward, "send" posts through it (one at a time, in
    /// the order they came).
    void serve(BarWindow *window);

    /// Whether this process listens on the socket.
    bool listening() const { return server.isListening(); }

private:
    struct Pending
    {
        QPointer<QLocalSocket> socket;
        QString text;
    };

    void accept();
    void readRequest(QLocalSocket *socket);
    void handle(QLocalSocket *socket, const QByteArray &line);
    void queueSend(QLocalSocket *socket, const QString &text);
    void sendNext();
    static void reply(QLocalSocket *socket, const QByteArray &line);

    QString path;
    QLocalServer server;
    BarWindow *window = nullptr;
    QPointer<QWidget> windowAlive; // the window, while it is there
    QList<Pending> pending;
    bool sending = false;
    QTimer retry;
};

} // namespace Vaziv
