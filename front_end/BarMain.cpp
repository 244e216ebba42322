#include "BarInstance.h"
#include "BarShortcut.h"
#include "CommandLine.h"
#include "Config.h"
#include "PlatformChoice.h"
#include "SettingsFile.h"
#include "ShownNotice.h"
#include "TerminationSignal.h"
#include "TwitMain.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <vector>

// The bar itself, and posting without it, in a module that the program loads only when it needs them
// (launcher.cpp): a second start and a post through a running bar never load the GUI.
extern "C" Q_DECL_EXPORT int vaziv_post_without_bar(const QString *text)
{
    return PostWithoutBar(*text);
}

extern "C" Q_DECL_EXPORT int vaziv_bar_main(int argc, char **argv)
{
    // Read before the application object takes it out of the environment: a second start hands it on.
    const QByteArray activationId = Vaziv::startupActivationId();
    // The platform goes in as "-platform" on the command line rather than into the environment, so that the
    // browser and whatever else the program starts make their own choice.
    const Vaziv::PlatformChoice platform = Vaziv::choosePlatform(argc, argv);
    Vaziv::ShownNotice shown;
    std::vector<char *> args(argv, argv + argc);
    char platformOption[] = "-platform";
    QByteArray platformName = platform.platform;
    if (!platformName.isEmpty())
        args.insert(args.begin() + 1, {platformOption, platformName.data()});
    int count = int(args.size());
    args.push_back(nullptr);
    if (platform.onTopUpToCompositor)
        std::fputs("vaziv: on Wayland, whether the window stays on top of others is up to the compositor\n",
                   stderr);

    QApplication app(count, args.data());
    if (const std::optional<int> wrong = CheckBarArguments(QCoreApplication::arguments()))
        return *wrong;
    // One bar per user and display: a bar that runs already comes forward, and this start ends.
    Vaziv::BarInstance instance(Vaziv::barSocketPath(QGuiApplication::platformName()));
    if (const std::optional<int> ended = instance.claim(activationId))
        return *ended;
    shown.watch(app);
    QApplication::setApplicationName(QStringLiteral("Vaziv"));
    QApplication::setApplicationDisplayName(ApplicationTitle());
    // The one id of the desktop entry, the icons and the metadata, so the shell matches the window to them.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vaziv.Vaziv"));
    bool ending = false;
    Vaziv::onTerminationSignal(&app, [&ending] {
        ending = true;
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });

    if (const QString error = Vaziv::SettingsFile::read().error; !error.isEmpty()) {
        // It names the file, whose name may hold anything.
        QMessageBox box(QMessageBox::Critical, ApplicationTitle(), error, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        // A signal to end that came while the box was up ended only the box's own loop; the main one has
        // not begun, and would otherwise run on with the bar shown.
        if (ending)
            return 0;
    }
    // The OAuth 2.0 login of today's service needs only its Client ID.
    if (!Vaziv::Config::oauth2Login() &&
        (Vaziv::Config::consumerKey().isEmpty() || !Vaziv::Config::consumerSecretConfigured()))
        std::fputs("vaziv: no consumer key or secret: press the key button to enter them, or set "
                   "VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET\n",
                   stderr);

    TPirlMain PirlMain;
    instance.serve(&PirlMain);
    TakeGlobalShortcut(&PirlMain);
    PirlMain.show();
    return app.exec();
}
