// Start-up with a login sealed with the keyring's key: the window comes first, the keyring after.
//
// tests/CMakeLists.txt runs this program on a private bus (tests/support/with-keyring), and
// VAZIV_TEST_SECRET_SERVICE names the setting:
// "keyring"    gnome-keyring serving an unlocked login keyring;
// "stand-in"   tests/support/secret-service-stand-in.py, which the tests make answer only after 3 s, or
//              report its collection as locked;
// "no-library" gnome-keyring runs, but libsecret cannot be loaded (VAZIV_SECRET_LIBRARY names no library).
// Without a setting only the start-ups that must never load libsecret are tested.
#include "CredentialStore.h"
#include "DataProtection.h"
#include "Files.h"
#include "LocalServiceFixture.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QtDBus>
#include <QtTest>

#include <memory>

using TestSupport::fileBytes;
using TestSupport::ScopedHome;

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString loginRequired = QStringLiteral("Login required, press settings button");
// Long enough for four calls to a stand-in that answers each after 3 s, on a loaded machine.
constexpr int keyringWaitMs = 60000;

QColor statusColor(const TPirlMain &w)
{
    return w.Label1->palette().color(QPalette::WindowText);
}

bool libsecretLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsecret-1");
}

QDBusMessage callStandIn(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/vaziv/StandIn"),
                                       QStringLiteral("org.vaziv.SecretServiceStandIn"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// How many calls the stand-in has answered since it was made slow, and how many of them gave out secrets.
QPair<uint, uint> standInAnswered()
{
    const QDBusMessage reply = callStandIn(QStringLiteral("Answered"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {~0u, ~0u};
    return {reply.arguments().at(0).toUInt(), reply.arguments().at(1).toUInt()};
}

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void libsecretOnlyWhenNeeded(); // first: nothing may have loaded libsecret before
    void sealedLoginAfterFirstPaint();
    void setupWhileWaiting();
    void missingLibrary();
    void lockedKeyring(); // last: the keyring stays locked afterwards

private:
    bool reachesKeyring() const { return setting == QStringLiteral("keyring") || standIn(); }
    bool standIn() const { return setting == QStringLiteral("stand-in"); }
    QString settingsPath() const { return home->configHome() + QStringLiteral("/Vaziv/twitsettings"); }
    void logInThroughService();
    void makeKeyringSlow();
    QString storedSecret() const;

    QString setting;
    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<LocalService> service;
    QStringList opened;
};

void tst_Startup::initTestCase()
{
    setting = qEnvironmentVariable("VAZIV_TEST_SECRET_SERVICE");
    TestSupport::useConsumerPair();
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
    if (setting.isEmpty())
        qputenv("VAZIV_NO_SECRET_SERVICE", "1"); // never the desktop's own keyring
}

void tst_Startup::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    QString error;
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    service->setFixedPin(QStringLiteral("4242"));
    opened.clear();
    if (standIn()) {
        QCOMPARE(callStandIn(QStringLiteral("SetDelay"), {0u}).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(callStandIn(QStringLiteral("SetLocked"), {false}).type(), QDBusMessage::ReplyMessage);
    }
}

void tst_Startup::cleanup()
{
    service.reset();
    home.reset();
}

// A whole login through the local service, so that the stored token is one the service knows; the window
// writes the credential file and is closed again.
void tst_Startup::logInThroughService()
{
    TPirlMain w;
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    w.FlatEdit1->setText(TestSupport::fetchAuthorizationPin(opened.takeFirst()));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_VERIFY(LoggedIn);
    QVERIFY(QFileInfo::exists(settingsPath()));
}

void tst_Startup::makeKeyringSlow()
{
    QCOMPARE(callStandIn(QStringLiteral("SetDelay"), {3000u}).type(), QDBusMessage::ReplyMessage);
}

// The token secret held by the credential file, opened here without a window.
QString tst_Startup::storedSecret() const
{
    const QStringList lines = QString::fromLatin1(fileBytes(settingsPath())).split(QStringLiteral("\r\n"));
    return lines.size() == 3 ? SecretFromLine(lines.at(1)) : QString();
}

void tst_Startup::libsecretOnlyWhenNeeded()
{
    QVERIFY(!libsecretLoaded());
    {
        TPirlMain w; // no credential file
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(50);
        QVERIFY(!LoggedIn);
        QCOMPARE(w.Label1->text(), loginRequired);
    }
    QVERIFY(!libsecretLoaded());

    // A login sealed with the key file opens as the file is read, without libsecret.
    const QByteArray switchedOff = qgetenv("VAZIV_NO_SECRET_SERVICE");
    qputenv("VAZIV_NO_SECRET_SERVICE", "1");
    QVERIFY(WriteSettings(QStringLiteral("tok"), QStringLiteral("key-file-secret")));
    qputenv("VAZIV_NO_SECRET_SERVICE", switchedOff);
    {
        TPirlMain w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(50);
        QVERIFY(LoggedIn);
        QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
        QCOMPARE(Client->AccessTokenSecret, QStringLiteral("key-file-secret"));
    }
    QVERIFY(!libsecretLoaded());
}

// The window shows what the file's shape says at once, asks the keyring only once it is on screen, and a
// post pressed in between waits for the secret and then goes out signed with it.
void tst_Startup::sealedLoginAfterFirstPaint()
{
    if (!reachesKeyring())
        QSKIP("needs a Secret Service");
    logInThroughService();
    const QString secret = storedSecret();
    QVERIFY(!secret.isEmpty());
    const QStringList lines = QString::fromLatin1(fileBytes(settingsPath())).split(QStringLiteral("\r\n"));
    QCOMPARE(
        Vaziv::protectionKeyOf(QByteArray::fromBase64(lines.at(1).mid(1, lines.at(1).size() - 2).toLatin1())),
        Vaziv::ProtectionKey::SecretService);
    if (standIn())
        makeKeyringSlow();

    const TestSupport::MessageCapture messages;
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    TPirlMain w;
    QVERIFY(LoggedIn);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QCOMPARE(statusColor(w), w.palette().color(QPalette::WindowText));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (standIn()) {
        // On screen before the keyring has answered anything, and the secret not yet at hand.
        QCOMPARE(standInAnswered().first, 0u);
        QVERIFY(Client->AccessTokenSecret.isEmpty());
    }

    const QString text = QStringLiteral("posted once the keyring has answered");
    w.FlatEdit1->setText(text);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(w.FlatEdit1->text().isEmpty());
    if (standIn()) {
        QCOMPARE(w.Label1->text(), QStringLiteral("Sending message.."));
        QVERIFY(!Client->HTTPClient); // nothing goes out unsigned
        // A second text while the first waits stays where it is.
        w.FlatEdit1->setText(QStringLiteral("second"));
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), keyringWaitMs);
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), text);
    QVERIFY(LoggedIn);
    QCOMPARE(Client->AccessTokenSecret, secret);
    QVERIFY(w.Label1->toolTip().isEmpty());
    QVERIFY(!messages.mentions(secret.toUtf8()));
}

