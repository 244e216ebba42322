// The real window under the offscreen platform, against the local service and a scripted peer on loopback.
#include "CredentialStore.h"
#include "Files.h"
#include "Glyphs.h"
#include "HttpCli.h"
#include "KeysDialog.h"
#include "LocalServiceFixture.h"
#include "ModalCatcher.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QAccessible>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStyleHints>
#include <QTcpSocket>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

using TestSupport::fileBytes;
using TestSupport::ModalCatcher;
using TestSupport::ScopedHome;
using TestSupport::TestPeer;

namespace {

const QString PinPrompt = QStringLiteral("Enter PIN here and click on Send button");
const QString KeptNotice = QStringLiteral("Earlier text not sent: press Up to get it back.");
constexpr int Patience = 30000; // for replies over loopback on a loaded machine

QColor statusColor(const TPirlMain &w)
{
    return w.Label1->palette().color(QPalette::WindowText);
}

// What a label, a box or a tool tip shows of `text` in `format`: markup rendered, as Qt reads it (a tool
// tip as AutoText).
QString rendered(const QString &text, Qt::TextFormat format)
{
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

/// The least contrast between `color` and what the window draws directly behind the glyphs of `label`:
/// the window is rendered with the label and without it, and every pixel the label changes is a glyph
/// pixel (its antialiased edge and any glow included). 0 when the label changes no pixel at all.
double worstContrastBehind(TPirlMain &w, QLabel *label, const QColor &color)
{
    const QRect area = label->geometry().adjusted(-4, -4, 4, 4) & w.rect();
    const QImage with = w.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    label->hide();
    const QImage without = w.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    label->show();
    double worst = 0;
    bool any = false;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) == without.pixel(x, y))
                continue;
            const double c = contrast(color, without.pixelColor(x, y));
            worst = any ? std::min(worst, c) : c;
            any = true;
        }
    }
    return worst;
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void startWithoutFile();
    void startWithFile();
    void startWithUnreadableFile();
    void counterAndCut_data();
    void counterAndCut();
    void enterOnlyCounts();
    void emptySendDoesNothing();
    void pinMustBeDigits();
    void isAllDigits_data();
    void isAllDigits();
    void wholeLogin();
    void setupWhileLoggedInKeepsFile();
    void postSucceeds();
    void postFails();
    void postStartFails();
    void linkOpensMakerPage();
    void windowLooks();
    void loginAndPost_data();
    void loginAndPost();
    void todayCounterAndCut_data();
    void todayCounterAndCut();
    void todayLinkNote_data();
    void todayLinkNote();
    void failureReasons_data();
    void failureReasons();
    void refusalShownAsText_data();
    void refusalShownAsText();
    void fileNamesShownAsText();

    void sendDuringPost();
    void setupDuringPost();
    void sendDuringLogin();
    void pinPromptIsSelected();
    void pinPromptGivesWay_data();
    void pinPromptGivesWay();
    void darkTheme_data();
    void darkTheme();
    void freshLoginRefused();
    void longPasteIsWhole();
    void cursorBlinksAgain();
    void noTimerAtRest();
    void connectionWhileTyping();
    void everyStatusReadable();
    void keysActAsButtons();
    void linkByKeyboard();
    void escapeClosesBoxes();
    void longStatusStaysInItsRoom();

private:
    void logIn(TPirlMain &w);
    void verifyReadable(TPirlMain &w, const char *state);
    void post(TPirlMain &w, const QString &text);

    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<LocalService> service;
    QStringList opened;
};

void tst_MainWindow::initTestCase()
{
    TestSupport::useConsumerPair();
    qputenv("VAZIV_MAKER_URL", "https://maker.example.org");
    qputenv("VAZIV_MAKER_SITE", "maker.example.org");
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_MainWindow::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    QString error;
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    qunsetenv("VAZIV_API_VERSION");
    opened.clear();
}

void tst_MainWindow::cleanup()
{
    service.reset();
    home.reset();
}

void tst_MainWindow::startWithoutFile()
{
    TPirlMain w;
    QVERIFY(!LoggedIn);
    QCOMPARE(w.Label1->text(), QStringLiteral("Login required, press settings button"));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QCOMPARE(w.windowTitle(), QStringLiteral("Vaziv 0.1 by maker.example.org"));
    QVERIFY(Client);

    // Not logged in and no request token asked for: the send button does nothing, whatever the line holds.
    for (const QString &text : {QStringLiteral("hello"), QStringLiteral("12345")}) {
        w.FlatEdit1->setText(text);
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QCOMPARE(w.FlatEdit1->text(), text);
        QCOMPARE(Client->LastReq, trDummy);
        QVERIFY(!Client->HTTPClient);
    }
}

void tst_MainWindow::startWithFile()
{
    QVERIFY(home->writeLogin("tok-1\r\nplainsecret\r\n"));
    TPirlMain w;
    QVERIFY(LoggedIn);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QCOMPARE(statusColor(w), w.palette().color(QPalette::WindowText));
    QVERIFY(statusColor(w) != QColor(255, 255, 255));
    QCOMPARE(Client->AccessToken, QStringLiteral("tok-1"));
    QCOMPARE(Client->OAuthTokenSecret, QStringLiteral("plainsecret"));
    QCOMPARE(Client->RefURL, QStringLiteral("https://maker.example.org"));
}

void tst_MainWindow::startWithUnreadableFile()
{
    // A FIFO exists but is no file: reading it would block start-up, so it is reported like a file that
    // cannot be read.
    QVERIFY(QDir().mkpath(home->settingsFolder()));
    const QString path = home->settingsPath();
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    ModalCatcher catcher;
    TPirlMain w;
    QCOMPARE(catcher.texts.size(), 1);
    QVERIFY2(catcher.texts.first().contains(path), qPrintable(catcher.texts.first()));
    QVERIFY(!LoggedIn);
    QVERIFY(Client);
    QCOMPARE(w.Label1->text(), QStringLiteral("Login required, press settings button"));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
}

void tst_MainWindow::counterAndCut_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("after");
    const QString a150(150, u'a');
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The count is of what the line holds after the cut.
    QTest::newRow("150") << true << a150 << "0 characters left." << QString(140, u'a');
    QTest::newRow("139-then-two") << true << QString(139, u'a') + QStringLiteral("ab") << "0 characters left."
                                  << QString(139, u'a') + u'a';
    QTest::newRow("140") << true << QString(140, u'a') << "0 characters left." << QString(140, u'a');
    QTest::newRow("0") << true << QString() << "140 characters left." << QString();
    // The cut takes 140 code units even where that parts a surrogate pair.
    QTest::newRow("surrogate-boundary")
        << true << QString(139, u'a') + emoji << "0 characters left." << QString(139, u'a') + emoji.at(0);
    QTest::newRow("surrogate-fits") << true << QString(138, u'a') + emoji << "0 characters left."
                                    << QString(138, u'a') + emoji;
    QTest::newRow("not-logged-in") << false << a150 << "Login required, press settings button"
                                   << QString(140, u'a');
}

