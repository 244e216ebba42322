// The settings file between the environment and the build's defaults: precedence, the sealed secret, files
// that cannot be read or parsed, and what a write keeps.
#include "Config.h"
#include "Files.h"
#include "ScopedHome.h"
#include "SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using TestSupport::fileBytes;
using TestSupport::MessageCapture;
using TestSupport::ScopedHome;
namespace SettingsFile = Vaziv::SettingsFile;

namespace {

using Changes = QList<QPair<QString, QString>>;

// Gives the permission bits of the entry at path, following a link as stat does. The mask 07777
// drops the file-type bits, so a regular file whose st_mode is 0100600 yields 0600. A path that
// cannot be stat'ed yields 0, which no expected mode in these tests equals.
mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Cleared before and after every test, so a value from the shell or an earlier test cannot outrank
// the file or the build's defaults. VAZIV_LINK_CARDS and VAZIV_MAKER_URL are not in the list;
// precedence() clears those itself.
const char *const configNames[] = {"VAZIV_CONSUMER_KEY", "VAZIV_CONSUMER_SECRET", "VAZIV_API_VERSION",
                                   "VAZIV_API_BASE", "VAZIV_WEB_BASE"};

} // namespace

// Qt Test runs each private slot with init() before and cleanup() after it. Each *_data slot
// supplies the rows its namesake fetches with QFETCH.
class tst_SettingsFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void precedence_data();
    void precedence();
    void sealedSecret();
    void brokenSecret();
    void badFileNamedAndUntouched_data();
    void badFileNamedAndUntouched();
    void readsAsQtDoes_data();
    void readsAsQtDoes();
    void writeKeepsTheRest_data();
    void writeKeepsTheRest();
    void modes();
    void guardedPlaces_data();
    void guardedPlaces();
    void byteOrderMark();
    void leftoversOfDeadSaves();

private:
    void writeFile(const QByteArray &bytes);

    // A new one is made for every test. init() checks that the settings path lies under its
    // configuration folder.
    std::unique_ptr<ScopedHome> home;
    // The path the settings file is expected at, set in init() and shared by every test and by
    // writeFile().
    QString file;
};

void tst_SettingsFile::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    for (const char *name : configNames)
        qunsetenv(name);
    file = home->configHome() + QStringLiteral("/Vaziv/Vaziv.conf");
    // This confirms that SettingsFile resolves its path under the scoped home, so every read and
    // write below touches only that home.
    QCOMPARE(SettingsFile::path(), file);
}

void tst_SettingsFile::cleanup()
{
    for (const char *name : configNames)
        qunsetenv(name);
    // The variables are cleared before the home is dropped, mirroring init(), which made the home
    // first.
    home.reset();
}

