#pragma once

#include "AccountsFlow.h"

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
// user's runtime folder (LocalChannel.h); a start that finds a bar answering there asks it to come forward
// and ends, and `vaziv --send` hands it posts. Each request and answer is one line of JSON.
namespace Vaziv {

/// Pure: what tells one display from another in the socket's name, for the Qt platform in use (Qt's
/// platform name, or QT_QPA_PLATFORM's first choice, or empty for Qt's default) and the session's
/// WAYLAND_DISPLAY and DISPLAY. On the desktop's own platforms (xcb, wayland) it names the session's
/// display, so that a bar on Xwayland and a command run in the same session meet: "wayland-0", "x11-0",
/// "x11-host-10". Any other platform is a display of its own: "offscreen". Empty when there is no display.
QString displayKey(const QString &platform, const QByteArray &waylandDisplay, const QByteArray &display);

/// The bar's socket for `platform` in this session: the runtime folder, "/bar-" and displayKey(); empty
/// when there is no display.
QString barSocketPath(const QString &platform);

/// The desktop's token for this start, to hand to the running bar, so that the desktop lets it come
/// forward: XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11. Read it before the application
/// object is made, which takes the X11 one out of the environment.
QByteArray startupActivationId();

/// A post's outcome at one account, as the command line reports it.
struct SendOutcome
{
    QString account;
    bool sent = false;
    QString reason;
};

/// The text of a request to post `text` through the running bar.
QByteArray sendRequest(const QString &text);

/// What a bar answered to sendRequest(): the outcome per account, or `refused` with why when it tried
/// nothing (`textRefused`: because of the text itself, such as its length).
struct SendReply
{
    QList<SendOutcome> outcomes;
    QString refused;
    bool textRefused = false;
};
/// Reads a bar's answer; nullopt when it is not one.
std::optional<SendReply> parseSendReply(const QByteArray &line);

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