void tst_MainWindow::counterAndCut()
{
    QFETCH(bool, loggedIn);
    QFETCH(QString, text);
    QFETCH(QString, label);
    QFETCH(QString, after);
    if (loggedIn)
        QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    QCOMPARE(LoggedIn, loggedIn);
    const QColor colorBefore = statusColor(w);
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), label);
    QCOMPARE(w.FlatEdit1->text(), after);
    QVERIFY2(w.FlatEdit1->accessibleDescription().startsWith(
                 QStringLiteral("A status update of at most 140 characters.")),
             qPrintable(w.FlatEdit1->accessibleDescription()));
    QCOMPARE(statusColor(w), colorBefore);
}

void tst_MainWindow::enterOnlyCounts()
{
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.FlatEdit1->setFocus();
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("abc"));
    // Non-ASCII typed as real key events.
    QTest::sendKeyEvent(QTest::Press, w.FlatEdit1, Qt::Key_unknown, QStringLiteral("\u00e9"), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, w.FlatEdit1, Qt::Key_unknown, QStringLiteral("\u00e9"),
                        Qt::NoModifier);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("abc\u00e9"));
    QCOMPARE(w.Label1->text(), QStringLiteral("136 characters left."));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Return);
    QCOMPARE(w.Label1->text(), QStringLiteral("136 characters left."));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("abc\u00e9"));
    QCOMPARE(Client->LastReq, trDummy);
    QVERIFY(!Client->HTTPClient);
}

void tst_MainWindow::emptySendDoesNothing()
{
    ModalCatcher catcher;
    {
        TPirlMain w; // not logged in
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QCOMPARE(Client->LastReq, trDummy);
        // While a PIN is expected: still nothing, no message box.
        Client->LastReq = trRequestToken;
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QCOMPARE(Client->LastReq, trRequestToken);
        QVERIFY(!Client->HTTPClient);
    }
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QCOMPARE(Client->LastReq, trDummy);
    QVERIFY(catcher.texts.isEmpty());
}

void tst_MainWindow::pinMustBeDigits()
{
    TPirlMain w;
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
    ModalCatcher catcher;
    // The prompt itself, sent unchanged, and a PIN with a non-digit.
    for (const QString &text : {w.FlatEdit1->text(), QStringLiteral("12a45")}) {
        w.FlatEdit1->setText(text);
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QCOMPARE(w.FlatEdit1->text(), text);
        QCOMPARE(Client->LastReq, trRequestToken);
        QVERIFY(!Client->HTTPClient);
    }
    QCOMPARE(catcher.texts, QStringList(2, QStringLiteral("PIN is wrong, should contain only numbers")));
    QCOMPARE(catcher.titles, QStringList(2, QStringLiteral("Vaziv 0.1 by maker.example.org")));
}

void tst_MainWindow::isAllDigits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("digits");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("leading-zeros") << "0012" << true;
    QTest::newRow("long") << "12345678901234567890" << true;
    QTest::newRow("space") << "12 3" << false;
    QTest::newRow("arabic-indic") << QStringLiteral("\u0661\u0662") << false;
    QTest::newRow("full-width") << QStringLiteral("\uFF11") << false;
    QTest::newRow("sign") << "-1" << false;
}

void tst_MainWindow::isAllDigits()
{
    QFETCH(QString, text);
    QFETCH(bool, digits);
    QCOMPARE(IsAllDigits(text), digits);
}

void tst_MainWindow::wholeLogin()
{
    TPirlMain w;
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QCOMPARE(w.Label1->text(), QStringLiteral("Authenticating with Twitter..."));
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
    QCOMPARE(opened.size(), 1);
    const QString page = opened.first();
    QVERIFY2(page.startsWith(qEnvironmentVariable("VAZIV_WEB_BASE") +
                             QStringLiteral("/oauth/authorize?oauth_token=")),
             qPrintable(page));
    QVERIFY(page.endsWith(Client->OAuthToken));

    const QString pin = TestSupport::fetchAuthorizationPin(page);
    QVERIFY(!pin.isEmpty());
    w.FlatEdit1->setText(pin);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QCOMPARE(Client->LastReq, trRequestAccess);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QCOMPARE(statusColor(w), QColor(255, 255, 255));
    QVERIFY(LoggedIn);
    QVERIFY(w.FlatEdit1->text().isEmpty());

    // The login is on disk, and a new window starts logged in with it.
    const QString path = home->settingsPath();
    const QByteArray bytes = fileBytes(path);
    QVERIFY(bytes.startsWith(Client->AccessToken.toLatin1() + "\r\n{"));
    QVERIFY(!bytes.contains(Client->AccessTokenSecret.toLatin1()));
    const QString token = Client->AccessToken, secret = Client->AccessTokenSecret;
    w.close();
    QVERIFY(!Client);
    TPirlMain again;
    QVERIFY(LoggedIn);
    QCOMPARE(Client->AccessToken, token);
    QCOMPARE(Client->AccessTokenSecret, secret);
    post(again, QStringLiteral("after restart"));
    QTRY_COMPARE(again.Label1->text(), QStringLiteral("Message sent."));
}

void tst_MainWindow::setupWhileLoggedInKeepsFile()
{
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    const QString path = home->settingsPath();
    TPirlMain w;
    QVERIFY(LoggedIn);
    // The plain secret is sealed as the window reads it; from then on the file must stay as it is.
    const QByteArray before = fileBytes(path);
    QVERIFY(before.startsWith("tok\r\n{") && !before.contains("sec\r\n"));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QVERIFY(!LoggedIn);
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
    QCOMPARE(fileBytes(path), before);

    // A wrong PIN fails the access request: red error, the file still untouched.
    w.FlatEdit1->setText(QStringLiteral("0000000000"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QVERIFY(!LoggedIn);
    QCOMPARE(fileBytes(path), before);
}

void tst_MainWindow::post(TPirlMain &w, const QString &text)
{
    w.FlatEdit1->setText(text);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
}

void tst_MainWindow::postSucceeds()
{
    // Log in through the service so that the access token is one it knows.
    service->setFixedPin(QStringLiteral("4242"));
    TPirlMain w;
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_VERIFY(!opened.isEmpty());
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.first()), QStringLiteral("4242"));
    post(w, QStringLiteral("4242"));
    QTRY_VERIFY(LoggedIn);

    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    const QString text = QString::fromUcs4(U"caf\u00e9 costs 3\u20ac \U0001F600 & more");
    post(w, text);
    QCOMPARE(w.Label1->text(), QStringLiteral("Sending message.."));
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), text);
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QCOMPARE(statusColor(w), QColor(255, 255, 255));
}