// Creates the parent folders, then replaces the whole file with bytes. The Qt Test macros return
// from this helper on failure, which records the failure, but the calling test goes on with its
// next line.
void tst_SettingsFile::writeFile(const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

void tst_SettingsFile::precedence_data()
{
    QTest::addColumn<QByteArray>("variable");
    // A null QByteArray leaves the variable unset. QByteArray("") is not null, so it sets the
    // variable to an empty value, which the empty-env-is-unset row relies on.
    QTest::addColumn<QByteArray>("environment"); // null: unset
    QTest::addColumn<QByteArray>("file");        // null: no file
    QTest::addColumn<QString>("expected");

    const QByteArray none;
    QTest::newRow("env-over-file") << QByteArray("VAZIV_CONSUMER_KEY") << QByteArray("fromEnv")
                                   << QByteArray("ConsumerKey=fromFile\n") << "fromEnv";
    QTest::newRow("file-over-build") << QByteArray("VAZIV_API_BASE") << none
                                     << QByteArray("[General]\nApiBase=http://127.0.0.1:9/\n")
                                     << "http://127.0.0.1:9";
    QTest::newRow("build") << QByteArray("VAZIV_API_BASE") << none << none << "https://api.twitter.com";
    QTest::newRow("empty-env-is-unset")
        << QByteArray("VAZIV_WEB_BASE") << QByteArray("") << QByteArray("WebBase=\"https://web.example\"\n")
        << "https://web.example";
    // An empty value in the file falls through to the build default, just as an empty environment
    // value falls through to the file.
    QTest::newRow("empty-file-value-is-unset")
        << QByteArray("VAZIV_API_BASE") << none << QByteArray("ApiBase=\n") << "https://api.twitter.com";
    // Only keys of the general section count. The expected result here is an empty string, since
    // neither the environment nor the file supplies one.
    QTest::newRow("other-section-not-read")
        << QByteArray("VAZIV_CONSUMER_KEY") << none << QByteArray("[Other]\nConsumerKey=x\n") << QString();
    // One bad line makes the whole file ignored, the valid ApiBase line before it included.
    QTest::newRow("unparsable-file-counts-as-none")
        << QByteArray("VAZIV_API_BASE") << none << QByteArray("ApiBase=http://x\nnonsense\n")
        << "https://api.twitter.com";
    // Link cards: on unless turned off, in either place; a value that is neither counts as on.
    QTest::newRow("link-cards-default") << QByteArray("VAZIV_LINK_CARDS") << none << none << "on";
    QTest::newRow("link-cards-file-off")
        << QByteArray("VAZIV_LINK_CARDS") << none << QByteArray("LinkCards=off\n") << "off";
    // The environment outranks the file even when the file turns the cards off, and the value is
    // given in capitals.
    QTest::newRow("link-cards-env-over-file")
        << QByteArray("VAZIV_LINK_CARDS") << QByteArray("ON") << QByteArray("LinkCards=off\n") << "on";
    QTest::newRow("link-cards-unknown") << QByteArray("VAZIV_LINK_CARDS") << QByteArray("no") << none << "on";
    // The maker's address is no setting of the file.
    QTest::newRow("not-a-file-setting")
        << QByteArray("VAZIV_MAKER_URL") << none << QByteArray("MakerUrl=https://other.example\n")
        << "https://vaziv.example.org";
}

void tst_SettingsFile::precedence()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    // VAZIV_MAKER_URL is not among configNames, so init() does not clear it. It is cleared here so
    // the not-a-file-setting row sees the build value.
    qunsetenv("VAZIV_MAKER_URL");
    if (!environment.isNull())
        qputenv(variable.constData(), environment);
    if (!file.isNull())
        writeFile(file);

    // Maps the row's variable to its Config getter. Any name not matched falls to makerUrl(),
    // which is how the VAZIV_MAKER_URL row is read.
    const auto configured = [&]() -> QString {
        if (variable == "VAZIV_CONSUMER_KEY")
            return Vaziv::Config::consumerKey();
        if (variable == "VAZIV_API_BASE")
            return Vaziv::Config::apiBase();
        if (variable == "VAZIV_WEB_BASE")
            return Vaziv::Config::webBase();
        if (variable == "VAZIV_LINK_CARDS")
            return Vaziv::Config::linkCards() ? QStringLiteral("on") : QStringLiteral("off");
        return Vaziv::Config::makerUrl();
    };
    QCOMPARE(configured(), expected);
    // Needed for the two variables that cleanup() does not clear.
    qunsetenv(variable.constData());
}

void tst_SettingsFile::sealedSecret()
{
    const QString secret = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789xyz");
    // The capture spans sealing, writing and reading, so the check at the end covers the messages
    // of all three.
    MessageCapture messages;
    QString error;
    const std::optional<QString> sealed = SettingsFile::sealSecret(secret, &error);
    QVERIFY2(sealed, qPrintable(error));
    // A value in braces is the sealed form. brokenSecret shows braced values yielding no secret,
    // while an unbraced one is read in the clear.
    QVERIFY(sealed->startsWith(u'{') && sealed->endsWith(u'}'));
    // write() takes a list of key/value pairs. The key constants are wrapped in QLatin1StringView
    // to become the QString half of each pair.
    QVERIFY2(SettingsFile::write({{QLatin1StringView(SettingsFile::ConsumerKey), QStringLiteral("key")},
                                  {QLatin1StringView(SettingsFile::ConsumerSecret), *sealed}},
                                 &error),
             qPrintable(error));

    const QByteArray bytes = fileBytes(file);
    // Only the sealed text reaches the disk; the plain secret appears nowhere in the file's bytes.
    QVERIFY(bytes.contains(sealed->toLatin1()));
    QVERIFY(!bytes.contains(secret.toLatin1()));
    QVERIFY(Vaziv::Config::consumerSecretSealed());
    QVERIFY(Vaziv::Config::consumerSecretConfigured());
    QCOMPARE(Vaziv::Config::consumerKey(), QStringLiteral("key"));
    QCOMPARE(Vaziv::Config::consumerSecret(), secret);
    QVERIFY(!messages.mentions(secret.toLatin1()));

    // The environment still wins, and then nothing needs unsealing.
    qputenv("VAZIV_CONSUMER_SECRET", "fromEnvironment");
    QVERIFY(!Vaziv::Config::consumerSecretSealed());
    QCOMPARE(Vaziv::Config::consumerSecret(), QStringLiteral("fromEnvironment"));
}

