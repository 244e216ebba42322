// The credential file: the forms it is read in, and writing it whole, atomically, for the user alone.
#include "CredentialStore.h"
#include "ReplyText.h"
#include "ScopedHome.h"

#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Puts the given mark bytes in front of the text as encoded, so each row chooses exactly which
// bytes start the file.
QByteArray withBom(const char *bom, QStringConverter::Encoding encoding, const QString &text)
{
    QStringEncoder encoder(encoding);
    return QByteArray(bom) + QByteArray(encoder(text));
}

// Returns the permission bits of the path itself, including the set-id and sticky bits; lstat does
// not follow a link. Returns -1 when the path cannot be examined, which matches no expected mode.
int modeOf(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// Returns the whole contents, or an empty array when the file cannot be opened, so a missing file
// and an empty one compare the same.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the open succeeds and every byte is written; WriteOnly cuts an existing file to
// nothing first.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Root reads every file whatever its mode bits. Dropping the file-system user id to "nobody" for this
// thread also drops the capabilities that let root past them, so a denied open can be shown as root too.
class AccessAsNobody
{
public:
    // Only an effective root changes its file-system uid. For anyone else the object does nothing
    // and took() reports true, so callers that need another user must check geteuid themselves.
    AccessAsNobody()
        : active(geteuid() == 0)
    {
        if (active)
            setfsuid(65534);
    }
    // setfsuid() reports no failure; asking again tells whether it took (it may not in a user namespace).
    bool took() const { return !active || setfsuid(uid_t(-1)) == 65534; }
    // Puts the file-system uid back to 0 only when it was changed. The tests close the scope
    // before anything that needs root's access again.
    ~AccessAsNobody()
    {
        if (active)
            setfsuid(0);
    }
    AccessAsNobody(const AccessAsNobody &) = delete;
    AccessAsNobody &operator=(const AccessAsNobody &) = delete;

private:
    bool active;
};

// A file size limit makes every write past it fail with EFBIG, for root as well: a full disk, in effect.
class FileSizeLimit
{
public:
    // Ignoring SIGXFSZ keeps a write past the limit from ending the process, so the write fails
    // with EFBIG instead. Only the soft limit is lowered; the hard limit stays as it was.
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back the whole limit and the signal handler saved by the constructor, so later tests
    // write without a size cap.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

} // namespace

// Each test runs under a scoped home created once in initTestCase, and init empties its config
// folder before every row.
class tst_CredentialStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void appDataFolder_data();
    void appDataFolder();
    void read_data();
    void read();
    void notAFile_data();
    void notAFile();
    void unreadable();
    void planted_data();
    void planted();
    void size_data();
    void size();
    void write_data();
    void write();
    void failedWrite_data();
    void failedWrite();

private:
    // The settings folder sits under the scoped home's config folder, and the credential file lies
    // directly in it.
    QString settingsFolder() const { return home->configHome() + QStringLiteral("/Vaziv"); }
    QString settingsPath() const { return settingsFolder() + QStringLiteral("/twitsettings"); }
    // A two-line login with CRLF line ends whose secret is "s3cret", sealed under this home's key.
    QByteArray protectedFile() const { return "tok\r\n" + protectedLine.toLatin1() + "\r\n"; }

    std::unique_ptr<TestSupport::ScopedHome> home;
    QString protectedLine; // "s3cret", under this home's key
    QString foreignLine;   // "s3cret", under the key of another home
};

// Seals the same secret twice, first under a throwaway home and then under the home kept for the
// whole run. The two sealed lines must differ, and both must start with '{', the form the read
// rows build their damaged variants from.
void tst_CredentialStore::initTestCase()
{
    // The key file, never a Secret Service of the desktop this may run in.
    qputenv("VAZIV_NO_SECRET_SERVICE", "1");
    {
        const TestSupport::ScopedHome other;
        QVERIFY(other.isValid());
        foreignLine = ProtectSecret(QStringLiteral("s3cret")).value_or(QString());
    }
    // This home is made after the other one is gone and lasts for every test.
    home = std::make_unique<TestSupport::ScopedHome>();
    QVERIFY(home->isValid());
    protectedLine = ProtectSecret(QStringLiteral("s3cret")).value_or(QString());
    QVERIFY(protectedLine.startsWith(u'{'));
    QVERIFY(foreignLine.startsWith(u'{'));
    QCOMPARE_NE(protectedLine, foreignLine);
}