void tst_MainWindow::postFails()
{
    // A stored login the service never issued: the post is refused with 401.
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    const QString text = QStringLiteral("nothing I type is lost");
    post(w, text);
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QCOMPARE(w.FlatEdit1->text(), text);
    QVERIFY(LoggedIn);

    // Text typed while the post was in flight is never overwritten.
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nfail");
        socket->disconnectFromHost();
    });
    Client->URLTwit = peer.base() + QStringLiteral("/1/statuses/update.xml");
    post(w, QStringLiteral("first"));
    w.FlatEdit1->setText(QStringLiteral("typed meanwhile"));
    QTRY_COMPARE(Client->LastHttpStatus, 500);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed meanwhile"));
    // The failed text is kept all the same: Up swaps it with what the line holds.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("first"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("typed meanwhile"));
}

void tst_MainWindow::postStartFails()
{
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    Client->URLTwit = QStringLiteral("gopher://127.0.0.1/1/statuses/update.xml");
    post(w, QStringLiteral("kept"));
    // Reported from inside SendTwit, before the button handler returns.
    QCOMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QCOMPARE(statusColor(w), QColor(255, 0, 0));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("kept"));
    QVERIFY(Client->ResultStrings.value(0).startsWith(QStringLiteral("ERROR ")));
    QVERIFY(!Client->HTTPClient);
}

void tst_MainWindow::linkOpensMakerPage()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint before = w.pos();
    QTest::mouseClick(w.Label2, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(opened, QStringList{QStringLiteral("https://maker.example.org")});
    QCOMPARE(w.Label1->text(), QStringLiteral("Login required, press settings button"));
    QCOMPARE(w.pos(), before);
}

void tst_MainWindow::windowLooks()
{
    TPirlMain w;
    QCOMPARE(w.size(), QSize(498, 53));
    QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.minimumSize(), w.maximumSize());
    const QList<QWidget *> order{w.JvSpeedButton1, w.Label1, w.Label2, w.JvSpeedButton2, w.FlatEdit1};
    QCOMPARE(w.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly), order);
    QCOMPARE(w.FlatEdit1->geometry(), QRect(8, 8, 457, 19));
    QCOMPARE(w.JvSpeedButton1->geometry(), QRect(471, 5, 25, 25));
    QCOMPARE(w.JvSpeedButton2->geometry(), QRect(471, 26, 25, 25));
    QCOMPARE(w.JvSpeedButton1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(w.JvSpeedButton1->iconSize(), QSize(16, 16));
    QCOMPARE(w.JvSpeedButton2->iconSize(), QSize(16, 13));
    // Tool tips name the action and its keys; the names for screen readers stay the hints.
    QCOMPARE(w.JvSpeedButton1->toolTip(), QStringLiteral("Send (Ctrl+Return)"));
    QCOMPARE(w.JvSpeedButton2->toolTip(), QStringLiteral("Set up the login (Ctrl+L)"));
    QCOMPARE(w.windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});
    QCOMPARE(w.Label2->text(), QStringLiteral("https://maker.example.org"));
    QCOMPARE(w.Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(w.font().pixelSize(), 11);

    // Dragging by a free point moves the window (no window manager here, so by the plain move).
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint before = w.pos();
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(300, 40));
    // Each event made just before it is sent: events of one device share their point until then.
    const QPointF moved = w.mapToGlobal(QPointF(330, 45));
    QMouseEvent first(QEvent::MouseMove, QPointF(300, 40), w.mapToGlobal(QPointF(300, 40)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &first);
    QMouseEvent move(QEvent::MouseMove, QPointF(330, 45), moved, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&w, &move);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(330, 45));
    QTRY_COMPARE(w.pos(), before + QPoint(30, 5));
}

void tst_MainWindow::logIn(TPirlMain &w)
{
    service->setFixedPin(QStringLiteral("4242"));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.last()), QStringLiteral("4242"));
    post(w, QStringLiteral("4242"));
    QTRY_VERIFY_WITH_TIMEOUT(LoggedIn, Patience);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
}

void tst_MainWindow::sendDuringPost()
{
    TPirlMain w;
    logIn(w);
    // The service posts the first at once and holds its answer: the post is on the wire, and may be taken.
    service->setPostReplyDelay(1500);
    QSignalSpy posted(service.get(), &LocalService::statusPosted);

    post(w, QStringLiteral("first thought"));
    QTRY_COMPARE_WITH_TIMEOUT(posted.size(), 1, Patience);
    post(w, QStringLiteral("second thought"));
    post(w, QStringLiteral("third thought"));
    // Both wait their turn; the line is free for the next text at once.
    QCOMPARE(w.FlatEdit1->text(), QString());
    QVERIFY2(w.Label1->text().startsWith(QStringLiteral("Waiting for the post before it")),
             qPrintable(w.Label1->text()));
    QVERIFY(w.posts()->inFlight());
    QCOMPARE(w.posts()->waiting(), 2);

    // Each goes once the one before it has been answered, in order, and none of them twice.
    QTRY_COMPARE_WITH_TIMEOUT(posted.size(), 3, 3 * Patience);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), 3 * Patience);
    QTRY_VERIFY_WITH_TIMEOUT(!w.posts()->inFlight(), Patience);
    QStringList texts;
    for (const QList<QVariant> &each : std::as_const(posted))
        texts << each.at(1).toString();
    QCOMPARE(texts, (QStringList{QStringLiteral("first thought"), QStringLiteral("second thought"),
                                 QStringLiteral("third thought")}));
    QCOMPARE(w.FlatEdit1->text(), QString());
    QVERIFY(w.unsentTexts()->unsent().isEmpty());
    service->setPostReplyDelay(0);
}

void tst_MainWindow::setupDuringPost()
{
    TPirlMain w;
    logIn(w);
    TestPeer silent;
    Client->URLTwit = silent.base() + QStringLiteral("/1/statuses/update.xml");
    post(w, QStringLiteral("unsent words"));
    QTRY_COMPARE_WITH_TIMEOUT(silent.requests.size(), 1, Patience);

    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    // Stopped on the wire: the service may have it, and the window says so the moment it comes back.
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("unsent words"));
    QCOMPARE(w.Label1->text(), QStringLiteral("It may have been posted: check before sending it again."));
    QVERIFY(w.Label1->accessibleDescription().contains(QStringLiteral("may have been posted")));

    // The prompt needs the line: the text is kept and comes back once the login is done.
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QVERIFY2(w.Label1->text().startsWith(QStringLiteral("Earlier text may have been posted")),
             qPrintable(w.Label1->text()));
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.last()), QStringLiteral("4242"));
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("4242"));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("4242"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Ready to send."), Patience);
    QVERIFY(LoggedIn);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("unsent words"));
}

void tst_MainWindow::sendDuringLogin()
{
    // The request token is held back while the user types and presses send; its answer brings the prompt.
    TPirlMain w;
    TestPeer slow;
    Client->URLRequestToken = slow.base() + QStringLiteral("/oauth/request_token");
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(slow.requests.size(), 1, Patience);
    const QString typed = QStringLiteral("typed during the login");
    {
        ModalCatcher catcher;
        Client->LastReq = trRequestToken;
        post(w, typed);
        QCOMPARE(catcher.texts, QStringList{QStringLiteral("PIN is wrong, should contain only numbers")});
    }
    QCOMPARE(w.FlatEdit1->text(), typed);
    const QByteArray body = "oauth_token=rt&oauth_token_secret=rs&oauth_callback_confirmed=true";
    slow.sockets.first()->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                "\r\n\r\n" + body);
    slow.sockets.first()->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QCOMPARE(w.Label1->text(), KeptNotice);
    QCOMPARE(w.FlatEdit1->selectedText(), PinPrompt);
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), typed);
    // The prompt is the window's own: it is not kept in turn.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), typed);
}