void tst_SettingsFile::brokenSecret()
{
    // A sealed form changed by one character, and one from a key that is not at hand: configured, but no
    // secret comes out of it, and none reaches the log.
    const std::optional<QString> sealed = SettingsFile::sealSecret(QStringLiteral("s3cr3t"));
    QVERIFY(sealed);
    QString changed = *sealed;
    // Index 5 is past the opening brace. The character there becomes 'B' if it was 'A' and 'A'
    // otherwise, so the stored text always differs in exactly one character.
    changed[5] = changed.at(5) == u'A' ? u'B' : u'A';
    // Each value replaces the whole file in turn: the altered sealed form, braces around text that
    // will not decode, and a lone opening brace.
    for (const QString &stored : {changed, QStringLiteral("{not base64!}"), QStringLiteral("{")}) {
        // Quoted so that characters such as a comma, which unquoted would make a list and a parse
        // error, stay in the value.
        writeFile("ConsumerSecret=\"" + stored.toLatin1() + "\"\n");
        // A new capture per value, so each check covers only that value's reads.
        MessageCapture messages;
        QVERIFY(Vaziv::Config::consumerSecretConfigured());
        QCOMPARE(Vaziv::Config::consumerSecret(), QString());
        QVERIFY(!messages.mentions("s3cr3t"));
    }
    // Written by hand, in the clear: read as it stands.
    writeFile("ConsumerSecret=handwritten\n");
    QVERIFY(!Vaziv::Config::consumerSecretSealed());
    QCOMPARE(Vaziv::Config::consumerSecret(), QStringLiteral("handwritten"));
}

void tst_SettingsFile::badFileNamedAndUntouched_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Every row is either bytes that must not parse or an entry that is not a regular file. Each
    // must be named in the error and left as it was.
    QTest::addColumn<QString>("kind"); // "file", "folder", "fifo", "link" (to a file holding the bytes)
    QTest::newRow("no-equals") << QByteArray("ConsumerKey=k\njust words\n") << "file";
    QTest::newRow("unclosed-section") << QByteArray("[General\nConsumerKey=k\n") << "file";
    // A lone 0xE9 byte is not valid UTF-8.
    QTest::newRow("not-utf8") << QByteArray("ConsumerKey=caf\xe9\n") << "file";
    // A lead byte 0xC3 with no continuation byte, and no final newline either.
    QTest::newRow("utf8-cut-short") << QByteArray("ConsumerKey=caf\xc3") << "file";
    // Unquoted, a comma makes a list in Qt's reading; here that is refused rather than read.
    QTest::newRow("list-value") << QByteArray("ConsumerKey=a,b\n") << "file";
    // Only the file may begin with a byte-order mark, as two files put together would give.
    QTest::newRow("mark-on-a-later-line") << QByteArray("\xEF\xBB\xBF"
                                                        "ConsumerKey=k\n  \xEF\xBB\xBF"
                                                        "ConsumerKey=j\n")
                                          << "file";
    QTest::newRow("two-marks") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                                             "ConsumerKey=k\n")
                               << "file";
    // Two bytes of "; ", 70000 x's and a newline make a one-line comment of 70003 bytes. The file
    // is refused for size alone.
    QTest::newRow("too-large") << QByteArray("; ") + QByteArray(70000, 'x') + "\n"
                               << "file";
    QTest::newRow("folder") << QByteArray() << "folder";
    QTest::newRow("fifo") << QByteArray() << "fifo";
    // Never followed: it could lead a write to a file elsewhere, or a read to another user's settings.
    QTest::newRow("link-to-file") << QByteArray("ConsumerKey=k\n") << "link";
}

