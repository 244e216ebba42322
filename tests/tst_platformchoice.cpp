// Which platform the program asks Qt for, from the desktop it starts in.
#include "PlatformChoice.h"

#include <QtTest>

using Vaziv::PlatformChoice;

// Each test calls Vaziv::choosePlatform and checks the two fields of the PlatformChoice it
// returns: the platform name asked of Qt, and whether keeping the bar on top is left to the
// compositor.
class tst_PlatformChoice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choice_data();
    void choice();
    void commandLine_data();
    void commandLine();
};

void tst_PlatformChoice::choice_data()
{
    // The wayland, display and qpa columns carry the values that commandLine sets as
    // WAYLAND_DISPLAY, DISPLAY and QT_QPA_PLATFORM, and an empty array stands for none.
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("qpa");
    QTest::addColumn<bool>("onCommandLine");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("upToCompositor");

    // Only this row, with both a Wayland and an X display and no choice by the user, expects
    // "xcb". With Wayland alone the platform stays empty and onTopUpToCompositor is true.
    QTest::newRow("wayland-and-xwayland")
        << QByteArray("wayland-0") << QByteArray(":0") << QByteArray() << false << QByteArray("xcb") << false;
    QTest::newRow("wayland-alone") << QByteArray("wayland-0") << QByteArray() << QByteArray() << false
                                   << QByteArray() << true;
    QTest::newRow("x11-alone") << QByteArray() << QByteArray(":0") << QByteArray() << false << QByteArray()
                               << false;
    QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray() << false << QByteArray()
                             << false;
    // Whatever the user names in the qpa column, even "offscreen" on Wayland, is left alone: the
    // platform stays empty and nothing is left to the compositor.
    QTest::newRow("user-set-wayland") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland")
                                      << false << QByteArray() << false;
    QTest::newRow("user-set-offscreen-on-wayland")
        << QByteArray("wayland-0") << QByteArray() << QByteArray("offscreen") << false << QByteArray()
        << false;
    // A platform named on the command line wins over the same desktop that gives "xcb" in the
    // first row.
    QTest::newRow("command-line") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray() << true
                                  << QByteArray() << false;
}

void tst_PlatformChoice::choice()
{
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, qpa);
    QFETCH(bool, onCommandLine);
    QFETCH(QByteArray, platform);
    QFETCH(bool, upToCompositor);
    const PlatformChoice choice = Vaziv::choosePlatform(wayland, display, qpa, onCommandLine);
    QCOMPARE(choice.platform, platform);
    QCOMPARE(choice.onTopUpToCompositor, upToCompositor);
}

void tst_PlatformChoice::commandLine_data()
{
    QTest::addColumn<QByteArrayList>("args");
    QTest::addColumn<bool>("named");
    // Both "-platform wayland" and "-platform=wayland", with one or two dashes, count as naming a
    // platform. "-platformtheme" and a bare word "platform" do not.
    QTest::newRow("none") << QByteArrayList{"vaziv"} << false;
    QTest::newRow("separate") << QByteArrayList{"vaziv", "-platform", "wayland"} << true;
    QTest::newRow("joined") << QByteArrayList{"vaziv", "-platform=wayland"} << true;
    QTest::newRow("two-dashes") << QByteArrayList{"vaziv", "--platform", "wayland"} << true;
    QTest::newRow("other") << QByteArrayList{"vaziv", "-platformtheme", "gtk3", "platform"} << false;
}

void tst_PlatformChoice::commandLine()
{
    QFETCH(QByteArrayList, args);
    QFETCH(bool, named);
    // The environment matches the wayland-and-xwayland row, so the arguments alone decide between
    // "xcb" and an empty platform.
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    qputenv("DISPLAY", ":0");
    qunsetenv("QT_QPA_PLATFORM");
    // argv points into the buffers of the local args list, which lives until choosePlatform
    // returns. The non-const data() detaches each array, so the pointers are writable.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    const PlatformChoice choice = Vaziv::choosePlatform(int(argv.size()), argv.data());
    // If the arguments name no platform, the result is the "xcb" of the first choice row.
    QCOMPARE(choice.platform, named ? QByteArray() : QByteArray("xcb"));
}

// The test needs no GUI application object, only the core one that QTEST_GUILESS_MAIN creates.
QTEST_GUILESS_MAIN(tst_PlatformChoice)
#include "tst_platformchoice.moc"
