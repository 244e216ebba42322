// The window's menu and the dialogs it leads to, on the real window under the offscreen platform, against
// the local service on loopback.
#include "Config.h"
#include "CredentialStore.h"
#include "Files.h"
#include "KeysDialog.h"
#include "LocalServiceFixture.h"
#include "ScopedHome.h"
#include "SettingsFile.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"
#include "WindowMenu.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QtTest>

#include <sys/stat.h>

#include <cmath>
#include <memory>

using TestSupport::ConsumerKey;
using TestSupport::ConsumerSecret;
using TestSupport::fileBytes;
using TestSupport::MessageCapture;
using TestSupport::ScopedHome;

namespace {

// Status text the window shows whenever no login is usable; the login and log-out tests compare
// the window's status label against it.
const QString LoginRequired = QStringLiteral("Login required, press settings button");

/// The visible top-level widget of type T named `name`, or null.
template<class T> T *shown(const char *name)
{
    // Searches top-level widgets only and requires visibility, so a dialog that is closed but
    // still exists counts as absent; the QTRY_VERIFY(!shown<...>) waits depend on that.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible() && t->objectName() == QLatin1StringView(name))
            return t;
    }
    return nullptr;
}

// Separators become "-" so that a comparison checks the grouping as well as the order and wording,
// with the & mnemonics kept.
QStringList actionTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

// Matches the whole text, & mnemonic included, and returns the first match, or null when no
// action's text is exactly equal.
QAction *action(const QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

} // namespace

// Each test builds its own TPirlMain against the fresh home folder and local service that init
// prepares, and cleanup closes leftover dialogs and menus before tearing both down.
class tst_WindowMenu : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void keyValueProblem_data();
    void keyValueProblem();
    void keysDialogLeadsIntoLogin();
    void storedKeysUnsealedOnlyWhenNeeded();
    void keysDialogKeepsStoredSecret();
    void keysDialogGrowsAndFits();
    void keysDialogOnDarkTheme();
    void keysDialogNamesEnvironment_data();
    void keysDialogNamesEnvironment();
    void keysDialogSaysWhereSecretIs_data();
    void keysDialogSaysWhereSecretIs();
    void menuOpens_data();
    void menuOpens();
    void logOut();
    void about();
    void quit();

private:
    QMenu *openMenu(TPirlMain &w);
    void writeLogin();

    // A fresh home for every test, so settings and login files written by one test never reach the
    // next.
    std::unique_ptr<ScopedHome> home;
    // The local service the window's client talks to over loopback, started anew in init for each
    // test.
    std::unique_ptr<LocalService> service;
    // Every address handed to the desktop opener, recorded by the handler installed in
    // initTestCase instead of launching anything, and cleared in init.
    QStringList opened;
};

void tst_WindowMenu::initTestCase()
{
    // Set once for the whole run; the about test expects this address in the dialog's text and as
    // its link.
    qputenv("VAZIV_MAKER_URL", "https://maker.example.org");
    qputenv("VAZIV_MAKER_SITE", "maker.example.org");
    // Registered once for the run, the handler records instead of opening, so tests can check
    // which address would have been opened, such as the portal link or the authorization page the
    // PIN comes from.
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_WindowMenu::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    // Cleared before every test, so variables set by a data row of the environment tests never
    // leak into a later test.
    for (const char *name : {"VAZIV_CONSUMER_KEY", "VAZIV_CONSUMER_SECRET", "VAZIV_API_VERSION"})
        qunsetenv(name);
    QString error;
    // startLocalService returns null on failure and fills error, which QVERIFY2 then reports.
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    opened.clear();
}

void tst_WindowMenu::cleanup()
{
    // Closing leftover dialogs and menus keeps a popup left by a failed test from being taken as
    // the active popup in a later test.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog *>(w) || qobject_cast<QMenu *>(w))
            w->close();
    }
    service.reset();
    home.reset();
}

