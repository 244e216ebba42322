// One bar per user and display, and the X11 key grab, with the program run as processes on a private X
// server (tests/support/with-xvfb), no window manager and no session bus. The test looks at the server on
// a connection of its own and keeps a window of its own in front, as another application would; keys go
// in through the server (xdotool), as a user's would.
#include "BarInstance.h"
#include "BarProcess.h"
#include "LocalChannel.h"
#include "X11Probe.h"

#include <QtTest>

#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The bar on the X server, with neither a portal nor a desktop's bus to reach, and the shortcut's route
// logged.
QProcessEnvironment barEnvironment(const QStringList &more = {})
{
    return programEnvironment(
        QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"),
                    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"),
                    QStringLiteral("QT_LOGGING_RULES=vaziv.shortcut.info=true"),
                    QStringLiteral("VAZIV_GLOBAL_SHORTCUT")} +
        more);
}

int xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments);
}

int linesOf(const QByteArray &text, const QByteArray &start)
{
    int count = 0;
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(start))
            ++count;
    return count;
}

} // namespace

class tst_Instance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void secondStartBringsTheBarForward();
    void simultaneousStarts();
    void staleSocketAndLock();
    void keyGrab_data();
    void keyGrab();
    void unusableKeySaidOnce_data();
    void unusableKeySaidOnce();
    void sendThroughTheRunningBar();
    void endsDuringTheSettingsMessage();

private:
    /// Waits for the bar's one window.
    quint32 barWindow(const BarProcess &bar);

    std::unique_ptr<BarFixture> fixture;
    std::unique_ptr<X11Probe> probe;
};

void tst_Instance::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server: run under tests/support/with-xvfb");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs xdotool");
}

void tst_Instance::init()
{
    fixture = std::make_unique<BarFixture>();
    QVERIFY2(fixture->error().isEmpty(), qPrintable(fixture->error()));
    probe = std::make_unique<X11Probe>();
    QVERIFY(probe->isValid());
}

void tst_Instance::cleanup()
{
    probe.reset();
    fixture.reset();
}

quint32 tst_Instance::barWindow(const BarProcess &bar)
{
    QList<quint32> windows;
    for (QDeadlineTimer deadline(20000); windows.isEmpty() && !deadline.hasExpired(); QTest::qWait(20))
        windows = probe->windowsOf(bar.pid());
    return windows.size() == 1 ? windows.first() : 0;
}

// A second start finds the bar, brings it in front of the window that has the focus, hands it the
// launcher's startup id, and ends without a window of its own. It asks before it loads the GUI, so it never
// opens the display: here it has no means to (the display names the bar's server, which admits only the
// holders of its cookie, and the second start holds none), and still brings the bar forward.
void tst_Instance::secondStartBringsTheBarForward()
{
    BarProcess first(barEnvironment());
    const quint32 bar = barWindow(first);
    QVERIFY(bar);
    const quint32 other = probe->showFocusedWindow();
    QCOMPARE(probe->focus(), other);
    QVERIFY(probe->stackingIndex(other) > probe->stackingIndex(bar));

    QTemporaryFile noCookie;
    QVERIFY(noCookie.open());
    const Run second = runProgram({}, {},
                                  barEnvironment({QStringLiteral("DESKTOP_STARTUP_ID=vaziv-test_TIME4242"),
                                                  QStringLiteral("XAUTHORITY=") + noCookie.fileName(),
                                                  QStringLiteral("WAYLAND_DISPLAY")}),
                                  20000);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 0);
    QVERIFY2(!second.err.contains("vaziv:"), second.err.constData());
    QTRY_COMPARE_WITH_TIMEOUT(probe->focus(), bar, 10000);
    QVERIFY(probe->stackingIndex(bar) > probe->stackingIndex(other));
    QCOMPARE(probe->textProperty(bar, "_NET_STARTUP_ID"), QByteArray("vaziv-test_TIME4242"));

    QVERIFY(first.running());
    QCOMPARE(probe->windowsOf(first.pid()).size(), 1);
    const QString socket = Vaziv::barSocketPath(QStringLiteral("xcb"));
    QVERIFY(QFileInfo::exists(socket));
    QCOMPARE(first.terminate(), 0);
    QVERIFY(!QFileInfo::exists(socket));
}