// Runs before every test function and every data row. Removing the config folder makes each row
// start with no settings folder at all, which write() relies on when it checks the modes of
// freshly made folders.
void tst_CredentialStore::init()
{
    QVERIFY(QDir(home->configHome()).removeRecursively());
}

// Rows set XDG_CONFIG_HOME and HOME and give the folder AppDataFolder must return. "/x/conf//"
// loses its trailing slashes, an empty or relative value falls back to HOME plus "/.config", and
// "/" yields an empty string.
void tst_CredentialStore::appDataFolder_data()
{
    QTest::addColumn<QByteArray>("configHome"); // null: unset
    QTest::addColumn<QByteArray>("homeFolder"); // null: unset
    QTest::addColumn<QString>("folder");        // "~": the account's home from the user database

    QTest::newRow("xdg") << QByteArray("/x/conf") << QByteArray("/h") << "/x/conf";
    QTest::newRow("xdg-trailing-separators") << QByteArray("/x/conf//") << QByteArray("/h") << "/x/conf";
    QTest::newRow("xdg-empty") << QByteArray("") << QByteArray("/h") << "/h/.config";
    QTest::newRow("xdg-relative") << QByteArray("conf") << QByteArray("/h") << "/h/.config";
    QTest::newRow("xdg-unset") << QByteArray() << QByteArray("/h/") << "/h/.config";
    QTest::newRow("home-unset") << QByteArray() << QByteArray() << "~/.config";
    QTest::newRow("xdg-root") << QByteArray("/") << QByteArray("/h") << "";
}

// Replaces a leading "~" with the account's home from the password database. It then sets both
// variables, calls AppDataFolder, and restores both to this test's home before comparing.
void tst_CredentialStore::appDataFolder()
{
    QFETCH(QByteArray, configHome);
    QFETCH(QByteArray, homeFolder);
    QFETCH(QString, folder);
    if (folder.startsWith(u'~')) {
        const passwd *account = getpwuid(geteuid());
        QVERIFY(account);
        folder.replace(0, 1, QFile::decodeName(account->pw_dir));
    }

    // A null array unsets the variable, while an empty one sets it to empty. This keeps the
    // "xdg-empty" and "xdg-unset" rows apart.
    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("XDG_CONFIG_HOME", configHome);
    set("HOME", homeFolder);
    const QString found = AppDataFolder();
    // Back to this test's own home before anything can fail.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home->configHome()));
    qputenv("HOME", QFile::encodeName(home->path()));
    QCOMPARE(found, folder);
}