void tst_WindowMenu::writeLogin()
{
    // Writes the login file the window reads at start, with token and secret on separate lines,
    // each ended by CRLF; logOut relies on a window built after this starting logged in.
    const QString folder = home->configHome() + QStringLiteral("/Vaziv");
    QVERIFY(QDir().mkpath(folder));
    QFile f(folder + QStringLiteral("/twitsettings"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("tok\r\nsec\r\n");
}

// Clicking on the window handle rather than on a widget sends the press through the platform as a
// real one would. The wait result is ignored because a missing popup already shows as a null
// return, which callers check with QVERIFY.
QMenu *tst_WindowMenu::openMenu(TPirlMain &w)
{
    // Through the window system's side, where a press of the right button becomes a context-menu request.
    QTest::mouseClick(w.windowHandle(), Qt::RightButton, {}, QPoint(300, 47));
    (void)QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000);
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

void tst_WindowMenu::keyValueProblem_data()
{
    // Each row gives a value and whether KeyValueProblem should accept it, covering white space at
    // either end, control and invisible characters, and length. The rows of 200 and 201 characters
    // pin the accepted length at no more than 200.
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("usable");
    QTest::newRow("key") << ConsumerKey << true;
    QTest::newRow("dashes-and-dots") << "a-b_c.d~e" << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("leading-space") << " " + ConsumerKey << false;
    QTest::newRow("trailing-newline") << ConsumerKey + "\n" << false;
    QTest::newRow("inner-tab") << "abc\tdef" << false;
    QTest::newRow("no-break-space") << QStringLiteral("abc\u00a0def") << false;
    QTest::newRow("zero-width-space") << QStringLiteral("abc\u200bdef") << false;
    QTest::newRow("byte-order-mark") << QStringLiteral("\ufeffabc") << false;
    // The NUL is added as a QChar, so the value holds four characters with the NUL first.
    QTest::newRow("nul") << QString(QChar(0)) + "abc" << false;
    QTest::newRow("delete") << QStringLiteral("abc\u007f") << false;
    QTest::newRow("length-200") << QString(200, u'k') << true;
    QTest::newRow("length-201") << QString(201, u'k') << false;
    QTest::newRow("a-page-pasted") << QString(4000, u'k') << false;
}

void tst_WindowMenu::keyValueProblem()
{
    QFETCH(QString, value);
    QFETCH(bool, usable);
    // An empty result means the value is usable. Otherwise the message must begin with the given
    // field name followed by a space, for example "The API key ".
    const QString problem = KeyValueProblem(value, QStringLiteral("The API key"));
    QCOMPARE(problem.isEmpty(), usable);
    if (!usable)
        QVERIFY2(problem.startsWith(QStringLiteral("The API key ")), qPrintable(problem));
    // One far too long says how long it is, so the user sees what was pasted.
    if (!usable && value.size() > MaxKeyLength)
        QVERIFY2(problem.contains(QString::number(value.size())), qPrintable(problem));
}

void tst_WindowMenu::keysDialogLeadsIntoLogin()
{
    const QString file = home->configHome() + QStringLiteral("/Vaziv/Vaziv.conf");
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // init cleared the key variables and the home is empty, so the client starts without a
    // consumer key.
    QVERIFY(Client->ConsumerKey.isEmpty());

    // The set-up button asks for the keys instead of starting a login that must fail.
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    TKeysDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shown<TKeysDialog>("KeysDialog")));
    // LastReq still at trDummy and no HTTPClient show that no request was started.
    QCOMPARE(Client->LastReq, trDummy);
    QVERIFY(!Client->HTTPClient);
    QCOMPARE(w.Label1->text(), LoginRequired);
    // Defaults on first opening: today's interface selected, the secret masked, the key empty.
    QVERIFY(dialog->TodayButton->isChecked());
    QCOMPARE(dialog->SecretEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog->KeyEdit->text(), QString());

    // The portal's link goes through the desktop's opener.
    emit dialog->PortalLink->linkActivated(QLatin1StringView(DeveloperPortalUrl));
    QCOMPARE(opened, QStringList{QLatin1StringView(DeveloperPortalUrl)});
    opened.clear();

    // Unusable values are refused with the reason, the dialog stays, nothing is written.
    dialog->KeyEdit->setText(ConsumerKey.left(11) + u' ' + ConsumerKey.mid(11));
    dialog->SecretEdit->setText(ConsumerSecret);
    QTest::keyClick(dialog->SecretEdit, Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->ErrorLabel->isVisible());
    QVERIFY2(dialog->ErrorLabel->text().contains(QStringLiteral("API key")),
             qPrintable(dialog->ErrorLabel->text()));
    // Second refusal: a good key but an empty secret, submitted through accept() directly. The
    // dialog stays open and its error names the secret.
    dialog->KeyEdit->setText(ConsumerKey);
    dialog->SecretEdit->clear();
    dialog->accept();
    QVERIFY(dialog->isVisible());
    QVERIFY2(dialog->ErrorLabel->text().contains(QStringLiteral("secret")),
             qPrintable(dialog->ErrorLabel->text()));
    // Neither refusal wrote the config file or started a request.
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(Client->LastReq, trDummy);

    // Good keys for the classic interface, which the local service speaks: stored, and the login starts.
    // White space a copy brings along at either end is dropped.
    MessageCapture messages;
    // A leading space and trailing newline on the key, and trailing spaces with CRLF on the
    // secret, are trimmed, so both values pass.
    dialog->KeyEdit->setText(QStringLiteral(" ") + ConsumerKey + QStringLiteral("\n"));
    dialog->SecretEdit->setText(ConsumerSecret + QStringLiteral("  \r\n"));
    // On its circle: a radio button takes a click on its circle and its text only.
    QTest::mouseClick(dialog->ClassicButton, Qt::LeftButton, {},
                      QPoint(8, dialog->ClassicButton->height() / 2));
    QVERIFY(dialog->ClassicButton->isChecked());
    QTest::keyClick(dialog->SecretEdit, Qt::Key_Return);
    QTRY_VERIFY(!shown<TKeysDialog>("KeysDialog"));
    QCOMPARE(w.Label1->text(), QStringLiteral("Authenticating with Twitter..."));

    // The file holds the key in plain quotes and ApiVersion 1 for the classic choice. The secret
    // is stored sealed, inside braces, and its plain text never appears.
    const QByteArray bytes = fileBytes(file);
    QVERIFY(bytes.contains("ConsumerKey=\"" + ConsumerKey.toLatin1() + '"'));
    QVERIFY(bytes.contains("ApiVersion=\"1\""));
    QVERIFY(bytes.contains("ConsumerSecret=\"{"));
    QVERIFY(!bytes.contains(ConsumerSecret.toLatin1()));
    // Zero-initialised so that no field holds garbage if stat fails.
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Only the owner's read and write bits are allowed; group and others get nothing.
    QCOMPARE(st.st_mode & 0777, 0600u);

    // The window's client took the new pair: the service verifies every signature against it.
    QCOMPARE(Client->ConsumerKey, ConsumerKey);
    // Once the service answers the first step, the input line asks for a PIN. The single recorded
    // address is the authorization page, from which the fixture fetches the PIN.
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
    QCOMPARE(opened.size(), 1);
    const QString pin = TestSupport::fetchAuthorizationPin(opened.first());
    QVERIFY(!pin.isEmpty());
    w.FlatEdit1->setText(pin);
    // The same send button submits the PIN and later posts; "Ready to send." marks the login as
    // complete.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QVERIFY(LoggedIn);
    // The spy is attached before posting, so exactly one statusPosted from this post is counted.
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    w.FlatEdit1->setText(QStringLiteral("first post"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(posted.size(), 1);
    // MessageCapture collected log output through the whole login, and none of it may contain the
    // plain secret.
    QVERIFY(!messages.mentions(ConsumerSecret.toLatin1()));
}

void tst_WindowMenu::storedKeysUnsealedOnlyWhenNeeded()
{
    // Key, sealed secret and classic version are stored directly, in the form the dialog writes
    // them.
    const std::optional<QString> sealed = Vaziv::SettingsFile::sealSecret(ConsumerSecret);
    QVERIFY(sealed);
    QVERIFY(Vaziv::SettingsFile::write({{QStringLiteral("ConsumerKey"), ConsumerKey},
                                        {QStringLiteral("ConsumerSecret"), *sealed},
                                        {QStringLiteral("ApiVersion"), QStringLiteral("1")}}));
    TPirlMain w;
    // Building the window loads the key but leaves the secret sealed; it is unsealed only when the
    // set-up button needs it.
    QCOMPARE(Client->ConsumerKey, ConsumerKey);
    QVERIFY(Client->ConsumerSecret.isEmpty()); // not yet unsealed when the window shows
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    // Checked at once after the click: stored keys are enough, so no dialog appears and the login
    // starts.
    QVERIFY(!shown<TKeysDialog>("KeysDialog"));
    QCOMPARE(Client->ConsumerSecret, ConsumerSecret);
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));

    // A sealed secret that no key here opens: the dialog asks for it again, saying why.
    QVERIFY(Vaziv::SettingsFile::write({{QStringLiteral("ConsumerSecret"), QStringLiteral("{AAAA}")}}));
    TPirlMain again;
    QTest::mouseClick(again.JvSpeedButton2, Qt::LeftButton);
    TKeysDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shown<TKeysDialog>("KeysDialog")));
    QVERIFY(dialog->ErrorLabel->text().contains(QStringLiteral("unsealed")));
    QCOMPARE(dialog->KeyEdit->text(), ConsumerKey);
    QVERIFY(dialog->ClassicButton->isChecked());
    // Escape closes it, and nothing starts.
    QTest::keyClick(dialog, Qt::Key_Escape);
    QTRY_VERIFY(!shown<TKeysDialog>("KeysDialog"));
    QCOMPARE(Client->LastReq, trDummy);
}

