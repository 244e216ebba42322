// Per-user data protection: with a real Secret Service (gnome-keyring on a private bus) and with the key
// file.
//
// tests/CMakeLists.txt runs this program three times, and VAZIV_TEST_SECRET_SERVICE names the setting:
// "keyring"  a private bus with gnome-keyring serving an unlocked login keyring (tests/support/with-keyring);
// "bus-only" a private bus with no Secret Service running, though the bus could start one on demand;
// "no-bus"   no session bus at all;
// "no-library" gnome-keyring on a private bus, but libsecret cannot be loaded.
// "writable-library" gnome-keyring on a private bus, and VAZIV_SECRET_LIBRARY naming a copy of libsecret
//            (VAZIV_TEST_LIBSECRET) that others may write, which must not be loaded.
// Run by hand without it, the program never reaches a Secret Service and tests the key file alone.
#include "DataProtection.h"
#include "DataProtection_p.h"
#include "Files.h"
#include "ScopedHome.h"

#include <QtDBus>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::fileBytes;
using TestSupport::fileMode;
using Vaziv::ProtectionKey;

Q_DECLARE_METATYPE(ProtectionKey)

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");

void useSecretService(bool use)
{
    if (use)
        qunsetenv("VAZIV_NO_SECRET_SERVICE");
    else
        qputenv("VAZIV_NO_SECRET_SERVICE", "1");
}