// The set-up button while the stored secret is still being opened: the new login wins, and a post that was
// waiting comes back into the line.
void tst_Startup::setupWhileWaiting()
{
    if (!standIn())
        QSKIP("needs the slow stand-in");
    logInThroughService();
    const QByteArray before = fileBytes(settingsPath());
    makeKeyringSlow();

    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString text = QStringLiteral("waiting for the keyring");
    w.FlatEdit1->setText(text);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QVERIFY(!LoggedIn);
    QCOMPARE(w.FlatEdit1->text(), text);
    QCOMPARE(w.Label1->text(), QStringLiteral("Authenticating with Twitter..."));
    QCOMPARE(Client->LastReq, trRequestToken);

    // The keyring's late answer changes nothing: no stored login comes back, nothing is posted.
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    QTRY_VERIFY_WITH_TIMEOUT(standInAnswered().second >= 1, keyringWaitMs);
    QTest::qWait(200);
    QVERIFY(!LoggedIn);
    QVERIFY(Client->AccessTokenSecret.isEmpty());
    QCOMPARE(posted.size(), 0);
    QCOMPARE(fileBytes(settingsPath()), before);
}

// Without libsecret the key file serves as when no Secret Service runs, and a login sealed with the
// keyring's key says why it is not used.
void tst_Startup::missingLibrary()
{
    if (setting != QStringLiteral("no-library"))
        QSKIP("needs a keyring without libsecret");
    logInThroughService();
    const QStringList lines = QString::fromLatin1(fileBytes(settingsPath())).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 3);
    QByteArray form = QByteArray::fromBase64(lines.at(1).mid(1, lines.at(1).size() - 2).toLatin1());
    QCOMPARE(Vaziv::protectionKeyOf(form), Vaziv::ProtectionKey::KeyFile);
    QVERIFY(!storedSecret().isEmpty());

    // A file from a session where the keyring sealed it.
    form[1] = 'S';
    const QByteArray sealed = lines.at(0).toLatin1() + "\r\n{" + form.toBase64() + "}\r\n";
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(sealed) == sealed.size());
    file.close();

    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), loginRequired, keyringWaitMs);
    QVERIFY(!LoggedIn);
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("Unlock")), qPrintable(w.Label1->toolTip()));
    QCOMPARE(fileBytes(settingsPath()), sealed);
    QVERIFY(!libsecretLoaded());
}

