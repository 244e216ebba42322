/*
 * Starts the GUI application, warns on standard error when the consumer key or secret is empty but
 * starts anyway, then shows the main window and runs Qt's event loop.
 */
#include "Config.h"
#include "ShownNotice.h"
#include "TwitMain.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Declared before app, so it outlives the application it watches.
    Vaziv::ShownNotice shown;
    QApplication app(argc, argv);
    shown.watch(app);
    QApplication::setApplicationName(QStringLiteral("Vaziv"));
    QApplication::setApplicationDisplayName(ApplicationTitle());

    if (Vaziv::Config::consumerKey().isEmpty() || Vaziv::Config::consumerSecret().isEmpty())
        std::fputs("vaziv: no consumer key or secret: set VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET\n",
                   stderr);

    TPirlMain PirlMain;
    PirlMain.show();
    return app.exec();
}
