/*
 * Decides whether to steer Qt onto xcb. The argc/argv overload scans the command line for
 * -platform and passes that, with the three environment variables, to the pure overload.
 */
#include "PlatformChoice.h"

#include <cstring>

namespace Vaziv {

PlatformChoice choosePlatform(const QByteArray &waylandDisplay, const QByteArray &display,
                              const QByteArray &qpaPlatform, bool platformOnCommandLine)
{
    // Any platform the user named, or no Wayland at all, leaves the choice to Qt with
    // onTopUpToCompositor false.
    if (!qpaPlatform.isEmpty() || platformOnCommandLine || waylandDisplay.isEmpty())
        return {};
    if (!display.isEmpty())
        return {"xcb", false};
    return {{}, true};
}

PlatformChoice choosePlatform(int argc, char **argv)
{
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        // Qt takes "-platform NAME" and "-platform=NAME", with one dash or two.
        const char *arg = argv[i];
        // Skipping one dash turns "--platform" into "-platform".
        if (arg[0] == '-' && arg[1] == '-')
            ++arg;
        // 10 is the length of "-platform="; argv[0] is skipped.
        if (std::strcmp(arg, "-platform") == 0 || std::strncmp(arg, "-platform=", 10) == 0)
            named = true;
    }
    return choosePlatform(qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM"), named);
}

} // namespace Vaziv
