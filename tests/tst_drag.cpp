// Dragging the real window under a real X server, by a free spot, with the pointer driven through the X
// server (xdotool, XTEST), as a person's mouse is: with no window manager, under openbox and under xfwm4.
#include "ScopedHome.h"
#include "TwitMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>
#include <QtTest>

#include <memory>

using TestSupport::ScopedHome;

namespace {

constexpr int Patience = 30000;

// Runs xdotool with `args` and lets the event loop turn until it is done, so that the window sees each
// event as it comes, as it would from a person's hand.
bool xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted())
        return false;
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, Patience))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList moveTo(QPoint at)
{
    return {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())};
}

} // namespace

class tst_Drag : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void dragEndsAtRelease_data();
    void dragEndsAtRelease();

private:
    std::unique_ptr<QProcess> windowManager;
};

void tst_Drag::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server (runs under tests/support/with-xvfb)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
}

void tst_Drag::cleanup()
{
    if (windowManager) {
        windowManager->terminate();
        windowManager->waitForFinished(Patience);
        windowManager.reset();
    }
}

void tst_Drag::dragEndsAtRelease_data()
{
    QTest::addColumn<QString>("wm");
    QTest::newRow("no-window-manager") << QString();
    QTest::newRow("openbox") << QStringLiteral("openbox");
    // xfwm4 takes its settings over D-Bus: the test runs on a private session bus.
    QTest::newRow("xfwm4") << QStringLiteral("xfwm4");
}

void tst_Drag::dragEndsAtRelease()
{
    QFETCH(QString, wm);
    ScopedHome home; // the window manager's settings, and the program's, land in a throwaway home
    QVERIFY(home.isValid());
    if (!wm.isEmpty()) {
        if (QStandardPaths::findExecutable(wm).isEmpty())
            QSKIP(qPrintable(wm + QStringLiteral(" is not installed")));
        if (wm == u"xfwm4" && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("xfwm4 needs a session bus (the test runs under dbus-run-session)");
        windowManager = std::make_unique<QProcess>();
        windowManager->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("--replace")};
        if (wm == u"xfwm4")
            args << QStringLiteral("--compositor=off");
        windowManager->start(wm, args);
        QVERIFY2(windowManager->waitForStarted(), qPrintable(windowManager->errorString()));
    }

    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (!wm.isEmpty()) {
        // Managed: framed by the window manager (which may start after the window is shown).
        if (!QTest::qWaitFor([&w] { return w.windowHandle()->frameMargins().top() > 0; }, Patience)) {
            if (windowManager->state() == QProcess::NotRunning)
                QSKIP(qPrintable(wm + QStringLiteral(" could not be started here")));
            QFAIL("the window manager never framed the window");
        }
    }
    QTest::qWait(200); // the window manager's placement settles
    const QPoint start = w.geometry().topLeft();
    // A free spot: right of the status line, left of the link, below the input line.
    const QPoint spot(300, 45);
    QVERIFY(!w.childAt(spot));
    const QPoint pressed = w.mapToGlobal(spot);
    const QPoint delta(100, 60);

    QStringList drag = moveTo(pressed);
    drag << QStringLiteral("mousedown") << QStringLiteral("1");
    // A quick hand: the moves come faster than the window system moves the window.
    for (int step = 1; step <= 10; ++step)
        drag << moveTo(pressed + delta * step / 10);
    drag << QStringLiteral("sleep") << QStringLiteral("0.1") << QStringLiteral("mouseup")
         << QStringLiteral("1");
    QVERIFY(xdotool(drag));
    // The pressed spot stayed under the pointer all the way.
    QTRY_COMPARE_WITH_TIMEOUT(w.geometry().topLeft(), start + delta, Patience);

    // Let go, the pointer moves on and the window stays where it was dropped.
    QVERIFY(xdotool(moveTo(pressed + delta + QPoint(150, 90))));
    QVERIFY(xdotool(moveTo(pressed + delta + QPoint(180, 120))));
    QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), pressed + delta + QPoint(180, 120), Patience);
    QTest::qWait(300); // time for the window system to move it, were it still following
    QCOMPARE(w.geometry().topLeft(), start + delta);

    // A press on the status line is the label's own: no drag.
    const QPoint onStatus = w.mapToGlobal(w.Label1->geometry().center());
    QStringList noDrag = moveTo(onStatus);
    noDrag << QStringLiteral("mousedown") << QStringLiteral("1") << moveTo(onStatus + QPoint(40, 30))
           << QStringLiteral("mouseup") << QStringLiteral("1");
    QVERIFY(xdotool(noDrag));
    QTest::qWait(300);
    QCOMPARE(w.geometry().topLeft(), start + delta);
}

QTEST_MAIN(tst_Drag)
#include "tst_drag.moc"
