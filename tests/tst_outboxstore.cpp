// The outbox's files: their format read strictly, written whole or not at all, never through a link, and
// the model on top that keeps each text once whatever step a crash cut short.
#include "Files.h"
#include "Outbox.h"
#include "OutboxFormat.h"
#include "OutboxStore.h"
#include "ScopedHome.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vaziv::Outbox;
using TestSupport::fileBytes;
using TestSupport::fileMode;
using TestSupport::ScopedHome;
using TestSupport::writeFile;

namespace {

// Parses an ISO 8601 time with milliseconds and turns it into UTC, so the times in the test's
// entries compare equal with what the reader returns; the reader refuses any time that is not
// written with a Z, as the local-time row shows.
QDateTime at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toUTC();
}

// Builds an entry whose third field comes from `created` and whose fourth is always the same fixed
// time; `draftWaitsForPause` aside, only `created` is varied, which is how rows give two entries
// distinct ages. The last member is left empty, so the entry has no pictures.
Entry entryOf(const QString &id, const QString &text, QList<AccountState> accounts = {},
              const char *created = "2026-03-01T10:00:00.000Z")
{
    return Entry{id, text, at(created), at("2026-03-01T10:00:05.250Z"), std::move(accounts), {}};
}

// Names the file through `imageFileName` of eight bytes of `fill`, so different fill characters
// give different names. No such bytes exist on disk, so this suits only the encoders and decoders,
// not an `Outbox` that reads copies back. The 640 and 480 are what the picture-no-width row edits.
ImageRef pictureRef(char fill, const QString &alt = {})
{
    return ImageRef{imageFileName(QByteArray(8, fill)), QByteArrayLiteral("image/png"), alt, QSize(640, 480),
                    false};
}

// An in-memory picture as handed to the outbox. Its size is set here and not taken from `bytes`,
// which are arbitrary fills; later tests check that 4 by 3 comes back after a restart, so the size
// is stored with the copy and not measured from it.
Vaziv::Posting::Image picture(const QByteArray &bytes, const QString &alt = {})
{
    return {bytes, QByteArrayLiteral("image/jpeg"), alt, QSize(4, 3), false};
}

// One account state under a single fixed account name. Status 0 and an empty reason are the
// defaults for rows that have no answer yet.
AccountState twitter(State state, int status = 0, const QString &reason = {})
{
    return AccountState{QStringLiteral("twitter"), state, status, reason};
}

// The names in `folder`, temporary and set-aside files included, sorted.
QStringList namesIn(const QString &folder)
{
    // Hidden entries are listed so that temporaries and `.damaged-` names show up, and the list is
    // sorted by name so it can be compared with literal lists.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

// Each slot runs with a home of its own: `init` makes a new one and `cleanup` drops it, so no test
// sees files from another.
class tst_OutboxStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void strictReading_data();
    void strictReading();
    void filesForUserAlone();
    void damagedSetAside_data();
    void damagedSetAside();
    void linksNeverFollowed();
    void foreignFolderRefused();
    void leftoversRemoved();
    void startReadsBoundedBytes();
    void fullDisk_data();
    void fullDisk();

    void loadKeepsEachTextOnce_data();
    void loadKeepsEachTextOnce();
    void movesNeverLose();
    void draftWaitsForPause();
    void textsNeverLogged();
    void picturesKeptUntilConfirmed();
    void pictureCopiesChecked();
    void cardKeptWithPost();
    void draftKeepsBarPictures();

private:
    // Owns the temporary home; a new one is made in `init` for every test function.
    std::unique_ptr<ScopedHome> home;
    // The outbox folder inside that home, where the store and the outbox write unless a test
    // points them elsewhere.
    QString folder;
};

void tst_OutboxStore::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    folder = home->outboxFolder();
    // Checks that the default folder resolves into the scoped home, so code that uses the default
    // during a test writes there and nowhere else.
    QCOMPARE(defaultFolder(), folder);
}

void tst_OutboxStore::cleanup()
{
    // Releases the home before the next `init` makes a new one.
    home.reset();
}

void tst_OutboxStore::roundTrip_data()
{
    QTest::addColumn<Entry>("entry");
    // One id for every row: sixteen lowercase hex digits, the only shape the reader accepts, as
    // the short-id and upper-id rows of `strictReading` show.
    const QString id = QStringLiteral("0123456789abcdef");
    QTest::newRow("kept") << entryOf(id, QStringLiteral("never sent"));
    QTest::newRow("sending") << entryOf(id, QStringLiteral("on its way"), {twitter(State::Sending)});
    QTest::newRow("refused") << entryOf(id, QStringLiteral("no credit"),
                                        {twitter(State::Refused, 402, QStringLiteral("no credit left"))});
    QTest::newRow("accounts") << entryOf(
        id, QStringLiteral("two networks"),
        {twitter(State::Sent, 200), AccountState{QStringLiteral("mastodon:@me@example.social"),
                                                 State::MayHavePosted, 0, QStringLiteral("time-out")}});
    // JSON's own escapes, controls, a NUL, text beyond the BMP.
    QTest::newRow("escapes") << entryOf(id, QString::fromUcs4(U"\"quoted\" \\ \n\t\r \u0001 caf\u00e9 "
                                                              U"\U0001F600 \u202e end") +
                                                QChar(u'\0') + u'x');
    // 200000 copies of a two-byte UTF-8 character, which come to 400000 bytes on disk. The round
    // trip needs this to stay within what the reader accepts.
    QTest::newRow("long") << entryOf(id, QString(200000, u'\u00e9'));
    // Qt's reader drops a U+FEFF that begins a string without escapes, taking it for a byte-order mark.
    QTest::newRow("leading-feff") << entryOf(id, QStringLiteral("\ufeff\ud799 begins with a no-break space"));
    Entry pictures = entryOf(id, QStringLiteral("two pictures"), {twitter(State::NotSent)});
    pictures.images = {pictureRef('a', QStringLiteral("a red bar \u00e9")), pictureRef('b')};
    // The second picture takes non-default values for both `animated` and `mimeType`, so each
    // field has to survive the round trip and not just its default.
    pictures.images[1].animated = true;
    pictures.images[1].mimeType = "image/gif";
    QTest::newRow("pictures") << pictures;
    Entry card = entryOf(id, QStringLiteral("see https://example.org/a"), {twitter(State::NotSent)});
    card.card = CardRef{QStringLiteral("https://example.org/a"), QStringLiteral("A \u00e9 \"title\""),
                        QString(), pictureRef('c')};
    // The data table keeps its own copy of the row, so changing `card` on the next line leaves
    // this row as it is.
    QTest::newRow("card") << card;
    // Clears the optional thumbnail so the next row covers a card with no picture.
    card.card->thumb.reset();
    QTest::newRow("card-without-picture") << card;
}

