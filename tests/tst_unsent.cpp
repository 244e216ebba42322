// Unsent texts in the real window under the offscreen platform: what comes back at the start and when, the
// cut that Ctrl+Z undoes, the list in the window's menu, and a state folder that cannot be written.
#include "AccountsDialog.h"
#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "DataProtection.h"
#include "Files.h"
#include "LocalServiceFixture.h"
#include "Outbox.h"
#include "OutboxStore.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"
#include "UnsentPosts.h"
#include "WindowMenu.h"

#include <QAccessible>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpSocket>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace Vaziv::Outbox;
using TestSupport::fileBytes;
using TestSupport::ScopedHome;
using TestSupport::TestPeer;

namespace {

const QString KeptNotice = QStringLiteral("Earlier text not sent: press Up to get it back.");
// The label's text at start when a login exists and a kept text may have been posted;
// startRestores and closeKeepsEverything expect it.
const QString KeptMayHavePostedNotice =
    QStringLiteral("Earlier text may have been posted: press Up to get it back and check before sending it "
                   "again.");
// Shown at start in place of any kept-text notice when no login file exists, as the logged-out row
// of startRestores checks.
const QString LoginRequired = QStringLiteral("Login required, press settings button");
// Milliseconds each waiting check allows for a network reply from the local service or a test
// peer.
constexpr int Patience = 30000;

// Parses an ISO time with milliseconds and a zone and turns it to UTC, so the entries written
// match what the store reads back.
QDateTime at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toUTC();
}

// Builds one stored entry whose two time fields both take `created`; it gets an account state for
// "twitter" only when something is known of it.
Entry entryOf(const char *id, const QString &text, State state, const char *created, int status = 0,
              const QString &reason = {})
{
    QList<AccountState> accounts;
    // A NotSent entry with no status and no reason is written with no account at all, the form a
    // text that never went out has.
    if (state != State::NotSent || status != 0 || !reason.isEmpty())
        accounts.append({QStringLiteral("twitter"), state, status, reason});
    return Entry{QString::fromLatin1(id), text, at(created), at(created), accounts, {}};
}

// Looks through the top-level widgets for a visible one of type T with that object name, or null;
// QTRY checks poll it to wait for a dialog to open or close.
template<class T> T *shown(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible() && t->objectName() == QLatin1StringView(name))
            return t;
    }
    return nullptr;
}

// What stands on disk: the draft's text (or "-") and each unsent text with its kind, oldest first.
QStringList onDisk(const QString &folder)
{
    const Loaded loaded = Store(folder).load(false);
    // "-" stands first when there is no draft, so a missing draft can be told from a draft whose
    // text is empty.
    QStringList out{loaded.draft ? loaded.draft->text : QStringLiteral("-")};
    for (const Entry &e : loaded.entries)
        out << e.text + u'=' + UnsentKindText(e.kind());
    return out;
}

} // namespace

class tst_Unsent : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once before all tests; the shell-open handler records each address the window would
    // open, so logIn can read the PIN from the authorization address.
    void initTestCase();
    // Runs before each test: a fresh home folder, a new local service, and no API version left
    // over from cutCanBeUndone, which sets it per row.
    void init();
    // The service is dropped before the home folder so each test ends with neither left behind for
    // the next init.
    void cleanup();

    void startRestores_data();
    void startRestores();
    void keptTextsStayPut();
    void failedPostIsKept_data();
    void failedPostIsKept();
    void cutCanBeUndone_data();
    void cutCanBeUndone();
    void listFromKeyboard();
    void closeKeepsEverything();
    void logOutKeepsUnsent();
    void unwritableFolder();

private:
    void outsideWordsShownAsTheyAre_data();
    void outsideWordsShownAsTheyAre();

private:
    void logIn(TPirlMain &w);
    void writeEntries(const QList<Entry> &entries, const std::optional<Draft> &draft = {});

    // Owns the per-test home folder where login, outbox and state files are written.
    std::unique_ptr<ScopedHome> home;
    // The local service the window talks to by default; it records posts and answers logins.
    std::unique_ptr<LocalService> service;
    // Addresses passed to the shell-open handler, in order; logIn reads the last.
    QStringList opened;
};

void tst_Unsent::initTestCase()
{
    TestSupport::useConsumerPair();
    qputenv("VAZIV_MAKER_URL", "https://maker.example.org");
    qputenv("VAZIV_MAKER_SITE", "maker.example.org");
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_Unsent::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    QString error;
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    qunsetenv("VAZIV_API_VERSION");
    opened.clear();
}