// Rows give the file bytes, the token and secret LoadSettings must yield, and whether the file is
// rewritten with the secret sealed. Refused files yield empty values but no error.
void tst_CredentialStore::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("sealed"); // a usable login with a plain secret: written back sealed

    const QByteArray line2 = protectedLine.toLatin1();
    const QByteArray foreign = foreignLine.toLatin1();
    QTest::newRow("plain-crlf") << QByteArray("tok\r\nsec\r\n") << "tok"
                                << "sec" << true;
    QTest::newRow("plain-lf") << QByteArray("tok\nsec\n") << "tok"
                              << "sec" << true;
    QTest::newRow("plain-cr") << QByteArray("tok\rsec\r") << "tok"
                              << "sec" << true;
    QTest::newRow("no-final-end") << QByteArray("tok\r\nsec") << "tok"
                                  << "sec" << true;
    QTest::newRow("spaces-kept") << QByteArray(" tok \r\n sec \r\n") << " tok "
                                 << " sec " << true;
    // A closing brace alone does not mark a secret as sealed: "sec}" is read as plain text and
    // rewritten sealed.
    QTest::newRow("plain-closing-bracket") << QByteArray("tok\r\nsec}\r\n") << "tok"
                                           << "sec}" << true;
    // The final CRLF after an empty line makes a third line, and three lines are refused.
    QTest::newRow("third-empty-line") << QByteArray("tok\r\nsec\r\n\r\n") << ""
                                      << "" << false;
    // "\n\r" counts as two line ends, so this file has three lines, "tok", an empty one and "sec",
    // and is refused.
    QTest::newRow("lf-cr-is-two-ends") << QByteArray("tok\n\rsec\r\n") << ""
                                       << "" << false;
    QTest::newRow("one-line") << QByteArray("tok\r\n") << ""
                              << "" << false;
    QTest::newRow("empty") << QByteArray() << ""
                           << "" << false;
    // An empty token refuses the login, yet the secret is still read; nothing is rewritten.
    QTest::newRow("empty-first-line") << QByteArray("\r\nsec\r\n") << ""
                                      << "sec" << false;
    QTest::newRow("utf8-bom") << QByteArray("\xEF\xBB\xBFt\xC3\xB6k\r\nsec\r\n") << "t\u00f6k"
                              << "sec" << true;
    // The UTF-16 rows are decoded by their mark. A secret already sealed is read and left as it
    // is.
    QTest::newRow("utf16le-bom-protected")
        << withBom("\xFF\xFE", QStringConverter::Utf16LE, "tok\r\n" + protectedLine + "\r\n") << "tok"
        << "s3cret" << false;
    QTest::newRow("utf16be-bom") << withBom("\xFE\xFF", QStringConverter::Utf16BE, "tok\r\nsec\r\n") << "tok"
                                 << "sec" << true;
    // The text ends at the first NUL, so only "tok" and "sec" count. The length 24 keeps the bytes
    // after the NUL in the array.
    QTest::newRow("nul-ends-text") << QByteArray("tok\r\nsec\0third\r\nfourth\r\n", 24) << "tok"
                                   << "sec" << true;
    // The NUL ends the text inside the first line, which leaves a single line and no login.
    QTest::newRow("nul-in-first-line") << QByteArray("tok\0\r\nsec\r\n", 11) << ""
                                       << "" << false;
    QTest::newRow("protected") << "tok\r\n" + line2 + "\r\n"
                               << "tok"
                               << "s3cret" << false;
    // A line sealed under another home's key keeps the token but yields an empty secret, with no
    // error.
    QTest::newRow("protected-other-key") << "tok\r\n" + foreign + "\r\n"
                                         << "tok"
                                         << "" << false;
    // Damaged sealed lines follow: no closing brace, a '*' in the base64, the line cut to nine
    // characters and then closed, an empty pair of braces, and a lone '{'. Each keeps the token,
    // yields an empty secret and reports no error.
    QTest::newRow("protected-no-closing") << "tok\r\n" + line2.chopped(1) + "\r\n"
                                          << "tok"
                                          << "" << false;
    QTest::newRow("protected-bad-base64") << "tok\r\n" + line2.left(5) + '*' + line2.mid(6) + "\r\n"
                                          << "tok"
                                          << "" << false;
    QTest::newRow("protected-cut-short") << "tok\r\n" + line2.left(9) + "}\r\n"
                                         << "tok"
                                         << "" << false;
    QTest::newRow("protected-empty") << QByteArray("tok\r\n{}\r\n") << "tok"
                                     << "" << false;
    QTest::newRow("protected-bracket-only") << QByteArray("tok\r\n{\r\n") << "tok"
                                            << "" << false;
}

