#include "TwitMain.h"

#include "Config.h"
#include "CredentialStore.h"
#include "KeysDialog.h"
#include "ShellOpen.h"
#include "TwitterLib.h"
#include "WindowMenu.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStyleHints>
#include <QToolButton>
#include <QWindow>

#include "icons/send.xpm"
#include "icons/setup.xpm"
#include "icons/vaziv.xpm"

Q_LOGGING_CATEGORY(lcFrontEnd, "vaziv.frontend", QtWarningMsg)

bool LoggedIn = false;
TwitterCli *Client = nullptr;

namespace {

constexpr int TwitLimit = 140;
// GNOME's default for how long the cursor keeps blinking after the last key.
constexpr int CursorBlinkTimeoutMs = 10000;

const QColor clRed(255, 0, 0);
const QColor clWhite(255, 255, 255);

QFont windowFont()
{
    // Tahoma at 11 pixels (8 points at 96 dpi); fontconfig substitutes the desktop's sans-serif without it.
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

QToolButton *glyphButton(QWidget *parent, const char *name, const QPixmap &glyph, const QString &hint)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(QIcon(glyph));
    button->setIconSize(glyph.size());
    // The hint names the button for screen readers; tool tips stay off, as the window shows no hints.
    button->setAccessibleName(hint);
    button->setFont(windowFont());
    return button;
}

} // namespace

bool IsAllDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c.unicode() < u'0' || c.unicode() > u'9')
            return false;
    return true;
}

QString ApplicationTitle()
{
    return QStringLiteral("Vaziv 0.1 by ") + Vaziv::Config::makerSite();
}

