// Accounts beside the service's login, through the real window against the local service and its Mastodon
// side: adding a Mastodon account with the code typed back, one post to both, one side failing and the
// resend going only there, a repeat after a cut answer, the count for several accounts, and no token in
// any message.
#include "AccountsDialog.h"
#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "DataProtection.h"
#include "Files.h"
#include "ImageFixtures.h"
#include "ImageStrip.h"
#include "LocalMastodon.h"
#include "LocalServiceFixture.h"
#include "Outbox.h"
#include "OutboxStore.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

#include <memory>

using TestSupport::ScopedHome;

namespace {

const QString Me = QStringLiteral("@localuser@localhost");
const QString MeId = QStringLiteral("mastodon:@localuser@localhost");

QColor statusColor(const TPirlMain &w)
{
    return w.Label1->palette().color(QPalette::WindowText);
}

TAccountsDialog *accountsDialog(TPirlMain &w)
{
    return w.findChild<TAccountsDialog *>(QStringLiteral("AccountsDialog"));
}

} // namespace

class tst_AccountsWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void addWithCode();
    void codePromptGivesWay();
    void loginLineNeverKept();
    void escapeLeavesCodePrompt();
    void addFailsKeepsNothing();
    void blueskyReturnReachesServer();
    void postToBoth();
    void mastodonFailsResendOnlyThere();
    void serviceFailsResendOnlyThere();
    void picturesEverywhereUntilTaken();
    void picturesToMastodonAlone();
    void repeatAfterCutMakesOneStatus();
    void mastodonAloneWithoutServiceLogin();
    void dialogChecksAndRemoves();
    void writesMergeIntoTheFileAsItIsNow();
    void anotherServersAccountRefused();
    void count_data();
    void count();

private:
    void post(TPirlMain &w, const QString &text);
    void logInToService(TPirlMain &w);
    void addMastodon(TPirlMain &w);
    QString storedToken() const;

    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<LocalService> service;
    QStringList opened;
};

void tst_AccountsWindow::initTestCase()
{
    TestSupport::useConsumerPair();
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_AccountsWindow::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    QString error;
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    QVERIFY(service->listenMastodon(0));
    qputenv("VAZIV_MASTODON_SERVER", "http://127.0.0.1:" + QByteArray::number(service->mastodonPort()));
    opened.clear();
}

void tst_AccountsWindow::cleanup()
{
    service.reset();
    home.reset();
}

void tst_AccountsWindow::post(TPirlMain &w, const QString &text)
{
    w.FlatEdit1->setText(text);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
}

void tst_AccountsWindow::logInToService(TPirlMain &w)
{
    opened.clear();
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    post(w, TestSupport::fetchAuthorizationPin(opened.takeFirst()));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
}

