#pragma once

#include <QByteArray>

class QWindow;

namespace Vaziv {

/// Brings `window` in front of the others with the keyboard focus, as far as the window system lets a
/// program ask: raised and activated. `activationId` is the desktop's token for the request when there is
/// one: a startup notification id (DESKTOP_STARTUP_ID) on X11, an xdg-activation token on Wayland; with it,
/// or with `x11Time`, the X server's time of the key press that asked, the window manager sees the request
/// as the user's own rather than a window pushing itself forward. The window must be shown.
void bringToFront(QWindow *window, const QByteArray &activationId = {}, quint32 x11Time = 0);

} // namespace Vaziv