void tst_SettingsFile::badFileNamedAndUntouched()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    // Kept outside the configuration folder, so the folder's entry count at the end sees only the
    // link.
    const QString target = home->path() + QStringLiteral("/elsewhere.conf");
    if (kind == u"file") {
        writeFile(bytes);
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        if (kind == u"folder") {
            QVERIFY(QDir().mkdir(file));
        } else if (kind == u"fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly) && t.write(bytes) == bytes.size());
            t.close();
            // Creates a symbolic link at file pointing to target.
            QVERIFY(QFile::link(target, file));
        }
    }

    const SettingsFile::Contents contents = SettingsFile::read();
    QVERIFY2(contents.error.contains(file), qPrintable(contents.error));
    // A refused file yields no values at all, not just the ones before the bad line.
    QVERIFY(contents.values.isEmpty());

    QString error;
    QVERIFY(!SettingsFile::write({{QLatin1StringView(SettingsFile::ConsumerKey), QStringLiteral("new")}},
                                 &error));
    QVERIFY2(error.contains(file), qPrintable(error));
    if (kind == u"file") {
        // The failed write left the bytes exactly as they were.
        QCOMPARE(fileBytes(file), bytes);
    } else if (kind == u"link") {
        QVERIFY(QFileInfo(file).isSymLink());
        QCOMPARE(fileBytes(target), bytes);
    } else {
        // The folder must still be a folder. The fifo, being no regular file, must not have been
        // replaced by one.
        QVERIFY(kind == u"folder" ? QFileInfo(file).isDir() : !QFileInfo(file).isFile());
    }
    // QDir::Files lists the link to a file as a file but neither the folder nor the fifo. So one
    // entry for file and link, and zero otherwise, shows the failed write left no temporary or new
    // file.
    QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden).size(),
             kind == u"file" || kind == u"link" ? 1 : 0);
}

void tst_SettingsFile::readsAsQtDoes_data()
{
    // Each row is checked against QSettings reading the same file. The rows cover blanks, quotes,
    // backslash escapes in hex, octal and an unknown letter, line continuation, '@', UTF-8,
    // repeated keys and CRLF.
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("plain") << QByteArray("ApiBase=http://127.0.0.1:8470");
    QTest::newRow("spaces-around") << QByteArray("ApiBase =   a b  \t");
    QTest::newRow("quoted") << QByteArray("ApiBase=\"  a b  \"  ");
    QTest::newRow("quoted-then-more") << QByteArray("ApiBase=\"a\" b \"c\"");
    QTest::newRow("escapes") << QByteArray("ApiBase=a\\\\b\\\"c\\x41\\101\\qd");
    QTest::newRow("continued") << QByteArray("ApiBase=ab\\\ncd");
    QTest::newRow("at-doubled") << QByteArray("ApiBase=@@x");
    QTest::newRow("at-alone") << QByteArray("ApiBase=@x");
    QTest::newRow("utf8") << QByteArray("ApiBase=caf\xc3\xa9");
    QTest::newRow("utf8-quoted") << QByteArray("ApiBase=\"caf\xc3\xa9 \xf0\x9f\x90\x9d \"");
    QTest::newRow("last-wins") << QByteArray("ApiBase=1\nApiBase=2");
    QTest::newRow("crlf") << QByteArray("ApiBase=x\r\n");
}

void tst_SettingsFile::readsAsQtDoes()
{
    QFETCH(QByteArray, line);
    writeFile("[General]\n" + line + "\n");
    const QSettings settings(file, QSettings::IniFormat);
    // Checking QSettings first ensures the row is a valid file for Qt too; only then must the two
    // readings agree.
    QCOMPARE(settings.status(), QSettings::NoError);
    QCOMPARE(SettingsFile::read().error, QString());
    // The expected value is whatever QSettings returns, so any difference from Qt's own reading
    // fails the row.
    QCOMPARE(SettingsFile::read().value(SettingsFile::ApiBase),
             settings.value(QStringLiteral("ApiBase")).toString());
}