void tst_Unsent::cleanup()
{
    service.reset();
    home.reset();
}

// Logs in through the window: JvSpeedButton2 starts the flow, the PIN carried by the address
// opened must be the fixed one, and typing it and pressing JvSpeedButton1 must set the global
// LoggedIn.
void tst_Unsent::logIn(TPirlMain &w)
{
    service->setFixedPin(QStringLiteral("4242"));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"),
                              Patience);
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.last()), QStringLiteral("4242"));
    w.FlatEdit1->setText(QStringLiteral("4242"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(LoggedIn, Patience);
}

// Writes straight through Store into the outbox folder before any window exists, so a window made
// afterwards finds the entries and draft at start; each write must succeed.
void tst_Unsent::writeEntries(const QList<Entry> &entries, const std::optional<Draft> &draft)
{
    Store store(home->outboxFolder());
    for (const Entry &e : entries)
        QVERIFY(store.writeEntry(e));
    if (draft)
        QVERIFY(store.writeDraft(*draft));
}

// What a tool tip shows: it reads markup by itself when its text looks like some.
QString shownTip(const QString &tip)
{
    QTextDocument doc;
    if (Qt::mightBeRichText(tip))
        doc.setHtml(tip);
    else
        doc.setPlainText(tip);
    return doc.toPlainText();
}

void tst_Unsent::outsideWordsShownAsTheyAre_data()
{
    // A server's or a script's words, where the window shows them.
    QTest::addColumn<QString>("hostile");
    QTest::newRow("a picture of /dev/zero") << R"(<img src="/dev/zero">)";
    QTest::newRow("a wide table") << "<table width=30000><tr><td>wide</td></tr></table>";
    QTest::newRow("a link") << R"(<a href="file:///etc/passwd">open</a> me)";
    QTest::newRow("entities") << "<b>bold</b> &amp; &lt;";
}

// The unsent list's text and reason (of a Mastodon refusal, called the server's), and an account's name in
// the accounts list and in the question that removes it: all shown as they are, never read as markup.
void tst_Unsent::outsideWordsShownAsTheyAre()
{
    QFETCH(QString, hostile);
    const QString mastodonId = QStringLiteral("mastodon:@me@ex.social");
    Entry refused = entryOf("00000000000000d4", hostile, State::Refused, "2026-03-01T11:00:00.000Z");
    refused.accounts = {{mastodonId, State::Refused, 422, hostile}};
    writeEntries({refused});
    Vaziv::Accounts::AccountList list;
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    Vaziv::Accounts::Account row;
    row.kind = QStringLiteral("mastodon");
    row.id = mastodonId;
    row.name = hostile;
    row.values = {{QStringLiteral("server"), QStringLiteral("https://ex.social")}};
    row.secrets.insert(QStringLiteral("token"), *Vaziv::protectData("t"));
    list.accounts.append(row);
    QVERIFY(Vaziv::Accounts::saveAccounts(list).isEmpty());

    TPirlMain w;
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("(1 refused by the server)")),
             qPrintable(w.Label1->toolTip()));
    {
        TUnsentPostsDialog dialog(&w, w.unsentTexts());
        auto *unsent = dialog.findChild<QTreeWidget *>(QStringLiteral("UnsentList"));
        QVERIFY(unsent && unsent->topLevelItemCount() == 1);
        const QTreeWidgetItem *item = unsent->topLevelItem(0);
        QCOMPARE(item->text(0), hostile);
        QCOMPARE(item->text(1), QStringLiteral("Refused by the server: ") + hostile);
        // A long reason is cut, never the state before it.
        QVERIFY(unsent->columnWidth(1) >
                unsent->fontMetrics().horizontalAdvance(QStringLiteral("Refused by the server: \u2026")));
        QCOMPARE(shownTip(item->toolTip(0)), hostile);
        QCOMPARE(shownTip(item->toolTip(1)), QStringLiteral("Refused by the server: ") + hostile);
    }

    w.accounts()->openDialog();
    auto *accounts = w.findChild<TAccountsDialog *>(QStringLiteral("AccountsDialog"));
    QVERIFY(accounts);
    QCOMPARE(accounts->AccountList->item(1)->text(), hostile);
    accounts->AccountList->setCurrentRow(1);
    QTest::mouseClick(accounts->RemoveButton, Qt::LeftButton);
    QMessageBox *ask = nullptr;
    QTRY_VERIFY((ask = accounts->findChild<QMessageBox *>(QStringLiteral("RemoveQuestion"))));
    QVERIFY(ask->text().contains(hostile));
    QCOMPARE(ask->textFormat(), Qt::PlainText);
    ask->reject();
}