// Writes the row's bytes, loads them, and checks the login and that SettingsFolder ends in a
// slash. Rows that are not sealed must leave the file byte for byte as written.
void tst_CredentialStore::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, token);
    QFETCH(QString, secret);
    QFETCH(bool, sealed);

    QVERIFY(QDir().mkpath(settingsFolder()));
    QVERIFY(writeFile(settingsPath(), bytes));
    const StoredLogin login = LoadSettings();
    QCOMPARE(login.error, QString());
    QCOMPARE(login.token, token);
    QCOMPARE(login.tokenSecret, secret);
    QCOMPARE(SettingsFolder, settingsFolder() + u'/');
    if (!sealed) {
        QCOMPARE(contentOf(settingsPath()), bytes);
        return;
    }
    // The same two-line file, with the secret's line in protected form, and read as it was.
    const QByteArray after = contentOf(settingsPath());
    // The rewritten file is split by the program's own DecodeText and SplitLines. It must equal
    // EncodeSettings for the token and the new sealed line, with mode 0600. A second load gives
    // the same login and leaves the file unchanged, so sealing happens only once.
    const QStringList lines = SplitLines(DecodeText(after));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(1).startsWith(u'{'), after.constData());
    QCOMPARE(after, EncodeSettings(token, lines.at(1)));
    QCOMPARE(modeOf(settingsPath()), 0600);
    const StoredLogin again = LoadSettings();
    QCOMPARE(again.token, token);
    QCOMPARE(again.tokenSecret, secret);
    QCOMPARE(contentOf(settingsPath()), after);
}

// Rows say what stands at the settings path and whether LoadSettings reports it as an error.
void tst_CredentialStore::notAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reported");
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("dangling-symlink") << "dangling-symlink" << false;
    // A pipe would block the start-up until some writer came along.
    QTest::newRow("fifo") << "fifo" << true;
}

// Puts a folder, a link to a missing target, or a FIFO at the settings path. Each one yields no
// login; only the FIFO gives an error, and that error names the path.
void tst_CredentialStore::notAFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, reported);

    QVERIFY(QDir().mkpath(settingsFolder()));
    const QByteArray path = QFile::encodeName(settingsPath());
    if (kind == "folder")
        QVERIFY(QDir().mkdir(settingsPath()));
    else if (kind == "dangling-symlink")
        QCOMPARE(symlink("nowhere", path.constData()), 0);
    else
        QCOMPARE(mkfifo(path.constData(), 0600), 0);

    const StoredLogin login = LoadSettings();
    QCOMPARE(login.token, QString());
    QCOMPARE(login.tokenSecret, QString());
    QCOMPARE(!login.error.isEmpty(), reported);
    if (reported)
        QVERIFY2(login.error.contains(settingsPath()), qPrintable(login.error));
}

void tst_CredentialStore::unreadable()
{
    QVERIFY(QDir().mkpath(settingsFolder()));
    QVERIFY(writeFile(settingsPath(), "tok\r\nsec\r\n"));
    // An empty permission set leaves mode 0000, so only root could read the file, and
    // AccessAsNobody takes root's way past the mode bits away.
    QVERIFY(QFile::setPermissions(settingsPath(), {}));
    // "nobody" may pass through the folders above, but not into the settings folder, which is the user's
    // alone, nor read the file.
    for (const QString &folder : {home->path(), home->configHome()})
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0711), 0);
    QCOMPARE(chmod(QFile::encodeName(settingsFolder()).constData(), 0700), 0);

    // login is declared outside the scope, so the load runs as nobody while the checks run after
    // the uid is back. A QSKIP inside the scope still runs the destructor.
    StoredLogin login;
    {
        const AccessAsNobody nobody;
        if (!nobody.took())
            QSKIP("cannot take another file-system user id here");
        login = LoadSettings();
    }
    QCOMPARE(login.token, QString());
    QCOMPARE(login.tokenSecret, QString());
    // The error must quote the path and contain the system's own text for EACCES.
    QVERIFY2(login.error.contains(u'"' + settingsPath() + u'"'), qPrintable(login.error));
    QVERIFY2(login.error.contains(QString::fromLocal8Bit(std::strerror(EACCES))), qPrintable(login.error));
}

