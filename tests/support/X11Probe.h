#pragma once

#include <QByteArray>
#include <QList>

struct xcb_connection_t;

namespace TestSupport {

/// A look at the X server of $DISPLAY on a connection of the test's own, as another program on that
/// desktop has: which windows a process shows, which one has the focus, which lies above which; and a
/// window and a key grab of its own, as another application's.
class X11Probe
{
public:
    X11Probe();
    ~X11Probe();
    X11Probe(const X11Probe &) = delete;
    X11Probe &operator=(const X11Probe &) = delete;

    bool isValid() const { return connection != nullptr; }

    /// The viewable top-level windows of the process `pid` (by their _NET_WM_PID).
    QList<quint32> windowsOf(qint64 pid);
    /// The window that has the keyboard focus.
    quint32 focus();
    /// The window's place in the stacking order of the root's children, the lowest first; -1 for none.
    int stackingIndex(quint32 window);
    /// A window covering the screen, in front of the others with the focus, as another application's.
    quint32 showFocusedWindow();
    /// The text of the window's property `name`.
    QByteArray textProperty(quint32 window, const char *name);
    /// Grabs the key of `keysym` with the core modifier bits `modifiers` on the root window, as another
    /// program would; false when it is taken.
    bool grabKey(quint32 keysym, quint16 modifiers);
    /// Takes back the grabs of grabKey().
    void ungrabKeys();

private:
    quint32 atom(const char *name);

    xcb_connection_t *connection = nullptr;
    quint32 rootWindow = 0;
    quint16 width = 0;
    quint16 height = 0;
    QList<quint32> ownWindows;
};

} // namespace TestSupport