void tst_MainWindow::pinPromptIsSelected()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QCOMPARE(w.FlatEdit1->selectedText(), PinPrompt);
    QTest::keyClick(w.FlatEdit1, Qt::Key_7);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("7"));
}

void tst_MainWindow::pinPromptGivesWay_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("after");
    // A click into the line leaves the prompt unselected, the cursor where it fell.
    QTest::newRow("typed-after-click-at-end") << "end"
                                              << "4859356";
    QTest::newRow("typed-after-click-in-middle") << "middle"
                                                 << "4859356";
    QTest::newRow("typed-while-selected") << "selected"
                                          << "4859356";
    QTest::newRow("ctrl-v-after-click") << "ctrl-v"
                                        << "4859356";
    QTest::newRow("menu-paste-after-click") << "menu-paste"
                                            << "4859356";
    QTest::newRow("pasted-with-spaces") << "paste-spaced"
                                        << " 4859356 ";
    QTest::newRow("backspace") << "backspace"
                               << "";
    QTest::newRow("delete-at-start") << "delete"
                                     << "";
}

// While the line holds the PIN prompt unchanged, the first key or paste takes the place of all of it, as
// a placeholder would; later keys edit as usual.
void tst_MainWindow::pinPromptGivesWay()
{
    QFETCH(QString, how);
    QFETCH(QString, after);
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QCOMPARE(w.FlatEdit1->selectedText(), PinPrompt);

    const QRect line = w.FlatEdit1->rect();
    if (how == u"end" || how == u"ctrl-v" || how == u"menu-paste" || how == u"paste-spaced" ||
        how == u"backspace")
        QTest::mouseClick(w.FlatEdit1, Qt::LeftButton, {}, QPoint(line.right() - 4, line.center().y()));
    else if (how == u"middle")
        QTest::mouseClick(w.FlatEdit1, Qt::LeftButton, {}, QPoint(60, line.center().y()));
    else if (how == u"delete")
        QTest::keyClick(w.FlatEdit1, Qt::Key_Home);
    if (how != u"selected")
        QVERIFY(!w.FlatEdit1->hasSelectedText());
    QCOMPARE(w.FlatEdit1->text(), PinPrompt);

    QApplication::clipboard()->setText(how == u"paste-spaced" ? QStringLiteral(" 4859356 ")
                                                              : QStringLiteral("4859356"));
    if (how == u"ctrl-v" || how == u"paste-spaced")
        QTest::keyClick(w.FlatEdit1, Qt::Key_V, Qt::ControlModifier);
    else if (how == u"menu-paste")
        w.FlatEdit1->paste();
    else if (how == u"backspace")
        QTest::keyClick(w.FlatEdit1, Qt::Key_Backspace);
    else if (how == u"delete")
        QTest::keyClick(w.FlatEdit1, Qt::Key_Delete);
    else
        QTest::keyClicks(w.FlatEdit1, QStringLiteral("4859356"));
    QCOMPARE(w.FlatEdit1->text(), after);
    QCOMPARE(w.FlatEdit1->cursorPosition(), after.size());

    // The prompt is gone: keys edit the line as usual from here on.
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("12"));
    QCOMPARE(w.FlatEdit1->text(), after + QStringLiteral("12"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Backspace);
    QCOMPARE(w.FlatEdit1->text(), after + QStringLiteral("1"));
}

void tst_MainWindow::darkTheme_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("link");
    QTest::addColumn<bool>("blueStays");
    QTest::newRow("light") << QColor(0xef, 0xef, 0xef) << QColor(Qt::black) << QColor(0x00, 0x00, 0xff)
                           << true;
    // The dark palettes Fusion users set, and the darkest of qt6ct's schemes: their link colours fall
    // short of 4.5:1 on their own windows, too.
    QTest::newRow("fusion-dark") << QColor(0x35, 0x35, 0x35) << QColor(Qt::white) << QColor(0x2a, 0x82, 0xda)
                                 << false;
    QTest::newRow("qt6ct-darker") << QColor(0x22, 0x20, 0x20) << QColor(Qt::white) << QColor(0x09, 0x86, 0xd3)
                                  << false;
    QTest::newRow("readable-palette-link")
        << QColor(0x20, 0x20, 0x20) << QColor(0xe0, 0xe0, 0xe0) << QColor(0x8a, 0xb4, 0xf8) << false;
}

// The link and the glyphs follow the theme, also when it changes while the window is open; the link keeps
// its own blue wherever that is legible. The glyphs are drawn for the pixels they fill: twice as many at
// 200 %, in the window's text colour.
void tst_MainWindow::darkTheme()
{
    QFETCH(QColor, window);
    QFETCH(QColor, text);
    QFETCH(QColor, link);
    QFETCH(bool, blueStays);
    const QPalette before = QApplication::palette();
    const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
    QPalette theme = before;
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        theme.setColor(group, QPalette::Window, window);
        theme.setColor(group, QPalette::Button, window);
        theme.setColor(group, QPalette::Base, window.darker(120));
        theme.setColor(group, QPalette::WindowText, text);
        theme.setColor(group, QPalette::ButtonText, text);
        theme.setColor(group, QPalette::Text, text);
        theme.setColor(group, QPalette::Link, link);
    }

    for (const bool switchedWhileOpen : {false, true}) {
        QApplication::setPalette(switchedWhileOpen ? before : theme);
        TPirlMain w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (switchedWhileOpen) {
            QApplication::setPalette(theme);
            // The change reaches the window through the event loop.
            QTRY_COMPARE(w.palette().color(QPalette::Window), window);
        }
        const QColor shown = w.Label2->palette().color(QPalette::WindowText);
        if (blueStays)
            QCOMPARE(shown, QColor(0, 0, 255));
        else if (contrast(link, window) >= 4.5)
            QCOMPARE(shown, link);
        else
            QVERIFY2(shown != QColor(0, 0, 255), qPrintable(shown.name()));
        verifyReadable(w, QTest::currentDataTag());

        for (QToolButton *button : {w.JvSpeedButton1, w.JvSpeedButton2}) {
            const QSize size = button->iconSize();
            const QImage at200 =
                button->icon().pixmap(size, 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(at200.size(), size * 2);
            QImage drawnAt200 = at200;
            drawnAt200.setDevicePixelRatio(1.0);
            QCOMPARE(drawnAt200,
                     button->icon().pixmap(size * 2, 1.0).toImage().convertToFormat(QImage::Format_ARGB32));
            int opaque = 0;
            for (int y = 0; y < at200.height(); ++y) {
                for (int x = 0; x < at200.width(); ++x) {
                    const QColor c = at200.pixelColor(x, y);
                    if (c.alpha() < 255)
                        continue;
                    ++opaque;
                    QCOMPARE(c.rgb(), text.rgb());
                }
            }
            // Crisp at 16 pixels: most of the glyph is whole pixels, not antialiased edge.
            const QImage at100 =
                button->icon().pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(at100.size(), size);
            int whole = 0, partial = 0;
            for (int y = 0; y < at100.height(); ++y) {
                for (int x = 0; x < at100.width(); ++x) {
                    const int alpha = at100.pixelColor(x, y).alpha();
                    whole += alpha == 255;
                    partial += alpha > 0 && alpha < 255;
                }
            }
            QVERIFY2(opaque > 0 && whole > partial,
                     qPrintable(QStringLiteral("%1 whole, %2 partial pixels").arg(whole).arg(partial)));
        }
    }
}