void tst_Unsent::startRestores_data()
{
    QTest::addColumn<bool>("loggedIn");
    // Both rows keep the same texts; only the label at start differs with the login.
    QTest::newRow("logged-in") << true;
    QTest::newRow("logged-out") << false;
}

void tst_Unsent::startRestores()
{
    QFETCH(bool, loggedIn);
    if (loggedIn)
        QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    // One entry was refused with status 402, one was left still sending, and a draft is in the
    // line; the three cover each kind the notice counts.
    writeEntries({entryOf("00000000000000a1", QStringLiteral("older, refused"), State::Refused,
                          "2026-03-01T10:00:00.000Z", 402, QStringLiteral("no credit")),
                  entryOf("00000000000000b2", QStringLiteral("newer, maybe posted"), State::Sending,
                          "2026-03-01T11:00:00.000Z")},
                 Draft{QStringLiteral("half a thought"), at("2026-03-01T12:00:00.000Z"), {}});
    {
        // The first window lives in its own scope, so it is destroyed before `again` reads what it
        // left on disk.
        TPirlMain w;
        QCOMPARE(w.FlatEdit1->text(), QStringLiteral("half a thought"));
        // A kept text that may have been posted gives the notice when logged in; logged out, the
        // login prompt takes the label instead.
        QCOMPARE(w.Label1->text(), loggedIn ? KeptMayHavePostedNotice : LoginRequired);
        QVERIFY2(w.Label1->toolTip().contains(QStringLiteral(
                     "2 unsent texts are kept (1 refused by the service, 1 may have been posted)")),
                 qPrintable(w.Label1->toolTip()));
        // The accessible description carries the same words as the tooltip, so a screen reader
        // hears the counts too.
        QCOMPARE(w.Label1->accessibleDescription(), w.Label1->toolTip());
        // The one found still sending was on its way when its program ended: so it stays.
        QCOMPARE(onDisk(home->outboxFolder()),
                 (QStringList{QStringLiteral("half a thought"),
                              QStringLiteral("older, refused=Refused by the service"),
                              QStringLiteral("newer, maybe posted=May have been posted")}));

        // Up swaps in the oldest each time; the line's text takes its place at the end.
        QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
        // The first Up brings the oldest kept text into the line; the draft moves to the end of
        // the list.
        QCOMPARE(w.FlatEdit1->text(), QStringLiteral("older, refused"));
        QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
        QCOMPARE(w.FlatEdit1->text(), QStringLiteral("newer, maybe posted"));
        // Bringing a may-have-posted text into the line warns about it.
        QCOMPARE(w.Label1->text(), MayHavePostedNotice);
        QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
        // After three presses the draft is back, and the list again holds the two kept texts, so
        // no text was lost or doubled.
        QCOMPARE(w.FlatEdit1->text(), QStringLiteral("half a thought"));
        QCOMPARE(w.unsentTexts()->unsent().size(), 2);
        // Nothing of it went to the service by itself.
        QCOMPARE(Client->LastReq, trDummy);
    }
    // The next start has each text once, and what is known of it.
    TPirlMain again;
    // The second window reads the same draft and the same two entries, each with its kind as the
    // first window left it.
    QCOMPARE(again.FlatEdit1->text(), QStringLiteral("half a thought"));
    QStringList texts;
    for (const Entry &e : again.unsentTexts()->unsent())
        texts << e.text + u'=' + UnsentKindText(e.kind());
    QCOMPARE(texts, (QStringList{QStringLiteral("older, refused=Refused by the service"),
                                 QStringLiteral("newer, maybe posted=May have been posted")}));
}

