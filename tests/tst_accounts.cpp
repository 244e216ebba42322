// The accounts file: what it holds and how strictly it is read, the sealed secrets, and the file rules it
// shares with the credential file (the user's own, 0600, never through a link, bounded, atomic).
#include "AccountsStore.h"
#include "DataProtection.h"
#include "FileLock.h"
#include "Files.h"
#include "ScopedHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

using namespace Vaziv::Accounts;
using TestSupport::fileBytes;
using TestSupport::fileMode;
using TestSupport::writeFile;

namespace {

// Builds two accounts, the mastodon one first and the service's row second and not chosen, plus
// one app. Both secrets are sealed, so a test can search the saved file for their plain text.
AccountList sampleList()
{
    AccountList list;
    Account service;
    service.kind = service.id = ServiceId;
    service.name = ServiceName;
    service.chosen = false;
    Account mastodon;
    mastodon.kind = QStringLiteral("mastodon");
    mastodon.id = QStringLiteral("mastodon:@me@example.social");
    mastodon.name = QStringLiteral("@me@example.social");
    mastodon.values = {{QStringLiteral("server"), QStringLiteral("https://example.social")},
                       {QStringLiteral("maxCharacters"), 1000}};
    // seal() is dereferenced, so sealing must succeed in the test home.
    mastodon.secrets.insert(QStringLiteral("token"), *seal(QStringLiteral("plain-access-token-123")));
    list.accounts = {mastodon, service};
    list.apps.append(App{QStringLiteral("mastodon"), QStringLiteral("https://example.social"),
                         QStringLiteral("client-id-1"), *seal(QStringLiteral("plain-client-secret-456")),
                         QStringLiteral("write:statuses write:media profile")});
    return list;
}

QString open(const QByteArray &sealed)
{
    // A failed unseal gives an empty string, so a comparison fails instead of dereferencing an
    // empty optional.
    const std::optional<QByteArray> plain = Vaziv::unprotectData(sealed);
    return plain ? QString::fromUtf8(*plain) : QString();
}

} // namespace

class tst_Accounts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void noFileIsTheServiceAlone();
    void roundTripSealed();
    void serviceRowAddedAndBare();
    void malformed_data();
    void malformed();
    void damagedFileSetAside();
    void linkNeitherReadNorFollowed();
    void boundedSize();
    void renewalUnderTheLock();

private:
    std::unique_ptr<TestSupport::ScopedHome> home;
};

void tst_Accounts::init()
{
    // Each test gets a fresh home, so no file carries over from one test to the next.
    home = std::make_unique<TestSupport::ScopedHome>();
    QVERIFY(home->isValid());
}

void tst_Accounts::cleanup()
{
    // Dropping the home after each test undoes what that home set up.
    home.reset();
}

void tst_Accounts::noFileIsTheServiceAlone()
{
    // With no accounts file, the list is the service's row alone, chosen, with no error.
    const AccountList list = loadAccounts();
    QVERIFY(list.error.isEmpty());
    QCOMPARE(list.accounts.size(), 1);
    QVERIFY(list.accounts.first().isService());
    QVERIFY(list.accounts.first().chosen);
    QVERIFY(!list.hasOtherAccounts());
}

void tst_Accounts::roundTripSealed()
{
    QCOMPARE(saveAccounts(sampleList()), QString());
    const QString path = home->settingsFolder() + QStringLiteral("/accounts");
    QCOMPARE(accountsFilePath(), path);
    // 0600 for the file and 0700 for its folder: readable by the owner alone.
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileMode(home->settingsFolder()), 0700);
    const QByteArray bytes = fileBytes(path);
    // The secrets stand sealed; neither is on disk in the clear.
    QVERIFY(!bytes.contains("plain-access-token-123"));
    QVERIFY(!bytes.contains("plain-client-secret-456"));

    const AccountList list = loadAccounts();
    QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
    QCOMPARE(list.accounts.size(), 2);
    // The user's order is kept, the service's row included.
    QCOMPARE(list.accounts.at(0).id, QStringLiteral("mastodon:@me@example.social"));
    QVERIFY(list.accounts.at(1).isService());
    QVERIFY(!list.accounts.at(1).chosen);
    const Account &m = list.accounts.at(0);
    QCOMPARE(m.name, QStringLiteral("@me@example.social"));
    QVERIFY(m.chosen);
    QCOMPARE(m.values.value(QStringLiteral("maxCharacters")).toInt(), 1000);
    QCOMPARE(open(m.secrets.value(QStringLiteral("token"))), QStringLiteral("plain-access-token-123"));
    // Apps are looked up by kind and server.
    const App *app = list.app(QStringLiteral("mastodon"), QStringLiteral("https://example.social"));
    QVERIFY(app);
    QCOMPARE(app->clientId, QStringLiteral("client-id-1"));
    QCOMPARE(app->scopes, QStringLiteral("write:statuses write:media profile"));
    QCOMPARE(open(app->clientSecret), QStringLiteral("plain-client-secret-456"));
}

