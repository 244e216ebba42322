// The names behind reaching the bar from anywhere: the key a GlobalShortcut setting names, as the portal
// and an X11 grab take it, the display's key in the bar's socket name, and whether a posted text fits every
// account it goes to.
#include "AccountsStore.h"
#include "BarInstance.h"
#include "KeyChord.h"

#include <QtTest>

class tst_Reach : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void shortcutSettings_data();
    void shortcutSettings();
    void refusedSettings_data();
    void refusedSettings();
    void displayKeys_data();
    void displayKeys();
    void longDisplayNames();
    void textProblems_data();
    void textProblems();
};

void tst_Reach::shortcutSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<uint>("keysym");
    QTest::addColumn<QString>("text");

    QTest::newRow("default") << "Ctrl+Alt+Shift+V"
                             << "CTRL+ALT+SHIFT+v" << 0x76u << "Ctrl+Alt+Shift+V";
    QTest::newRow("lower-case") << "ctrl+alt+v"
                                << "CTRL+ALT+v" << 0x76u << "Ctrl+Alt+V";
    QTest::newRow("spaces") << "  Ctrl+Alt+V "
                            << "CTRL+ALT+v" << 0x76u << "Ctrl+Alt+V";
    QTest::newRow("super") << "Super+F9"
                           << "LOGO+F9" << 0xffc6u << "Meta+F9";
    QTest::newRow("logo") << "Logo+Alt+B"
                          << "ALT+LOGO+b" << 0x62u << "Meta+Alt+B";
    QTest::newRow("meta") << "Meta+Return"
                          << "LOGO+Return" << 0xff0du << "Meta+Return";
    QTest::newRow("digit") << "Ctrl+Alt+7"
                           << "CTRL+ALT+7" << 0x37u << "Ctrl+Alt+7";
    QTest::newRow("f-key-alone") << "F13"
                                 << "F13" << 0xffcau << "F13";
    QTest::newRow("f35") << "Shift+F35"
                         << "SHIFT+F35" << 0xffe0u << "Shift+F35";
    QTest::newRow("page-up") << "Ctrl+Alt+PgUp"
                             << "CTRL+ALT+Prior" << 0xff55u << "Ctrl+Alt+PgUp";
    QTest::newRow("sign") << "Ctrl+Alt+/"
                          << "CTRL+ALT+slash" << 0x2fu << "Ctrl+Alt+/";
    QTest::newRow("space") << "Ctrl+Alt+Space"
                           << "CTRL+ALT+space" << 0x20u << "Ctrl+Alt+Space";
    QTest::newRow("print-alone") << "Print"
                                 << "Print" << 0xff61u << "Print";
}

void tst_Reach::shortcutSettings()
{
    QFETCH(QString, setting);
    QFETCH(QString, trigger);
    QFETCH(uint, keysym);
    QFETCH(QString, text);
    const Vaziv::ShortcutSetting parsed = Vaziv::parseShortcutSetting(setting);
    QVERIFY2(parsed.problem.isEmpty(), qPrintable(parsed.problem));
    QVERIFY(parsed.chord);
    QCOMPARE(Vaziv::portalTrigger(*parsed.chord), trigger);
    QCOMPARE(parsed.chord->keysym, keysym);
    QCOMPARE(Vaziv::chordText(*parsed.chord), text);
}

void tst_Reach::refusedSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("why"); // empty: switched off, no problem

    QTest::newRow("none") << "none"
                          << "";
    QTest::newRow("None") << " None "
                          << "";
    QTest::newRow("letter-alone") << "V"
                                  << "needs Ctrl, Alt or Meta";
    QTest::newRow("shift-letter") << "Shift+V"
                                  << "needs Ctrl, Alt or Meta";
    QTest::newRow("two-presses") << "Ctrl+A, Ctrl+B"
                                 << "more than one key press";
    QTest::newRow("keypad") << "Ctrl+Num+5"
                            << "modifier other than";
    QTest::newRow("gibberish") << "Ctrl+Alt+Frobnicate"
                               << "not a key Vaziv knows";
    QTest::newRow("modifiers-only") << "Ctrl+Alt"
                                    << "not a key a global shortcut can take";
    QTest::newRow("console-switch") << "Ctrl+Alt+F2"
                                    << "switches to a text console";
    QTest::newRow("media-key") << "Ctrl+Alt+Volume Up"
                               << "not a key a global shortcut can take";
}

void tst_Reach::refusedSettings()
{
    QFETCH(QString, setting);
    QFETCH(QString, why);
    const Vaziv::ShortcutSetting parsed = Vaziv::parseShortcutSetting(setting);
    QVERIFY(!parsed.chord);
    if (why.isEmpty()) {
        QVERIFY(parsed.problem.isEmpty());
    } else {
        QVERIFY2(parsed.problem.contains(why), qPrintable(parsed.problem));
        QVERIFY2(parsed.problem.contains(setting.trimmed()), qPrintable(parsed.problem));
    }
}

