/*
 * Holds a key that works from any application, asking the desktop portal first and grabbing the
 * key on X11 only when the portal is unavailable. start() makes a PortalShortcut and wires its
 * signals. When it binds, the route becomes Portal and taken() is sent; its presses are passed on
 * with their token and time 0. When the user declines, problem() is sent and nothing else is
 * tried. When it is unavailable, control moves to grabOnX11().
 */
#include "GlobalShortcut.h"

#include "PortalShortcut_p.h"
#include "X11Desktop.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QWindow>

// Warnings are the default level, so the info lines here show only when this category is switched
// on.
Q_LOGGING_CATEGORY(lcShortcut, "vaziv.shortcut", QtWarningMsg)

namespace Vaziv {

GlobalShortcut::GlobalShortcut(QObject *parent)
    : QObject(parent)
{}

GlobalShortcut::~GlobalShortcut() = default;

void GlobalShortcut::start(const KeyChord &wanted, QWindow *window)
{
    chord = wanted;
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    QString parentWindow;
    // The portal takes an X11 parent as "x11:" and the id in hex, as in "x11:3a00007". On Wayland
    // it stays empty, and the dialog has no parent.
    if (x11 && window)
        parentWindow = QStringLiteral("x11:%1").arg(quint64(window->winId()), 0, 16);
    portal = std::make_unique<PortalShortcut>();
    connect(portal.get(), &PortalShortcut::unavailable, this, [this](const QString &why) {
        qCInfo(lcShortcut).noquote() << why;
        grabOnX11(why);
    });
    connect(portal.get(), &PortalShortcut::declined, this, [this](const QString &why) {
        // The user's own answer: no grab goes around it.
        Q_EMIT problem(
            QStringLiteral("The desktop did not take the global shortcut %1: %2").arg(chordText(chord), why));
    });
    connect(portal.get(), &PortalShortcut::bound, this, [this](const QString &trigger) {
        held = Route::Portal;
        qCInfo(lcShortcut).noquote() << "bound through the portal:" << trigger;
        Q_EMIT taken(held);
    });
    connect(portal.get(), &PortalShortcut::activated, this, [this](const QByteArray &token) {
        qCInfo(lcShortcut) << "activated through the portal";
        Q_EMIT activated(token, 0);
    });
    portal->start(chord, parentWindow);
}

void GlobalShortcut::grabOnX11(const QString &why)
{
    // Called from the portal's own signal: it goes once that is over.
    if (portal)
        portal.release()->deleteLater();
    // The portal can be unavailable on Wayland too, where no grab is possible. Only the user's own
    // key binding remains there.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        Q_EMIT problem(QStringLiteral("No global shortcut: %1 On Wayland, bind the command vaziv to a key in "
                                      "the desktop's keyboard settings; it brings the running bar forward.")
                           .arg(why));
        return;
    }
    // A grabbed press has no desktop token, only the X server's time of the press, which
    // bringToFront() can hand to the window manager.
    grab = std::make_unique<X11::KeyGrab>([this](quint32 time) { Q_EMIT activated({}, time); });
    // Empty means the grab succeeded. Otherwise the KeyGrab is dropped and the route stays None.
    if (const QString refused = grab->grab(chord); !refused.isEmpty()) {
        grab.reset();
        Q_EMIT problem(QStringLiteral("The global shortcut %1 does not work: %2 Set another one as "
                                      "GlobalShortcut in the settings file.")
                           .arg(chordText(chord), refused));
        return;
    }
    held = Route::X11Grab;
    qCInfo(lcShortcut).noquote() << "grabbed on X11:" << chordText(chord);
    Q_EMIT taken(held);
}

} // namespace Vaziv
