#pragma once

#include "KeyChord.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class QWindow;

// What the program asks of an X11 desktop itself, on the connection Qt's xcb platform opened: a key grab
// for the global shortcut where no portal takes it, and bringing a window forward. Only for the "xcb"
// platform; elsewhere each does nothing.
namespace Vaziv::X11 {

/// A passive grab of one chord on the root window of every screen, whatever state Caps Lock, Num Lock and
/// Scroll Lock are in, and the presses it brings. Released when it goes.
class KeyGrab final : public QAbstractNativeEventFilter
{
public:
    /// `pressed` runs on the GUI thread for each press of the chord, with the X server's time of the press.
    explicit KeyGrab(std::function<void(quint32 time)> pressed);
    ~KeyGrab() override;
    KeyGrab(const KeyGrab &) = delete;
    KeyGrab &operator=(const KeyGrab &) = delete;

    /// Grabs `chord`. Empty when it holds, otherwise why not (another program holds the chord, the keyboard
    /// has no such key, the platform is not X11); nothing stays grabbed then.
    QString grab(const KeyChord &chord);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void release();

    std::function<void(quint32)> pressed;
    QList<quint32> roots;
    QList<quint8> keycodes;
    quint16 modifiers = 0;
    quint16 ignored = 0; // the lock modifiers, whatever their state
    QList<quint16> variants;
    bool filtering = false;
};

/// Asks the window manager to bring `window` forward with the focus, as a request of the user's, or,
/// without a window manager, raises it and gives it the focus itself. `startupId` is a startup
/// notification id (DESKTOP_STARTUP_ID) of the start that asked: the launcher's wait for it is ended and
/// its time taken. `time` is the X server time of the user's action, 0 for none known.
void activate(QWindow *window, const QByteArray &startupId, quint32 time);

} // namespace Vaziv::X11