void tst_Reach::displayKeys_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("key");

    QTest::newRow("x11") << "xcb" << QByteArray() << QByteArray(":0") << "x11-0";
    QTest::newRow("qt-default") << "" << QByteArray() << QByteArray(":1") << "x11-1";
    QTest::newRow("x11-screen") << "xcb" << QByteArray() << QByteArray(":0.1") << "x11-0";
    QTest::newRow("x11-unix-host") << "" << QByteArray() << QByteArray("unix:3") << "x11-3";
    QTest::newRow("x11-forwarded") << "" << QByteArray() << QByteArray("localhost:10.0")
                                   << "x11-localhost-10";
    QTest::newRow("xwayland") << "xcb" << QByteArray("wayland-0") << QByteArray(":0") << "wayland-0";
    QTest::newRow("wayland") << "wayland" << QByteArray("wayland-1") << QByteArray(":0") << "wayland-1";
    QTest::newRow("wayland-list") << "wayland;xcb" << QByteArray("wayland-1") << QByteArray() << "wayland-1";
    QTest::newRow("wayland-path") << "" << QByteArray("/run/user/1000/wl") << QByteArray()
                                  << "wayland-_run_user_1000_wl";
    QTest::newRow("offscreen") << "offscreen" << QByteArray("wayland-0") << QByteArray(":0") << "offscreen";
    QTest::newRow("platform-options")
        << "offscreen:enable_fonts" << QByteArray() << QByteArray() << "offscreen";
    QTest::newRow("no-display") << "" << QByteArray() << QByteArray() << "";
    QTest::newRow("odd-characters") << "" << QByteArray() << QByteArray("h\xc3\xb6st/x:2") << "x11-h__st_x-2";
}

void tst_Reach::displayKeys()
{
    QFETCH(QString, platform);
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, display);
    QFETCH(QString, key);
    QCOMPARE(Vaziv::displayKey(platform, wayland, display), key);
}

// A name that would not fit a socket's path goes in by its hash, and two such names stay apart.
void tst_Reach::longDisplayNames()
{
    const QByteArray a = "/run/user/1000/" + QByteArray(80, 'a');
    const QByteArray b = "/run/user/1000/" + QByteArray(80, 'b');
    const QString keyA = Vaziv::displayKey({}, a, {});
    QCOMPARE(keyA.size(), 25);
    QVERIFY(keyA.startsWith(u'h'));
    QCOMPARE(Vaziv::displayKey({}, a, {}), keyA);
    QVERIFY(Vaziv::displayKey({}, b, {}) != keyA);
}

void tst_Reach::textProblems_data()
{
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<int>("apiVersion");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problem"); // empty: it fits

    const QString service = Vaziv::Accounts::ServiceId;
    const QString mastodon = QStringLiteral("mastodon:@me@example.social");
    const QString x120(120, u'x');
    QTest::newRow("empty") << QStringList{service} << 1 << QString()
                           << "There is nothing to send: the text is empty.";
    QTest::newRow("classic-fits") << QStringList{service} << 1 << QString(140, u'x') << QString();
    QTest::newRow("classic-over")
        << QStringList{service} << 1 << QString(141, u'x')
        << "The text has 141 characters, over the limit of 140; it was neither sent "
           "nor cut.";
    QTest::newRow("weighted-fits") << QStringList{service} << 2 << QString(141, u'x') << QString();
    QTest::newRow("weighted-over")
        << QStringList{service} << 2 << QString(141, u'\u6f22')
        << "The text counts 282 by the service's weights, over the limit of 280; it "
           "was neither sent nor cut.";
    // The tightest of the chosen accounts holds, and is named.
    QTest::newRow("mastodon-tighter") << QStringList{service, mastodon} << 1 << x120
                                      << "The text counts 120 characters for @me@example.social, over its "
                                         "limit of 100; it was neither sent "
                                         "nor cut.";
    QTest::newRow("mastodon-alone-fits") << QStringList{mastodon} << 1 << QString(100, u'x') << QString();
    QTest::newRow("both-over")
        << QStringList{service, mastodon} << 1 << QString(150, u'x')
        << "The text has 150 characters, over the limit of 140 for Twitter, and counts "
           "150 characters for @me@example.social, over its limit of 100; it was "
           "neither sent nor cut.";
}

// A text that does not fit one of the accounts it goes to is refused with its count and the account; the
// count is each account's own.
void tst_Reach::textProblems()
{
    QFETCH(QStringList, to);
    QFETCH(int, apiVersion);
    QFETCH(QString, text);
    QFETCH(QString, problem);
    Vaziv::Accounts::AccountList list;
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    list.accounts.append({QStringLiteral("mastodon"),
                          QStringLiteral("mastodon:@me@example.social"),
                          QStringLiteral("@me@example.social"),
                          true,
                          QJsonObject{{QStringLiteral("server"), QStringLiteral("https://example.social")},
                                      {QStringLiteral("maxCharacters"), 100}},
                          {}});
    QCOMPARE(Vaziv::textProblem(text, TAccountsFlow::countRulesOf(list, to, apiVersion)), problem);
}

QTEST_GUILESS_MAIN(tst_Reach)
#include "tst_reach.moc"