void tst_MainWindow::freshLoginRefused()
{
    // A login made in this run and refused says nothing of a saved one.
    TPirlMain w;
    logIn(w);
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
        socket->disconnectFromHost();
    });
    Client->URLTwit = peer.base() + QStringLiteral("/1/statuses/update.xml");
    post(w, QStringLiteral("refused"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QVERIFY2(w.Label1->toolTip().contains(QStringLiteral("401")), qPrintable(w.Label1->toolTip()));
    QVERIFY2(!w.Label1->toolTip().contains(QStringLiteral("saved login")), qPrintable(w.Label1->toolTip()));
}

void tst_MainWindow::longPasteIsWhole()
{
    // The line has no limit of its own: a paste stays whole until a key release cuts it.
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    const QString pasted(40000, u'x');
    w.FlatEdit1->insert(pasted);
    QCOMPARE(w.FlatEdit1->text().size(), pasted.size());
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Control);
    QCOMPARE(w.Label1->text(), QStringLiteral("0 characters left."));
    QCOMPARE(w.FlatEdit1->text(), QString(140, u'x'));
}

void tst_MainWindow::cursorBlinksAgain()
{
    auto *hints = QGuiApplication::styleHints();
    const int desktop = hints->cursorFlashTime() > 0 ? hints->cursorFlashTime() : 1000;
    hints->setCursorFlashTime(desktop);
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *rest = w.findChild<QTimer *>(QStringLiteral("cursorBlinkTimeout"));
    QVERIFY(rest);
    rest->setInterval(100);
    rest->start();

    // A key, the line taking the focus back, the window being activated: each wakes the cursor.
    const std::function<void()> wakers[] = {
        [&] { QTest::keyClick(w.FlatEdit1, Qt::Key_A); },
        [&] {
            w.Label2->setFocus();
            w.FlatEdit1->setFocus();
        },
        [&] {
            QEvent activate(QEvent::WindowActivate);
            QApplication::sendEvent(&w, &activate);
        },
    };
    for (const auto &wake : wakers) {
        QTRY_COMPARE_WITH_TIMEOUT(hints->cursorFlashTime(), 0, Patience);
        wake();
        QCOMPARE(hints->cursorFlashTime(), desktop);
    }
    QTRY_COMPARE_WITH_TIMEOUT(hints->cursorFlashTime(), 0, Patience);
    hints->setCursorFlashTime(desktop);
}

void tst_MainWindow::noTimerAtRest()
{
    // A window that is not active (never activated, or left for another) has no timer of its own running:
    // nothing of it wakes the program while the user works elsewhere.
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    const auto running = [&w] {
        QStringList names;
        for (const QTimer *t : w.findChildren<QTimer *>())
            if (t->isActive())
                names.append(t->objectName());
        return names;
    };
    QCOMPARE(running(), QStringList());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&w, &activate);
    QTest::keyClick(w.FlatEdit1, Qt::Key_A);
    QVERIFY(running().contains(QStringLiteral("cursorBlinkTimeout")));
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&w, &deactivate);
    QEXPECT_FAIL("", "the outbox's draft timer still runs once the window is left, and saves the draft then",
                 Continue);
    QCOMPARE(running(), QStringList());
    QVERIFY(!running().contains(QStringLiteral("cursorBlinkTimeout")));
}

void tst_MainWindow::connectionWhileTyping()
{
    TestPeer peer([](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nfail");
        socket->disconnectFromHost();
    });
    const QString url = peer.base() + QStringLiteral("/1/statuses/update.xml");
    {
        // Logged out: typing makes no connection.
        TPirlMain w;
        Client->URLTwit = url;
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(w.FlatEdit1, Qt::Key_A);
        QTest::qWait(200);
        QCOMPARE(peer.sockets.size(), 0);
    }
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    Client->URLTwit = url;
    // Not the window the user types in: none either.
    QTest::keyClick(w.FlatEdit1, Qt::Key_A);
    QTest::qWait(200);
    QCOMPARE(peer.sockets.size(), 0);

    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(w.FlatEdit1, Qt::Key_B);
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    QTest::keyClick(w.FlatEdit1, Qt::Key_C);
    QCOMPARE(peer.sockets.size(), 1);
    // The post goes out on it, once.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(Client->LastHttpStatus, 500, Patience);
    QCOMPARE(peer.sockets.size(), 1);
    QCOMPARE(peer.requests.size(), 1);
    QVERIFY(peer.requests[0].contains("abc"));

    // Left for another window: let go at once.
    QTest::keyClick(w.FlatEdit1, Qt::Key_D);
    QTRY_COMPARE_WITH_TIMEOUT(THttpCli::preparedConnections(), 1, Patience);
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&w, &deactivate);
    QCOMPARE(THttpCli::preparedConnections(), 0);
}

void tst_MainWindow::verifyReadable(TPirlMain &w, const char *state)
{
    const QColor status = statusColor(w);
    const double c = worstContrastBehind(w, w.Label1, status);
    QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1: \"%2\" in %3 at %4:1")
                                      .arg(QLatin1String(state), w.Label1->text(), status.name())
                                      .arg(c, 0, 'f', 2)));
    const double link = worstContrastBehind(w, w.Label2, w.Label2->palette().color(QPalette::WindowText));
    QVERIFY2(link >= 4.5,
             qPrintable(QStringLiteral("%1: the link at %2:1").arg(QLatin1String(state)).arg(link)));
    const QPalette line = w.FlatEdit1->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        QVERIFY2(contrast(line.color(group, QPalette::Text), line.color(group, QPalette::Base)) >= 4.5,
                 state);
        QVERIFY2(contrast(line.color(group, QPalette::HighlightedText),
                          line.color(group, QPalette::Highlight)) >= 4.5,
                 state);
    }
}