// Rows say what another user has planted before the victim loads or writes a login.
void tst_CredentialStore::planted_data()
{
    QTest::addColumn<QString>("kind");
    // Made by the other user: the settings folder itself, before the victim ever ran the program.
    QTest::newRow("their-folder") << "their-folder";
    // Made by the other user in the victim's folder while it was open to others: a login of their own, and a
    // link to one of the victim's files that the next login would otherwise overwrite.
    QTest::newRow("their-file") << "their-file";
    QTest::newRow("link-to-victims-file") << "link";
}

// Opens folders to others, plants something as nobody, then checks two things. LoadSettings must
// refuse it, and WriteSettings must either refuse their folder or replace what was planted,
// without ever writing through to the victim's file.
void tst_CredentialStore::planted()
{
    QFETCH(QString, kind);
    const QByteArray theirLogin = "their-token\r\ntheir-secret\r\n";
    const QString victimsFile = home->path() + QStringLiteral("/profile");
    const QByteArray victimsBytes = "tok\r\nsec\r\n";
    QVERIFY(writeFile(victimsFile, victimsBytes));

    QVERIFY(QDir().mkpath(home->configHome()));
    // Mode 0711 lets nobody pass through the home to the folders below without listing it.
    QCOMPARE(chmod(QFile::encodeName(home->path()).constData(), 0711), 0);
    // For their-folder, the config folder is opened to all so nobody can create the settings
    // folder. Otherwise the victim's settings folder exists and is opened to all.
    if (kind == "their-folder") {
        QCOMPARE(chmod(QFile::encodeName(home->configHome()).constData(), 0777), 0);
    } else {
        QVERIFY(QDir().mkpath(settingsFolder()));
        QCOMPARE(chmod(QFile::encodeName(settingsFolder()).constData(), 0777), 0);
    }
    {
        const AccessAsNobody nobody;
        // Planting needs real root. Checking geteuid matters because took() reports true for a
        // process that never changed its uid.
        if (geteuid() != 0 || !nobody.took())
            QSKIP("cannot act as another user here");
        if (kind == "their-folder")
            QVERIFY(QDir().mkdir(settingsFolder()));
        if (kind == "link")
            QCOMPARE(symlink(QFile::encodeName(victimsFile).constData(),
                             QFile::encodeName(settingsPath()).constData()),
                     0);
        else
            QVERIFY(writeFile(settingsPath(), theirLogin));
    }

    const StoredLogin login = LoadSettings();
    QCOMPARE(login.token, QString());
    QCOMPARE(login.tokenSecret, QString());
    // The error names the folder when the folder is theirs, and the file otherwise.
    const QString named = kind == "their-folder" ? settingsFolder() : settingsPath();
    QVERIFY2(login.error.contains(u'"' + named + u'"'), qPrintable(login.error));

    QString error;
    const bool written = WriteSettings(QStringLiteral("new-token"), QStringLiteral("new-secret"), &error);
    // The victim's file must be untouched in every row, including the one where the settings path
    // is a link to it.
    QCOMPARE(contentOf(victimsFile), victimsBytes);
    if (kind == "their-folder") {
        QVERIFY(!written);
        QVERIFY2(error.contains(u'"' + settingsFolder() + u'"'), qPrintable(error));
        // Their folder is left alone, and so is the login they wrote in it.
        QCOMPARE(contentOf(settingsPath()), theirLogin);
        return;
    }
    // The victim's own folder is closed to others again, and the login replaces whatever was planted.
    QVERIFY2(written, qPrintable(error));
    // The folder is back to 0700. lstat then shows a regular file, not the planted link, owned by
    // the effective user.
    QCOMPARE(modeOf(settingsFolder()), 0700);
    struct stat status = {};
    QCOMPARE(lstat(QFile::encodeName(settingsPath()).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_uid, geteuid());
    const StoredLogin stored = LoadSettings();
    QCOMPARE(stored.token, QStringLiteral("new-token"));
    QCOMPARE(stored.tokenSecret, QStringLiteral("new-secret"));
}

// Exactly 64 KiB is read, one byte more is refused, and so is a gigabyte.
void tst_CredentialStore::size_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("read");
    QTest::newRow("64-kib") << qint64(64 * 1024) << true;
    QTest::newRow("64-kib-and-1") << qint64(64 * 1024 + 1) << false;
    QTest::newRow("1-gib") << (qint64(1) << 30) << false;
}

