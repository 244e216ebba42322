#include "BringToFront.h"

#include "X11Desktop.h"

#include <QGuiApplication>
#include <QWindow>

namespace Vaziv {

void bringToFront(QWindow *window, const QByteArray &activationId, quint32 x11Time)
{
    if (!window)
        return;
    const QString platform = QGuiApplication::platformName();
    // Qt's Wayland platform activates a window with the xdg-activation token it finds here.
    if (platform.startsWith(QLatin1String("wayland")) && !activationId.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationId);
    window->raise();
    window->requestActivate();
    if (platform == QLatin1String("xcb"))
        X11::activate(window, activationId, x11Time);
}

} // namespace Vaziv