QString keyFilePath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vaziv/protection-key");
}

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// Plain messages rather than QDBusInterface, whose introspected meta-objects Qt caches for good.
QDBusMessage callSecrets(const QString &path, const QString &interface, const QString &method,
                         const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(secretsName, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

QDBusMessage callService(const QString &method, const QVariantList &arguments = {})
{
    return callSecrets(secretsPath, QStringLiteral("org.freedesktop.Secret.Service"), method, arguments);
}

QDBusObjectPath defaultCollection()
{
    const QDBusReply<QDBusObjectPath> reply =
        callService(QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return reply.isValid() ? reply.value() : QDBusObjectPath();
}

// Deletes our keys from the Secret Service, as a user clearing the keyring would.
int deleteSecretServiceKeys()
{
    const QMap<QString, QString> attributes{
        {QStringLiteral("xdg:schema"), QStringLiteral("org.vaziv.DataProtectionKey")}};
    const QDBusMessage reply = callService(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return -1;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    for (const QDBusObjectPath &item : unlocked) {
        if (callSecrets(item.path(), QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Delete"))
                .type() != QDBusMessage::ReplyMessage)
            return -1;
    }
    return int(unlocked.size());
}

} // namespace

class tst_DataProtection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void defaultKey();
    void roundTrip_data();
    void roundTrip();
    void tampered_data();
    void tampered();
    void kindsKeptApart();
    void lostKey_data();
    void lostKey();
    void unsafeKeyFile_data();
    void unsafeKeyFile();
    void openLater_data();
    void openLater();
    void openLaterAfterContextGone();
    void secretLibrarySetting_data();
    void secretLibrarySetting();
    void lockedKeyring(); // last: the keyring stays locked afterwards

private:
    bool hasKeyring() const { return setting == QStringLiteral("keyring"); }
    void addKindColumn();

    QString setting;
    std::unique_ptr<TestSupport::ScopedHome> home;
    QTemporaryDir libraryFolder;
};

void tst_DataProtection::initTestCase()
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    setting = qEnvironmentVariable("VAZIV_TEST_SECRET_SERVICE");
    home = std::make_unique<TestSupport::ScopedHome>();
    QVERIFY(home->isValid());
    if (setting == QStringLiteral("writable-library")) {
        // A copy that works, but that anyone could have put their own code into.
        const QString copy = libraryFolder.filePath(QStringLiteral("libsecret-1.so.0"));
        QVERIFY(QFile::copy(qEnvironmentVariable("VAZIV_TEST_LIBSECRET"), copy));
        QCOMPARE(::chmod(QFile::encodeName(copy).constData(), 0666), 0);
        qputenv("VAZIV_SECRET_LIBRARY", QFile::encodeName(copy));
    }
    if (hasKeyring())
        QVERIFY2(defaultCollection().path().startsWith(secretsPath), "the private keyring does not answer");
}

void tst_DataProtection::init()
{
    // Without a known setting the desktop's own Secret Service must stay out of reach.
    useSecretService(!setting.isEmpty());
}

void tst_DataProtection::addKindColumn()
{
    QTest::addColumn<ProtectionKey>("kind");
}

void tst_DataProtection::defaultKey()
{
    const TestSupport::ScopedHome fresh;
    const std::optional<QByteArray> form = Vaziv::protectData("x");
    QVERIFY(form);
    QCOMPARE(Vaziv::protectionKeyOf(*form),
             hasKeyring() ? ProtectionKey::SecretService : ProtectionKey::KeyFile);
    // The Secret Service's key leaves no file behind; the key file is the user's alone.
    QCOMPARE(QFileInfo::exists(keyFilePath()), !hasKeyring());
    if (!hasKeyring()) {
        QCOMPARE(fileMode(keyFilePath()), 0600);
        QCOMPARE(fileMode(fresh.dataHome() + QStringLiteral("/Vaziv")), 0700);
        QCOMPARE(QFileInfo(keyFilePath()).size(), 32);
    }
    if (setting == QStringLiteral("bus-only")) {
        // The bus could have started gnome-keyring, which might then have asked for a password.
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY(bus);
        QVERIFY(bus->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
        QVERIFY(!bus->isServiceRegistered(secretsName));
    }
}

void tst_DataProtection::roundTrip_data()
{
    addKindColumn();
    QTest::addColumn<QByteArray>("plain");
    QList<QPair<const char *, ProtectionKey>> kinds{{"key-file", ProtectionKey::KeyFile}};
    if (hasKeyring())
        kinds.append({"secret-service", ProtectionKey::SecretService});
    for (const auto &[name, kind] : kinds) {
        QTest::addRow("%s-empty", name) << kind << QByteArray();
        QTest::addRow("%s-token-secret", name)
            << kind << QByteArray("J6aCvlGw0VRw2XfXbSBDHquMWxHIbDzj7FnTBpBWDo");
        QTest::addRow("%s-utf8", name) << kind << QStringLiteral("s\u00e9cr\u20act \U0001F511").toUtf8();
        QTest::addRow("%s-every-byte", name) << kind << allByteValues();
        QTest::addRow("%s-large", name) << kind << QByteArray(100000, 'q');
    }
}

void tst_DataProtection::roundTrip()
{
    QFETCH(ProtectionKey, kind);
    QFETCH(QByteArray, plain);
    useSecretService(kind == ProtectionKey::SecretService);

    const TestSupport::MessageCapture messages;
    QString error;
    const std::optional<QByteArray> form = Vaziv::protectData(plain, &error);
    QVERIFY2(form, qPrintable(error));
    QCOMPARE(Vaziv::protectionKeyOf(*form), kind);
    if (plain.size() >= 4)
        QVERIFY(!form->contains(plain));
    const std::optional<QByteArray> again = Vaziv::protectData(plain);
    QVERIFY(again);
    QCOMPARE_NE(*again, *form); // a fresh nonce each time

    const std::optional<QByteArray> opened = Vaziv::unprotectData(*form, &error);
    QVERIFY2(opened, qPrintable(error));
    QCOMPARE(*opened, plain);
    QCOMPARE(Vaziv::unprotectData(*again).value_or("-"), plain);

    if (plain.size() >= 8)
        QVERIFY(!messages.mentions(plain));
    if (const QByteArray key = fileBytes(keyFilePath()); !key.isEmpty())
        QVERIFY(!messages.mentions(key));
}

void tst_DataProtection::tampered_data()
{
    addKindColumn();
    QTest::newRow("key-file") << ProtectionKey::KeyFile;
    if (hasKeyring())
        QTest::newRow("secret-service") << ProtectionKey::SecretService;
}

void tst_DataProtection::tampered()
{
    QFETCH(ProtectionKey, kind);
    useSecretService(kind == ProtectionKey::SecretService);
    const std::optional<QByteArray> form = Vaziv::protectData("the token secret");
    QVERIFY(form);
    QCOMPARE(Vaziv::protectionKeyOf(*form), kind);

    QString error;
    for (qsizetype i = 0; i < form->size(); ++i) {
        for (const char bit : {'\x01', '\x80'}) {
            QByteArray changed = *form;
            changed[i] = char(changed.at(i) ^ bit);
            error.clear();
            QVERIFY2(!Vaziv::unprotectData(changed, &error), qPrintable(QString::number(i)));
            QVERIFY(!error.isEmpty());
        }
    }
    for (qsizetype size = 0; size < form->size(); ++size)
        QVERIFY2(!Vaziv::unprotectData(form->left(size)), qPrintable(QString::number(size)));
    QVERIFY(!Vaziv::unprotectData(*form + '\0'));
    QVERIFY(!Vaziv::protectionKeyOf(QByteArray()));
    QVERIFY(Vaziv::unprotectData(*form)); // the form itself was never changed
}

void tst_DataProtection::kindsKeptApart()
{
    if (!hasKeyring())
        QSKIP("needs the private keyring");
    const TestSupport::ScopedHome first;

    useSecretService(false);
    const std::optional<QByteArray> keyFileForm = Vaziv::protectData("by the key file");
    QVERIFY(keyFileForm);
    QCOMPARE(Vaziv::protectionKeyOf(*keyFileForm), ProtectionKey::KeyFile);
    useSecretService(true);
    const std::optional<QByteArray> serviceForm = Vaziv::protectData("by the secret service");
    QVERIFY(serviceForm);
    QCOMPARE(Vaziv::protectionKeyOf(*serviceForm), ProtectionKey::SecretService);

    // Both keys at hand: each form opens with the key it names.
    QCOMPARE(Vaziv::unprotectData(*keyFileForm).value_or("-"), QByteArray("by the key file"));
    QCOMPARE(Vaziv::unprotectData(*serviceForm).value_or("-"), QByteArray("by the secret service"));

    // Only the key file: the Secret Service's form is refused, though a key file is there.
    useSecretService(false);
    QString error;
    QVERIFY(!Vaziv::unprotectData(*serviceForm, &error));
    QVERIFY(!error.isEmpty());

    // Only the Secret Service (another home without a key file): the key file's form is refused, and no key
    // file is made for it.
    useSecretService(true);
    const TestSupport::ScopedHome second;
    error.clear();
    QVERIFY(!Vaziv::unprotectData(*keyFileForm, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFileInfo::exists(second.dataHome()));
}

void tst_DataProtection::lostKey_data()
{
    tampered_data();
}

void tst_DataProtection::lostKey()
{
    QFETCH(ProtectionKey, kind);
    useSecretService(kind == ProtectionKey::SecretService);
    const TestSupport::ScopedHome fresh;
    const std::optional<QByteArray> form = Vaziv::protectData("secret");
    QVERIFY(form);
    QCOMPARE(Vaziv::protectionKeyOf(*form), kind);

    if (kind == ProtectionKey::KeyFile) {
        {
            // Another account in effect: its own home, its own key.
            const TestSupport::ScopedHome other;
            QVERIFY(Vaziv::protectData("other"));
            QVERIFY(!Vaziv::unprotectData(*form));
        }
        QVERIFY(Vaziv::unprotectData(*form));
        QVERIFY(QFile::remove(keyFilePath()));
    } else {
        QVERIFY(deleteSecretServiceKeys() >= 1);
    }
    QString error;
    QVERIFY(!Vaziv::unprotectData(*form, &error));
    QVERIFY(!error.isEmpty());

    // The next protection makes a new key of the same kind; the old form stays unreadable.
    const std::optional<QByteArray> next = Vaziv::protectData("next");
    QVERIFY(next);
    QCOMPARE(Vaziv::protectionKeyOf(*next), kind);
    QCOMPARE(Vaziv::unprotectData(*next).value_or("-"), QByteArray("next"));
    QVERIFY(!Vaziv::unprotectData(*form));
}

enum class Damage { GroupReadable, OthersReadable, GroupWritable, Symlink, WrongSize, FolderOpenToAll };

void tst_DataProtection::unsafeKeyFile_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<bool>("refused");
    QTest::newRow("group-readable") << Damage::GroupReadable << true;
    QTest::newRow("others-readable") << Damage::OthersReadable << true;
    QTest::newRow("group-writable") << Damage::GroupWritable << true;
    QTest::newRow("symlink") << Damage::Symlink << true;
    QTest::newRow("wrong-size") << Damage::WrongSize << true;
    QTest::newRow("folder-open-to-all") << Damage::FolderOpenToAll << false;
}

// A key file that others may read is no secret, and one that others may change may be theirs: it is never
// used to unprotect, and the next protection replaces it with a new key of the user's alone.
void tst_DataProtection::unsafeKeyFile()
{
    QFETCH(Damage, damage);
    QFETCH(bool, refused);
    useSecretService(false);
    const TestSupport::ScopedHome fresh;
    const std::optional<QByteArray> form = Vaziv::protectData("secret");
    QVERIFY(form);
    const QString path = keyFilePath();
    const QString folder = fresh.dataHome() + QStringLiteral("/Vaziv");
    const QByteArray key = fileBytes(path);
    QCOMPARE(key.size(), 32);

    const QString elsewhere = fresh.path() + QStringLiteral("/elsewhere");
    switch (damage) {
    case Damage::GroupReadable:
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0640), 0);
        break;
    case Damage::OthersReadable:
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0604), 0);
        break;
    case Damage::GroupWritable:
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0620), 0);
        break;
    case Damage::Symlink:
        QVERIFY(QFile::rename(path, elsewhere) && QFile::link(elsewhere, path));
        break;
    case Damage::WrongSize:
        QVERIFY(QFile::resize(path, 33));
        break;
    case Damage::FolderOpenToAll:
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0755), 0);
        break;
    }

    QString error;
    QCOMPARE(!Vaziv::unprotectData(*form, &error), refused);
    if (refused)
        QVERIFY2(error.contains(path), qPrintable(error));

    const std::optional<QByteArray> next = Vaziv::protectData("next", &error);
    QVERIFY2(next, qPrintable(error));
    QCOMPARE(Vaziv::unprotectData(*next).value_or("-"), QByteArray("next"));
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileMode(folder), 0700);
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    QCOMPARE(fileBytes(path) == key, !refused);
    QCOMPARE(!Vaziv::unprotectData(*form), refused);
    if (damage == Damage::Symlink)
        QCOMPARE(fileBytes(elsewhere), key);
}