// A locked keyring: the login is not used, the file stays for when the keyring is unlocked again, and the
// user is told why and what to do, once, on the status line rather than in a box. A post pressed in
// between comes back into the line.
void tst_Startup::lockedKeyring()
{
    if (!reachesKeyring())
        QSKIP("needs a Secret Service");
    logInThroughService();
    const QByteArray before = fileBytes(settingsPath());
    if (standIn()) {
        QCOMPARE(callStandIn(QStringLiteral("SetLocked"), {true}).type(), QDBusMessage::ReplyMessage);
        makeKeyringSlow();
    } else {
        const auto callService = [](const QString &method, const QVariant &argument) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                               QStringLiteral("org.freedesktop.Secret.Service"), method);
            call << argument;
            return QDBusConnection::sessionBus().call(call);
        };
        const QDBusReply<QDBusObjectPath> collection =
            callService(QStringLiteral("ReadAlias"), QStringLiteral("default"));
        QVERIFY(collection.isValid());
        QCOMPARE(callService(QStringLiteral("Lock"),
                             QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}))
                     .type(),
                 QDBusMessage::ReplyMessage);
    }

    const TestSupport::MessageCapture messages;
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString text = QStringLiteral("never sent without the secret");
    if (standIn()) {
        QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
        w.FlatEdit1->setText(text);
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QVERIFY(w.FlatEdit1->text().isEmpty());
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), loginRequired, keyringWaitMs);
    QVERIFY(!LoggedIn);
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    const QString reason = w.Label1->toolTip();
    QVERIFY2(reason.contains(QStringLiteral("Unlock")) && reason.contains(QStringLiteral("log in again")),
             qPrintable(reason));
    QCOMPARE(w.Label1->accessibleDescription(), reason);
    QCOMPARE(fileBytes(settingsPath()), before);
    QVERIFY(!QApplication::activeModalWidget()); // no box
    if (standIn())
        QCOMPARE(w.FlatEdit1->text(), text);
    QCOMPARE(posted.size(), 0);
    QVERIFY(messages.messages().join(u'\n').contains(QStringLiteral("cannot be used")));

    // Told once: the next status replaces the reason.
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QVERIFY(w.Label1->toolTip().isEmpty());
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