// Starts at the same moment end with one bar; the others bring it forward and end well.
void tst_Instance::simultaneousStarts()
{
    std::vector<std::unique_ptr<BarProcess>> starts;
    for (int i = 0; i < 4; ++i)
        starts.push_back(std::make_unique<BarProcess>(barEnvironment()));
    const auto runningCount = [&] {
        int running = 0;
        for (const auto &s : starts)
            running += s->running() ? 1 : 0;
        return running;
    };
    QTRY_COMPARE_WITH_TIMEOUT(runningCount(), 1, 30000);
    int windows = 0;
    for (const auto &s : starts) {
        if (!s->running())
            QCOMPARE(s->exitCode(), 0);
    }
    for (const auto &s : starts) {
        if (s->running())
            QVERIFY(barWindow(*s));
        windows += int(probe->windowsOf(s->pid()).size());
    }
    QCOMPARE(windows, 1);
    QTest::qWait(300);
    QCOMPARE(runningCount(), 1);
}

// A bar that was killed leaves its socket behind, and a start that died holding the lock leaves the lock:
// the next start takes both over, and is found by the one after it. Folder and socket are the user's alone.
void tst_Instance::staleSocketAndLock()
{
    const QString socket = Vaziv::barSocketPath(QStringLiteral("xcb"));
    {
        BarProcess killed(barEnvironment());
        QVERIFY(barWindow(killed));
        ::kill(pid_t(killed.pid()), SIGKILL);
        QTRY_VERIFY(!killed.running());
    }
    QVERIFY(QFileInfo::exists(socket));
    QCOMPARE(Vaziv::LocalChannel::ask(socket, "{}", 1000).status, Vaziv::LocalChannel::Answer::NoPeer);

    // The lock as QLockFile writes it, for a process that no longer runs.
    QProcess ended;
    ended.start(QStringLiteral("true"));
    QVERIFY(ended.waitForStarted());
    const qint64 deadPid = ended.processId();
    QVERIFY(ended.waitForFinished());
    QFile lock(socket + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(deadPid) + "\nvaziv\n" + QSysInfo::machineHostName().toUtf8() + '\n' +
               QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n');
    lock.close();

    BarProcess bar(barEnvironment());
    QVERIFY(barWindow(bar));
    const Run second = runProgram({}, {}, barEnvironment(), 20000);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 0);
    QVERIFY(bar.running());
    QVERIFY2(!bar.errors().contains("vaziv:"), bar.errors().constData());

    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(Vaziv::LocalChannel::folder()).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0700u);
    QCOMPARE(::stat(QFile::encodeName(socket).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    QCOMPARE(status.st_mode & 077, 0u);
}

void tst_Instance::keyGrab_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("keys");

    QTest::newRow("default") << QStringList() << "ctrl+alt+shift+v";
    QTest::newRow("setting") << QStringList{QStringLiteral("GlobalShortcut=Ctrl+Alt+J")} << "ctrl+alt+j";
    QTest::newRow("super") << QStringList{QStringLiteral("GlobalShortcut=Super+F9")} << "super+F9";
}