void tst_Accounts::serviceRowAddedAndBare()
{
    // A file without the service's row gets it first; one with values for it keeps none of them.
    const AccountList without = decodeAccounts(
        R"({"accounts": [{"kind": "mastodon", "id": "mastodon:@a@b.social", "name": "@a@b.social", "chosen": false}]})");
    QVERIFY(!without.damaged);
    QCOMPARE(without.accounts.size(), 2);
    QVERIFY(without.accounts.first().isService());
    QVERIFY(without.accounts.first().chosen);

    const AccountList bare = decodeAccounts(
        R"({"accounts": [{"kind": "twitter", "id": "twitter", "name": "x", "chosen": true, "values": {"a": 1}}]})");
    QVERIFY(!bare.damaged);
    QCOMPARE(bare.accounts.size(), 1);
    QCOMPARE(bare.accounts.first().name, ServiceName);
    QVERIFY(bare.accounts.first().values.isEmpty());
}

void tst_Accounts::malformed_data()
{
    // Each row breaks one rule of the format; `ok` is the body of a valid entry, reused where the
    // fault lies elsewhere.
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray ok = R"("kind": "mastodon", "id": "m:1", "name": "@a@b", "chosen": true)";
    QTest::newRow("not-json") << QByteArray("accounts = 1");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("no-list") << QByteArray("{}");
    QTest::newRow("list-not-array") << QByteArray(R"({"accounts": {}})");
    QTest::newRow("entry-not-object") << QByteArray(R"({"accounts": [1]})");
    QTest::newRow("no-check") << QByteArray(R"({"accounts": [{"kind": "m", "id": "m:1", "name": "n"}]})");
    QTest::newRow("check-not-bool") << QByteArray(
        R"({"accounts": [{"kind": "m", "id": "m:1", "name": "n", "chosen": "yes"}]})");
    QTest::newRow("empty-id") << QByteArray(
        R"({"accounts": [{"kind": "m", "id": "", "name": "n", "chosen": true}]})");
    // Two entries with the same id.
    QTest::newRow("twice") << "{\"accounts\": [{" + ok + "}, {" + ok + "}]}";
    // A secret must be stored sealed, so a bare string is refused.
    QTest::newRow("secret-in-clear") << "{\"accounts\": [{" + ok + R"(, "secrets": {"token": "abc"}}]})";
    QTest::newRow("secret-bad-base64") << "{\"accounts\": [{" + ok + R"(, "secrets": {"token": "{a*b}"}}]})";
    QTest::newRow("secret-not-text") << "{\"accounts\": [{" + ok + R"(, "secrets": {"token": 5}}]})";
    QTest::newRow("values-not-object") << "{\"accounts\": [{" + ok + R"(, "values": []}]})";
    QTest::newRow("service-id-other-kind") << QByteArray(
        R"({"accounts": [{"kind": "mastodon", "id": "twitter", "name": "n", "chosen": true}]})");
    // An app's clientSecret in the clear is refused just as an account secret is.
    QTest::newRow("app-secret-in-clear") << QByteArray(
        R"({"accounts": [], "apps": [{"kind": "m", "server": "s", "clientId": "c", "clientSecret": "x"}]})");
    QTest::newRow("app-without-id") << QByteArray(
        R"({"accounts": [], "apps": [{"kind": "m", "server": "s", "clientSecret": "{AAAA}"}]})");
    QByteArray many = "{\"accounts\": [";
    // 65 entries with distinct ids, m:0 to m:64, so only their number can be at fault.
    for (int i = 0; i < 65; ++i)
        many += (i ? "," : "") + QByteArray(R"({"kind": "m", "name": "n", "chosen": true, "id": "m:)") +
                QByteArray::number(i) + "\"}";
    QTest::newRow("too-many") << many + "]}";
}

void tst_Accounts::malformed()
{
    QFETCH(QByteArray, bytes);
    // Any single fault condemns the whole file: the result falls back to the service's row alone
    // with no apps, and the error says why.
    const AccountList list = decodeAccounts(bytes);
    QVERIFY(list.damaged);
    QVERIFY(!list.error.isEmpty());
    QCOMPARE(list.accounts.size(), 1);
    QVERIFY(list.accounts.first().isService());
    QVERIFY(list.apps.isEmpty());
}

