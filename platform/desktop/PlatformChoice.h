#pragma once

#include <QByteArray>

namespace Vaziv {

/// Which Qt platform the program asks for. A Wayland compositor lets no client keep itself above the others
/// or place itself, so where the desktop also runs an X server (Xwayland) the program goes through it, where
/// staying on top works.
struct PlatformChoice
{
    /// The platform to ask Qt for ("xcb"), or empty to leave the choice to Qt.
    QByteArray platform;
    /// Whether the program runs on Wayland itself, where staying on top is up to the compositor.
    bool onTopUpToCompositor = false;

    bool operator==(const PlatformChoice &) const = default;
};

/// Pure: the choice for the values of WAYLAND_DISPLAY, DISPLAY and QT_QPA_PLATFORM (empty when unset) and
/// whether the command line names a platform (-platform). A platform the user named is always kept.
PlatformChoice choosePlatform(const QByteArray &waylandDisplay, const QByteArray &display,
                              const QByteArray &qpaPlatform, bool platformOnCommandLine);

/// The choice for this process's environment and command line.
PlatformChoice choosePlatform(int argc, char **argv);

} // namespace Vaziv