void tst_DataProtection::openLater_data()
{
    addKindColumn();
    QTest::addColumn<bool>("serviceOn");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("outOfReach");
    QTest::newRow("key-file") << ProtectionKey::KeyFile << false << false << true << false;
    QTest::newRow("key-file-changed") << ProtectionKey::KeyFile << false << true << false << false;
    // A form of the Secret Service's kind: made by it where it runs, else named so by hand.
    QTest::newRow("secret-service") << ProtectionKey::SecretService << true << false << hasKeyring()
                                    << !hasKeyring();
    QTest::newRow("secret-service-switched-off")
        << ProtectionKey::SecretService << false << false << false << true;
    if (hasKeyring())
        QTest::newRow("secret-service-changed")
            << ProtectionKey::SecretService << true << true << false << false;
}

// Opening without waiting: the outcome never comes within the call, and tells whether the key is merely out
// of reach for now.
void tst_DataProtection::openLater()
{
    QFETCH(ProtectionKey, kind);
    QFETCH(bool, serviceOn);
    QFETCH(bool, changed);
    QFETCH(bool, opens);
    QFETCH(bool, outOfReach);
    const TestSupport::ScopedHome fresh;
    useSecretService(kind == ProtectionKey::SecretService && hasKeyring());
    std::optional<QByteArray> form = Vaziv::protectData("opened later");
    QVERIFY(form);
    if (kind == ProtectionKey::SecretService && !hasKeyring())
        (*form)[1] = 'S';
    QCOMPARE(Vaziv::protectionKeyOf(*form), kind);
    if (changed)
        (*form)[form->size() - 1] = char(form->back() ^ 1);
    useSecretService(serviceOn);

    QObject context;
    std::optional<Vaziv::Unprotected> outcome;
    Vaziv::unprotectDataLater(*form, &context, [&](const Vaziv::Unprotected &result) { outcome = result; });
    QVERIFY(!outcome);
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 30000);
    QCOMPARE(outcome->plain.has_value(), opens);
    if (opens)
        QCOMPARE(*outcome->plain, QByteArray("opened later"));
    else
        QVERIFY(!outcome->errorString.isEmpty());
    QCOMPARE(outcome->keyOutOfReach, outOfReach);
}

