// The real window under the offscreen platform, against the local service and a scripted peer on loopback.
#include "CredentialStore.h"
#include "LocalService.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QToolButton>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using TestSupport::ScopedHome;
using TestSupport::TestPeer;

namespace {

const QString ConsumerKey = QStringLiteral("AbCdEfGhIjKlMnOpQrStUv");
const QString ConsumerSecret = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789xyz");

QColor statusColor(const TPirlMain &w)
{
    return w.Label1->palette().color(QPalette::WindowText);
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Answers the next modal box with OK and keeps its text.
class ModalCatcher : public QObject
{
public:
    QStringList texts;
    QStringList titles;
    ModalCatcher()
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                titles << box->windowTitle();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }

private:
    QTimer timer;
};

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

private:
    void writeLogin(const QByteArray &bytes);
    void post(TPirlMain &w, const QString &text);

    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<LocalService> service;
    QStringList opened;
};

void tst_MainWindow::initTestCase()
{
    qputenv("VAZIV_CONSUMER_KEY", ConsumerKey.toLatin1());
    qputenv("VAZIV_CONSUMER_SECRET", ConsumerSecret.toLatin1());
    qputenv("VAZIV_MAKER_URL", "https://maker.example.org");
    qputenv("VAZIV_MAKER_SITE", "maker.example.org");
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_MainWindow::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    service = std::make_unique<LocalService>(ConsumerKey, ConsumerSecret);
    QVERIFY2(service->listen(0), qPrintable(service->errorString()));
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(service->serverPort());
    qputenv("VAZIV_API_BASE", base);
    qputenv("VAZIV_WEB_BASE", base);
    opened.clear();
}

void tst_MainWindow::cleanup()
{
    service.reset();
    home.reset();
}

void tst_MainWindow::writeLogin(const QByteArray &bytes)
{
    const QString folder = home->configHome() + QStringLiteral("/Vaziv");
    QVERIFY(QDir().mkpath(folder));
    QFile f(folder + QStringLiteral("/twitsettings"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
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
    writeLogin("tok-1\r\nplainsecret\r\n");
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
    const QString folder = home->configHome() + QStringLiteral("/Vaziv");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/twitsettings");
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
    QTest::newRow("150") << true << a150 << "-10 characters left." << QString(140, u'a');
    QTest::newRow("140") << true << QString(140, u'a') << "0 characters left." << QString(140, u'a');
    QTest::newRow("0") << true << QString() << "140 characters left." << QString();
    // The cut takes 140 code units even where that parts a surrogate pair.
    QTest::newRow("surrogate-boundary")
        << true << QString(139, u'a') + emoji << "-1 characters left." << QString(139, u'a') + emoji.at(0);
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
        writeLogin("tok\r\nsec\r\n");
    TPirlMain w;
    QCOMPARE(LoggedIn, loggedIn);
    const QColor colorBefore = statusColor(w);
    w.FlatEdit1->setText(text);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Shift);
    QCOMPARE(w.Label1->text(), label);
    QCOMPARE(w.FlatEdit1->text(), after);
    QCOMPARE(statusColor(w), colorBefore);
}

void tst_MainWindow::enterOnlyCounts()
{
    writeLogin("tok\r\nsec\r\n");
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
    writeLogin("tok\r\nsec\r\n");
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
    const QString path = home->configHome() + QStringLiteral("/Vaziv/twitsettings");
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
    writeLogin("tok\r\nsec\r\n");
    const QString path = home->configHome() + QStringLiteral("/Vaziv/twitsettings");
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
    writeLogin("tok\r\nsec\r\n");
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
}

void tst_MainWindow::postStartFails()
{
    writeLogin("tok\r\nsec\r\n");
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
    QCOMPARE(w.windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});
    QCOMPARE(w.Label2->text(), QStringLiteral("https://maker.example.org"));
    QCOMPARE(w.Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(w.font().pixelSize(), 11);

    // Dragging by a free point moves the window (no window manager here, so by the plain move).
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint before = w.pos();
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(300, 40));
    QMouseEvent move(QEvent::MouseMove, QPointF(330, 45), w.mapToGlobal(QPointF(330, 45)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent first(QEvent::MouseMove, QPointF(300, 40), w.mapToGlobal(QPointF(300, 40)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &first);
    QApplication::sendEvent(&w, &move);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(330, 45));
    QTRY_COMPARE(w.pos(), before + QPoint(30, 5));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