// Opened again, the dialog says a secret is stored and keeps it while the field stays empty, so that only
// the interface can be changed; a stored secret that cannot be unsealed is no secret to keep.
void tst_WindowMenu::keysDialogKeepsStoredSecret()
{
    const std::optional<QString> sealed = Vaziv::SettingsFile::sealSecret(ConsumerSecret);
    QVERIFY(sealed);
    QVERIFY(Vaziv::SettingsFile::write({{QStringLiteral("ConsumerKey"), ConsumerKey},
                                        {QStringLiteral("ConsumerSecret"), *sealed},
                                        {QStringLiteral("ApiVersion"), QStringLiteral("1")}}));
    TPirlMain w;
    // The menu is found by object name and openKeysDialog is called directly, without opening the
    // popup.
    auto *menu = w.findChild<TWindowMenu *>(QStringLiteral("WindowMenu"));
    QVERIFY(menu);
    menu->openKeysDialog();
    TKeysDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shown<TKeysDialog>("KeysDialog")));
    QVERIFY(dialog->SecretEdit->text().isEmpty());
    QVERIFY2(dialog->SecretEdit->placeholderText().contains(QStringLiteral("Stored")),
             qPrintable(dialog->SecretEdit->placeholderText()));
    QVERIFY(dialog->ClassicButton->isChecked());
    // Only the interface changes. Accepting with an empty field keeps the sealed string exactly as
    // stored, writes ApiVersion 2, and hands the client the unsealed secret.
    dialog->TodayButton->setChecked(true);
    dialog->accept();
    QTRY_VERIFY(!shown<TKeysDialog>("KeysDialog"));
    const Vaziv::SettingsFile::Contents stored = Vaziv::SettingsFile::read();
    QCOMPARE(stored.value(Vaziv::SettingsFile::ConsumerSecret), *sealed);
    QCOMPARE(stored.value(Vaziv::SettingsFile::ApiVersion), QStringLiteral("2"));
    QCOMPARE(Client->ConsumerSecret, ConsumerSecret);
    QCOMPARE(w.Label1->text(), QStringLiteral("Authenticating with Twitter..."));

    // With a secret that cannot be unsealed, the empty field is refused as "secret is empty", and
    // the stored value stays untouched.
    QVERIFY(Vaziv::SettingsFile::write({{QStringLiteral("ConsumerSecret"), QStringLiteral("{AAAA}")}}));
    menu->openKeysDialog();
    QTRY_VERIFY((dialog = shown<TKeysDialog>("KeysDialog")));
    dialog->accept();
    QVERIFY(dialog->isVisible());
    QVERIFY2(dialog->ErrorLabel->text().contains(QStringLiteral("secret is empty")),
             qPrintable(dialog->ErrorLabel->text()));
    QCOMPARE(Vaziv::SettingsFile::read().value(Vaziv::SettingsFile::ConsumerSecret),
             QStringLiteral("{AAAA}"));
}