// Checks three layers in turn: the entry's encoding, a draft's encoding both with and without an
// origin entry, and then the files the store writes and reads back.
void tst_OutboxStore::roundTrip()
{
    QFETCH(Entry, entry);
    QCOMPARE(decodeEntry(encodeEntry(entry)), std::optional(entry));
    // A draft whose origin is the entry itself, so the entry is encoded again, nested inside the
    // draft.
    const Draft draft{entry.text, entry.written, entry};
    QCOMPARE(decodeDraft(encodeDraft(draft)), std::optional(draft));
    const Draft plain{entry.text, entry.written, std::nullopt};
    // A draft with no origin has to round-trip as well, with the origin still absent.
    QCOMPARE(decodeDraft(encodeDraft(plain)), std::optional(plain));

    Store store(folder);
    QVERIFY2(store.writeEntry(entry), qPrintable(store.errorString()));
    QVERIFY(store.writeDraft(draft));
    // The default `load` is the one that sets damaged files aside. `problems` being empty shows
    // that nothing in these rows counted as damaged.
    const Loaded loaded = store.load();
    QVERIFY2(loaded.problems.isEmpty(), qPrintable(loaded.problems.join(u'\n')));
    // Exactly one entry comes back, so writing the draft did not add an entry or change this one.
    QCOMPARE(loaded.entries, QList<Entry>{entry});
    QCOMPARE(loaded.draft, std::optional(draft));
}

// Every row must be refused by both decoders. Most rows start from one valid encoding and change a
// single thing.
void tst_OutboxStore::strictReading_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = encodeEntry(entryOf(QStringLiteral("0123456789abcdef"), QStringLiteral("hello"),
                                                {twitter(State::Refused, 403, QStringLiteral("dup"))}));
    // Proves the starting bytes decode, so any refusal in a row comes from that row's edit alone.
    QVERIFY(decodeEntry(good));
    // Replaces the first occurrence of `from` with `to`. If `from` is not found it returns an
    // empty array, which the decoders refuse just as they refuse the empty row.
    const auto with = [&good](const char *from, const char *to) {
        QByteArray b = good;
        const qsizetype i = b.indexOf(from);
        return i < 0 ? QByteArray() : b.replace(i, qsizetype(qstrlen(from)), to);
    };
    QTest::newRow("empty") << QByteArray();
    // A UTF-8 byte-order mark before otherwise valid bytes is refused, so files have to begin with
    // the JSON itself.
    QTest::newRow("bom") << "\xEF\xBB\xBF" + good;
    // A lone lead byte followed by an ASCII letter is not valid UTF-8.
    QTest::newRow("not-utf8") << with("hello", "hel\xC3lo");
    QTest::newRow("overlong-utf8") << with("hello", "hel\xC0\xAFlo");
    // The escape is valid JSON syntax, but an unpaired surrogate is not text, so the reader checks
    // the decoded string as well as the syntax.
    QTest::newRow("escaped-half-pair") << with("hello", "hel\\ud800lo");
    QTest::newRow("cut-short") << good.left(good.size() / 2);
    // A complete object followed by anything else is refused, so one file holds exactly one
    // document.
    QTest::newRow("trailing") << good + "{}";
    QTest::newRow("array") << "[" + good + "]";
    // An extra key in front of `text` makes the object unknown, so the reader does not skip keys
    // it does not know.
    QTest::newRow("unknown-key") << with("\"text\"", "\"extra\":1,\"text\"");
    // The format tag decides which decoder accepts a file: entry bytes tagged as a draft are
    // refused by the entry decoder, and the rest of the document keeps the draft decoder from
    // accepting them.
    QTest::newRow("other-format") << with("vaziv-unsent", "vaziv-draft");
    QTest::newRow("newer-version") << with("\"version\":1", "\"version\":3");
    // `good` has neither pictures nor a card, so claiming version 2 without what version 2 adds is
    // refused.
    QTest::newRow("pictures-version-without-pictures") << with("\"version\":1", "\"version\":2");
    QTest::newRow("short-id") << with("0123456789abcdef", "0123456789abcde");
    QTest::newRow("upper-id") << with("0123456789abcdef", "0123456789ABCDEF");
    // An entry has to have text. The draft-only case of pictures with empty text is covered in
    // `draftKeepsBarPictures`.
    QTest::newRow("empty-text") << with("\"hello\"", "\"\"");
    QTest::newRow("text-number") << with("\"hello\"", "5");
    QTest::newRow("local-time") << with("10:00:00.000Z", "10:00:00.000+01:00");
    QTest::newRow("no-time") << with("2026-03-01T10:00:00.000Z", "yesterday");
    QTest::newRow("unknown-state") << with("\"refused\"", "\"posted\"");
    // The status has to be an integer, not just a JSON number.
    QTest::newRow("status-fraction") << with("403", "403.5");
    // 1000 lies outside the range of statuses the reader accepts.
    QTest::newRow("status-range") << with("403", "1000");
    QTest::newRow("no-account-name") << with("\"twitter\"", "\"\"");
    // Inserts a second record for the same account before the first `]`, the end of the accounts
    // list, since `good` has no other array. One state per account is the rule.
    QTest::newRow("twice-one-account") << with("]", ",{\"account\":\"twitter\",\"state\":\"sending\"}]");
    // Turns the accounts list into an object keyed by `a`: the first edit opens it, and the second
    // turns the list's closing `}]` into `}}`.
    QTest::newRow("accounts-object") << with("[{", "{\"a\":{").replace("}]", "}}");
    // Replaces the five-letter text with `MaxFileBytes` letters, so the whole file is larger than
    // the limit by the length of the rest of the document.
    QByteArray huge = with("hello", QByteArray(MaxFileBytes, 'a').constData());
    QTest::newRow("over-limit") << huge;

    // The pictures' list: only in version 2, and only what the writer writes.
    Entry withPictures =
        entryOf(QStringLiteral("0123456789abcdef"), QStringLiteral("hello"), {twitter(State::NotSent)});
    // One picture with alt text on an entry that has one account, which is the writer's version 2
    // output.
    withPictures.images = {pictureRef('a', QStringLiteral("alt"))};
    const QByteArray pictured = encodeEntry(withPictures);
    QVERIFY(decodeEntry(pictured));
    // The same first-occurrence replacement as `with`, applied to the bytes that carry a picture.
    const auto in = [&pictured](const char *from, const char *to) {
        QByteArray b = pictured;
        const qsizetype i = b.indexOf(from);
        return i < 0 ? QByteArray() : b.replace(i, qsizetype(qstrlen(from)), to);
    };
    // Pictures under version 1 are refused: a version only allows the fields it introduced.
    QTest::newRow("pictures-in-version-1") << in("\"version\":2", "\"version\":1");
    // A path step in a picture's file name is refused, so a name can only point into the outbox
    // folder.
    QTest::newRow("picture-path") << in("\"image-", "\"../image-");
    QTest::newRow("picture-short-name")
        << in("\",\"height", "0\",\"height").replace("\"image-ca", "\"image-c");
    // A mime type that is not one of the image types is refused.
    QTest::newRow("picture-type") << in("image/png", "text/html");
    // A width of zero is refused.
    QTest::newRow("picture-no-width") << in("\"width\":640", "\"width\":0");
    // `animated` has to be a JSON boolean, not a string.
    QTest::newRow("picture-animated-text") << in("\"animated\":false", "\"animated\":\"no\"");
    QTest::newRow("picture-unknown-key") << in("\"alt\"", "\"url\":\"x\",\"alt\"");
    // Leaves `images` as an empty list and moves the former items under an extra key `x`.
    QTest::newRow("pictures-empty") << in("\"images\":[", "\"images\":[],\"x\":[");
    // Everything from the first picture's object onward.
    const QByteArray one = pictured.mid(pictured.indexOf("{\"alt\""));
    // That first picture's object alone, up to its first `}`. This works because a picture object
    // holds no nested braces.
    const QByteArray ref = one.left(one.indexOf('}') + 1);
    // A card: only in version 2, its picture a file of the folder like the others'.
    Entry withCard = entryOf(QStringLiteral("0123456789abcdef"), QStringLiteral("hello"), {});
    // Version 2 bytes whose only addition is a card, with a title, a description and a thumbnail.
    withCard.card = CardRef{QStringLiteral("https://example.org/"), QStringLiteral("t"), QStringLiteral("d"),
                            pictureRef('a')};
    const QByteArray carded = encodeEntry(withCard);
    QVERIFY(decodeEntry(carded));
    const auto inCard = [&carded](const char *from, const char *to) {
        QByteArray b = carded;
        const qsizetype i = b.indexOf(from);
        return i < 0 ? QByteArray() : b.replace(i, qsizetype(qstrlen(from)), to);
    };
    QTest::newRow("card-in-version-1") << inCard("\"version\":2", "\"version\":1");
    // A card must have a non-empty link.
    QTest::newRow("card-no-uri") << inCard("\"uri\":\"https://example.org/\"", "\"uri\":\"\"");
    QTest::newRow("card-title-number") << inCard("\"title\":\"t\"", "\"title\":1");
    QTest::newRow("card-unknown-key") << inCard("\"title\"", "\"site\":\"x\",\"title\"");
    QTest::newRow("card-picture-path") << inCard("\"image-", "\"../image-");
    // Wraps the card's object in an array: the first `}}`, where the thumbnail and the card close
    // together, becomes `}]}`.
    QTest::newRow("card-array") << inCard("\"card\":{", "\"card\":[{").replace("}}", "}]}");
    // Repeats the one valid picture five times. Three pictures that name the same file are kept
    // elsewhere, in `picturesKeptUntilConfirmed`, so what is refused here is the count.
    QTest::newRow("five-pictures") << in(ref.constData(),
                                         (ref + ',' + ref + ',' + ref + ',' + ref + ',' + ref).constData());
}