// Two kept texts never join, and none comes into the line by itself after a post that went through.
void tst_Unsent::keptTextsStayPut()
{
    TPirlMain w;
    logIn(w);
    // Counts the posts that reach the local service, to prove only one goes through.
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    // Kept so the client can be pointed back at the local service after the failing peer.
    const QString serviceUrl = Client->URLTwit;
    // A peer that answers every request with HTTP 500 and closes, so each post fails.
    TestPeer refusing([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nfail");
        socket->disconnectFromHost();
    });
    // Two posts fail while the line holds something new: both are kept for Up.
    Client->URLTwit = refusing.base() + QStringLiteral("/1/statuses/update.xml");
    for (const QString &text : {QStringLiteral("AAA"), QStringLiteral("BBB")}) {
        w.FlatEdit1->setText(text);
        // The line is changed right after the click, so on failure the text cannot return to the
        // line and must be kept in the list.
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        w.FlatEdit1->setText(QStringLiteral("typed meanwhile"));
        QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                                  Patience);
        w.FlatEdit1->clear();
        // A key release lets the window's release handling see the emptied line before the next
        // round.
        QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    }
    // Both failed posts are kept separately; the second did not join the first.
    QCOMPARE(w.unsentTexts()->unsent().size(), 2);

    // A post that goes through leaves the line empty, and what is typed next stands alone.
    Client->URLTwit = serviceUrl;
    w.FlatEdit1->setText(QStringLiteral("CCC"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // A post that is sent empties the line at once, before any reply.
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    // The line stays empty after the success, so no kept text was pulled into it.
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("DDD"));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("DDD"));
    QCOMPARE(posted.size(), 1);
    // The one post seen by the service carries "CCC" as its second signal argument.
    QCOMPARE(posted.first().at(1).toString(), QStringLiteral("CCC"));

    // Up brings each back whole, one at a time.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("AAA"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("BBB"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    // After the two kept texts, the third Up brings back what was typed, which took its place at
    // the end of the list.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("DDD"));
}

void tst_Unsent::failedPostIsKept_data()
{
    // Each row gives the peer's whole raw reply, the tooltip expected after the failure (empty:
    // not checked), and the kind the kept text must have.
    QTest::addColumn<QByteArray>("reply"); // empty: the connection is cut once the request is in
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("kind");
    // A 402 with no body gives the no-credit reason with its status.
    QTest::newRow("no-credit") << QByteArray("HTTP/1.0 402 Payment Required\r\nContent-Length: 0\r\n\r\n")
                               << "the account has no credit left for posting (HTTP status 402)"
                               << "Refused by the service";
    // When the 402 body carries an error element, its words are added after "the service says:".
    QTest::newRow("no-credit-in-its-words")
        << QByteArray(
               "HTTP/1.0 402 Payment Required\r\nContent-Length: 80\r\n\r\n<?xml version=\"1.0\"?><hash>"
               "<error>Your account has no credits.</error></hash>   ")
        << "the account has no credit left for posting; the service says: Your account has no credits. "
           "(HTTP status 402)"
        << "Refused by the service";
    // A 429 reports until when posting is limited, from the reset header's seconds since the
    // epoch, shown in the local short format.
    QTest::newRow("limited") << QByteArray(
                                    "HTTP/1.0 429 Too Many Requests\r\nx-rate-limit-reset: 2000000000\r\n"
                                    "Content-Length: 2\r\n\r\n{}")
                             << "the service limits posting until " +
                                    QLocale().toString(QDateTime::fromSecsSinceEpoch(2000000000),
                                                       QLocale::ShortFormat) +
                                    " (HTTP status 429)"
                             << "Refused by the service";
    // A connection cut after the request leaves it unknown whether the post arrived, so the text
    // is kept as possibly posted.
    QTest::newRow("cut") << QByteArray() << ""
                         << "May have been posted";
}