// The dialog fits a small screen, and an error line makes it taller rather than squeezing its lines.
void tst_WindowMenu::keysDialogGrowsAndFits()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    TKeysDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shown<TKeysDialog>("KeysDialog")));
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The dialog must fit within 1024 by 600 - 60 pixels; the size goes into the failure message.
    QVERIFY2(dialog->width() <= 1024 && dialog->height() <= 600 - 60,
             qPrintable(QStringLiteral("%1 x %2").arg(dialog->width()).arg(dialog->height())));
    // whole() is false when any visible word-wrapping label is shorter than the height its text
    // needs at its current width, meaning its text is cut off.
    const auto whole = [dialog] {
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->isVisible() && label->wordWrap() &&
                label->height() < label->heightForWidth(label->width()))
                return false;
        }
        return true;
    };
    QVERIFY(whole());
    const int before = dialog->height();
    // A 4000-character key gives a long error naming "4000". Once the layout settles, every label
    // must be whole again and the dialog taller, yet still within the height limit.
    dialog->KeyEdit->setText(QString(4000, u'k'));
    dialog->SecretEdit->setText(ConsumerSecret);
    dialog->accept();
    QVERIFY(dialog->ErrorLabel->isVisible());
    QVERIFY2(dialog->ErrorLabel->text().contains(QStringLiteral("4000")),
             qPrintable(dialog->ErrorLabel->text()));
    QTRY_VERIFY(whole());
    QVERIFY(dialog->height() > before);
    QVERIFY(dialog->height() <= 600 - 60);
}