void tst_Accounts::damagedFileSetAside()
{
    const QString path = home->settingsFolder() + QStringLiteral("/accounts");
    QVERIFY(QDir().mkpath(home->settingsFolder()));
    // The file holds truncated JSON.
    QVERIFY(writeFile(path, "{\"accounts\": [truncated"));
    const AccountList list = loadAccounts();
    QVERIFY(list.damaged);
    // The error names the file, so the user knows which one to check.
    QVERIFY(list.error.contains(path));
    // Saving keeps what could not be read: it is set aside, not overwritten.
    QCOMPARE(saveAccounts(list), QString());
    // The damaged bytes are moved aside unchanged under a .damaged suffix, after which the new
    // file reads cleanly.
    QCOMPARE(fileBytes(path + QStringLiteral(".damaged")), QByteArray("{\"accounts\": [truncated"));
    QVERIFY(!loadAccounts().damaged);
}

void tst_Accounts::linkNeitherReadNorFollowed()
{
    QVERIFY(QDir().mkpath(home->settingsFolder()));
    const QString path = home->settingsFolder() + QStringLiteral("/accounts");
    const QString elsewhere = home->path() + QStringLiteral("/elsewhere");
    const QByteArray other = encodeAccounts(sampleList());
    QVERIFY(writeFile(elsewhere, other));
    // The accounts path becomes a symbolic link to a valid file elsewhere.
    QVERIFY(QFile::link(elsewhere, path));
    const AccountList list = loadAccounts();
    // The link is refused before reading, so the accounts in the other file do not appear.
    QVERIFY(list.error.contains(QStringLiteral("symbolic link")));
    QVERIFY(!list.hasOtherAccounts());

    QCOMPARE(saveAccounts(sampleList()), QString());
    // Saving replaces the link with a regular file of mode 0600 and leaves the file it pointed to
    // untouched.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileBytes(elsewhere), other);
}

void tst_Accounts::boundedSize()
{
    QVERIFY(QDir().mkpath(home->settingsFolder()));
    const QString path = home->settingsFolder() + QStringLiteral("/accounts");
    QByteArray big = encodeAccounts(sampleList());
    // Spaces after the opening brace keep the JSON valid, so only the size puts the file over
    // MaxFileBytes.
    big.insert(1, QByteArray(MaxFileBytes, ' '));
    QVERIFY(writeFile(path, big));
    const AccountList list = loadAccounts();
    // The file is refused by size, so the accounts inside never load.
    QVERIFY(list.error.contains(QStringLiteral("larger than")));
    QVERIFY(!list.hasOtherAccounts());
}

// A renewal holds the file's lock across its exchange with the server and reads the row's secrets as the
// file has them then; a writer of the same process meanwhile goes ahead rather than wait on it, and the
// renewal's write keeps that writer's change.
void tst_Accounts::renewalUnderTheLock()
{
    QCOMPARE(saveAccounts(sampleList()), QString());
    const QString id = QStringLiteral("mastodon:@me@example.social");
    const QByteArray renewedElsewhere = *seal(QStringLiteral("renewed-elsewhere"));
    // The stored token changes first, so lockAndRead() must return the file's current value rather
    // than the one sampleList() sealed.
    QCOMPARE(updateAccounts([&](AccountList &now) {
                 now.find(id)->secrets.insert(QStringLiteral("token"), renewedElsewhere);
             }),
             QString());

    RowSecrets renewal(id);
    QString why;
    const std::optional<QMap<QString, QByteArray>> stored = renewal.lockAndRead(&why);
    QVERIFY2(stored, qPrintable(why));
    QCOMPARE(stored->value(QStringLiteral("token")), renewedElsewhere);
    // The lock is held as a .lock file beside the accounts file.
    QVERIFY(QFileInfo::exists(accountsFilePath() + QStringLiteral(".lock")));

    QElapsedTimer clock;
    clock.start();
    // This writer turns the row's chosen flag off while the renewal still holds the lock.
    QCOMPARE(updateAccounts([&](AccountList &now) { now.find(id)->chosen = false; }), QString());
    // The bound is the default lock wait, so a writer that waited out the full wait would fail
    // here.
    QVERIFY2(clock.elapsed() < Vaziv::FileLock::DefaultWaitMs, "the writer waited on its own process");

    const QByteArray renewed = *seal(QStringLiteral("renewed-here"));
    // Only the token is written back.
    QCOMPARE(renewal.writeAndUnlock(QMap<QString, QByteArray>{{QStringLiteral("token"), renewed}}),
             QString());
    QVERIFY(!renewal.isLocked());
    const AccountList after = loadAccounts();
    QVERIFY(!after.find(id)->chosen);
    QCOMPARE(after.find(id)->secrets.value(QStringLiteral("token")), renewed);
    // Unlocking removes the lock file.
    QVERIFY(!QFileInfo::exists(accountsFilePath() + QStringLiteral(".lock")));
}

// These tests need no GUI application.
QTEST_GUILESS_MAIN(tst_Accounts)
#include "tst_accounts.moc"