void tst_MainWindow::everyStatusReadable()
{
    {
        // A stored login: the window-text colour.
        QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
        TPirlMain w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        verifyReadable(w, "ready, stored login");
        post(w, QStringLiteral("x"));
        verifyReadable(w, "sending, stored login");
        QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                                  Patience);
        verifyReadable(w, "failed, stored login");
        QFile::remove(home->configHome() + QStringLiteral("/Vaziv/twitsettings"));
        // The failed text is kept for the next start; this one begins with an empty line.
        w.FlatEdit1->clear();
    }
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    verifyReadable(w, "logged out");
    service->setFixedPin(QStringLiteral("4242"));
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    verifyReadable(w, "authenticating");
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    verifyReadable(w, "PIN prompt");
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.last()), QStringLiteral("4242"));
    post(w, QStringLiteral("4242"));
    QTRY_VERIFY_WITH_TIMEOUT(LoggedIn, Patience);
    verifyReadable(w, "ready after login");
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("hello"));
    QCOMPARE(w.Label1->text(), QStringLiteral("135 characters left."));
    verifyReadable(w, "counting");
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    verifyReadable(w, "sending");
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    verifyReadable(w, "sent");
    Client->URLTwit = QStringLiteral("gopher://127.0.0.1/1/statuses/update.xml");
    post(w, QStringLiteral("fails"));
    QCOMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    verifyReadable(w, "failed");
}

void tst_MainWindow::keysActAsButtons()
{
    TPirlMain w;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), w.FlatEdit1);
    service->setFixedPin(QStringLiteral("4242"));
    QSignalSpy posted(service.get(), &LocalService::statusPosted);

    // Ctrl+L: the login starts as from the set-up button.
    QTest::keyClick(w.FlatEdit1, Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(w.Label1->text(), QStringLiteral("Authenticating with Twitter..."));
    QCOMPARE(Client->LastReq, trRequestToken);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), PinPrompt, Patience);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(TestSupport::fetchAuthorizationPin(opened.last()), QStringLiteral("4242"));

    // Ctrl+Return sends the PIN as the send button does.
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("4242"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(Client->LastReq, trRequestAccess);
    QTRY_VERIFY_WITH_TIMEOUT(LoggedIn, Patience);

    // Return alone only counts; Ctrl+Return posts, and letting go of its keys is no typing.
    QTest::keyClicks(w.FlatEdit1, QStringLiteral("by keyboard"));
    QTest::keyClick(w.FlatEdit1, Qt::Key_Return);
    QCOMPARE(w.Label1->text(), QStringLiteral("129 characters left."));
    QCOMPARE(Client->LastReq, trRequestAccess);
    QTest::keyClick(w.FlatEdit1, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QCOMPARE(w.Label1->text(), QStringLiteral("Sending message.."));
    QVERIFY(w.FlatEdit1->text().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), QStringLiteral("by keyboard"));
    // X11 may report Ctrl's press after the shortcut fired; its release and Return's still are no typing.
    for (const auto &[type, key] :
         {std::pair{QEvent::KeyPress, Qt::Key_Control}, std::pair{QEvent::KeyRelease, Qt::Key_Control},
          std::pair{QEvent::KeyRelease, Qt::Key_Enter}}) {
        QKeyEvent event(type, key, Qt::NoModifier);
        QApplication::sendEvent(w.FlatEdit1, &event);
    }
    QCOMPARE(w.Label1->text(), QStringLiteral("Message sent."));

    // The buttons never take the focus from the line.
    QCOMPARE(w.JvSpeedButton1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(w.JvSpeedButton2->focusPolicy(), Qt::NoFocus);
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), w.FlatEdit1);
}

void tst_MainWindow::linkByKeyboard()
{
    TPirlMain w;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), w.FlatEdit1);
    // Shown without a text document of its own, which the window's start would pay for; Qt makes one when
    // the focus first comes.
    QVERIFY(w.Label2->findChildren<QTextDocument *>().isEmpty());
    QTest::keyClick(w.FlatEdit1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.Label2);
    QVERIFY(w.Label2->font().underline());
    QTest::keyClick(w.Label2, Qt::Key_Return);
    QCOMPARE(opened, QStringList{QStringLiteral("https://maker.example.org")});
    QTest::keyClick(w.Label2, Qt::Key_Space);
    QCOMPARE(opened.size(), 2);
    QTest::keyClick(w.Label2, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.FlatEdit1);
    QVERIFY(!w.Label2->font().underline());
    QCOMPARE(w.Label1->text(), QStringLiteral("Login required, press settings button"));

    // What assistive technology is told.
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(w.Label1);
    QAccessibleInterface *link = QAccessible::queryAccessibleInterface(w.Label2);
    QAccessibleInterface *send = QAccessible::queryAccessibleInterface(w.JvSpeedButton1);
    QAccessibleInterface *setup = QAccessible::queryAccessibleInterface(w.JvSpeedButton2);
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(w.FlatEdit1);
    QCOMPARE(status->role(), QAccessible::StatusBar);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Login required, press settings button"));
    QCOMPARE(link->role(), QAccessible::Link);
    QCOMPARE(link->text(QAccessible::Name), QStringLiteral("https://maker.example.org"));
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(opened.size(), 3);
    QCOMPARE(send->role(), QAccessible::Button);
    QCOMPARE(send->text(QAccessible::Name), QStringLiteral("Send"));
    QCOMPARE(setup->role(), QAccessible::Button);
    QCOMPARE(setup->text(QAccessible::Name), QStringLiteral("Setup twitter login"));
    QCOMPARE(line->role(), QAccessible::EditableText);
    QCOMPARE(line->text(QAccessible::Name), QStringLiteral("Text to send"));
}

void tst_MainWindow::escapeClosesBoxes()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    Client->LastReq = trRequestToken;
    w.FlatEdit1->setText(QStringLiteral("not a pin"));
    QStringList seen;
    // Escape closes it, and Return as before.
    for (const auto key : {Qt::Key_Escape, Qt::Key_Return}) {
        QTimer::singleShot(0, this, [&seen, key] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            seen << qobject_cast<QMessageBox *>(QApplication::activeModalWidget())->text();
            QTest::keyClick(QApplication::activeModalWidget(), key);
        });
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton); // returns once the box is closed
    }
    QCOMPARE(seen, QStringList(2, QStringLiteral("PIN is wrong, should contain only numbers")));
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("not a pin"));

    // The box that says the login could not be saved: the settings file's place is taken by a folder.
    QVERIFY(QDir().mkpath(home->configHome() + QStringLiteral("/Vaziv/twitsettings/taken")));
    w.SaveSettings();
    QPointer<QMessageBox> box = w.findChild<QMessageBox *>(QStringLiteral("SaveFailedMessage"));
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QTest::keyClick(box, Qt::Key_Escape);
    QTRY_VERIFY(!box);
}

void tst_MainWindow::loginAndPost_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<qint64>("serviceClock"); // seconds the service's clock is off ours
    QTest::newRow("classic") << QByteArray("1") << qint64(0);
    QTest::newRow("today") << QByteArray("2") << qint64(0);
    // A clock an hour off the service's: corrected by its Date on the first refusal, once for the run.
    QTest::newRow("classic-clock-behind") << QByteArray("1") << qint64(3600);
    QTest::newRow("today-clock-ahead") << QByteArray("2") << qint64(-3600);
}