// On qt6ct's darkest scheme neither pure red nor the theme's own link colour reaches 4.5:1: the error line
// and the portal's link are moved until they do, and stay red and blue.
void tst_WindowMenu::keysDialogOnDarkTheme()
{
    // Relative luminance as WCAG defines it: each sRGB channel is linearised, then weighted. Pure
    // red gives 0.2126, and the window colour below gives about 0.0148.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // Ratio of (lighter + 0.05) to (darker + 0.05), from 1 to 21; white on black gives 1.05 / 0.05
    // = 21.
    const auto contrast = [&](const QColor &a, const QColor &b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const QPalette before = QApplication::palette();
    // Restores the application palette even when a check fails early, so later tests never see the
    // dark one.
    const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
    QPalette dark = before;
    // On this colour pure red reaches (0.2126 + 0.05) / (0.0148 + 0.05), about 4.05, below 4.5, so
    // the dialog has to lighten its red.
    const QColor window(0x22, 0x20, 0x20);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x09, 0x86, 0xd3));
    QApplication::setPalette(dark);

    // Built directly with an error text, without a window; the colours are read from the labels'
    // palettes after construction.
    TKeysDialog dialog(nullptr, QStringLiteral("The API key is empty: copy it from the developer portal."));
    const QColor error = dialog.ErrorLabel->palette().color(QPalette::WindowText);
    const QColor link = dialog.PortalLink->palette().color(QPalette::Link);
    QVERIFY2(contrast(error, window) >= 4.5, qPrintable(error.name()));
    // The red channel must exceed the green by more than 60 so the error still reads as red after
    // lightening.
    QVERIFY2(error.red() > error.green() + 60, qPrintable(error.name())); // still reads as red
    QVERIFY2(contrast(link, window) >= 4.5, qPrintable(link.name()));

    // Pure red falls short of 4.5:1 on the light default too.
    QApplication::setPalette(before);
    // On a white window pure red gives 1.05 / 0.2626, about 4.0, so the light palette needs an
    // adjusted red as well.
    TKeysDialog light(nullptr, QStringLiteral("x"));
    const QColor lightError = light.ErrorLabel->palette().color(QPalette::WindowText);
    QVERIFY2(contrast(lightError, before.color(QPalette::Window)) >= 4.5, qPrintable(lightError.name()));
    QVERIFY2(lightError.red() > lightError.green() + 60, qPrintable(lightError.name()));
    QVERIFY(contrast(light.PortalLink->palette().color(QPalette::Link), before.color(QPalette::Window)) >=
            4.5);
}

void tst_WindowMenu::keysDialogNamesEnvironment_data()
{
    // Each row sets some variables; the dialog must list them comma-separated, with "takes" for
    // one and "take" for more.
    QTest::addColumn<QStringList>("set");
    QTest::addColumn<QString>("says");
    QTest::newRow("one") << QStringList{"VAZIV_API_VERSION"} << "VAZIV_API_VERSION takes precedence";
    QTest::newRow("two") << QStringList{"VAZIV_CONSUMER_KEY", "VAZIV_API_VERSION"}
                         << "VAZIV_CONSUMER_KEY, VAZIV_API_VERSION take precedence";
}