void tst_SettingsFile::writeKeepsTheRest_data()
{
    // before is the file's bytes, and empty means no file at all; after is the exact bytes the
    // write must leave.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<Changes>("changes");
    QTest::addColumn<QByteArray>("after");

    const Changes key{{QStringLiteral("ConsumerKey"), QStringLiteral("k")}};
    QTest::newRow("empty") << QByteArray() << key << QByteArray("[General]\nConsumerKey=\"k\"\n");
    // The key under no section header is replaced on its own line. The [Other] section's key of
    // the same name, the comment and the blank line all stay.
    QTest::newRow("replace-in-place")
        << QByteArray("; mine\nApiBase=http://a\nConsumerKey=old\n\n[Other]\nConsumerKey=x\n") << key
        << QByteArray("; mine\nApiBase=http://a\nConsumerKey=\"k\"\n\n[Other]\nConsumerKey=x\n");
    // The new key goes at the end of the general section, before the blank line that precedes
    // [Other].
    QTest::newRow("added-after-general")
        << QByteArray("[General]\nApiBase=http://a\n\n[Other]\nx=1\n") << key
        << QByteArray("[General]\nApiBase=http://a\nConsumerKey=\"k\"\n\n[Other]\nx=1\n");
    // With no general section, one is put at the top, followed by a blank line before the existing
    // sections.
    QTest::newRow("other-sections-only") << QByteArray("[Other]\nx=1\n") << key
                                         << QByteArray("[General]\nConsumerKey=\"k\"\n\n[Other]\nx=1\n");
    // The first copy, continued over two lines and ending in CRLF, becomes the single quoted line.
    // The second copy is dropped, and the trailing comment stays.
    QTest::newRow("duplicates-and-continuation") << QByteArray("ConsumerKey=a\\\nb\r\nConsumerKey=c\n# end\n")
                                                 << key << QByteArray("ConsumerKey=\"k\"\n# end\n");
    // A last line that runs on at the end of the file must not take the added line into its value.
    // A last line ending in a backslash keeps its value, blanks before the backslash included: what is
    // added goes before it.
    QTest::newRow("added-before-open-continuation")
        << QByteArray("ApiBase=http://a\\") << key << QByteArray("ConsumerKey=\"k\"\nApiBase=http://a\\");
    QTest::newRow("added-before-continuation-after-blanks")
        << QByteArray("ApiBase=a]\f \\\n") << key << QByteArray("ConsumerKey=\"k\"\nApiBase=a]\f \\\n");
    // A null value removes the key's line instead of writing an empty value.
    QTest::newRow("remove") << QByteArray("ApiVersion=2\nApiBase=http://a\n")
                            << Changes{{QStringLiteral("ApiVersion"), QString()}}
                            << QByteArray("ApiBase=http://a\n");
    // A character outside the basic plane is written as its four UTF-8 bytes, inside quotes, not
    // as an escape.
    QTest::newRow("beyond-the-basic-plane")
        << QByteArray() << Changes{{QStringLiteral("ApiBase"), QStringLiteral("caf\u00e9 \U0001F41D")}}
        << QByteArray("[General]\nApiBase=\"caf\xc3\xa9 \xf0\x9f\x90\x9d\"\n");
    // Inside the quotes the leading '@' is doubled and the quote and backslash are escaped with a
    // backslash. The comma, semicolon and equals sign stay as they are.
    QTest::newRow("escapes") << QByteArray()
                             << Changes{{QStringLiteral("ConsumerKey"), QStringLiteral("@a,\"b\"\\c;d=e")}}
                             << QByteArray("[General]\nConsumerKey=\"@@a,\\\"b\\\"\\\\c;d=e\"\n");
}

void tst_SettingsFile::writeKeepsTheRest()
{
    QFETCH(QByteArray, before);
    QFETCH(Changes, changes);
    QFETCH(QByteArray, after);
    // An empty before writes no file, so the empty row shows that write() creates one.
    if (!before.isEmpty())
        writeFile(before);
    QString error;
    QVERIFY2(SettingsFile::write(changes, &error), qPrintable(error));
    QCOMPARE(fileBytes(file), after);

    // What Qt reads back is what was written.
    const QSettings settings(file, QSettings::IniFormat);
    QCOMPARE(settings.status(), QSettings::NoError);
    // For the remove row v is null, and both readers give an empty string for the missing key, so
    // the same loop covers removal.
    for (const auto &[k, v] : std::as_const(changes)) {
        QCOMPARE(settings.value(k).toString(), v);
        // read().value() takes a C string key, hence the Latin-1 conversion.
        QCOMPARE(SettingsFile::read().value(k.toLatin1().constData()), v);
    }
}

