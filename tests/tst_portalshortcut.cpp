// The global shortcut through the GlobalShortcuts portal: the program as a process on a private X server
// (tests/support/with-xvfb) and a private session bus where tests/support/portal-stand-in.py answers as the
// desktop's portal (tests/support/with-portal). The stand-in grants the shortcut as a user confirming the
// desktop's dialog would, or turns it down, or fails, as the test sets it; and it emits Activated on demand.
#include "BarProcess.h"
#include "X11Probe.h"

#include <QtDBus>
#include <QtTest>

#include <xcb/xcb.h>

#include <memory>

using namespace TestSupport;

namespace {

const QString standIn = QStringLiteral("org.freedesktop.portal.Desktop");

QDBusMessage callStandIn(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(standIn, QStringLiteral("/org/vaziv/PortalStandIn"),
                                                       QStringLiteral("org.vaziv.PortalStandIn"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

QProcessEnvironment barEnvironment()
{
    return programEnvironment({QStringLiteral("QT_QPA_PLATFORM=xcb"),
                               QStringLiteral("QT_LOGGING_RULES=vaziv.shortcut*.info=true"),
                               QStringLiteral("VAZIV_GLOBAL_SHORTCUT")});
}

// What the stand-in was last asked to bind: the application id, and each shortcut's id with its properties.
struct Bound
{
    QString appId;
    QList<QPair<QString, QVariantMap>> shortcuts;
};

Bound bound()
{
    Bound b;
    const QDBusMessage reply = callStandIn(QStringLiteral("Bound"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return b;
    b.appId = reply.arguments().at(0).toString();
    const QDBusArgument list = reply.arguments().at(1).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString id;
        QVariantMap properties;
        list.beginStructure();
        list >> id >> properties;
        list.endStructure();
        b.shortcuts.append({id, properties});
    }
    list.endArray();
    return b;
}

} // namespace

class tst_PortalShortcut : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void boundAndActivated_data();
    void boundAndActivated();
    void declinedSaidOnce();
    void failingPortalLeavesItToTheGrab();
    void malformedAnswerLeavesItToTheGrab_data();
    void malformedAnswerLeavesItToTheGrab();
    void activationFloodIsOnePress();

private:
    quint32 barWindow(const BarProcess &bar);

    std::unique_ptr<BarFixture> fixture;
    std::unique_ptr<X11Probe> probe;
};

void tst_PortalShortcut::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server: run under tests/support/with-xvfb");
    QVERIFY2(QDBusConnection::sessionBus().interface()->isServiceRegistered(standIn),
             "needs the portal stand-in: run under tests/support/with-portal");
}

void tst_PortalShortcut::init()
{
    fixture = std::make_unique<BarFixture>();
    QVERIFY2(fixture->error().isEmpty(), qPrintable(fixture->error()));
    probe = std::make_unique<X11Probe>();
    QVERIFY(probe->isValid());
    QCOMPARE(callStandIn(QStringLiteral("SetBindResponse"), {0u}).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(callStandIn(QStringLiteral("SetMalformed"), {QString()}).type(), QDBusMessage::ReplyMessage);
}

void tst_PortalShortcut::cleanup()
{
    probe->ungrabKeys();
    probe.reset();
    fixture.reset();
}

quint32 tst_PortalShortcut::barWindow(const BarProcess &bar)
{
    QList<quint32> windows;
    for (QDeadlineTimer deadline(20000); windows.isEmpty() && !deadline.hasExpired(); QTest::qWait(20))
        windows = probe->windowsOf(bar.pid());
    return windows.size() == 1 ? windows.first() : 0;
}

void tst_PortalShortcut::boundAndActivated_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("trigger");

    QTest::newRow("default") << QStringList() << "CTRL+ALT+SHIFT+v";
    QTest::newRow("setting") << QStringList{QStringLiteral("GlobalShortcut=Super+F9")} << "LOGO+F9";
}

// The bar names itself to the portal and asks for its key; Activated brings it in front of the window that
// has the focus. The key itself is left to the desktop: the bar grabs nothing on X11.
void tst_PortalShortcut::boundAndActivated()
{
    QFETCH(QStringList, settings);
    QFETCH(QString, trigger);
    if (!settings.isEmpty())
        QVERIFY(fixture->writeSettings(settings));
    BarProcess bar(barEnvironment());
    const quint32 window = barWindow(bar);
    QVERIFY(window);
    QVERIFY2(bar.waitForErrors("bound through the portal: " + trigger.toUtf8()), bar.errors().constData());

    const Bound asked = bound();
    QCOMPARE(asked.appId, QStringLiteral("org.vaziv.Vaziv"));
    QCOMPARE(asked.shortcuts.size(), 1);
    QCOMPARE(asked.shortcuts.first().first, QStringLiteral("show-bar"));
    QCOMPARE(asked.shortcuts.first().second.value(QStringLiteral("preferred_trigger")).toString(), trigger);
    QVERIFY(!asked.shortcuts.first().second.value(QStringLiteral("description")).toString().isEmpty());
    QVERIFY(probe->grabKey(0x76, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT));

    const quint32 other = probe->showFocusedWindow();
    QCOMPARE(probe->focus(), other);
    const QDBusMessage activated = callStandIn(QStringLiteral("Activate"), {QStringLiteral("show-bar")});
    QCOMPARE(activated.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(activated.arguments().value(0).toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(probe->focus(), window, 10000);
    QVERIFY(probe->stackingIndex(window) > probe->stackingIndex(other));

    // The raise settles with the bar focused (Qt's own activation request may land a moment after ours).
    QTest::qWait(500);
    QCOMPARE(probe->focus(), window);
    // Another shortcut's activation is not the bar's.
    const quint32 again = probe->showFocusedWindow();
    QCOMPARE(probe->focus(), again);
    callStandIn(QStringLiteral("Activate"), {QStringLiteral("someone-else")});
    QTest::qWait(300);
    QCOMPARE(probe->focus(), again);
    QVERIFY(!bar.errors().contains("vaziv:"));
}

// The user's "no" in the desktop's dialog is said once and kept: no grab goes around it, and the bar runs
// on.
void tst_PortalShortcut::declinedSaidOnce()
{
    QCOMPARE(callStandIn(QStringLiteral("SetBindResponse"), {1u}).type(), QDBusMessage::ReplyMessage);
    BarProcess bar(barEnvironment());
    QVERIFY(barWindow(bar));
    QVERIFY2(bar.waitForErrors("did not take the global shortcut"), bar.errors().constData());
    QTest::qWait(300);
    QCOMPARE(bar.errors().count("vaziv:"), 1);
    QVERIFY(probe->grabKey(0x76, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT));
    QVERIFY(bar.running());
}

// A portal that fails says nothing of the user's wish: on X11 the key is grabbed instead, and works.
void tst_PortalShortcut::failingPortalLeavesItToTheGrab()
{
    QCOMPARE(callStandIn(QStringLiteral("SetBindResponse"), {2u}).type(), QDBusMessage::ReplyMessage);
    BarProcess bar(barEnvironment());
    const quint32 window = barWindow(bar);
    QVERIFY(window);
    QVERIFY2(bar.waitForErrors("grabbed on X11"), bar.errors().constData());
    const quint32 other = probe->showFocusedWindow();
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+v")}),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(probe->focus(), window, 10000);
    QVERIFY(probe->stackingIndex(window) > probe->stackingIndex(other));
    QVERIFY(!bar.errors().contains("vaziv:"));
}

void tst_PortalShortcut::malformedAnswerLeavesItToTheGrab_data()
{
    QTest::addColumn<QString>("malformed");
    QTest::newRow("shortcuts of another signature") << "shortcuts-a(ss)";
    QTest::newRow("shortcuts as a string") << "shortcuts-string";
    QTest::newRow("session handle as a number") << "session-int";
}

// Whoever owns the portal's name answers: an answer of another shape is a portal that failed, not a crash
// at every start.
void tst_PortalShortcut::malformedAnswerLeavesItToTheGrab()
{
    QFETCH(QString, malformed);
    QCOMPARE(callStandIn(QStringLiteral("SetMalformed"), {malformed}).type(), QDBusMessage::ReplyMessage);
    BarProcess bar(barEnvironment());
    QVERIFY(barWindow(bar));
    QVERIFY2(bar.waitForErrors("grabbed on X11"), bar.errors().constData());
    QVERIFY(!bar.errors().contains("bound through the portal"));
    QTest::qWait(300);
    QVERIFY(bar.running());
}

// A flood of activations with oversized tokens is taken as one press at a time, not one bring-forward each;
// and the key works at once after it.
void tst_PortalShortcut::activationFloodIsOnePress()
{
    BarProcess bar(barEnvironment());
    const quint32 window = barWindow(bar);
    QVERIFY(window);
    QVERIFY2(bar.waitForErrors("bound through the portal"), bar.errors().constData());

    QElapsedTimer clock;
    clock.start();
    const QDBusMessage flooded = callStandIn(QStringLiteral("Flood"), {300u, 200u * 1024u});
    QCOMPARE(flooded.type(), QDBusMessage::ReplyMessage);
    QVERIFY(flooded.arguments().value(0).toBool());
    // Until the bar has read them all: its log stops growing.
    qsizetype seen = -1;
    while (bar.errors().size() != seen) {
        seen = bar.errors().size();
        QTest::qWait(400);
    }
    const qint64 taken = bar.errors().count("activated through the portal");
    QVERIFY2(taken >= 1 && taken <= 1 + clock.elapsed() / 250,
             qPrintable(QStringLiteral("%1 presses taken in %2 ms").arg(taken).arg(clock.elapsed())));
    QVERIFY(bar.running());

    const quint32 other = probe->showFocusedWindow();
    QCOMPARE(probe->focus(), other);
    QTest::qWait(300);
    QVERIFY(
        callStandIn(QStringLiteral("Activate"), {QStringLiteral("show-bar")}).arguments().value(0).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(probe->focus(), window, 10000);
}

QTEST_GUILESS_MAIN(tst_PortalShortcut)
#include "tst_portalshortcut.moc"