void tst_AccountsWindow::addMastodon(TPirlMain &w)
{
    opened.clear();
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QVERIFY(dialog);
    // The server the run suggests is there already; Add takes it.
    QCOMPARE(dialog->ServerEdit->text(), qEnvironmentVariable("VAZIV_MASTODON_SERVER"));
    QTest::mouseClick(dialog->AddButton, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    QCOMPARE(w.FlatEdit1->text(),
             QStringLiteral("Enter the code from 127.0.0.1 here and click on Send button"));
    post(w, TestSupport::fetchAuthorizationCode(opened.takeFirst()));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Added ") + Me + u'.');
}

QString tst_AccountsWindow::storedToken() const
{
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    const Vaziv::Accounts::Account *a = list.find(MeId);
    if (!a)
        return {};
    const std::optional<QByteArray> plain = Vaziv::unprotectData(a->secrets.value(QStringLiteral("token")));
    return plain ? QString::fromUtf8(*plain) : QString();
}

void tst_AccountsWindow::addWithCode()
{
    TestSupport::MessageCapture log;
    QSignalSpy shown(&service->mastodon(), &LocalMastodon::codeShown);
    TPirlMain w;
    w.FlatEdit1->setText(QStringLiteral("typed before"));
    addMastodon(w);
    QCOMPARE(statusColor(w), QColor(255, 255, 255));
    QVERIFY(w.Label1->toolTip().contains(Me));
    // What the prompt made way for is back; the code is not kept anywhere.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed before"));
    QCOMPARE(shown.size(), 1);
    const QString code = shown.first().at(0).toString();

    // Stored for the next start, the token sealed; the registration kept for the next account there.
    const QString token = storedToken();
    QVERIFY(!token.isEmpty());
    const QByteArray file = TestSupport::fileBytes(Vaziv::Accounts::accountsFilePath());
    QVERIFY(!file.contains(token.toLatin1()));
    QCOMPARE(TestSupport::fileMode(Vaziv::Accounts::accountsFilePath()), 0600);
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    QCOMPARE(list.apps.size(), 1);
    QVERIFY(list.find(MeId)->chosen);
    QVERIFY(!log.mentions(token.toLatin1()));
    QVERIFY(!log.mentions(code.toLatin1()));

    // The list in the dialog shows it, checked, beside the service's row.
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QVERIFY(dialog);
    QCOMPARE(dialog->AccountList->count(), 2);
    QCOMPARE(dialog->AccountList->item(0)->text(), QStringLiteral("Twitter (not logged in)"));
    QCOMPARE(dialog->AccountList->item(1)->text(), Me);
    QCOMPARE(dialog->AccountList->item(1)->checkState(), Qt::Checked);
}

// As with the PIN: a click into the line leaves the prompt unselected, and the code typed then takes the
// place of all of it rather than landing inside it.
void tst_AccountsWindow::codePromptGivesWay()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    opened.clear();
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QVERIFY(dialog);
    QTest::mouseClick(dialog->AddButton, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    const QString prompt = QStringLiteral("Enter the code from 127.0.0.1 here and click on Send button");
    QTRY_COMPARE(w.FlatEdit1->text(), prompt);
    w.activateWindow();
    QTest::mouseClick(w.FlatEdit1, Qt::LeftButton, {}, QPoint(60, w.FlatEdit1->rect().center().y()));
    QVERIFY(!w.FlatEdit1->hasSelectedText());
    QCOMPARE(w.FlatEdit1->text(), prompt);
    const QString code = TestSupport::fetchAuthorizationCode(opened.takeFirst());
    QVERIFY(!code.isEmpty());
    QTest::keyClicks(w.FlatEdit1, code);
    QCOMPARE(w.FlatEdit1->text(), code);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Added ") + Me + u'.');
}

// Nothing the line holds for a login is a draft: neither the code's prompt nor the code as it is typed, so
// neither comes back after a kill or a close. A prompt that an earlier version kept comes back neither, and
// a send of it posts nothing.
void tst_AccountsWindow::loginLineNeverKept()
{
    const auto keptDraft = [this] {
        const std::optional<Vaziv::Outbox::Draft> draft =
            Vaziv::Outbox::Store(home->outboxFolder()).load(false).draft;
        return draft ? draft->text : QString();
    };
    const QString prompt = QStringLiteral("Enter the code from 127.0.0.1 here and click on Send button");
    {
        TPirlMain w;
        opened.clear();
        w.accounts()->openDialog();
        QTest::mouseClick(accountsDialog(w)->AddButton, Qt::LeftButton);
        QTRY_VERIFY(!opened.isEmpty());
        QTRY_COMPARE(w.FlatEdit1->text(), prompt);
        w.unsentTexts()->saveDraftNow();
        QCOMPARE(keptDraft(), QString());
        w.FlatEdit1->setText(QStringLiteral("a1b2c3-code"));
        w.unsentTexts()->saveDraftNow();
        QCOMPARE(keptDraft(), QString());
    }
    QCOMPARE(keptDraft(), QString());

    QVERIFY(
        Vaziv::Outbox::Store(home->outboxFolder()).writeDraft({prompt, QDateTime::currentDateTimeUtc(), {}}));
    TPirlMain w;
    QCOMPARE(w.FlatEdit1->text(), QString());
    addMastodon(w);
    const qsizetype before = service->mastodon().statuses().size();
    w.FlatEdit1->setText(prompt);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTest::qWait(300);
    QCOMPARE(service->mastodon().statuses().size(), before);
}

// Escape leaves the code prompt as it leaves a dialog: the login ends and the text the prompt made way for
// comes back.
void tst_AccountsWindow::escapeLeavesCodePrompt()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.FlatEdit1->setText(QStringLiteral("typed before"));
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QVERIFY(dialog);
    QTest::mouseClick(dialog->AddButton, Qt::LeftButton);
    QTRY_COMPARE(w.FlatEdit1->text(),
                 QStringLiteral("Enter the code from 127.0.0.1 here and click on Send button"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Escape);
    QVERIFY(!w.accounts()->waitingForCode());
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed before"));
    QCOMPARE(w.Label1->text(), QStringLiteral("Mastodon account not added."));
    QVERIFY(!w.accounts()->accounts().hasOtherAccounts());
}

void tst_AccountsWindow::addFailsKeepsNothing()
{
    TPirlMain w;
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QTest::mouseClick(dialog->AddButton, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    post(w, QStringLiteral("not-the-code"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Mastodon account not added."));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("The code was not accepted")),
             qPrintable(w.Label1->toolTip()));
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QVERIFY(!QFileInfo::exists(Vaziv::Accounts::accountsFilePath()));
    QVERIFY(!w.accounts()->accounts().hasOtherAccounts());

    // A server given wrongly never leaves the dialog.
    w.accounts()->openDialog();
    dialog = accountsDialog(w);
    dialog->ServerEdit->setText(QStringLiteral("http://example.social"));
    QTest::mouseClick(dialog->AddButton, Qt::LeftButton);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->ErrorLabel->isVisible());
    QVERIFY(dialog->ErrorLabel->text().contains(QStringLiteral("https")));
}

void tst_AccountsWindow::blueskyReturnReachesServer()
{
    TPirlMain w;
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    dialog->HandleEdit->setText(QStringLiteral("me.example.org"));
    dialog->BlueskyServerEdit->setText(QStringLiteral("http://pds.example.org"));
    dialog->AppPasswordEdit->setFocus();
    QTest::keyClicks(dialog->AppPasswordEdit, QStringLiteral("abcd-efgh-ijkl-mnop"));
    // Return in the password goes on to the server, which may still be wanted; nothing is tried yet.
    QTest::keyClick(dialog->AppPasswordEdit, Qt::Key_Return);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog->BlueskyServerEdit));
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->ErrorLabel->isVisible());
    // Return there adds: the server given wrongly is named.
    QTest::keyClick(dialog->BlueskyServerEdit, Qt::Key_Return);
    QTRY_VERIFY(dialog->ErrorLabel->isVisible());
    QVERIFY(dialog->isVisible());
}