void tst_DataProtection::openLaterAfterContextGone()
{
    useSecretService(hasKeyring());
    const std::optional<QByteArray> form = Vaziv::protectData("dropped");
    QVERIFY(form);
    bool called = false;
    {
        QObject context;
        Vaziv::unprotectDataLater(*form, &context, [&](const Vaziv::Unprotected &) { called = true; });
    }
    // Long enough for the private keyring to have answered.
    QTest::qWait(500);
    QVERIFY(!called);
}

// What VAZIV_SECRET_LIBRARY may name: only a file whose content no one but its owner can change, and never
// a name the loader would search for or a path taken from the current folder.
void tst_DataProtection::secretLibrarySetting_data()
{
    QTest::addColumn<QString>("setting"); // "FOLDER" stands for a folder of the test's own
    QTest::addColumn<int>("mode");        // of FOLDER/lib.so, made for the row; -1: none made
    QTest::addColumn<bool>("accepted");
    QTest::newRow("unset") << QString() << -1 << true;
    QTest::newRow("bare-name") << "libsecret-1.so.0" << -1 << false;
    QTest::newRow("relative") << "./lib.so" << 0644 << false;
    QTest::newRow("relative-folder") << "lib/libsecret-1.so.0" << -1 << false;
    QTest::newRow("owner-writable") << "FOLDER/lib.so" << 0644 << true;
    QTest::newRow("read-only") << "FOLDER/lib.so" << 0555 << true;
    QTest::newRow("group-writable") << "FOLDER/lib.so" << 0664 << false;
    QTest::newRow("others-writable") << "FOLDER/lib.so" << 0646 << false;
    QTest::newRow("missing") << "FOLDER/none.so" << 0644 << false;
    QTest::newRow("link-to-writable") << "FOLDER/link.so" << 0666 << false;
    QTest::newRow("link-to-safe") << "FOLDER/link.so" << 0644 << true;
    QTest::newRow("folder") << "FOLDER" << -1 << false;
}