TPirlMain::TPirlMain(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("PirlMain"));
    setWindowTitle(ApplicationTitle());
    setWindowIcon(QIcon(QPixmap(vaziv_xpm)));
    setFixedSize(498, 53);
    setFont(windowFont());

    // Created in stacking order: the input line last, on top.
    JvSpeedButton1 = glyphButton(this, "JvSpeedButton1", QPixmap(send_xpm), QStringLiteral("Send"));
    JvSpeedButton1->setGeometry(471, 5, 25, 25);

    Label1 = new QLabel(QStringLiteral("Login required, press settings button"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 33, 177, 13);
    Label1->adjustSize();

    Label2 = new QLabel(Vaziv::Config::makerUrl(), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(392, 33, 75, 13);
    QFont linkFont(QStringLiteral("Segoe UI"));
    linkFont.setStyleHint(QFont::SansSerif);
    linkFont.setPixelSize(11);
    Label2->setFont(linkFont);
    QPalette linkPalette = Label2->palette();
    linkPalette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    Label2->setPalette(linkPalette);
    Label2->setCursor(Qt::PointingHandCursor);
    auto *glow = new QGraphicsDropShadowEffect(Label2);
    glow->setOffset(0, 0);
    glow->setBlurRadius(3 * 2);
    glow->setColor(Qt::white);
    Label2->setGraphicsEffect(glow);
    // Labels size to their text. The link keeps its right edge clear of the buttons, so a longer address
    // or a wider fallback font grows it to the left.
    Label2->adjustSize();
    Label2->move(qMin(392, 392 + 75 - Label2->width()), 33);
    Label2->installEventFilter(this);
    Label1->installEventFilter(this);

    JvSpeedButton2 =
        glyphButton(this, "JvSpeedButton2", QPixmap(setup_xpm), QStringLiteral("Setup twitter login"));
    JvSpeedButton2->setGeometry(471, 26, 25, 25);

    FlatEdit1 = new QLineEdit(this);
    FlatEdit1->setObjectName(QStringLiteral("FlatEdit1"));
    FlatEdit1->setGeometry(8, 8, 457, 19);
    QPalette editPalette = FlatEdit1->palette();
    editPalette.setColor(QPalette::Base, palette().color(QPalette::Button));
    FlatEdit1->setPalette(editPalette);
    FlatEdit1->installEventFilter(this);
    FlatEdit1->setFocus();

    desktopFlashTime = QGuiApplication::styleHints()->cursorFlashTime();
    cursorBlinkTimeout.setSingleShot(true);
    cursorBlinkTimeout.setInterval(CursorBlinkTimeoutMs);
    connect(&cursorBlinkTimeout, &QTimer::timeout, this,
            [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
    cursorBlinkTimeout.start();
    installEventFilter(this);

    connect(JvSpeedButton1, &QToolButton::clicked, this, [this] { JvSpeedButton1Click(JvSpeedButton1); });
    connect(JvSpeedButton2, &QToolButton::clicked, this, [this] { JvSpeedButton2Click(JvSpeedButton2); });
    windowMenu = new TWindowMenu(this);

    FormCreate(this);
}

TPirlMain::~TPirlMain()
{
    // A window destroyed without being closed still lets go of its client.
    delete Client;
    Client = nullptr;
}

void TPirlMain::FormCreate(QObject *)
{
    const StoredLogin stored = LoadSettings();
    if (!stored.error.isEmpty())
        QMessageBox::critical(nullptr, ApplicationTitle(), stored.error);
    LoggedIn = !stored.token.isEmpty() && !stored.tokenSecret.isEmpty();

    delete Client;
    // A secret sealed in the settings file is unsealed when the first request needs it (ProvideConsumerKeys),
    // not before the window shows: that may ask the Secret Service.
    Client =
        new TwitterCli(Vaziv::Config::consumerKey(),
                       Vaziv::Config::consumerSecretSealed() ? QString() : Vaziv::Config::consumerSecret());
    Client->setOnReqDone([this](TwitterCli *sender) { TwitterCallBackProc(sender); });
    if (LoggedIn)
        Client->SetStoredLogin(stored.token, stored.tokenSecret);
    Client->RefURL = Vaziv::Config::makerUrl();

    if (LoggedIn)
        setStatus(QStringLiteral("Ready to send."));
    else
        setStatusColor(clRed);
}

void TPirlMain::FormClose(QObject *)
{
    delete Client;
    Client = nullptr;
}

void TPirlMain::FormMouseMove(QObject *, Qt::MouseButtons Shift, int X, int Y)
{
    if (!(Shift & Qt::LeftButton))
        return;
    if (!dragging) {
        dragging = true;
        dragOffset = QPoint(X, Y);
        // The window manager moves the window as if its title bar were dragged; without one, we move it.
        if (windowHandle() && windowHandle()->startSystemMove()) {
            dragging = false;
            return;
        }
    }
    move(mapToGlobal(QPoint(X, Y)) - dragOffset - (geometry().topLeft() - pos()));
}

void TPirlMain::FlatEdit1KeyUp(QObject *, int, Qt::KeyboardModifiers)
{
    const QString text = FlatEdit1->text();
    if (LoggedIn)
        setStatus(QString::number(TwitLimit - text.size()) + QStringLiteral(" characters left."));
    if (text.size() > TwitLimit)
        FlatEdit1->setText(text.left(TwitLimit));
}

void TPirlMain::JvSpeedButton1Click(QObject *)
{
    const QString text = FlatEdit1->text();
    if (text.isEmpty())
        return;
    if (LoggedIn) {
        setStatus(QStringLiteral("Sending message.."));
        // Emptied before the request starts, so that a failure (even one reported from inside SendTwit)
        // can put the text back.
        sentText = text;
        FlatEdit1->clear();
        ProvideConsumerKeys(Client);
        Client->SendTwit(text);
    } else if (Client->LastReq == trRequestToken) {
        if (IsAllDigits(text)) {
            ProvideConsumerKeys(Client);
            Client->AccessPIN = text;
            Client->RequestAccess();
        } else {
            QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(),
                            QStringLiteral("PIN is wrong, should contain only numbers"), QMessageBox::Ok,
                            this);
            box.setObjectName(QStringLiteral("PinMessage"));
            box.exec();
        }
    }
}

void TPirlMain::JvSpeedButton2Click(QObject *)
{
    // Without the application's keys the login could only fail: ask for them instead.
    if (!ProvideConsumerKeys(Client)) {
        windowMenu->askForKeys();
        return;
    }
    setStatus(QStringLiteral("Authenticating with Twitter..."));
    LoggedIn = false;
    Client->RequestToken();
}

void TPirlMain::Label2Click(QObject *)
{
    Vaziv::shellOpen(Vaziv::Config::makerUrl());
}

void TPirlMain::TwitterCallBackProc(TwitterCli *)
{
    if (Client->LastHttpStatus != 200) {
        setStatusColor(clRed);
        setStatus(QStringLiteral("Error communicating with Twitter."));
        if (Client->LastReq == trTwit && FlatEdit1->text().isEmpty())
            FlatEdit1->setText(sentText);
        sentText.clear();
        return;
    }
    switch (Client->LastReq) {
    case trRequestToken:
        FlatEdit1->setText(QStringLiteral("Enter PIN here and click on Send button"));
        Client->RequestPIN();
        break;
    case trRequestAccess:
        setStatusColor(clWhite);
        setStatus(QStringLiteral("Ready to send."));
        LoggedIn = true;
        FlatEdit1->clear();
        SaveSettings();
        break;
    case trTwit:
        sentText.clear();
        setStatus(QStringLiteral("Message sent."));
        break;
    default:
        break;
    }
}

void TPirlMain::SaveSettings()
{
    QString error;
    if (WriteSettings(Client->AccessToken, Client->AccessTokenSecret, &error))
        return;
    // The login stays usable for this run; say plainly that it will not survive a restart.
    qCWarning(lcFrontEnd).noquote() << "could not save the login:" << error;
    auto *box =
        new QMessageBox(QMessageBox::Warning, ApplicationTitle(),
                        QStringLiteral("The login could not be saved, so it lasts only until Vaziv is "
                                       "closed.\n\n") +
                            error,
                        QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("SaveFailedMessage"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TPirlMain::setStatus(const QString &text, const QString &reason)
{
    Label1->setText(text);
    Label1->setToolTip(reason);
    Label1->setAccessibleDescription(reason);
    Label1->adjustSize();
}

void TPirlMain::setStatusColor(const QColor &color)
{
    QPalette p = Label1->palette();
    p.setColor(QPalette::WindowText, color);
    Label1->setPalette(p);
}

void TPirlMain::wakeCursor()
{
    if (desktopFlashTime > 0 && QGuiApplication::styleHints()->cursorFlashTime() != desktopFlashTime)
        QGuiApplication::styleHints()->setCursorFlashTime(desktopFlashTime);
    cursorBlinkTimeout.start();
}

void TPirlMain::showEvent(QShowEvent *event)
{
    if (!placed) {
        placed = true;
        if (const QScreen *s = screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(s->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

void TPirlMain::closeEvent(QCloseEvent *event)
{
    FormClose(this);
    event->accept();
}

void TPirlMain::mousePressEvent(QMouseEvent *event)
{
    dragging = false;
    QWidget::mousePressEvent(event);
}

void TPirlMain::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (dragging || !childAt(at))
        FormMouseMove(this, event->buttons(), at.x(), at.y());
}

void TPirlMain::mouseReleaseEvent(QMouseEvent *event)
{
    dragging = false;
    QWidget::mouseReleaseEvent(event);
}

bool TPirlMain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FlatEdit1) {
        switch (event->type()) {
        case QEvent::KeyRelease: {
            const auto *key = static_cast<QKeyEvent *>(event);
            FlatEdit1KeyUp(FlatEdit1, key->key(), key->modifiers());
            break;
        }
        case QEvent::KeyPress:
        case QEvent::FocusIn:
        case QEvent::MouseButtonPress:
            wakeCursor();
            break;
        default:
            break;
        }
    } else if (watched == this && event->type() == QEvent::WindowActivate) {
        wakeCursor();
    } else if (watched == Label1 || watched == Label2) {
        // A press on a label is the label's own, never the start of a drag.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
            return true;
        case QEvent::MouseButtonRelease:
            if (watched == Label2 && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton &&
                Label2->rect().contains(static_cast<QMouseEvent *>(event)->position().toPoint()))
                Label2Click(Label2);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}