void tst_CredentialStore::size()
{
    QFETCH(qint64, size);
    QFETCH(bool, read);
    // A login followed by NULs, which end the text: only the file's size can tell it from a small one.
    QVERIFY(QDir().mkpath(settingsFolder()));
    QVERIFY(writeFile(settingsPath(), protectedFile()));
    // truncate pads the short login with NUL bytes up to the row's size. The text read stays the
    // same small login, so only the size check can refuse it.
    QCOMPARE(truncate(QFile::encodeName(settingsPath()).constData(), off_t(size)), 0);

    const StoredLogin login = LoadSettings();
    QCOMPARE(login.token, read ? QStringLiteral("tok") : QString());
    QCOMPARE(login.tokenSecret, read ? QStringLiteral("s3cret") : QString());
    // A refused file gives an error that quotes the path and names the 64 KiB limit.
    if (read)
        QCOMPARE(login.error, QString());
    else
        QVERIFY2(login.error.contains(u'"' + settingsPath() + u'"') && login.error.contains("64 KiB"),
                 qPrintable(login.error));
}

// Rows give the file already present (null: none), its mode, and the secret to write over it.
void tst_CredentialStore::write_data()
{
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<int>("beforeMode");
    QTest::addColumn<QString>("secret");

    // The secret itself contains '=', '/' and '+', characters of base64's own alphabet.
    QTest::newRow("no-folder-yet") << QByteArray() << 0 << "s3cr=t/+";
    QTest::newRow("over-three-lines") << QByteArray("a\r\nb\r\nc\r\n") << 0600 << "s3cret";
    QTest::newRow("over-plain-open-to-all") << QByteArray("tok\r\nsec\r\n") << 0644 << "s3cret";
    QTest::newRow("non-ascii-secret") << QByteArray() << 0 << "s\u00e9cr\u20act";
    QTest::newRow("empty-secret") << QByteArray() << 0 << "";
}

void tst_CredentialStore::write()
{
    QFETCH(QByteArray, before);
    QFETCH(int, beforeMode);
    QFETCH(QString, secret);
    const QString token = QStringLiteral("12345-AbCdEfGhIjKl");

    if (!before.isNull()) {
        QVERIFY(QDir().mkpath(settingsFolder()));
        QVERIFY(writeFile(settingsPath(), before));
        QCOMPARE(chmod(QFile::encodeName(settingsPath()).constData(), mode_t(beforeMode)), 0);
    }
    // With no file present, this load must create both the config folder and the settings folder
    // at mode 0700, as the checks below confirm.
    QCOMPARE(LoadSettings().error, QString());
    if (before.isNull()) {
        QCOMPARE(modeOf(home->configHome()), 0700);
        QCOMPARE(modeOf(settingsFolder()), 0700);
    }

    // Collects messages while the capture lives, so the checks below can show that neither the
    // token nor the secret was logged.
    const TestSupport::MessageCapture messages;
    QString error;
    QVERIFY2(WriteSettings(token, secret, &error), qPrintable(error));

    const QByteArray bytes = contentOf(settingsPath());
    // The file must be the token, CRLF, '{', base64, '}', CRLF. The 18-character token here gives
    // a 21-byte head, and the base64 is everything from byte 21 up to three bytes before the end.
    const QByteArray head = token.toLatin1() + "\r\n{";
    QVERIFY2(bytes.startsWith(head) && bytes.endsWith("}\r\n"), bytes.constData());
    const QByteArray base64 = bytes.mid(head.size(), bytes.size() - head.size() - 3);
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::Base64Encoding |
                                                                    QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    // Strict decoding followed by re-encoding to the same text fixes the form: standard alphabet,
    // padded, on one line.
    QCOMPARE(decoded.decoded.toBase64(), base64); // standard alphabet, padded, one line
    if (!secret.isEmpty())
        QVERIFY(!bytes.contains(secret.toUtf8()));
    QCOMPARE(modeOf(settingsPath()), 0600);
    // Only the credential file is left in the folder, so no temporary file from the atomic write
    // remains.
    QCOMPARE(QDir(settingsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"twitsettings"});

    const StoredLogin login = LoadSettings();
    QCOMPARE(login.token, token);
    QCOMPARE(login.tokenSecret, secret);
    QVERIFY(!messages.mentions(token.toUtf8()));
    // An empty secret is skipped, because every text mentions the empty string.
    if (!secret.isEmpty())
        QVERIFY(!messages.mentions(secret.toUtf8()));
}