// The entry decoder must give a non-empty reason for each refusal, and the draft decoder must
// refuse the same bytes.
void tst_OutboxStore::strictReading()
{
    QFETCH(QByteArray, bytes);
    QString why;
    QVERIFY(!decodeEntry(bytes, &why));
    QVERIFY(!why.isEmpty());
    QVERIFY(!decodeDraft(bytes));
}

void tst_OutboxStore::filesForUserAlone()
{
    // A umask that would give the files to everyone changes nothing.
    const mode_t before = ::umask(0);
    // Created while the umask is zero, so only the store's own modes decide who can read the
    // folder and files.
    Store store(folder);
    const Entry entry = entryOf(QStringLiteral("00000000000000aa"), QStringLiteral("mine"));
    const bool ok = store.writeEntry(entry) && store.writeDraft({QStringLiteral("typed"), entry.written, {}});
    ::umask(before);
    // Checked only after the umask has been restored, so a failed check, which returns early, does
    // not leave a zero umask for the tests that follow.
    QVERIFY2(ok, qPrintable(store.errorString()));
    // The folder is for the owner alone, and so is each file in the two checks after it.
    QCOMPARE(fileMode(folder), 0700);
    QCOMPARE(fileMode(folder + QStringLiteral("/unsent-00000000000000aa.json")), 0600);
    QCOMPARE(fileMode(folder + QStringLiteral("/draft.json")), 0600);
    // The bytes on disk are exactly the encoder's output, with no header or padding added.
    QCOMPARE(fileBytes(folder + QStringLiteral("/unsent-00000000000000aa.json")), encodeEntry(entry));
    // Only the two final names remain: no temporary is left beside them.
    QCOMPARE(namesIn(folder),
             (QStringList{QStringLiteral("draft.json"), QStringLiteral("unsent-00000000000000aa.json")}));

    // An empty draft is no file; removing is done whatever was there.
    QVERIFY(store.writeDraft({}));
    // Removing an entry succeeds, and so does removing it again when it is already gone.
    QVERIFY(store.removeEntry(entry.id));
    QVERIFY(store.removeEntry(entry.id));
    // The empty draft removed `draft.json`, and the removals took the entry file, so the folder is
    // empty.
    QCOMPARE(namesIn(folder), QStringList());
}

void tst_OutboxStore::damagedSetAside_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes"); // "link" and "fifo" make those instead of a file
    QTest::newRow("garbage-entry") << QStringLiteral("unsent-00000000000000bb.json") << QByteArray("{\"te");
    QTest::newRow("garbage-draft") << QStringLiteral("draft.json") << QByteArray("\x00\x01", 2);
    // The file name says one id and the content says another, so a valid entry is still refused
    // when it is under the wrong name.
    QTest::newRow("other-id") << QStringLiteral("unsent-00000000000000bb.json")
                              << encodeEntry(
                                     entryOf(QStringLiteral("00000000000000cc"), QStringLiteral("x")));
    // A valid entry in the draft's file is refused because the format tag does not match.
    QTest::newRow("entry-as-draft") << QStringLiteral("draft.json")
                                    << encodeEntry(
                                           entryOf(QStringLiteral("00000000000000cc"), QStringLiteral("x")));
    // The link points to a valid draft outside the folder. It is refused for being a link,
    // whatever the target holds.
    QTest::newRow("link") << QStringLiteral("draft.json") << QByteArray("link");
    // Opening a FIFO for reading waits for a writer, so the test only finishes if the store sets
    // it aside without reading from it.
    QTest::newRow("fifo") << QStringLiteral("unsent-00000000000000bb.json") << QByteArray("fifo");
}