// The key, pressed wherever the focus is, brings the bar forward with its input line ready for typing:
// what is typed next is posted with Ctrl+Return. With Num Lock on as well.
void tst_Instance::keyGrab()
{
    QFETCH(QStringList, settings);
    QFETCH(QString, keys);
    if (!settings.isEmpty())
        QVERIFY(fixture->writeSettings(settings));
    QSignalSpy posted(&fixture->service(), &LocalService::statusPosted);
    BarProcess bar(barEnvironment());
    const quint32 window = barWindow(bar);
    QVERIFY(window);
    QVERIFY2(bar.waitForErrors("grabbed on X11"), bar.errors().constData());

    for (const bool numLock : {false, true}) {
        const quint32 other = probe->showFocusedWindow();
        QCOMPARE(probe->focus(), other);
        if (numLock)
            QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}), 0);
        QCOMPARE(xdotool({QStringLiteral("key"), keys}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(probe->focus(), window, 10000);
        QVERIFY(probe->stackingIndex(window) > probe->stackingIndex(other));
        // The raise settles with the bar focused (Qt's own activation request may land a moment after ours)
        // before the next window takes the focus.
        QTest::qWait(300);
        QCOMPARE(probe->focus(), window);
        if (numLock)
            QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}), 0);
    }

    QCOMPARE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                      QStringLiteral("typed after the key")}),
             0);
    QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(posted.size(), 1, 20000);
    QCOMPARE(posted.first().at(1).toString(), QStringLiteral("typed after the key"));
    QCOMPARE(linesOf(bar.errors(), "vaziv:"), 0);
}

void tst_Instance::unusableKeySaidOnce_data()
{
    QTest::addColumn<bool>("takenElsewhere");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("taken") << true << QStringList() << QByteArray("Another program holds Ctrl+Alt+Shift+V");
    QTest::newRow("no-modifier") << false << QStringList{QStringLiteral("GlobalShortcut=V")}
                                 << QByteArray("needs Ctrl, Alt or Meta");
}

// A key that cannot be had is said once on stderr, and the bar runs on: a second start still finds it.
void tst_Instance::unusableKeySaidOnce()
{
    QFETCH(bool, takenElsewhere);
    QFETCH(QStringList, settings);
    QFETCH(QByteArray, message);
    if (takenElsewhere)
        QVERIFY(probe->grabKey(0x76, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT));
    if (!settings.isEmpty())
        QVERIFY(fixture->writeSettings(settings));
    BarProcess bar(barEnvironment());
    QVERIFY(barWindow(bar));
    QVERIFY2(bar.waitForErrors(message), bar.errors().constData());
    QTest::qWait(500);
    QCOMPARE(linesOf(bar.errors(), "vaziv:"), 1);
    QVERIFY(bar.running());
    const Run second = runProgram({}, {}, barEnvironment(), 20000);
    QCOMPARE(second.exitCode, 0);
    probe->ungrabKeys();
}

// `vaziv --send` through a bar that runs as a process of its own.
void tst_Instance::sendThroughTheRunningBar()
{
    QSignalSpy posted(&fixture->service(), &LocalService::statusPosted);
    BarProcess bar(barEnvironment());
    QVERIFY(barWindow(bar));
    const Run sent =
        runProgram({QStringLiteral("--send"), QStringLiteral("through the bar")}, {}, barEnvironment());
    QVERIFY(sent.finished);
    QCOMPARE(sent.exitCode, 0);
    QCOMPARE(sent.out, QByteArray("Twitter: sent\n"));
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), QStringLiteral("through the bar"));
    QVERIFY(bar.running());
}

// A settings file that cannot be parsed is named in a box before the bar comes; SIGTERM then ends the
// program, as it does once the bar is up, rather than only closing the box.
void tst_Instance::endsDuringTheSettingsMessage()
{
    QVERIFY(fixture->writeSettings({QStringLiteral("ApiBase=a,b")}));
    BarProcess bar(barEnvironment());
    QVERIFY(bar.waitForErrors("Cannot parse the settings file"));
    const quint32 box = barWindow(bar);
    QVERIFY(box);
    QCOMPARE(probe->windowsOf(bar.pid()).size(), 1);
    QCOMPARE(bar.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_Instance)
#include "tst_instance.moc"