void tst_AccountsWindow::postToBoth()
{
    TestSupport::MessageCapture log;
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    QSignalSpy mastodonPosts(&service->mastodon(), &LocalMastodon::statusPosted);
    post(w, QStringLiteral("one line, two networks"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 1);
    QCOMPARE(mastodonPosts.size(), 1);
    QCOMPARE(mastodonPosts.first().at(1).toString(), QStringLiteral("one line, two networks"));
    QVERIFY(w.Label1->toolTip().contains(QStringLiteral("Twitter")));
    QVERIFY(w.Label1->toolTip().contains(Me));
    QVERIFY(w.FlatEdit1->text().isEmpty());
    // The post went with an idempotency key.
    QVERIFY(!service->mastodon().statuses().first().idempotencyKey.isEmpty());
    QVERIFY(!log.mentions(storedToken().toLatin1()));
}

void tst_AccountsWindow::mastodonFailsResendOnlyThere()
{
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    service->mastodon().setRateLimit(1);
    post(w, QStringLiteral("first"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));

    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    post(w, QStringLiteral("second"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to ") + Me + u'.');
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("limits posting until")),
             qPrintable(w.Label1->toolTip()));
    QVERIFY(w.Label1->toolTip().contains(QStringLiteral("Sent to Twitter")));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second"));
    QCOMPARE(servicePosts.size(), 1);

    // Sent again: only to Mastodon, never twice to the service.
    service->mastodon().setRateLimit(0);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 1);
    QCOMPARE(service->mastodon().statuses().size(), 2);
    QCOMPARE(service->mastodon().statuses().last().text, QStringLiteral("second"));

    // The same after a restart: the text that came back is sent again only where it was not taken.
    service->mastodon().setRateLimit(1);
    post(w, QStringLiteral("third"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to ") + Me + u'.');
    QCOMPARE(servicePosts.size(), 2);
    w.close();
    service->mastodon().setRateLimit(0);
    TPirlMain again;
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QTRY_COMPARE(again.FlatEdit1->text(), QStringLiteral("third"));
    QTest::mouseClick(again.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(again.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 2);
    QCOMPARE(service->mastodon().statuses().last().text, QStringLiteral("third"));
}

void tst_AccountsWindow::serviceFailsResendOnlyThere()
{
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    service->setRateLimit(1);
    post(w, QStringLiteral("first"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));

    post(w, QStringLiteral("second"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QCOMPARE(service->mastodon().statuses().size(), 2);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second"));

    service->setRateLimit(0);
    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 1);
    QCOMPARE(service->mastodon().statuses().size(), 2);

    // An edited text is a new post, to every checked account.
    post(w, QStringLiteral("third"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 2);
    QCOMPARE(service->mastodon().statuses().size(), 3);
}

void tst_AccountsWindow::repeatAfterCutMakesOneStatus()
{
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    service->mastodon().cutAnswersAfterPosting(1);
    post(w, QStringLiteral("cut on the way back"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to ") + Me + u'.');
    QVERIFY(w.Label1->toolTip().contains(QStringLiteral("may have been posted")));
    QCOMPARE(service->mastodon().statuses().size(), 1);

    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    // The server knew the key: the status it made the first time, no second one.
    QCOMPARE(service->mastodon().statuses().size(), 1);
    QCOMPARE(servicePosts.size(), 0);
}

void tst_AccountsWindow::mastodonAloneWithoutServiceLogin()
{
    {
        TPirlMain w;
        addMastodon(w);
    }
    // A start without the service's login but with a Mastodon account checked is ready to send there.
    TPirlMain w;
    QVERIFY(!LoggedIn);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QVERIFY(w.Label1->toolTip().contains(QStringLiteral("settings button")));
    w.FlatEdit1->setText(QStringLiteral("abc"));
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), QStringLiteral("497 characters left."));
    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // The service's row is checked but has no login: the bar says it was passed over.
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to Twitter: logged out."));
    QVERIFY2(w.Label1->toolTip().startsWith(QStringLiteral("Sent to ")), qPrintable(w.Label1->toolTip()));
    QCOMPARE(servicePosts.size(), 0);
    QCOMPARE(service->mastodon().statuses().size(), 1);
}

void tst_AccountsWindow::dialogChecksAndRemoves()
{
    TPirlMain w;
    addMastodon(w);
    w.accounts()->openDialog();
    TAccountsDialog *dialog = accountsDialog(w);
    // The service's row cannot be removed here; a Mastodon row can.
    dialog->AccountList->setCurrentRow(0);
    QVERIFY(!dialog->RemoveButton->isEnabled());
    dialog->AccountList->setCurrentRow(1);
    QVERIFY(dialog->RemoveButton->isEnabled());

    // Unchecked from the keyboard: the window is as it is without accounts (no count while logged out).
    dialog->AccountList->setFocus();
    QTest::keyClick(dialog->AccountList, Qt::Key_Space);
    QCOMPARE(dialog->AccountList->item(1)->checkState(), Qt::Unchecked);
    QVERIFY(!Vaziv::Accounts::loadAccounts().find(MeId)->chosen);
    QVERIFY(!w.accounts()->othersChosen());

    // Delete asks first, then removes it.
    QTest::keyClick(dialog->AccountList, Qt::Key_Delete);
    QMessageBox *ask = nullptr;
    QTRY_VERIFY((ask = dialog->findChild<QMessageBox *>(QStringLiteral("RemoveQuestion"))));
    QVERIFY(ask->text().contains(Me));
    ask->button(QMessageBox::Yes)->click();
    QTRY_COMPARE(dialog->AccountList->count(), 1);
    QVERIFY(!Vaziv::Accounts::loadAccounts().hasOtherAccounts());
    QVERIFY(!w.accounts()->accounts().hasOtherAccounts());
    QCOMPARE(dialog->AccountList->accessibleName(), QStringLiteral("Accounts"));
    QCOMPARE(dialog->AddButton->accessibleName(), QStringLiteral("Add Mastodon account"));
}

// The bar keeps the list it read at its start; another of the program's processes (a --send without the
// bar) renews a session and keeps a record key meanwhile. The bar's next change is made to the file as it is
// then: neither the renewed session nor the record key is put back.
void tst_AccountsWindow::writesMergeIntoTheFileAsItIsNow()
{
    const QString blueskyId = QStringLiteral("bluesky:did:plc:abcdefghijklmnopqrstuvwx");
    Vaziv::Accounts::AccountList list;
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    Vaziv::Accounts::Account row;
    row.kind = QStringLiteral("bluesky");
    row.id = blueskyId;
    row.name = QStringLiteral("@me.bsky.example");
    row.values = {{QStringLiteral("server"), QStringLiteral("https://pds.example")},
                  {QStringLiteral("did"), QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx")},
                  {QStringLiteral("handle"), QStringLiteral("me.bsky.example")}};
    row.secrets.insert(QStringLiteral("access"), *Vaziv::protectData("access-1"));
    row.secrets.insert(QStringLiteral("refresh"), *Vaziv::protectData("refresh-1"));
    list.accounts.append(row);
    QVERIFY(Vaziv::Accounts::saveAccounts(list).isEmpty());

    TPirlMain w;
    const QByteArray renewed = *Vaziv::protectData("refresh-2");
    const QJsonObject records{
        {QStringLiteral("key-1"), QJsonObject{{QStringLiteral("rkey"), QStringLiteral("3k")}}}};
    QCOMPARE(Vaziv::Accounts::updateAccounts([&](Vaziv::Accounts::AccountList &now) {
                 Vaziv::Accounts::Account *r = now.find(blueskyId);
                 r->secrets.insert(QStringLiteral("refresh"), renewed);
                 r->values.insert(QStringLiteral("records"), records);
             }),
             QString());

    w.accounts()->setChosen(Vaziv::Accounts::ServiceId, false);
    w.accounts()->setChosen(blueskyId, false);
    const Vaziv::Accounts::AccountList after = Vaziv::Accounts::loadAccounts();
    QVERIFY(!after.find(Vaziv::Accounts::ServiceId)->chosen);
    const Vaziv::Accounts::Account *kept = after.find(blueskyId);
    QVERIFY(kept && !kept->chosen);
    QCOMPARE(kept->secrets.value(QStringLiteral("refresh")), renewed);
    QCOMPARE(kept->values.value(QLatin1StringView("records")).toObject(), records);
}

// A server that answers a login with the user and domain of an account at another server takes nothing of
// that account's row: the login is refused, with a word, and the row keeps its server and its token.
void tst_AccountsWindow::anotherServersAccountRefused()
{
    Vaziv::Accounts::AccountList list;
    list.accounts.append(
        {Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceId, Vaziv::Accounts::ServiceName, true, {}, {}});
    Vaziv::Accounts::Account row;
    row.kind = QStringLiteral("mastodon");
    row.id = MeId;
    row.name = Me;
    row.values = {{QStringLiteral("server"), QStringLiteral("https://a.example")}};
    row.secrets.insert(QStringLiteral("token"), *Vaziv::protectData("token-at-a"));
    list.accounts.append(row);
    QVERIFY(Vaziv::Accounts::saveAccounts(list).isEmpty());

    TPirlMain w;
    opened.clear();
    w.accounts()->openDialog();
    QTest::mouseClick(accountsDialog(w)->AddButton, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    post(w, TestSupport::fetchAuthorizationCode(opened.takeFirst()));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Mastodon account not added."));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("as an account at a.example")),
             qPrintable(w.Label1->toolTip()));
    const Vaziv::Accounts::AccountList after = Vaziv::Accounts::loadAccounts();
    const Vaziv::Accounts::Account *kept = after.find(MeId);
    QVERIFY(kept);
    QCOMPARE(kept->values.value(QLatin1StringView("server")).toString(), QStringLiteral("https://a.example"));
    QCOMPARE(kept->secrets.value(QStringLiteral("token")), row.secrets.value(QStringLiteral("token")));
}

void tst_AccountsWindow::count_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("tightest");
    QTest::addColumn<QString>("after");
    const QString link = QStringLiteral("https://example.org/a/rather/long/path/to/something/worth/reading");
    QTest::newRow("service-tighter") << QByteArray("1") << 500 << QStringLiteral("hello")
                                     << "135 characters left."
                                     << "Twitter" << QStringLiteral("hello");
    QTest::newRow("mastodon-tighter") << QByteArray("1") << 100 << QStringLiteral("hello")
                                      << "95 characters left." << Me << QStringLiteral("hello");
    // The link is 65 code units for the service, 23 for Mastodon.
    QTest::newRow("link-counts-apart") << QByteArray("1") << 100 << link << "75 characters left."
                                       << "Twitter" << link;
    QTest::newRow("cut-to-mastodon") << QByteArray("1") << 100 << QString(120, u'x') << "0 characters left."
                                     << Me << QString(100, u'x');
    QTest::newRow("cut-to-service") << QByteArray("1") << 500 << QString(150, u'x') << "0 characters left."
                                    << "Twitter" << QString(140, u'x');
    // Today's weights: a CJK character weighs 2 for the service, 1 for Mastodon.
    QTest::newRow("weights") << QByteArray("2") << 200 << QString(100, QChar(0x65e5)) << "80 characters left."
                             << "Twitter" << QString(100, QChar(0x65e5));
    QTest::newRow("remote-mention") << QByteArray("1") << 20 << QStringLiteral("@someone@far.away.example hi")
                                    << "9 characters left." << Me
                                    << QStringLiteral("@someone@far.away.example hi");
}

void tst_AccountsWindow::count()
{
    QFETCH(QByteArray, version);
    QFETCH(int, limit);
    QFETCH(QString, text);
    QFETCH(QString, label);
    QFETCH(QString, tightest);
    QFETCH(QString, after);
    qputenv("VAZIV_API_VERSION", version);
    service->mastodon().setMaxCharacters(limit);
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), label);
    QVERIFY2(w.Label1->toolTip().startsWith(tightest + QStringLiteral(" leaves the least room")),
             qPrintable(w.Label1->toolTip()));
    QCOMPARE(w.FlatEdit1->text(), after);
    qunsetenv("VAZIV_API_VERSION");
}

void tst_AccountsWindow::picturesEverywhereUntilTaken()
{
    qputenv("VAZIV_API_VERSION", "2");
    const auto copies = [this] {
        return QDir(home->outboxFolder()).entryList({QStringLiteral("image-*")}, QDir::Files);
    };
    TPirlMain w;
    logInToService(w);
    addMastodon(w);
    service->mastodon().setRateLimit(1);
    TImageStrip *strip = w.images();
    strip->attachImage(TestSupport::cornerImage());
    QTRY_COMPARE(strip->count(), 1);
    strip->setAltText(0, QStringLiteral("a red corner"));
    post(w, QStringLiteral("first"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    // Taken everywhere: the bar gives the picture back, and the outbox its copy.
    QCOMPARE(strip->count(), 0);
    QVERIFY(!strip->posting());
    QCOMPARE(service->mastodon().statuses().last().mediaIds.size(), 1);
    QCOMPARE(copies(), QStringList());

    // Refused by Mastodon alone: the text and the picture wait, for Mastodon only.
    strip->attachImage(TestSupport::cornerImage(40, 40));
    QTRY_COMPARE(strip->count(), 1);
    strip->setAltText(0, QStringLiteral("a square"));
    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    post(w, QStringLiteral("second"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to ") + Me + u'.');
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second"));
    QCOMPARE(strip->count(), 1);
    QVERIFY(!strip->posting());
    QCOMPARE(copies().size(), 1);
    service->mastodon().setRateLimit(0);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(servicePosts.size(), 1);
    const LocalMastodon::Status last = service->mastodon().statuses().last();
    QCOMPARE(last.text, QStringLiteral("second"));
    QCOMPARE(last.mediaIds.size(), 1);
    QCOMPARE(service->mastodon().mediaDescription(last.mediaIds.first()), QStringLiteral("a square"));
    QCOMPARE(strip->count(), 0);
    QCOMPARE(copies(), QStringList());
    qunsetenv("VAZIV_API_VERSION");
}

// Pictures are offered and go wherever an account the post goes to takes them: to Mastodon alone, without
// the service's login, even under the service's classic interface, which takes none.
void tst_AccountsWindow::picturesToMastodonAlone()
{
    qputenv("VAZIV_API_VERSION", "1");
    {
        TPirlMain w;
        addMastodon(w);
    }
    TPirlMain w;
    QVERIFY(!LoggedIn);
    TImageStrip *strip = w.images();
    QVERIFY(strip->canAttach());
    strip->attachImage(TestSupport::cornerImage());
    QTRY_COMPARE(strip->count(), 1);
    strip->setAltText(0, QStringLiteral("a red corner"));
    QSignalSpy servicePosts(service.get(), &LocalService::statusPosted);
    post(w, QStringLiteral("with a picture"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Not sent to Twitter: logged out."));
    QCOMPARE(servicePosts.size(), 0);
    const LocalMastodon::Status last = service->mastodon().statuses().last();
    QCOMPARE(last.text, QStringLiteral("with a picture"));
    QCOMPARE(last.mediaIds.size(), 1);
    QCOMPARE(service->mastodon().mediaDescription(last.mediaIds.first()), QStringLiteral("a red corner"));
    QCOMPARE(strip->count(), 0);
    qunsetenv("VAZIV_API_VERSION");
}

QTEST_MAIN(tst_AccountsWindow)
#include "tst_accountswindow.moc"
