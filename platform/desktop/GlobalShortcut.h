#pragma once

#include "KeyChord.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QWindow;

namespace Vaziv {

namespace X11 {
class KeyGrab;
}
class PortalShortcut;

/// A key that works from any application: taken through the desktop's GlobalShortcuts portal where one
/// answers on the session bus (the desktop may let the user confirm or change the key), otherwise, on
/// X11, by a grab of the key. On Wayland without the portal nothing can take it: the desktop's own
/// keyboard settings can bind a command to a key instead.
class GlobalShortcut final : public QObject
{
    Q_OBJECT
public:
    enum class Route { None, Portal, X11Grab };

    explicit GlobalShortcut(QObject *parent = nullptr);
    ~GlobalShortcut() override;

    /// Starts taking `chord`; returns at once, as the portal is asked asynchronously. `window` is the
    /// program's window, for a dialog of the desktop's. Whatever keeps the key from being had is said once,
    /// through problem().
    void start(const KeyChord &chord, QWindow *window);

    /// How the key is held: None until it is, and when it cannot be.
    Route route() const { return held; }

Q_SIGNALS:
    /// The key was pressed. `activationToken` is a token of the desktop's for bringing a window forward,
    /// and `x11Time` the X server's time of the press; each is empty or 0 when not known.
    void activated(const QByteArray &activationToken, quint32 x11Time);
    /// The key is held, by `route`.
    void taken(Vaziv::GlobalShortcut::Route route);
    /// Why the key does not work, in a sentence for the user.
    void problem(const QString &message);

private:
    void grabOnX11(const QString &why);

    KeyChord chord;
    Route held = Route::None;
    std::unique_ptr<PortalShortcut> portal;
    std::unique_ptr<X11::KeyGrab> grab;
};

} // namespace Vaziv
