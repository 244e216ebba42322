#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace Vaziv::LocalChannel {
struct Answer;
}

// The bar's socket as a client sees it, with nothing of the GUI: a second start asks the running bar to
// come forward before it loads the GUI application or opens a display, and `vaziv --send` hands it posts.
// Each request and answer is one line of JSON (BarInstance.h serves them).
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

/// The request that asks the bar to come forward, handing it `activationId`.
QByteArray raiseRequest(const QByteArray &activationId);

/// What a start says when a bar holds the socket but does not answer (`answer` timed out).
QString silentBarMessage(const LocalChannel::Answer &answer);

/// Pure: the platform a bar's command line names ("-platform NAME", or empty when it names none), or
/// nullopt when it holds anything else, which only the GUI application can judge.
std::optional<QByteArray> platformOnlyArguments(int argc, char **argv);

/// Before the GUI: asks the bar for `platform` (as Qt will be asked for it) to come forward, handing it
/// `activationId`. The exit status when this start is done with (0: it came forward; 1: it holds the
/// socket and does not answer, said on stderr), nullopt when no bar of the user's own answers and the start
/// goes on.
std::optional<int> raiseRunningBar(const QString &platform, const QByteArray &activationId);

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

} // namespace Vaziv
