// The program's entry, with Qt Core alone. Most starts bound to a key find a bar running, and most scripts
// post through it: both are done here, on the bar's socket, before anything of the GUI is loaded, which
// would cost as much as a window's own start. Everything else (the bar, a post without one) is in the
// module beside the program (BarMain.cpp), loaded only then, from the one place it was built or installed.
#include "BarSocket.h"
#include "CommandLine.h"
#include "PlatformChoice.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstring>
#include <optional>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

// The module of the build folder for the program of the build folder, the installed one otherwise: never
// a folder that depends on where the program is run from.
const char *modulePath()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        if (std::strcmp(self, VAZIV_BUILT_PROGRAM) == 0)
            return VAZIV_BUILT_MODULE;
    }
    return VAZIV_INSTALLED_MODULE;
}

void *symbol(const char *name)
{
    static void *const module = [] {
        const char *path = modulePath();
        void *loaded = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!loaded)
            std::fprintf(stderr, "vaziv: cannot load %s: %s\n", path, ::dlerror());
        return loaded;
    }();
    void *found = module ? ::dlsym(module, name) : nullptr;
    if (module && !found)
        std::fprintf(stderr, "vaziv: %s lacks %s\n", modulePath(), name);
    return found;
}

int postWithoutBar(const QString &text)
{
    const auto post = reinterpret_cast<int (*)(const QString *)>(symbol("vaziv_post_without_bar"));
    return post ? post(&text) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // --send, --help and --version run without a window and need no display.
    if (IsCommandLineRequest(argc, argv))
        return RunCommandLine(argc, argv, postWithoutBar);
    // A command line that holds more than a platform is for the GUI application to judge first.
    if (const std::optional<QByteArray> named = Vaziv::platformOnlyArguments(argc, argv)) {
        const QByteArray chosen = Vaziv::choosePlatform(argc, argv).platform;
        const QByteArray requested = !named->isEmpty()   ? *named
                                     : !chosen.isEmpty() ? chosen
                                                         : qgetenv("QT_QPA_PLATFORM");
        if (const std::optional<int> ended =
                Vaziv::raiseRunningBar(QString::fromLocal8Bit(requested), Vaziv::startupActivationId()))
            return *ended;
    }
    const auto barMain = reinterpret_cast<int (*)(int, char **)>(symbol("vaziv_bar_main"));
    return barMain ? barMain(argc, argv) : 1;
}