void tst_SettingsFile::modes()
{
    // A fresh account: not even the configuration folder exists.
    QVERIFY(!QFileInfo::exists(home->configHome()));
    const Changes version{{QStringLiteral("ApiVersion"), QStringLiteral("2")}};
    // One write creates the configuration folder, the program's folder and the file together.
    QVERIFY(SettingsFile::write(version));
    QCOMPARE(modeOf(home->configHome()), mode_t(0700));
    QCOMPARE(modeOf(QFileInfo(file).path()), mode_t(0700));
    QCOMPARE(modeOf(file), mode_t(0600));

    // A file someone opened up is closed again by the next write, and no temporary is left behind.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    QVERIFY(SettingsFile::write(version));
    QCOMPARE(modeOf(file), mode_t(0600));
    QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Vaziv.conf"});

    // Values that could not read back are refused, the file left as it was.
    const QByteArray before = fileBytes(file);
    // A newline in the value would add a second line that reads as another key.
    QVERIFY(
        !SettingsFile::write({{QStringLiteral("ConsumerKey"), QStringLiteral("a\nApiBase=http://evil")}}));
    // An unpaired surrogate such as 0xD800 has no UTF-8 form, so it could not read back.
    QVERIFY(!SettingsFile::write({{QStringLiteral("ConsumerKey"), QString(QChar(0xD800))}}));
    QCOMPARE(fileBytes(file), before);

    // A folder that cannot be made: a file stands where it should be.
    home.reset();
    home = std::make_unique<ScopedHome>();
    QVERIFY(QDir().mkpath(home->configHome()));
    QFile blocker(home->configHome() + QStringLiteral("/Vaziv"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    QVERIFY(!SettingsFile::write(version, &error));
    QVERIFY2(!error.isEmpty(), "a reason");
}

void tst_SettingsFile::guardedPlaces_data()
{
    QTest::addColumn<QString>("kind");
    // An empty reason also means the read reports no error.
    QTest::addColumn<QString>("reason"); // in the read's error; empty: no file, and a write makes one
    QTest::newRow("link-to-file") << "link-to-file"
                                  << "symbolic link";
    QTest::newRow("dangling-link") << "dangling-link" << QString();
    QTest::newRow("file-of-another") << "file-of-another"
                                     << "another user";
    QTest::newRow("folder-of-another") << "folder-of-another"
                                       << "another user";
    // A pipe in its place must not hang the start: opened without blocking, and refused.
    QTest::newRow("fifo") << "fifo"
                          << "not a regular file";
}

// The folder and the file are checked as the credential file beside it is: read without following a link,
// only the user's own, in a folder of the user's own; a write never goes through a link.
void tst_SettingsFile::guardedPlaces()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString folder = QFileInfo(file).path();
    const QString elsewhere = home->path() + QStringLiteral("/elsewhere.conf");
    const QByteArray planted = "[General]\nApiBase=http://planted.example\n";
    // The link sits where the file belongs and points outside the folder. For dangling-link the
    // target is never written, so the link leads nowhere.
    if (kind == u"link-to-file" || kind == u"dangling-link") {
        QVERIFY(QDir().mkpath(folder));
        if (kind == u"link-to-file")
            QVERIFY(TestSupport::writeFile(elsewhere, planted));
        QVERIFY(QFile::link(elsewhere, file));
    } else if (kind == u"fifo") {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else {
        // Giving an entry to another owner needs root, so without it these rows are skipped.
        if (::geteuid() != 0)
            QSKIP("needs root to give a file to another user");
        writeFile(planted);
        // For folder-of-another only the folder changes owner; the file inside stays the test
        // user's.
        const QString owned = kind == u"file-of-another" ? file : folder;
        QCOMPARE(::chown(QFile::encodeName(owned).constData(), 4242, 4242), 0);
    }

    const SettingsFile::Contents contents = SettingsFile::read();
    QVERIFY(contents.values.isEmpty());
    QString error;
    const bool written =
        SettingsFile::write({{QLatin1StringView(SettingsFile::ConsumerKey), QStringLiteral("new")}}, &error);
    // Only the dangling link gets here. The read sees no file; the write replaces the link with a
    // regular 0600 file and makes nothing at its target.
    if (reason.isEmpty()) {
        QCOMPARE(contents.error, QString());
        // The link itself is replaced; nothing is made where it pointed.
        QVERIFY2(written, qPrintable(error));
        QVERIFY(!QFileInfo(file).isSymLink());
        QVERIFY(!QFileInfo::exists(elsewhere));
        QCOMPARE(modeOf(file), mode_t(0600));
        QCOMPARE(SettingsFile::read().value(SettingsFile::ConsumerKey), QStringLiteral("new"));
    } else {
        QVERIFY2(contents.error.contains(reason), qPrintable(contents.error));
        QVERIFY(!written);
        QVERIFY2(!error.isEmpty(), "a reason");
        // A fifo has no content to compare. For a link the planted bytes live at the target, which
        // must be unchanged.
        if (kind != u"fifo")
            QCOMPARE(fileBytes(kind == u"link-to-file" ? elsewhere : file), planted);
        if (kind == u"link-to-file")
            QVERIFY(QFileInfo(file).isSymLink());
    }
}

// A byte-order mark before the first line, as some editors write one: read as Qt reads it, and kept.
void tst_SettingsFile::byteOrderMark()
{
    // The mark comes first, before the section header.
    writeFile("\xEF\xBB\xBF[General]\nApiBase=http://a\n");
    QCOMPARE(SettingsFile::read().error, QString());
    QCOMPARE(SettingsFile::read().value(SettingsFile::ApiBase), QStringLiteral("http://a"));
    QVERIFY(SettingsFile::write({{QStringLiteral("ApiVersion"), QStringLiteral("2")}}));
    // The mark stays at the start, and the new key goes after ApiBase at the end of the general
    // section.
    QCOMPARE(fileBytes(file), QByteArray("\xEF\xBB\xBF[General]\nApiBase=http://a\nApiVersion=\"2\"\n"));
    const QSettings settings(file, QSettings::IniFormat);
    QCOMPARE(settings.status(), QSettings::NoError);
    QCOMPARE(settings.value(QStringLiteral("ApiBase")).toString(), QStringLiteral("http://a"));
    QCOMPARE(settings.value(QStringLiteral("ApiVersion")).toString(), QStringLiteral("2"));
}

// A save that SIGKILL cut short leaves its temporary behind; the next save removes ours, and only those
// of saves that can no longer finish.
void tst_SettingsFile::leftoversOfDeadSaves()
{
    const QString folder = QFileInfo(file).path();
    QVERIFY(QDir().mkpath(folder));
    const auto plant = [&](const QString &name, int ageSeconds = 0) {
        const QString path = folder + u'/' + name;
        QVERIFY(TestSupport::writeFile(path, "half a save"));
        if (ageSeconds > 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                  QFileDevice::FileModificationTime));
        }
    };
    // This test's own process id, so the name reads as a save that this live process still has
    // under way.
    const QString own = QString::number(::getpid());
    plant(QStringLiteral(".Vaziv.conf-999999999-aB3dE6"));                   // no such process
    plant(QStringLiteral(".Vaziv.conf-Zz9yX8"), 7200);                       // an older program's, hours old
    plant(QStringLiteral(".Vaziv.conf-") + own + QStringLiteral("-Qw3eR4")); // a save under way
    plant(QStringLiteral(".Vaziv.conf-Rt5yU6"));                             // the older kind, just made
    plant(QStringLiteral(".other-999999999-aB3dE6"));                        // not the settings file's

    // Of the five planted files, the write removes exactly two. One is the temporary whose named
    // process does not exist, and the other is the one without a process id that is two hours old.
    // The same unnumbered kind made just now is kept, as are this process's temporary and the file
    // of another prefix.
    QVERIFY(SettingsFile::write({{QStringLiteral("ApiVersion"), QStringLiteral("2")}}));
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // Both lists are sorted, so the comparison does not depend on the order the folder lists its
    // entries.
    left.sort();
    QStringList kept{QStringLiteral(".Vaziv.conf-") + own + QStringLiteral("-Qw3eR4"),
                     QStringLiteral(".Vaziv.conf-Rt5yU6"), QStringLiteral(".other-999999999-aB3dE6"),
                     QStringLiteral("Vaziv.conf")};
    kept.sort();
    QCOMPARE(left, kept);
}

// Generates the main() that runs every slot of tst_SettingsFile, with init() and cleanup() around
// each.
QTEST_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