// Rows say how the write fails, with the token and secret to try. The refused rows hold a line
// break, a leading U+FEFF, or an unpaired surrogate.
void tst_CredentialStore::failedWrite_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secret");
    const QString token = QStringLiteral("new-token"), secret = QStringLiteral("new-secret");
    // A login that would not read back as it is never replaces the one that would.
    QTest::newRow("token-line-break") << "refused" << QStringLiteral("new\ntoken") << secret;
    QTest::newRow("token-mark") << "refused" << QStringLiteral("\uFEFFnew-token") << secret;
    QTest::newRow("token-unpaired-surrogate") << "refused" << QString::fromUtf16(u"new\xD800token") << secret;
    QTest::newRow("secret-unpaired-surrogate")
        << "refused" << token << QString::fromUtf16(u"new\xDC00secret");
    // A file size limit during the write stands in for a full disk.
    QTest::newRow("disk-full") << "disk-full" << token << secret;
    // A plain file stands where the settings folder should be.
    QTest::newRow("folder-is-a-file") << "folder-is-a-file" << token << secret;
}

// Stores an old login, then tries the new one. The attempt must fail with an error that does not
// contain the secret and, unless refused, names the settings path. The old file, or the file in
// the folder's place, must be byte for byte as before.
void tst_CredentialStore::failedWrite()
{
    QFETCH(QString, how);
    QFETCH(QString, token);
    QFETCH(QString, secret);

    QCOMPARE(LoadSettings().error, QString());
    QVERIFY(WriteSettings(QStringLiteral("old-token"), QStringLiteral("old-secret")));
    QByteArray before = contentOf(settingsPath());
    QString keep = settingsPath();
    if (how == "folder-is-a-file") {
        QVERIFY(QDir(settingsFolder()).removeRecursively());
        QVERIFY(writeFile(settingsFolder(), "not a folder"));
        before = contentOf(settingsFolder());
        keep = settingsFolder();
    }

    QString error;
    bool written = true;
    if (how == "disk-full") {
        // The limit lasts only for this write. "new-token" with its CRLF and the opening brace
        // already takes 12 bytes, so the file passes 16 bytes before it is complete.
        const FileSizeLimit limit(16);
        written = WriteSettings(token, secret, &error);
    } else {
        written = WriteSettings(token, secret, &error);
    }
    QVERIFY(!written);
    QVERIFY(!error.isEmpty());
    QVERIFY(!error.contains(secret));
    if (how != "refused")
        QVERIFY2(error.contains(settingsPath()), qPrintable(error));
    QCOMPARE(contentOf(keep), before);
    // After the failure no temporary file is left beside the old one, and the old login still
    // loads.
    if (how != "folder-is-a-file") {
        QCOMPARE(QDir(settingsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"twitsettings"});
        const StoredLogin login = LoadSettings();
        QCOMPARE(login.token, QStringLiteral("old-token"));
        QCOMPARE(login.tokenSecret, QStringLiteral("old-secret"));
    }
}

QTEST_GUILESS_MAIN(tst_CredentialStore)
#include "tst_credentialstore.moc"