void tst_DataProtection::secretLibrarySetting()
{
    QFETCH(QString, setting);
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString library = folder.filePath(QStringLiteral("lib.so"));
    if (mode >= 0) {
        QVERIFY(TestSupport::writeFile(library, "not run"));
        QCOMPARE(::chmod(QFile::encodeName(library).constData(), mode_t(mode)), 0);
        QVERIFY(QFile::link(library, folder.filePath(QStringLiteral("link.so"))));
    }
    setting.replace(QLatin1String("FOLDER"), folder.path());

    QString why;
    const std::optional<QByteArray> file =
        Vaziv::Protection::secretLibraryFile(QFile::encodeName(setting), &why);
    QCOMPARE(bool(file), accepted);
    if (accepted)
        QCOMPARE(*file, setting.isEmpty() ? QByteArray("libsecret-1.so.0") : QFile::encodeName(setting));
    else
        QVERIFY(!why.isEmpty());
}

void tst_DataProtection::lockedKeyring()
{
    if (!hasKeyring())
        QSKIP("needs the private keyring");
    const TestSupport::ScopedHome fresh;
    const std::optional<QByteArray> form = Vaziv::protectData("secret");
    QVERIFY(form);
    QCOMPARE(Vaziv::protectionKeyOf(*form), ProtectionKey::SecretService);

    const QDBusObjectPath collection = defaultCollection();
    const QDBusMessage locked =
        callService(QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{collection})});
    QCOMPARE(locked.type(), QDBusMessage::ReplyMessage);
    const QDBusReply<QDBusVariant> isLocked = callSecrets(
        collection.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    QVERIFY(isLocked.isValid() && isLocked.value().variant().toBool());

    // Unlocking would prompt for the password: a locked keyring counts as none, and nothing waits on it.
    QString error;
    QVERIFY(!Vaziv::unprotectData(*form, &error));
    QVERIFY(!error.isEmpty());
    // Locked is out of reach for now, not lost: the form is worth keeping.
    QObject context;
    std::optional<Vaziv::Unprotected> outcome;
    Vaziv::unprotectDataLater(*form, &context, [&](const Vaziv::Unprotected &result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 30000);
    QVERIFY(!outcome->plain);
    QVERIFY(outcome->keyOutOfReach);
    const std::optional<QByteArray> next = Vaziv::protectData("next");
    QVERIFY(next);
    QCOMPARE(Vaziv::protectionKeyOf(*next), ProtectionKey::KeyFile);
    QCOMPARE(Vaziv::unprotectData(*next).value_or("-"), QByteArray("next"));
}

QTEST_GUILESS_MAIN(tst_DataProtection)
#include "tst_dataprotection.moc"