// The whole login through the window, the counter and a post, against the local service, which speaks
// both interfaces at once.
void tst_MainWindow::loginAndPost()
{
    QFETCH(QByteArray, version);
    QFETCH(qint64, serviceClock);
    service->setClockOffset(serviceClock);
    qputenv("VAZIV_API_VERSION", version);
    TPirlMain w;
    QCOMPARE(Client->apiVersion(), version.toInt());
    QCOMPARE(Client->URLTwit.endsWith(QStringLiteral("/2/tweets")), version == "2");
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
    QCOMPARE(opened.size(), 1);
    post(w, TestSupport::fetchAuthorizationPin(opened.first()));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QVERIFY(LoggedIn);

    const QString text =
        QString::fromUcs4(U"caf\u00e9 \"3\u20ac\" \\ \U0001F600 http://example.org/long/path");
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    // Classic: 43 code units of 140; today a weight of 39 of 280, with "\u20ac" and the emoji 2 each, the
    // URL 23.
    QCOMPARE(w.Label1->text(),
             version == "2" ? QStringLiteral("241 characters left.") : QStringLiteral("97 characters left."));
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Message sent."));
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), text);
    QCOMPARE(Client->LastHttpStatus, version == "2" ? 201 : 200);
    QVERIFY(w.Label1->toolTip().isEmpty());
    QVERIFY(qAbs(Client->clockCorrection() - serviceClock) <= 5);
}

void tst_MainWindow::todayCounterAndCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("after");
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("empty") << QString() << "280 characters left." << QString();
    QTest::newRow("281") << QString(281, u'a') << "0 characters left." << QString(280, u'a');
    QTest::newRow("heavy-at-limit") << QString(140, QChar(0x65e5)) << "0 characters left."
                                    << QString(140, QChar(0x65e5));
    QTest::newRow("sequence-kept-whole")
        << QString(279, u'a') + family << "1 characters left." << QString(279, u'a');
    QTest::newRow("url-kept-whole") << QString(270, u'a') + QStringLiteral(" https://example.org")
                                    << "9 characters left." << QString(270, u'a') + u' ';
}

void tst_MainWindow::todayCounterAndCut()
{
    QFETCH(QString, text);
    QFETCH(QString, label);
    QFETCH(QString, after);
    qputenv("VAZIV_API_VERSION", "2");
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), label);
    QCOMPARE(w.FlatEdit1->text(), after);
    // A screen reader hears the limit that applies, not the classic one.
    QVERIFY2(w.FlatEdit1->accessibleDescription().startsWith(
                 QStringLiteral("A status update of at most 280 characters.")),
             qPrintable(w.FlatEdit1->accessibleDescription()));
}

void tst_MainWindow::todayLinkNote_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("note");
    QTest::newRow("bare-link") << QByteArray("2") << QStringLiteral("see github.com/owner/repo") << true;
    QTest::newRow("link-with-scheme") << QByteArray("2") << QStringLiteral("https://example.org") << true;
    QTest::newRow("no-link") << QByteArray("2") << QStringLiteral("see you at 5.30") << false;
    QTest::newRow("no-known-domain") << QByteArray("2") << QStringLiteral("http://localhost:8080") << false;
    QTest::newRow("classic") << QByteArray("1") << QStringLiteral("see github.com/owner/repo") << false;
}

// While a text with a link is counted under today's interface, the status line's tool tip and
// accessible description say that the service charges more for it; the note goes with the link.
void tst_MainWindow::todayLinkNote()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, text);
    QFETCH(bool, note);
    qputenv("VAZIV_API_VERSION", version);
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QVERIFY(w.Label1->text().endsWith(QStringLiteral(" characters left.")));
    const QString expected =
        note ? QStringLiteral("This post holds a link: the service charges more for posts with links.")
             : QString();
    QCOMPARE(w.Label1->toolTip(), expected);
    QCOMPARE(w.Label1->accessibleDescription(), expected);
    w.FlatEdit1->setText(QStringLiteral("no link"));
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QVERIFY(w.Label1->toolTip().isEmpty() && w.Label1->accessibleDescription().isEmpty());
}

void tst_MainWindow::failureReasons_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("peerReply"); // empty: the local service; "refused": nothing listens
    QTest::addColumn<QString>("reason");
    // A stored login the service never issued, refused in each interface's own words, and what to do.
    const QString relogin = QStringLiteral("\nThe service no longer accepts the saved login: press Ctrl+L or "
                                           "the key button to log in again.");
    QTest::newRow("classic-error-element")
        << QByteArray("1") << QString()
        << "the service says: unknown access token (HTTP status 401)" + relogin;
    QTest::newRow("today-problem-detail")
        << QByteArray("2") << QString()
        << "the service says: unknown access token (HTTP status 401)" + relogin;
    QTest::newRow("today-problem-title")
        << QByteArray("2")
        << "HTTP/1.0 403 Forbidden\r\nContent-Type: application/problem+json\r\nContent-Length: 34\r\n\r\n"
           "{\"title\":\"Forbidden\",\"status\":403}"
        << "the service says: Forbidden (HTTP status 403)";
    QTest::newRow("today-created-without-id")
        << QByteArray("2") << "HTTP/1.0 201 Created\r\nContent-Length: 11\r\n\r\n{\"data\":{}}"
        << "the service's reply could not be read (HTTP status 201)";
    QTest::newRow("today-200-is-no-post")
        << QByteArray("2") << "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"
        << "the service's reply could not be read (HTTP status 200)";
    QTest::newRow("rate-limited") << QByteArray("2")
                                  << "HTTP/1.0 429 Too Many Requests\r\nx-rate-limit-reset: 2000000000\r\n"
                                     "Content-Length: 2\r\n\r\n{}"
                                  << "the service limits posting until " +
                                         QLocale().toString(QDateTime::fromSecsSinceEpoch(2000000000),
                                                            QLocale::ShortFormat) +
                                         " (HTTP status 429)";
    // A server error may come after the post was made: no refusal.
    QTest::newRow("classic-plain-status")
        << QByteArray("1") << "HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nfail"
        << "the service failed (HTTP status 500); the post may have been made";
    QTest::newRow("refused") << QByteArray("1") << "refused"
                             << "127.0.0.1:PORT refused the connection";
    QTest::newRow("cut-off") << QByteArray("2") << "HTTP/1.0 201 Created\r\nContent-Le"
                             << "127.0.0.1:PORT closed the connection in the middle of the reply header";
}