void tst_Unsent::failedPostIsKept()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, reason);
    QFETCH(QString, kind);
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    // Answers each request with the row's bytes, or aborts the socket at once when the row has
    // none.
    TestPeer peer([reply](const QByteArray &, QTcpSocket *socket) {
        if (reply.isEmpty())
            socket->abort();
        else
            socket->write(reply);
        socket->disconnectFromHost();
    });
    Client->URLTwit = peer.base() + QStringLiteral("/1/statuses/update.xml");
    const QString folder = home->outboxFolder();

    // Into the empty line, as the text the line now holds, with what is known of it.
    w.FlatEdit1->setText(QStringLiteral("first"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // Right after the click and before any reply, the text is already on disk as possibly posted.
    QCOMPARE(onDisk(folder).mid(1), QStringList{QStringLiteral("first=May have been posted")});
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                              Patience);
    if (!reason.isEmpty())
        QCOMPARE(w.Label1->toolTip(), reason);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("first"));
    // The line was empty when the post failed, so the text goes back into it as the draft and
    // leaves the list of entries.
    QCOMPARE(onDisk(folder), QStringList{QStringLiteral("first")});
    // The draft remembers where it came from, with the kind this row expects.
    QCOMPARE(UnsentKindText(w.unsentTexts()->draftOrigin()->kind()), kind);

    // Kept for Up while the line holds something new.
    w.FlatEdit1->setText(QStringLiteral("second"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    w.FlatEdit1->setText(QStringLiteral("typed meanwhile"));
    // Waits for the second request to reach the peer, then for its failure to be kept.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests.size(), 2, Patience);
    QTRY_COMPARE_WITH_TIMEOUT(w.unsentTexts()->unsent().size(), 1, Patience);
    // The text typed meanwhile is not replaced by the failed one.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed meanwhile"));
    QCOMPARE(onDisk(folder).mid(1), QStringList{QStringLiteral("second=") + kind});
    // Each kept entry carries a reason, even for a cut connection whose tooltip the row does not
    // check.
    QVERIFY(!w.unsentTexts()->unsent().first().reason().isEmpty());
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second"));
    if (kind == QLatin1String("May have been posted"))
        QCOMPARE(w.Label1->text(), MayHavePostedNotice);
    // Nothing went again by itself.
    QTest::qWait(200);
    // After a short wait there is still no third request: a kept text is never resent by itself.
    QCOMPARE(peer.requests.size(), 2);
}

void tst_Unsent::cutCanBeUndone_data()
{
    // Each row sets the API version, the login, the text put in the line, how many UTF-16 units
    // stay, and how the tooltip must end.
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("note");
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // 150 letters against 140 kept leaves 10 cut, told in the plural.
    QTest::newRow("classic") << QByteArray("1") << true << QString(150, u'a') << 140
                             << "10 characters were cut at the limit; Ctrl+Z brings them back.";
    // One cut character is told in the singular.
    QTest::newRow("classic-one") << QByteArray("1") << true << QString(141, u'a') << 140
                                 << "1 character was cut at the limit; Ctrl+Z brings them back.";
    // The cut is made when logged out as well.
    QTest::newRow("logged-out") << QByteArray("1") << false << QString(145, u'b') << 140
                                << "5 characters were cut at the limit; Ctrl+Z brings them back.";
    // Today's limit counts weights; what was cut is told in characters.
    QTest::newRow("weighted") << QByteArray("2") << true << QString(278, u'a') + emoji + emoji << 280
                              << "1 character was cut at the limit; Ctrl+Z brings them back.";
}

void tst_Unsent::cutCanBeUndone()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, loggedIn);
    QFETCH(QString, text);
    QFETCH(int, kept);
    QFETCH(QString, note);
    // The API version is read when the window is made, so it must be set before TPirlMain.
    qputenv("VAZIV_API_VERSION", version);
    if (loggedIn)
        QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    w.show();
    // The window is shown and exposed so key events reach the line as they would for a user.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.FlatEdit1->setFocus();
    w.FlatEdit1->setText(text);
    // Releasing End is what makes the cut; setting the text alone does not.
    QTest::keyClick(w.FlatEdit1, Qt::Key_End);
    QCOMPARE(w.FlatEdit1->text(), text.left(kept));
    QVERIFY2(w.Label1->toolTip().endsWith(note), qPrintable(w.Label1->toolTip()));
    // The label is kept so the test can show that undoing leaves it as it was.
    const QString label = w.Label1->text();

    // Ctrl+Z brings back the text as it was, and its release does not cut it again.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Z, Qt::ControlModifier);
    // Ctrl+Z brings back the whole text, and releasing Z does not cut it again.
    QCOMPARE(w.FlatEdit1->text(), text);
    QCOMPARE(w.Label1->text(), label);
    // The next key released cuts, as any key does.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Left);
    // Any later key released cuts the text once more.
    QCOMPARE(w.FlatEdit1->text(), text.left(kept));
}