void tst_OutboxStore::damagedSetAside()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + u'/' + name;
    // A valid draft outside the folder, used as the link's target. Its bytes are checked at the
    // end to show it was never written.
    const QString elsewhere = home->path() + QStringLiteral("/elsewhere");
    QVERIFY(
        writeFile(elsewhere, encodeDraft({QStringLiteral("not mine"), at("2026-03-01T10:00:00.000Z"), {}})));
    if (bytes == "link")
        QVERIFY(QFile::link(elsewhere, path));
    else if (bytes == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(writeFile(path, bytes));
    // A good file beside it is read all the same.
    const Entry good = entryOf(QStringLiteral("00000000000000dd"), QStringLiteral("good"));
    // A separate store writes the good entry, so what is read later comes from disk and not from
    // this store's memory.
    QVERIFY(Store(folder).writeEntry(good));

    Store store(folder);
    // Looking without touching.
    Loaded loaded = store.load(false);
    // Looking with `false` reports nothing and leaves both names where they are.
    QCOMPARE(loaded.problems, QStringList());
    QCOMPARE(namesIn(folder).size(), 2);

    // The default `load` sets the bad file aside. Its one problem names the full path, and the
    // good entry is still returned.
    loaded = store.load();
    QCOMPARE(loaded.entries, QList<Entry>{good});
    QVERIFY(!loaded.draft);
    QCOMPARE(loaded.problems.size(), 1);
    QVERIFY2(loaded.problems.first().contains(path), qPrintable(loaded.problems.first()));
    const QStringList names = namesIn(folder);
    // Still two names, the good entry and the file that was set aside: setting aside is a rename,
    // not a copy and not a delete.
    QCOMPARE(names.size(), 2);
    QVERIFY(!names.contains(name));
    const QString aside = names.filter(QStringLiteral(".damaged-")).value(0);
    QVERIFY2(aside.startsWith(name + QStringLiteral(".damaged-")), qPrintable(names.join(u' ')));
    // A link is renamed as a link, not replaced by what it points to. Other files keep their bytes
    // exactly.
    if (bytes == "link")
        QVERIFY(QFileInfo(folder + u'/' + aside).isSymLink());
    else if (bytes != "fifo")
        QCOMPARE(fileBytes(folder + u'/' + aside), bytes);

    // Named once: the next start reads nothing of it, and a new file of that name leaves it alone.
    QCOMPARE(store.load().problems, QStringList());
    // For the draft rows, the file written here is overwritten again on the next line.
    QVERIFY(store.writeDraft({QStringLiteral("new"), at("2026-03-01T10:00:00.000Z"), {}}));
    // Puts a bad file back under the same name. Link and FIFO rows use plain junk, so the second
    // set-aside is of a regular file.
    QVERIFY(writeFile(path, bytes == "link" || bytes == "fifo" ? QByteArray("junk") : bytes));
    loaded = store.load();
    // Only the new file is reported: the one set aside before is not read again.
    QCOMPARE(loaded.problems.size(), 1);
    // The second set-aside takes a name of its own, so both are kept and the first is not
    // overwritten.
    QCOMPARE(namesIn(folder).filter(QStringLiteral(".damaged-")).size(), 2);
    if (bytes != "link" && bytes != "fifo")
        QCOMPARE(fileBytes(folder + u'/' + aside), bytes);
    // Neither reading nor setting aside ever wrote to the link's target.
    QCOMPARE(fileBytes(elsewhere),
             encodeDraft({QStringLiteral("not mine"), at("2026-03-01T10:00:00.000Z"), {}}));
}

void tst_OutboxStore::linksNeverFollowed()
{
    QVERIFY(QDir().mkpath(folder));
    const QString target = home->path() + QStringLiteral("/profile");
    QVERIFY(writeFile(target, "keep me"));
    // A link where a file goes is replaced, never written through.
    QVERIFY(QFile::link(target, folder + QStringLiteral("/draft.json")));
    Store store(folder);
    // The write succeeds by replacing the link; the target keeps its bytes.
    QVERIFY(store.writeDraft({QStringLiteral("typed"), at("2026-03-01T10:00:00.000Z"), {}}));
    QCOMPARE(fileBytes(target), QByteArray("keep me"));
    QVERIFY(!QFileInfo(folder + QStringLiteral("/draft.json")).isSymLink());

    // A folder that is a link is not used at all.
    const QString real = home->path() + QStringLiteral("/real");
    QVERIFY(QDir().mkpath(real));
    // The folder is replaced by a link to another folder. The store refuses it outright, not just
    // its files.
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QFile::link(real, folder));
    // Writing into the linked folder fails with a reason that says why, and nothing appears in the
    // real folder.
    QVERIFY(!store.writeDraft({QStringLiteral("typed"), at("2026-03-01T10:00:00.000Z"), {}}));
    QVERIFY2(store.errorString().contains(QStringLiteral("symbolic link")), qPrintable(store.errorString()));
    QCOMPARE(namesIn(real), QStringList());
    // Reading reports the linked folder once as a problem and reads nothing through it.
    QCOMPARE(store.load().problems.size(), 1);
}