// Why a post failed stands in the status line's tool tip and accessible description until the next
// status, and in one warning in the log; the post's text and the secrets stand in neither.
void tst_MainWindow::failureReasons()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, peerReply);
    QFETCH(QString, reason);
    qputenv("VAZIV_API_VERSION", version);
    QVERIFY(home->writeLogin("tok\r\nsecretvalue42\r\n"));
    TPirlMain w;
    TestPeer peer([peerReply](const QByteArray &, QTcpSocket *socket) {
        socket->write(peerReply.toUtf8());
        socket->disconnectFromHost();
    });
    const QString path =
        version == "2" ? QStringLiteral("/2/tweets") : QStringLiteral("/1/statuses/update.xml");
    if (peerReply == u"refused") {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        Client->URLTwit = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()) + path;
        reason.replace(QStringLiteral("PORT"), QString::number(closed.serverPort()));
    } else if (!peerReply.isEmpty()) {
        Client->URLTwit = peer.base() + path;
        reason.replace(QStringLiteral("PORT"), QString::number(peer.serverPort()));
    }

    const QString text = QStringLiteral("my private words");
    std::optional<TestSupport::MessageCapture> messages(std::in_place);
    post(w, text);
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QCOMPARE(w.Label1->toolTip(), reason);
    QCOMPARE(w.Label1->accessibleDescription(), reason);
    QCOMPARE(w.FlatEdit1->text(), text);
    int warnings = 0;
    for (const QString &m : messages->messages())
        warnings += m.startsWith(QStringLiteral("vaziv.frontend ")) && m.contains(reason) ? 1 : 0;
    QCOMPARE(warnings, 1);
    QVERIFY(!messages->mentions(text.toUtf8()) && !messages->mentions("secretvalue42"));
    messages.reset();

    // A key that edits nothing leaves the refusal standing; the next edit's count replaces the reason.
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    QTest::keyClick(w.FlatEdit1, Qt::Key_X);
    QVERIFY(w.Label1->text().endsWith(QStringLiteral(" characters left.")));
    QVERIFY(w.Label1->toolTip().isEmpty() && w.Label1->accessibleDescription().isEmpty());
}

void tst_MainWindow::refusalShownAsText_data()
{
    QTest::addColumn<QString>("words");
    QTest::newRow("bold") << QStringLiteral("<b>not</b> allowed");
    QTest::newRow("link") << QStringLiteral("see <a href=\"https://elsewhere.example/\">here</a>");
    // Rendered, it would read the endless file for an image and take the program down on hover.
    QTest::newRow("image") << QStringLiteral("<img src=\"/dev/zero\">");
    QTest::newRow("entity") << QStringLiteral("a &amp; b &lt;c&gt;");
}

// The service's words in the status line's tool tip read as the service wrote them, markup and all, when
// the pointer rests on it.
void tst_MainWindow::refusalShownAsText()
{
    QFETCH(QString, words);
    qputenv("VAZIV_API_VERSION", "2");
    QVERIFY(home->writeLogin("tok\r\nsecretvalue42\r\n"));
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), words}, {QStringLiteral("status"), 403}})
            .toJson(QJsonDocument::Compact);
    TestPeer peer([body](const QByteArray &, QTcpSocket *socket) {
        socket->write("HTTP/1.0 403 Forbidden\r\nContent-Type: application/problem+json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    });
    Client->URLTwit = peer.base() + QStringLiteral("/2/tweets");

    post(w, QStringLiteral("kept words"));
    QTRY_COMPARE(w.Label1->text(), QStringLiteral("Error communicating with Twitter."));
    const QString reason =
        QStringLiteral("the service says: ") + words + QStringLiteral(" (HTTP status 403)");
    QCOMPARE(w.Label1->toolTip(), reason);
    QCOMPARE(w.Label1->accessibleDescription(), reason);
    QCOMPARE(rendered(w.Label1->text(), w.Label1->textFormat()), w.Label1->text());

    const QPoint inside = w.Label1->rect().center();
    QHelpEvent hover(QEvent::ToolTip, inside, w.Label1->mapToGlobal(inside));
    QApplication::sendEvent(w.Label1, &hover);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(rendered(QToolTip::text(), Qt::AutoText).simplified(), reason);
    QToolTip::hideText();
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("kept words"));
}

// A file's name, and the maker's address from the settings, are shown as written in the boxes and labels.
void tst_MainWindow::fileNamesShownAsText()
{
    const QString markup = QStringLiteral("<b>bold</b> <img src=\"x\">");
    const QString configHome = home->path() + u'/' + markup;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    const QString folder = configHome + QStringLiteral("/Vaziv");
    QVERIFY(QDir().mkpath(folder));
    // A FIFO in the credential file's place: the box at the start names it.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/twitsettings")).constData(), 0600), 0);
    const QByteArray maker = qgetenv("VAZIV_MAKER_URL");
    qputenv("VAZIV_MAKER_URL", "https://maker.example.org/?<b>x</b>");
    const auto restore = qScopeGuard([&] { qputenv("VAZIV_MAKER_URL", maker); });

    std::optional<ModalCatcher> catcher(std::in_place);
    TPirlMain w;
    QCOMPARE(catcher->texts.size(), 1);
    QVERIFY2(catcher->texts.first().contains(markup), qPrintable(catcher->texts.first()));
    QCOMPARE(rendered(catcher->texts.first(), catcher->formats.first()), catcher->texts.first());
    catcher.reset();
    QCOMPARE(rendered(w.Label2->text(), w.Label2->textFormat()),
             QStringLiteral("https://maker.example.org/?<b>x</b>"));

    // The box that says the login could not be saved, naming the file.
    QVERIFY(QFile::remove(folder + QStringLiteral("/twitsettings")));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/twitsettings/taken")));
    w.SaveSettings();
    QPointer<QMessageBox> box = w.findChild<QMessageBox *>(QStringLiteral("SaveFailedMessage"));
    QVERIFY(box);
    QVERIFY2(box->text().contains(markup), qPrintable(box->text()));
    QCOMPARE(rendered(box->text(), box->textFormat()), box->text());
    box->done(QMessageBox::Ok);

    // The keys dialog's reason line.
    TKeysDialog keys(&w, markup);
    QCOMPARE(rendered(keys.ErrorLabel->text(), keys.ErrorLabel->textFormat()), markup);
}

// A status longer than its room is elided there, never drawn over the maker's link; its whole text stays
// in the accessible name and heads the tool tip.
void tst_MainWindow::longStatusStaysInItsRoom()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString text =
        QStringLiteral("Error communicating with Twitter. Not sent to @localuser@localhost.");
    w.showStatus(text, QStringLiteral("The reason."), TPirlMain::StatusKind::Failure);
    QCOMPARE(w.Label1->text(), text);
    QVERIFY2(
        w.Label1->geometry().right() < w.Label2->geometry().left(),
        qPrintable(QStringLiteral("%1 against %2").arg(w.Label1->geometry().right()).arg(w.Label2->x())));
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(w.Label1);
    QVERIFY(status);
    QCOMPARE(status->text(QAccessible::Name), text);
    const QPoint inside = w.Label1->rect().center();
    QHelpEvent help(QEvent::ToolTip, inside, w.Label1->mapToGlobal(inside));
    QApplication::sendEvent(w.Label1, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(rendered(QToolTip::text(), Qt::AutoText).simplified(), text + QStringLiteral(" The reason."));

    // A short one has its own size and its reason alone.
    w.showStatus(QStringLiteral("Message sent."), QString(), TPirlMain::StatusKind::Success);
    QVERIFY(w.Label1->width() < w.Label2->x() - w.Label1->x() - 8);
    QToolTip::hideText();
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