void tst_Unsent::listFromKeyboard()
{
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    {
        // Without unsent texts the menu has no list to offer.
        TPirlMain w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Shift+F10 opens the window's menu from the keyboard.
        QTest::keyClick(w.FlatEdit1, Qt::Key_F10, Qt::ShiftModifier);
        QMenu *menu = nullptr;
        // The menu appears as the active popup, polled until it opens.
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        for (const QAction *a : menu->actions())
            QVERIFY(!a->text().contains(QStringLiteral("Unsent")));
        menu->close();
    }
    // Three texts of different kinds, oldest to newest, so the order and each kind's label can be
    // checked.
    writeEntries(
        {entryOf("00000000000000a1", QStringLiteral("oldest"), State::NotSent, "2026-03-01T10:00:00.000Z"),
         entryOf("00000000000000b2", QStringLiteral("refused one"), State::Refused,
                 "2026-03-01T11:00:00.000Z", 402, QStringLiteral("no credit")),
         entryOf("00000000000000c3", QStringLiteral("newest"), State::MayHavePosted,
                 "2026-03-01T12:00:00.000Z", 0, QStringLiteral("time-out"))});
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window must be active so the keyboard menu and the later focus checks take effect.
    QApplication::setActiveWindow(&w);
    // Text in the line before the list is opened, to be kept when a kept text is chosen.
    w.FlatEdit1->setText(QStringLiteral("in the line"));

    QTest::keyClick(w.FlatEdit1, Qt::Key_F10, Qt::ShiftModifier);
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
    // The list is the menu's first item, with U as its access key.
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("&Unsent posts..."));
    QTest::keyClick(menu, Qt::Key_U);
    TUnsentPostsDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shown<TUnsentPostsDialog>("UnsentPosts")));
    auto *list = dialog->findChild<QTreeWidget *>(QStringLiteral("UnsentList"));
    QVERIFY(list);
    // Focus goes to the list itself, so the keyboard works at once.
    QTRY_COMPARE(QApplication::focusWidget(), list);
    QCOMPARE(list->accessibleName(), QStringLiteral("Unsent posts"));
    // Newest first, each with its kind, its reason and when it was written.
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("newest"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("May have been posted: time-out"));
    QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("Refused by the service: no credit"));
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("Not sent"));
    // The third column is the time written, in the local short format of local time.
    QCOMPARE(list->topLevelItem(2)->text(2),
             QLocale().toString(at("2026-03-01T10:00:00.000Z").toLocalTime(), QLocale::ShortFormat));
    QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(list);
    // The list must be reachable by assistive tools with a real role.
    QVERIFY(a11y && a11y->role() != QAccessible::NoRole);

    // Copy: the text on the clipboard, nothing else changed.
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // Down moves from the newest to the second row, the refused text.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_C, Qt::AltModifier);
    // Alt+C copies the chosen text to the clipboard.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("refused one"));

    // Delete asks once; Cancel keeps it, Discard removes it for good.
    for (const auto answer : {QMessageBox::Cancel, QMessageBox::Discard}) {
        QTest::keyClick(list, Qt::Key_Delete);
        QMessageBox *ask = nullptr;
        QTRY_VERIFY((ask = shown<QMessageBox>("DiscardQuestion")));
        // Cancel is the default, so Return in the question does not discard.
        QCOMPARE(ask->defaultButton(), ask->button(QMessageBox::Cancel));
        ask->button(answer)->click();
        QTRY_VERIFY(!shown<QMessageBox>("DiscardQuestion"));
    }
    QCOMPARE(list->topLevelItemCount(), 2);
    // Only the refused text is gone from disk, and no draft was written.
    QCOMPARE(onDisk(home->outboxFolder()),
             (QStringList{QStringLiteral("-"), QStringLiteral("oldest=Not sent"),
                          QStringLiteral("newest=May have been posted")}));

    // Return puts the chosen one back; the line's text is kept, not lost.
    QTRY_COMPARE(QApplication::focusWidget(), list);
    list->setCurrentItem(list->topLevelItem(0));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!shown<TUnsentPostsDialog>("UnsentPosts"));
    // The chosen text is in the line, with its warning.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("newest"));
    QCOMPARE(w.Label1->text(), MayHavePostedNotice);
    QStringList texts;
    for (const Entry &e : w.unsentTexts()->unsent())
        texts << e.text;
    // The line's earlier text went to the end of the list, behind the oldest.
    QCOMPARE(texts, (QStringList{QStringLiteral("oldest"), QStringLiteral("in the line")}));
}