void tst_OutboxStore::foreignFolderRefused()
{
    QVERIFY(QDir().mkpath(folder));
    const Entry entry = entryOf(QStringLiteral("00000000000000ee"), QStringLiteral("theirs?"));
    // The entry is written while the folder still belongs to the test's user.
    QVERIFY(Store(folder).writeEntry(entry));
    // Only a privileged process can give the folder to another owner; without that the test is
    // skipped.
    if (::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
        QSKIP("giving the folder to another user needs root");
    Store store(folder);
    // A folder owned by someone else is neither read nor written: there are no entries, one
    // problem, and the file stays where it was.
    const Loaded loaded = store.load();
    QVERIFY(loaded.entries.isEmpty());
    QCOMPARE(loaded.problems.size(), 1);
    QVERIFY2(loaded.problems.first().contains(QStringLiteral("another user")),
             qPrintable(loaded.problems.first()));
    QVERIFY(!store.writeEntry(entry));
    QVERIFY(!store.removeEntry(entry.id));
    QVERIFY(QFile::exists(folder + QStringLiteral("/unsent-00000000000000ee.json")));
}

void tst_OutboxStore::leftoversRemoved()
{
    QVERIFY(QDir().mkpath(folder));
    // A pid that no process has: the largest the kernel would give, plus one.
    QFile maxPid(QStringLiteral("/proc/sys/kernel/pid_max"));
    // Linux only: the kernel's largest pid is read from procfs.
    QVERIFY(maxPid.open(QIODevice::ReadOnly));
    const QByteArray gone = QByteArray::number(maxPid.readAll().trimmed().toLongLong() + 1);
    // What killed saves left, named as the shared writer names its temporaries: of the draft, and of an
    // entry that is gone and so is never saved again.
    const QByteArray gonePath = QFile::encodeName(folder) + "/.draft.json-" + gone + "-a1b2c3";
    // A temporary for an entry that is never written again, so only a sweep of the whole folder
    // can remove it.
    const QByteArray goneEntryPath =
        QFile::encodeName(folder) + "/.unsent-0000000000000001.json-" + gone + "-d4e5f6";
    // pid 1 always runs: a copy of the program still at work there is left alone.
    const QByteArray livePath = QFile::encodeName(folder) + "/.draft.json-1-a1b2c3";
    // A name that is not the store's.
    const QByteArray otherPath = QFile::encodeName(folder) + "/notes.txt";
    // Hidden and in the temporary pattern, but for a name the store never writes, so it is not the
    // store's to remove.
    const QByteArray otherHidden = QFile::encodeName(folder) + "/.notes.json-" + gone + "-a1b2c3";
    for (const QByteArray &path : {gonePath, goneEntryPath, livePath, otherPath, otherHidden})
        QVERIFY(writeFile(QFile::decodeName(path), "half"));
    Store store(folder);
    // Loading finds no problem in any of the five files.
    QVERIFY(store.load().problems.isEmpty());
    QCOMPARE(namesIn(folder).size(), 5); // reading removes nothing
    // A write triggers the sweep. It removes both dead temporaries, including the one for an entry
    // other than the one written, and leaves the live one and the two foreign files.
    QVERIFY(store.writeEntry(entryOf(QStringLiteral("00000000000000e1"), QStringLiteral("typed"))));
    QCOMPARE(
        namesIn(folder),
        (QStringList{QStringLiteral(".draft.json-1-a1b2c3"),
                     QStringLiteral(".notes.json-") + QString::fromLatin1(gone) + QStringLiteral("-a1b2c3"),
                     QStringLiteral("notes.txt"), QStringLiteral("unsent-00000000000000e1.json")}));
}

// A folder of large unsent texts is read up to a bound at a start; the rest stay as they are, unread and
// not set aside, and are read once the first have gone.
void tst_OutboxStore::startReadsBoundedBytes()
{
    // The folder is full of entries whose text is one byte per character.
    Store store(folder);
    const QString large(480 * 1024, u'x'); // 480 KiB as it is written, twice that in memory
    // For any bound B, `count` files of s = 480 KiB come to at least B + 7s bytes, so the bound is
    // passed by several files at once.
    const int count = int(MaxLoadedBytes / (480 * 1024)) + 8;
    for (int i = 0; i < count; ++i)
        QVERIFY2(store.writeEntry(entryOf(QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0')), large)),
                 qPrintable(store.errorString()));
    Loaded loaded = store.load();
    // Some entries but not all, and `incomplete` says the list stops short.
    QVERIFY(loaded.entries.size() > 0 && loaded.entries.size() < count);
    QVERIFY(loaded.incomplete);
    // The entries that were not read give a single problem, not one for each.
    QCOMPARE(loaded.problems.size(), 1);
    QVERIFY2(loaded.problems.first().contains(QStringLiteral("stay there")),
             qPrintable(loaded.problems.first()));
    qsizetype bytes = 0;
    // Counts the texts in UTF-16 units, which here equal the bytes on disk, because every
    // character is a single byte.
    for (const Entry &e : std::as_const(loaded.entries))
        bytes += e.text.size();
    QVERIFY(bytes <= MaxLoadedBytes);
    // Nothing was set aside; once the first have gone, the rest are read.
    const qsizetype first = loaded.entries.size();
    // Removing the entries that were read makes room for the ones that were left.
    for (const Entry &e : std::as_const(loaded.entries))
        QVERIFY(store.removeEntry(e.id));
    loaded = store.load();
    // Every entry left is read now, with no problem: none of them had been set aside.
    QCOMPARE(loaded.entries.size(), count - first);
    QVERIFY(loaded.problems.isEmpty());
}

void tst_OutboxStore::fullDisk_data()
{
    QTest::addColumn<QString>("how");
    // tests/support/with-small-fs mounts a small tmpfs where it can and names it here.
    QTest::newRow("small-fs") << QStringLiteral("small-fs");
    // The kernel's file size limit fails a write part-way as a full disk does, everywhere.
    QTest::newRow("file-size-limit") << QStringLiteral("file-size-limit");
}

// Checks that a write failing part-way leaves the old file whole and leaves no temporary behind,
// in two ways: on a nearly full file system, and under a file size limit.
void tst_OutboxStore::fullDisk()
{
    QFETCH(QString, how);
    QString dir = folder;
    if (how == QLatin1String("small-fs")) {
        // Set by the wrapper script that mounts the small file system. Without it the row is
        // skipped.
        const QString small = qEnvironmentVariable("VAZIV_TEST_SMALL_FS");
        if (small.isEmpty())
            QSKIP(
                "no small file system here: run under tests/support/with-small-fs (needs a mount namespace)");
        // The outbox goes in a subfolder, so the filler can sit beside it on the same small mount.
        dir = small + QStringLiteral("/Vaziv");
    }
    Store store(dir);
    const Entry entry = entryOf(QStringLiteral("00000000000000ff"), QStringLiteral("kept before"));
    const Draft draft{QStringLiteral("the draft before"), at("2026-03-01T10:00:00.000Z"), {}};
    // The small files are written first, while there is still room, so there is something for the
    // failed writes to leave intact.
    QVERIFY2(store.writeEntry(entry) && store.writeDraft(draft), qPrintable(store.errorString()));
    const QByteArray entryBefore = fileBytes(dir + QStringLiteral("/unsent-00000000000000ff.json"));
    const QByteArray draftBefore = fileBytes(dir + QStringLiteral("/draft.json"));

    const QString big(100000, u'x');
    // Only the small-fs row fills the mount; the other row changes the process's limit instead.
    std::optional<QFile> filler;
    rlimit saved{};
    if (how == QLatin1String("small-fs")) {
        // Fill it to the last block.
        filler.emplace(dir + QStringLiteral("/../filler"));
        // Unbuffered, so every 4096-byte write goes straight to the file system and a short write
        // shows the mount is full.
        QVERIFY(filler->open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        // Keeps writing until a write comes back short or fails, that is, until the file system is
        // full.
        while (filler->write(block) == block.size()) {
        }
        filler->close();
    } else {
        // Saves the current limit so it can be restored.
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Going past `RLIMIT_FSIZE` raises `SIGXFSZ`, which ends the process by default. Ignoring
        // it makes the write fail with an error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Any file longer than 4096 bytes now fails. The files written before were well under
        // that, and the 100000-character text is far over it.
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const bool draftWritten = store.writeDraft({big, at("2026-03-01T10:00:01.000Z"), {}});
    // Taken before the entry write, which may set an error of its own.
    const QString draftError = store.errorString();
    Entry bigger = entry;
    bigger.text = big;
    const bool entryWritten = store.writeEntry(bigger);
    // The room is given back before anything is checked, so a failed check cannot leave the filler
    // or the limit in place for later tests.
    if (how == QLatin1String("small-fs"))
        QVERIFY(QFile::remove(dir + QStringLiteral("/../filler")));
    else
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    QVERIFY(!draftWritten);
    QVERIFY(!entryWritten);
    // The reason names the draft's path in native form.
    QVERIFY2(draftError.contains(QDir::toNativeSeparators(dir + QStringLiteral("/draft.json"))),
             qPrintable(draftError));
    // Both old files keep their earlier bytes: a failed write replaces nothing.
    QCOMPARE(fileBytes(dir + QStringLiteral("/unsent-00000000000000ff.json")), entryBefore);
    QCOMPARE(fileBytes(dir + QStringLiteral("/draft.json")), draftBefore);
    // The half-written temporaries are gone too.
    QCOMPARE(namesIn(dir),
             (QStringList{QStringLiteral("draft.json"), QStringLiteral("unsent-00000000000000ff.json")}));
    // With room again the same write goes through.
    QVERIFY2(store.writeDraft({big, at("2026-03-01T10:00:02.000Z"), {}}), qPrintable(store.errorString()));
    QCOMPARE(store.load().draft->text, big);
}

void tst_OutboxStore::loadKeepsEachTextOnce_data()
{
    // What a crash between two steps can leave, and what the next start makes of it.
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<std::optional<Draft>>("draft");
    QTest::addColumn<QStringList>("unsentTexts"); // with their kinds: "text=kind"
    QTest::addColumn<QString>("draftKind");       // the draft's origin's kind, "" for none

    // Two ids; b is always the newer entry where a row uses both.
    const QString a = QStringLiteral("00000000000000a1"), b = QStringLiteral("00000000000000b2");
    // The typed draft's text is T. In the sent-and-still-drafted and put-back-half-done rows an
    // entry carries the same T, and the load leaves the text only in the draft, with that entry as
    // its origin.
    const Draft typed{QStringLiteral("T"), at("2026-03-01T10:00:00.000Z"), {}};
    // An entry still marked sending when the program ended comes back as may-have-posted.
    QTest::newRow("ended-while-sending")
        << QList<Entry>{entryOf(a, QStringLiteral("P"), {twitter(State::Sending)})} << std::optional<Draft>()
        << QStringList{QStringLiteral("P=may")} << QString();
    // An entry confirmed for every account is dropped.
    QTest::newRow("confirmed-everywhere")
        << QList<Entry>{entryOf(a, QStringLiteral("P"), {twitter(State::Sent)})} << std::optional<Draft>()
        << QStringList() << QString();
    // The entry written, the line not yet emptied on disk.
    QTest::newRow("sent-and-still-drafted")
        << QList<Entry>{entryOf(a, QStringLiteral("T"), {twitter(State::Sending)})} << std::optional(typed)
        << QStringList() << QStringLiteral("may");
    // The draft written, the entry it came from not yet removed.
    QTest::newRow("put-back-half-done")
        << QList<Entry>{entryOf(a, QStringLiteral("T"), {twitter(State::Refused, 403)})}
        << std::optional(Draft{QStringLiteral("T"), at("2026-03-01T10:00:00.000Z"),
                               entryOf(a, QStringLiteral("T"), {twitter(State::Refused, 403)})})
        << QStringList() << QStringLiteral("refused");
    // Two entries with the same text, one refused and one still sending. One entry is left for P,
    // and it is of the may-have-posted kind.
    QTest::newRow("same-text-twice")
        << QList<Entry>{entryOf(a, QStringLiteral("P"), {twitter(State::Refused, 403)}),
                        entryOf(b, QStringLiteral("P"), {twitter(State::Sending)},
                                "2026-03-01T11:00:00.000Z")}
        << std::optional<Draft>() << QStringList{QStringLiteral("P=may")} << QString();
    // Different texts are all kept: K has no accounts and so was never sent, R was refused, and
    // the draft has no origin.
    QTest::newRow("kept-and-typed-apart")
        << QList<Entry>{entryOf(a, QStringLiteral("K")),
                        entryOf(b, QStringLiteral("R"),
                                {twitter(State::Refused, 402, QStringLiteral("no credit"))},
                                "2026-03-01T11:00:00.000Z")}
        << std::optional(typed) << QStringList{QStringLiteral("K=not"), QStringLiteral("R=refused")}
        << QString();
}

// Runs two starts on the same folder, so the second sees what the first left on disk and has to
// reach the same result.
void tst_OutboxStore::loadKeepsEachTextOnce()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(std::optional<Draft>, draft);
    QFETCH(QStringList, unsentTexts);
    QFETCH(QString, draftKind);
    // Names each kind as the table writes it; every kind other than these two counts as `not`.
    const auto kindName = [](Kind k) {
        return k == Kind::MayHavePosted ? QStringLiteral("may")
               : k == Kind::Refused     ? QStringLiteral("refused")
                                        : QStringLiteral("not");
    };
    Store store(folder);
    for (const Entry &e : std::as_const(entries))
        QVERIFY(store.writeEntry(e));
    if (draft)
        QVERIFY(store.writeDraft(*draft));

    // What the start makes of it, and what it leaves on disk for the start after.
    for (int start = 0; start < 2; ++start) {
        // A new outbox each time, so only the disk carries state from one start to the next.
        Outbox outbox(folder);
        outbox.load();
        QStringList got;
        for (const Entry &e : outbox.unsent())
            got << e.text + u'=' + kindName(e.kind());
        QCOMPARE(got, unsentTexts);
        QCOMPARE(outbox.draftText(), draft ? draft->text : QString());
        QCOMPARE(outbox.draftOrigin() ? kindName(outbox.draftOrigin()->kind()) : QString(), draftKind);
        // Read with `false`, so this check changes nothing. Disk holds exactly the texts shown,
        // and none is still marked sending, since the load rewrote those.
        const Loaded onDisk = Store(folder).load(false);
        QCOMPARE(onDisk.entries.size(), unsentTexts.size());
        for (const Entry &e : onDisk.entries)
            QVERIFY(!e.sending());
    }
}

void tst_OutboxStore::movesNeverLose()
{
    // Each step of a move, cut short after every file operation by copying the folder as it then
    // stands, must leave every text somewhere.
    Outbox outbox(folder);
    // Stands in for the input line. The outbox reads it only through the draft source.
    QString line = QStringLiteral("in the line");
    outbox.setDraftSource([&line] { return line; });
    outbox.load();
    // Puts the line's text on disk as the draft before the moves begin.
    outbox.saveDraftNow();
    // The older entry, which Up will bring back into the line.
    const Entry kept = outbox.keep(QStringLiteral("kept for Up"));
    // Up: the line's text is kept, the oldest comes into the line.
    outbox.keep(line, outbox.draftOrigin());
    // The line is given the entry's text first, so the draft that the move saves holds that text.
    line = kept.text;
    outbox.moveToDraft(kept.id);
    QCOMPARE(outbox.draftText(), kept.text);
    // Sent, refused, back into an empty line.
    const Entry post = outbox.beginPost(line, {QStringLiteral("twitter")}, outbox.draftOrigin());
    QCOMPARE(post.id, kept.id); // unchanged since it came back: the same entry, the same key
    // Clears the origin and saves the emptied line, which removes the draft as a sent line does.
    outbox.setDraftOrigin({});
    line.clear();
    outbox.saveDraftNow();
    // A refusal returns the entry, which stays unsent.
    const auto refused =
        outbox.finishPost(post.id, twitter(State::Refused, 402, QStringLiteral("no credit")));
    QVERIFY(refused);
    // The refused post and the text kept earlier.
    QCOMPARE(outbox.unsent().size(), 2);
    // The refused text goes back into the line, with the refused entry as its origin.
    line = refused->text;
    outbox.moveToDraft(refused->id);

    // A fresh start sees only the disk: the draft with its refused origin, and the one text left
    // in the list.
    Outbox again(folder);
    again.load();
    QCOMPARE(again.draftText(), QStringLiteral("kept for Up"));
    QCOMPARE(again.draftOrigin()->kind(), Kind::Refused);
    QCOMPARE(again.unsent().size(), 1);
    QCOMPARE(again.unsent().first().text, QStringLiteral("in the line"));
    QVERIFY(!again.writeFailed());
}

void tst_OutboxStore::draftWaitsForPause()
{
    Outbox outbox(folder);
    QString line;
    outbox.setDraftSource([&line] { return line; });
    outbox.load();
    // The pause timer is found by its object name.
    auto *timer = outbox.findChild<QTimer *>(QStringLiteral("draftTimer"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive()); // nothing unsaved: nothing to wake up for

    const QString path = folder + QStringLiteral("/draft.json");
    // Six keys, each P/5 after the last, where P is the pause: 1.2P in all, longer than one pause,
    // yet nothing is saved, because every edit starts the wait again.
    for (const QChar c : QStringLiteral("typing")) {
        line += c;
        outbox.draftEdited();
        QVERIFY(!QFile::exists(path)); // never on the key path
        QTest::qWait(Outbox::DraftPauseMs / 5);
    }
    // The timer is still waiting after the last key.
    QVERIFY(timer->isActive());
    // Waits until the pause has run out and the save has been done.
    QTRY_VERIFY(QFile::exists(path));
    QCOMPARE(decodeDraft(fileBytes(path))->text, QStringLiteral("typing"));
    // The timer stops once the draft is saved.
    QVERIFY(!timer->isActive());

    // Saved at once when asked (at close), and gone when the line is emptied.
    line = QStringLiteral("closing");
    outbox.draftEdited();
    outbox.saveDraftNow();
    QVERIFY(!timer->isActive());
    QCOMPARE(decodeDraft(fileBytes(path))->text, QStringLiteral("closing"));
    line.clear();
    // Saving an empty line removes the file rather than writing empty text.
    outbox.saveDraftNow();
    QVERIFY(!QFile::exists(path));
}

void tst_OutboxStore::picturesKeptUntilConfirmed()
{
    const QByteArray red(3000, 'r'), blue(2000, 'b');
    // Copy names come from the bytes, so equal bytes give equal names.
    const QString redFile = imageFileName(red), blueFile = imageFileName(blue);
    QString line;
    std::optional<Entry> post;
    {
        Outbox outbox(folder);
        outbox.setDraftSource([&line] { return line; });
        outbox.load();
        // The same picture twice shares one copy; each copy is the user's alone.
        post = outbox.beginPost(QStringLiteral("look"), {QStringLiteral("twitter")}, {},
                                {picture(red, QStringLiteral("red")), picture(blue), picture(red)});
        // All three are listed, with red named twice.
        QCOMPARE(post->images.size(), 3);
        QCOMPARE(post->images[0].file, redFile);
        QCOMPARE(post->images[2].file, redFile);
        // Each copy is for the owner alone.
        QCOMPARE(fileMode(folder + u'/' + redFile), 0600);
        QCOMPARE(fileBytes(folder + u'/' + blueFile), blue);
        // Ended before the answer, as by a kill.
    }
    // A new start, with no answer ever recorded for the post.
    Outbox outbox(folder);
    outbox.setDraftSource([&line] { return line; });
    outbox.load();
    QCOMPARE(outbox.unsent().size(), 1);
    const Entry found = outbox.unsent().first();
    // Ended while sending, so it may have been posted.
    QCOMPARE(found.kind(), Kind::MayHavePosted);
    QStringList problems;
    // Reads the copies back together with their alt text and stored size.
    const QList<Vaziv::Posting::Image> back = outbox.images(found, &problems);
    QVERIFY(problems.isEmpty());
    QCOMPARE(back.size(), 3);
    QCOMPARE(back[0].bytes, red);
    QCOMPARE(back[0].altText, QStringLiteral("red"));
    QCOMPARE(back[1].bytes, blue);
    QCOMPARE(back[1].size, QSize(4, 3));

    // Back into the line after a refusal: the draft's origin keeps the copies, an emptied line lets go.
    line = found.text;
    // The entry leaves the list, but its copies stay, because the draft's origin still names them.
    outbox.moveToDraft(found.id);
    QVERIFY(QFile::exists(folder + u'/' + redFile));
    // A start made now finds the same pictures on the draft's origin.
    Outbox restarted(folder);
    restarted.load();
    QCOMPARE(restarted.draftOrigin()->images, found.images);
    line.clear();
    outbox.saveDraftNow();
    // Emptying the line drops the origin, and with it the last name for the red copy.
    QVERIFY(!QFile::exists(folder + u'/' + redFile));

    // Sent again with one picture fewer, then confirmed: nothing is left behind.
    line = found.text;
    // Keeping writes the pictures again from the bytes read earlier, so the red copy is made again
    // here.
    const Entry again = outbox.keep(found.text, {}, back);
    // Resends with only the blue picture. Once this list is written nothing names red, so its copy
    // goes.
    const Entry resent = outbox.beginPost(again.text, {QStringLiteral("twitter")}, again, {back[1]});
    QVERIFY(!QFile::exists(folder + u'/' + redFile)); // no longer named once the new list is written
    QVERIFY(QFile::exists(folder + u'/' + blueFile));
    // Sent for every account, so nothing is returned and the entry and its copy go.
    QVERIFY(!outbox.finishPost(resent.id, twitter(State::Sent, 200)));
    QCOMPARE(namesIn(folder), QStringList());
}

void tst_OutboxStore::cardKeptWithPost()
{
    const QByteArray thumb(1500, 't');
    const QString thumbFile = imageFileName(thumb);
    const Vaziv::Posting::LinkCard card{QStringLiteral("https://example.org/a"), QStringLiteral("Title"),
                                        QStringLiteral("Description"), picture(thumb)};
    QString line;
    QString id;
    {
        Outbox outbox(folder);
        outbox.setDraftSource([&line] { return line; });
        outbox.load();
        // A post with a card and no pictures, which ends before any answer.
        id = outbox
                 .beginPost(QStringLiteral("see https://example.org/a"),
                            {QStringLiteral("bluesky:did:plc:x")}, {}, {}, card)
                 .id;
        // The card's thumbnail is copied like a picture, for the owner alone.
        QCOMPARE(fileMode(folder + u'/' + thumbFile), 0600);
    }
    // After a restart the same card comes back, its picture read from its copy, and a resend keeps it.
    Outbox outbox(folder);
    // The restart reads the card back from the entry, and its thumbnail from the copy.
    outbox.setDraftSource([&line] { return line; });
    outbox.load();
    QCOMPARE(outbox.unsent().size(), 1);
    const Entry found = outbox.unsent().first();
    QStringList problems;
    const Vaziv::Posting::LinkCard back = outbox.card(found, &problems);
    QVERIFY(problems.isEmpty());
    QCOMPARE(back.uri, card.uri);
    QCOMPARE(back.title, card.title);
    QCOMPARE(back.description, card.description);
    QCOMPARE(back.thumb.bytes, thumb);
    QCOMPARE(back.thumb.size, QSize(4, 3));
    // Resending with the found entry as origin keeps its id and its card.
    const Entry resent = outbox.beginPost(found.text, {QStringLiteral("bluesky:did:plc:x")}, found);
    QCOMPARE(resent.id, id);
    QCOMPARE(resent.card, found.card);
    // Confirmed, it leaves nothing behind, the card's picture included.
    QVERIFY(!outbox.finishPost(resent.id,
                               AccountState{QStringLiteral("bluesky:did:plc:x"), State::Sent, 200, {}}));
    // Confirmation removes the entry and the card's copy together.
    QCOMPARE(namesIn(folder), QStringList());
    // An entry without a card gives a null card.
    QVERIFY(outbox.card(Entry{}).isNull());

    // Back into the line and emptied there: its card's copy goes with it.
    const Entry again = outbox.beginPost(QStringLiteral("again https://example.org/a"),
                                         {QStringLiteral("bluesky:did:plc:x")}, {}, {}, card);
    // Not sent, so the entry stays in the list with its card's copy.
    outbox.finishPost(again.id, AccountState{QStringLiteral("bluesky:did:plc:x"), State::NotSent, 0, {}});
    line = again.text;
    // Back in the line, the draft's origin keeps the thumbnail's copy.
    outbox.moveToDraft(again.id);
    QVERIFY(QFile::exists(folder + u'/' + thumbFile));
    line.clear();
    // Emptying the line removes the draft's origin and the copy with it.
    outbox.saveDraftNow();
    QCOMPARE(namesIn(folder), QStringList());
}

void tst_OutboxStore::pictureCopiesChecked()
{
    const QByteArray red(3000, 'r');
    const QString redFile = imageFileName(red);
    {
        Outbox outbox(folder);
        outbox.load();
        // Writes the red copy together with an entry that names it.
        outbox.keep(QStringLiteral("kept"), {}, {picture(red)});
    }
    // A copy left by an entry that never got written goes at the next start; one that a damaged entry
    // may name stays, since that entry may be mended by hand.
    const QString orphan = imageFileName("left over");
    writeFile(folder + u'/' + orphan, "left over");
    // An entry that cannot be read, and might name any copy.
    writeFile(folder + QStringLiteral("/unsent-00000000000000ee.json"), "{damaged");
    {
        // This start sets the damaged file aside, and the orphan is kept while that file could
        // still name it.
        Outbox outbox(folder);
        outbox.load();
        QVERIFY(QFile::exists(folder + u'/' + orphan));
    }
    {
        // The damaged file is already set aside, so this start finds nothing unreadable and
        // removes the orphan.
        Outbox outbox(folder);
        outbox.load();
        QVERIFY(!QFile::exists(folder + u'/' + orphan));
        // A copy changed on disk is refused with a word, never posted as the picture.
        writeFile(folder + u'/' + redFile, QByteArray(3000, 'x'));
        QStringList problems;
        // The whole list comes back empty with one problem, rather than any bytes that differ from
        // what was kept.
        QVERIFY(outbox.images(outbox.unsent().first(), &problems).isEmpty());
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(QStringLiteral("changed")), qPrintable(problems.first()));
    }
}

void tst_OutboxStore::draftKeepsBarPictures()
{
    // Pictures in the bar beside an empty line are a draft of their own.
    const Draft alone{
        QString(), at("2026-03-01T10:00:00.000Z"), {}, {pictureRef('a', QStringLiteral("alt"))}};
    // Pictures with empty text make a version 2 draft.
    const QByteArray bytes = encodeDraft(alone);
    QVERIFY(bytes.contains("\"version\":2"));
    QCOMPARE(decodeDraft(bytes), std::optional(alone));
    // Version 1 with pictures is refused for drafts as well as for entries.
    QVERIFY(!decodeDraft(QByteArray(bytes).replace("\"version\":2", "\"version\":1")));
    // The key has to be `images`.
    QVERIFY(!decodeDraft(QByteArray(bytes).replace("\"images\":[{", "\"pictures\":[{")));

    const QByteArray red(3000, 'r');
    QString line;
    {
        Outbox outbox(folder);
        outbox.setDraftSource([&line] { return line; });
        outbox.load();
        // Changing the bar saves at once, without waiting for a pause.
        outbox.setDraftImages({picture(red, QStringLiteral("described"))});
        // On disk at once, with no pause, as a kill may come next.
        const std::optional<Draft> onDisk = Store(folder).load(false).draft;
        QVERIFY(onDisk);
        QCOMPARE(onDisk->text, QString());
        QCOMPARE(onDisk->images.size(), 1);
        QCOMPARE(onDisk->images.first().altText, QStringLiteral("described"));
    }
    Outbox outbox(folder);
    outbox.setDraftSource([&line] { return line; });
    outbox.load();
    // After a restart the bar's pictures are back, read from their copy.
    QCOMPARE(outbox.draftImages().size(), 1);
    QCOMPARE(outbox.images(outbox.draftImages()).first().bytes, red);
    // Taken off the bar: the draft and the copy go.
    outbox.setDraftImages({});
    QCOMPARE(namesIn(folder), QStringList());
}

void tst_OutboxStore::textsNeverLogged()
{
    const QString secretish = QStringLiteral("my private words 4711");
    // Collects what is logged during the test.
    TestSupport::MessageCapture capture;
    {
        Outbox outbox(folder);
        outbox.setDraftSource([&] { return secretish; });
        outbox.load();
        outbox.saveDraftNow();
        outbox.keep(secretish + u'!');
        QVERIFY(writeFile(folder + QStringLiteral("/unsent-00000000000000bb.json"),
                          "{\"text\":\"" + secretish.toUtf8() + "\""));
    }
    // A folder that cannot be made: said once, as a reason that names the path.
    QVERIFY(writeFile(home->path() + QStringLiteral("/plain-file"), "x"));
    {
        Outbox outbox(home->path() + QStringLiteral("/plain-file/Vaziv"));
        // Watches the problem signal to count how often the failure is reported.
        QSignalSpy problems(&outbox, &Outbox::problem);
        outbox.setDraftSource([&] { return secretish + u'?'; });
        outbox.load();
        outbox.saveDraftNow();
        outbox.keep(secretish + u'#');
        outbox.beginPost(secretish + u'%', {QStringLiteral("twitter")});
        // Four failed writes give a single report, and it names the path.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().first().toString().contains(QStringLiteral("plain-file")),
                 qPrintable(problems.first().first().toString()));
        // The failure is remembered after the report.
        QVERIFY(outbox.writeFailed());
        // Kept in memory all the same.
        QCOMPARE(outbox.unsent().size(), 1);
    }
    // Something was logged, so the next check is not passing on an empty log.
    QVERIFY(!capture.messages().isEmpty());
    // Every text above begins with this one, so checking its bytes covers all of them.
    QVERIFY2(!capture.mentions(secretish.toUtf8()), qPrintable(capture.messages().join(u'\n')));
}

// Runs without a GUI; the event loop that `qWait` and `QTRY_VERIFY` spin drives the draft timer.
QTEST_GUILESS_MAIN(tst_OutboxStore)
#include "tst_outboxstore.moc"