void tst_WindowMenu::keysDialogNamesEnvironment()
{
    QFETCH(QStringList, set);
    QFETCH(QString, says);
    for (const QString &name : set)
        qputenv(name.toLatin1().constData(),
                name == u"VAZIV_API_VERSION" ? "1" : "SomeKeyFromTheEnvironment");
    TKeysDialog dialog;
    QStringList texts;
    // All label texts are joined, so the check does not depend on which label carries the notice.
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        texts << label->text();
    QVERIFY2(texts.join(u'\n').contains(says), qPrintable(texts.join(u'\n')));
}

void tst_WindowMenu::keysDialogSaysWhereSecretIs_data()
{
    // The environment takes precedence over the file, so the "both" row expects the environment
    // wording. An empty expectation requires an empty placeholder, so an absent secret is never
    // called stored.
    QTest::addColumn<bool>("inEnvironment");
    QTest::addColumn<bool>("inFile");
    QTest::addColumn<QString>("says");
    QTest::newRow("nowhere") << false << false << "";
    QTest::newRow("file") << false << true << "Stored: type a new one to replace it";
    QTest::newRow("environment") << true << false << "From VAZIV_CONSUMER_SECRET in the environment";
    QTest::newRow("both") << true << true << "From VAZIV_CONSUMER_SECRET in the environment";
}

// The secret field says where the secret in use comes from; nothing stored is never called stored.
void tst_WindowMenu::keysDialogSaysWhereSecretIs()
{
    QFETCH(bool, inEnvironment);
    QFETCH(bool, inFile);
    QFETCH(QString, says);
    if (inEnvironment)
        qputenv("VAZIV_CONSUMER_SECRET", "SomeSecretFromTheEnvironment");
    if (inFile) {
        const std::optional<QString> sealed = Vaziv::SettingsFile::sealSecret(ConsumerSecret);
        QVERIFY(sealed);
        QVERIFY(Vaziv::SettingsFile::write({{QStringLiteral("ConsumerSecret"), *sealed}}));
    }
    TKeysDialog dialog;
    const QString placeholder = dialog.SecretEdit->placeholderText();
    // startsWith allows the placeholder to continue past the expected wording.
    QVERIFY2(says.isEmpty() ? placeholder.isEmpty() : placeholder.startsWith(says), qPrintable(placeholder));
}

void tst_WindowMenu::menuOpens_data()
{
    // Each way of asking must open the same window menu.
    QTest::addColumn<QString>("how");
    QTest::newRow("right-button-free-spot") << "mouse";
    QTest::newRow("right-button-on-status") << "status";
    QTest::newRow("menu-key") << "menu";
    QTest::newRow("shift-f10") << "shift-f10";
    // X11 follows the Menu key with a context-menu request to the focused widget.
    QTest::newRow("keyboard-request-to-line") << "keyboard-request";
}

void tst_WindowMenu::menuOpens()
{
    QFETCH(QString, how);
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Activating the window and focusing the input line makes key presses and the keyboard request
    // reach it as they would for a user.
    w.activateWindow();
    w.FlatEdit1->setFocus();
    if (how == u"mouse")
        QTest::mouseClick(w.windowHandle(), Qt::RightButton, {}, QPoint(300, 47));
    else if (how == u"status")
        QTest::mouseClick(w.windowHandle(), Qt::RightButton, {},
                          w.Label1->geometry().topLeft() + QPoint(3, 3));
    else if (how == u"menu")
        QTest::keyClick(w.FlatEdit1, Qt::Key_Menu);
    else if (how == u"shift-f10")
        QTest::keyClick(w.FlatEdit1, Qt::Key_F10, Qt::ShiftModifier);
    else {
        // A context-menu event with the keyboard reason, sent to the input line itself. Unlike a
        // right press on the line, which gets the line's editing menu as checked below, this must
        // open the window menu.
        const QPoint at = w.FlatEdit1->rect().center();
        QContextMenuEvent request(QContextMenuEvent::Keyboard, at, w.FlatEdit1->mapToGlobal(at), {});
        QApplication::sendEvent(w.FlatEdit1, &request);
    }
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
    QCOMPARE(menu->objectName(), QStringLiteral("WindowMenu"));
    // The full list of entries in order, with separators shown as "-".
    QCOMPARE(actionTexts(menu), (QStringList{"Attach &image...", "-", "Application &keys...", "A&ccounts...",
                                             "&Log out", "-", "&About Vaziv", "&Quit"}));
    // Not logged in and nothing stored: nothing to log out of.
    QVERIFY(!action(menu, QStringLiteral("&Log out"))->isEnabled());
    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // Escape closes the menu without typing anything into the line, which stays empty.
    QCOMPARE(w.FlatEdit1->text(), QString());

    // The input line keeps its own editing menu under the mouse.
    if (how == u"mouse") {
        QTest::mouseClick(w.windowHandle(), Qt::RightButton, {},
                          w.FlatEdit1->geometry().topLeft() + QPoint(5, 5));
        QTRY_VERIFY(QApplication::activePopupWidget());
        QVERIFY(QApplication::activePopupWidget()->objectName() != QStringLiteral("WindowMenu"));
        QApplication::activePopupWidget()->close();
    }
}