void tst_Unsent::closeKeepsEverything()
{
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    // A peer that takes the request and never answers, so the post stays in flight.
    TestPeer silent; // takes the post and never answers
    {
        TPirlMain w;
        logIn(w);
        Client->URLTwit = silent.base() + QStringLiteral("/1/statuses/update.xml");
        w.FlatEdit1->setText(QStringLiteral("on its way"));
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        // The post must have reached the peer before the window closes.
        QTRY_COMPARE_WITH_TIMEOUT(silent.requests.size(), 1, Patience);
        // Typed just now, with no pause: closing keeps it all the same, and asks nothing.
        w.FlatEdit1->setText(QStringLiteral("typed just before closing"));
        // Closing succeeds at once, with a post still in flight.
        QVERIFY(w.close());
        // Closing opens no question.
        QVERIFY(!QApplication::activeModalWidget());
    }
    TPirlMain w;
    // What was typed just before closing comes back as the draft.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed just before closing"));
    const QList<Entry> unsent = w.unsentTexts()->unsent();
    QCOMPARE(unsent.size(), 1);
    QCOMPARE(unsent.first().text, QStringLiteral("on its way"));
    // The post cut short by closing is kept as possibly posted.
    QCOMPARE(unsent.first().kind(), Kind::MayHavePosted);
    QCOMPARE(w.Label1->text(), KeptMayHavePostedNotice);
    QTest::qWait(200);
    QCOMPARE(silent.requests.size(), 1);
    // After a short wait the new window has not resent it, and the local service saw no post.
    QCOMPARE(posted.size(), 0);
}

void tst_Unsent::logOutKeepsUnsent()
{
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    writeEntries(
        {entryOf("00000000000000a1", QStringLiteral("kept"), State::NotSent, "2026-03-01T10:00:00.000Z")},
        Draft{QStringLiteral("drafted"), at("2026-03-01T12:00:00.000Z"), {}});
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window menu object is found on the window and asked to log out directly.
    auto *windowMenu = w.findChild<TWindowMenu *>();
    QVERIFY(windowMenu);
    windowMenu->logOut();
    QMessageBox *ask = nullptr;
    QTRY_VERIFY((ask = shown<QMessageBox>("LogOutQuestion")));
    // Yes confirms; the test then waits for the global LoggedIn to drop.
    ask->button(QMessageBox::Yes)->click();
    QTRY_VERIFY(!LoggedIn);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("drafted"));
    // Logging out leaves the draft in the line and the kept entry on disk.
    QCOMPARE(onDisk(home->outboxFolder()),
             (QStringList{QStringLiteral("drafted"), QStringLiteral("kept=Not sent")}));
}

void tst_Unsent::unwritableFolder()
{
    // Where the folder should be stands a file: nothing can be kept, which is said once.
    QVERIFY(QDir().mkpath(home->stateHome()));
    // A file stands where the outbox folder should be, so the store cannot make it.
    QVERIFY(TestSupport::writeFile(home->outboxFolder(), "not a folder"));
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    // Collects log messages, to count how often the problem is reported.
    TestSupport::MessageCapture capture;
    TPirlMain w;
    // The label reads as for a normal start, with no kept-text notice.
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    const QString shownPath = QDir::toNativeSeparators(home->outboxFolder());
    // The tooltip names the outbox path with native separators.
    QVERIFY2(w.Label1->toolTip().contains(shownPath), qPrintable(w.Label1->toolTip()));

    // The window goes on as it would: posts go out, a failed one comes back.
    w.FlatEdit1->setText(QStringLiteral("still works"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                              Patience);
    // A failed post still comes back into the line, though nothing can be written.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("still works"));
    w.FlatEdit1->setText(QStringLiteral("and again"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                              Patience);
    // After the second failure the tooltip no longer names the path.
    QVERIFY(!w.Label1->toolTip().contains(shownPath));
    int told = 0;
    for (const QString &m : capture.messages())
        told += m.startsWith(QStringLiteral("vaziv.outbox ")) && m.contains(shownPath) ? 1 : 0;
    // Across the start and two failed posts, exactly one log message from the outbox category
    // names the path.
    QCOMPARE(told, 1);
    // The file in the folder's place is left untouched.
    QCOMPARE(TestSupport::fileBytes(home->outboxFolder()), QByteArray("not a folder"));
}

// Real windows are made here, so a full application is needed, not a core one.
QTEST_MAIN(tst_Unsent)
#include "tst_unsent.moc"