void tst_WindowMenu::logOut()
{
    // Written before the window is built, so the window starts logged in.
    writeLogin();
    const QString path = home->configHome() + QStringLiteral("/Vaziv/twitsettings");
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(LoggedIn);

    // Asked first; "No" changes nothing.
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        QMenu *menu = openMenu(w);
        QVERIFY(menu);
        QAction *logOutAction = action(menu, QStringLiteral("&Log out"));
        QVERIFY(logOutAction->isEnabled());
        logOutAction->trigger();
        menu->close();
        QMessageBox *ask = nullptr;
        QTRY_VERIFY((ask = shown<QMessageBox>("LogOutQuestion")));
        // "No" is the default button, so pressing Return in the question never logs out.
        QCOMPARE(ask->defaultButton(), ask->button(QMessageBox::No));
        ask->button(answer)->click();
        QTRY_VERIFY(!shown<QMessageBox>("LogOutQuestion"));
        if (answer == QMessageBox::No) {
            QVERIFY(LoggedIn);
            QVERIFY(QFileInfo::exists(path));
            QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
        }
    }
    QVERIFY(!LoggedIn);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(w.Label1->text(), LoginRequired);
    // The status label turns pure red when no login is left.
    QCOMPARE(w.Label1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(Client->AccessToken.isEmpty());
    QVERIFY(Client->OAuthTokenSecret.isEmpty());
    // Logged out, the send button does nothing, as at a start without a login.
    w.FlatEdit1->setText(QStringLiteral("12345"));
    // With text in the line, the click would post if a login remained; LastReq staying at trDummy
    // shows that no request was made.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QCOMPARE(Client->LastReq, trDummy);

    // The next start is logged out too.
    w.close();
    // A window built from the same home finds no login file and starts logged out.
    TPirlMain again;
    QVERIFY(!LoggedIn);
}

void tst_WindowMenu::about()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QMenu *menu = openMenu(w);
    QVERIFY(menu);
    action(menu, QStringLiteral("&About Vaziv"))->trigger();
    menu->close();
    QDialog *about = nullptr;
    QTRY_VERIFY((about = shown<QDialog>("AboutVaziv")));
    QCOMPARE(about->windowTitle(), QStringLiteral("About Vaziv"));
    auto *text = about->findChild<QLabel *>(QStringLiteral("AboutText"));
    QVERIFY(text);
    // The version, the maker address set in initTestCase, the licence and the holder must all
    // appear in the text.
    for (const char *part : {"Vaziv 0.1", "https://maker.example.org", "MIT", "the Vaziv developers"})
        QVERIFY2(text->text().contains(QLatin1StringView(part)), part);
    // Activating the link goes through the opener handler, which records the address.
    emit text->linkActivated(QStringLiteral("https://maker.example.org"));
    QCOMPARE(opened, QStringList{QStringLiteral("https://maker.example.org")});
    QTest::keyClick(about, Qt::Key_Escape);
    QTRY_VERIFY(!shown<QDialog>("AboutVaziv"));
}

void tst_WindowMenu::quit()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QMenu *menu = openMenu(w);
    QVERIFY(menu);
    action(menu, QStringLiteral("&Quit"))->trigger();
    // Closed as by its close button, which ends the program: the client released.
    QTRY_VERIFY(!w.isVisible());
    // Closing the window by the Quit entry leaves the global Client null.
    QVERIFY(!Client);
}

QTEST_MAIN(tst_WindowMenu)
#include "tst_windowmenu.moc"
