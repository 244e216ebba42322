#include "TwitMain.h"

#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "BarInstance.h"
#include "BarLook.h"
#include "BringToFront.h"
#include "Config.h"
#include "ConsumerKeys.h"
#include "CredentialStore.h"
#include "DataProtection.h"
#include "Glyphs.h"
#include "HttpCli.h"
#include "ImageStrip.h"
#include "KeysDialog.h"
#include "LinkCard.h"
#include "LinkCardMaker.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "PostText.h"
#include "Poster.h"
#include "ShellOpen.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"
#include "UnsentPosts.h"
#include "VazivVersion.h"
#include "WindowAccessible.h"
#include "WindowMenu.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStyleHints>
#include <QToolButton>
#include <QToolTip>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "icons/vaziv.xpm"

Q_LOGGING_CATEGORY(lcFrontEnd, "vaziv.frontend", QtWarningMsg)

bool LoggedIn = false;
QPointer<TwitterCli> Client;

namespace {

// The status line within its own room: a text longer than the room is drawn elided (its tool tip then
// begins with the whole of it). Its text, and so its accessible name, stays whole.
class StatusLabel : public QLabel
{
public:
    using QLabel::QLabel;

    bool elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QRect room = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
        style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

// A tool tip's plain text as escaped markup in lines of a readable width: left to itself, Qt wraps a short
// tool tip of markup after three or four words.
QString readableTip(const QString &plain)
{
    constexpr qsizetype Width = 64;
    QStringList lines;
    for (const QString &paragraph : plain.split(u'\n')) {
        QString line;
        for (const QString &word : paragraph.split(u' ', Qt::SkipEmptyParts)) {
            if (!line.isEmpty() && line.size() + 1 + word.size() > Width) {
                lines.append(line);
                line.clear();
            }
            // Joined by no-break spaces: the tool tip breaks only where these lines end.
            line += (line.isEmpty() ? QString() : QString(QChar(QChar::Nbsp))) + word;
        }
        lines.append(line);
    }
    return Qt::convertFromPlainText(lines.join(u'\n'), Qt::WhiteSpaceNormal);
}

constexpr int TwitLimit = 140;
// GNOME's default for how long the cursor keeps blinking after the last key.
constexpr int CursorBlinkTimeoutMs = 10000;
// How long a connection made while the text is typed is held after the last key.
constexpr int ReadyConnectionHoldMs = 30000;

const QColor clRed(255, 0, 0);
const QColor clWhite(255, 255, 255);

const QString PinPrompt = QStringLiteral("Enter PIN here and click on Send button");

// The prompts the line shows for a login, the service's or another network's: never a draft, a kept text or
// a post, also when one comes back from a draft written before this was so.
bool isLoginPrompt(const QString &text)
{
    static const QRegularExpression codePrompt(
        QStringLiteral("\\AEnter the code from \\S+ here and click on Send button\\z"));
    return text == PinPrompt || codePrompt.match(text).hasMatch();
}
const QString KeptNotice = QStringLiteral("Earlier text not sent: press Up to get it back.");
const QString KeptMayHavePostedNotice =
    QStringLiteral("Earlier text may have been posted: press Up to get it back and check before sending it "
                   "again.");

// Behind the status line when its colour does not stand out from the window: dark enough for pure red.
const QColor StatusBacking(16, 16, 16);

QToolButton *glyphButton(QWidget *parent, const char *name, Glyph glyph, const QString &hint,
                         const QString &toolTip)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(glyphSize(glyph));
    // The hint names the button for screen readers; the tool tip also names its keys, for whoever has
    // only a picture to go by.
    button->setAccessibleName(hint);
    button->setToolTip(toolTip);
    button->setFont(windowFont());
    return button;
}

// Why a stored login is not used, with what the user can do about it; logged once as well. Names no secret.
QString lostLoginReason(const QString &why, bool keyOutOfReach)
{
    qCWarning(lcFrontEnd).noquote() << "The saved login cannot be used:" << why;
    const QString remedy = keyOutOfReach
                               ? QStringLiteral("Unlock the desktop's keyring (or start it) and start Vaziv "
                                                "again, or log in again with the settings button.")
                               : QStringLiteral("Log in again with the settings button.");
    return QStringLiteral("The saved login cannot be opened. ") + why + u' ' + remedy;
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

TPirlMain::TPirlMain(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("PirlMain"));
    setProperty(AccessibleKind, QStringLiteral("window"));
    setWindowTitle(ApplicationTitle());
    setWindowIcon(QIcon(QPixmap(vaziv_xpm)));
    setFixedSize(498, 53);
    setFont(windowFont());

    // Created in stacking order: the input line last, on top.
    JvSpeedButton1 = glyphButton(this, "JvSpeedButton1", Glyph::Send, QStringLiteral("Send"),
                                 QStringLiteral("Send (Ctrl+Return)"));
    JvSpeedButton1->setGeometry(471, 5, 25, 25);

    static const bool factoryInstalled = [] {
        QAccessible::installFactory(windowAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    Label1 = new StatusLabel(this);
    Label1->setProperty(AccessibleKind, QStringLiteral("status"));
    // Its texts are the window's own, and its tool tip holds words from outside: never markup (see
    // eventFilter).
    Label1->setTextFormat(Qt::PlainText);
    Label1->setText(QStringLiteral("Login required, press settings button"));
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 33, 177, 13);
    Label1->adjustSize();

    Label2 = new QLabel(this);
    Label2->setProperty(AccessibleKind, QStringLiteral("link"));
    // The address comes from the environment or the settings file.
    Label2->setTextFormat(Qt::PlainText);
    Label2->setText(Vaziv::Config::makerUrl());
    Label2->setObjectName(QStringLiteral("Label2"));
    // Reached by Tab after the input line, and opened with Return or Space like a link in a browser.
    // Polished first: a label that takes the focus when it is polished gets a whole text document to lay
    // out its text, the biggest single cost of the window before its first paint, and draws the very same
    // pixels of plain text without it.
    Label2->ensurePolished();
    Label2->setFocusPolicy(Qt::TabFocus);
    Label2->setGeometry(392, 33, 75, 13);
    QFont linkFont(QStringLiteral("Segoe UI"));
    linkFont.setStyleHint(QFont::SansSerif);
    linkFont.setPixelSize(11);
    Label2->setFont(linkFont);
    Label2->setCursor(Qt::PointingHandCursor);
    auto *glow = new QGraphicsDropShadowEffect(Label2);
    glow->setOffset(0, 0);
    glow->setBlurRadius(3 * 2);
    Label2->setGraphicsEffect(glow);
    // Labels size to their text. The link keeps its right edge clear of the buttons, so a longer address
    // or a wider fallback font grows it to the left.
    Label2->adjustSize();
    Label2->move(qMin(392, 392 + 75 - Label2->width()), 33);
    Label2->installEventFilter(this);
    Label1->installEventFilter(this);
    // Assistive technology presses the link this way.
    connect(Label2, &QLabel::linkActivated, this, [this] { Label2Click(Label2); });

    JvSpeedButton2 = glyphButton(this, "JvSpeedButton2", Glyph::Key, QStringLiteral("Setup twitter login"),
                                 QStringLiteral("Set up the login (Ctrl+L)"));
    JvSpeedButton2->setGeometry(471, 26, 25, 25);

    FlatEdit1 = new QLineEdit(this);
    FlatEdit1->setObjectName(QStringLiteral("FlatEdit1"));
    FlatEdit1->setGeometry(8, 8, 457, 19);
    // A long paste stays whole until a key release cuts it to the limit.
    FlatEdit1->setMaxLength(std::numeric_limits<int>::max());
    FlatEdit1->setAccessibleName(QStringLiteral("Text to send"));
    FlatEdit1->setAccessibleDescription(
        QStringLiteral("A status update of at most 140 characters, or the PIN during the login. "
                       "Ctrl+Return sends it, Ctrl+L starts the login."));
    applyTheme();
    FlatEdit1->installEventFilter(this);
    // The PIN prompt stands in the line as a placeholder would: the first edit replaces all of it.
    connect(FlatEdit1, &QLineEdit::textEdited, this, &TPirlMain::replacePrompt);
    connect(FlatEdit1, &QLineEdit::textEdited, this, [this] {
        // The count that follows is no refusal: it takes the window's text colour again.
        if (std::exchange(refusalStands, false) &&
            (LoggedIn || (accountsFlow && accountsFlow->othersChosen())))
            setStatusColor(palette().color(QPalette::WindowText));
    });
    FlatEdit1->setFocus();

    // Keys for what the buttons do, as the buttons take no focus. They act as a click does.
    const auto addShortcut = [this](const QKeySequence &keys, QToolButton *button) {
        auto *shortcut = new QShortcut(keys, this);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, button, [this, button] {
            shortcutFired = true;
            button->click();
        });
    };
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), JvSpeedButton1);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), JvSpeedButton1);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), JvSpeedButton2);

    desktopFlashTime = QGuiApplication::styleHints()->cursorFlashTime();
    cursorBlinkTimeout.setObjectName(QStringLiteral("cursorBlinkTimeout"));
    cursorBlinkTimeout.setParent(this);
    cursorBlinkTimeout.setSingleShot(true);
    cursorBlinkTimeout.setInterval(CursorBlinkTimeoutMs);
    connect(&cursorBlinkTimeout, &QTimer::timeout, this,
            [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
    // Started when the window is activated, where the cursor blinks, and stopped when it is left: a window
    // that never gets the focus, or has lost it, has no timer of its own to wake it.
    installEventFilter(this);

    connect(JvSpeedButton1, &QToolButton::clicked, this, [this] { JvSpeedButton1Click(JvSpeedButton1); });
    connect(JvSpeedButton2, &QToolButton::clicked, this, [this] { JvSpeedButton2Click(JvSpeedButton2); });
    windowMenu = new TWindowMenu(this);
    outbox = new Vaziv::Outbox::Outbox(Vaziv::Outbox::defaultFolder(), this);
    flow = new PostFlow(outbox, this);
    flow->setWindow(this);
    imageStrip = new TImageStrip(this, flow);
    connect(flow, &PostFlow::imagesPostEnded, imageStrip, &TImageStrip::postEnded);
    connect(flow->serviceAccount(), &Vaziv::Posting::TwitterAccount::step, this,
            [this](int image, const QString &what) {
                setStatus(QStringLiteral("Sending message.. (%1 of image %2)").arg(what).arg(image + 1));
            });

    outbox->setDraftSource([this] { return draftToKeep(); });
    // Only a clock reading per change: the draft is written once typing rests.
    connect(FlatEdit1, &QLineEdit::textChanged, outbox, &Vaziv::Outbox::Outbox::draftEdited);
    connect(FlatEdit1, &QLineEdit::textChanged, flow, &PostFlow::lineEdited);
    connect(outbox, &Vaziv::Outbox::Outbox::problem, this, &TPirlMain::noteUnsentProblem);

    FormCreate(this);
}

// What follows the desktop's theme, also when it changes while the window is open.
void TPirlMain::applyTheme()
{
    const QPalette window = palette();
    JvSpeedButton1->setIcon(glyphIcon(Glyph::Send, window));
    JvSpeedButton2->setIcon(glyphIcon(Glyph::Key, window));

    QPalette link = window;
    const QColor linkText = linkColor(window);
    link.setColor(QPalette::WindowText, linkText);
    Label2->setPalette(link);
    if (auto *glow = qobject_cast<QGraphicsDropShadowEffect *>(Label2->graphicsEffect()))
        glow->setColor(glowColor(linkText));
    FlatEdit1->setPalette(inputLinePalette(window));
}

// A window destroyed without being closed still lets go of its client, as its member, keeps its draft and
// lets go of the connections made for its text.
TPirlMain::~TPirlMain()
{
    outbox->saveDraftNow();
    THttpCli::dropPreparedConnections();
}

void TPirlMain::FormCreate(QObject *)
{
    const StoredLogin stored = LoadSettings();
    if (!stored.error.isEmpty()) {
        // The message names a file, whose name may hold anything.
        QMessageBox box(QMessageBox::Critical, ApplicationTitle(), stored.error, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    LoggedIn = !stored.token.isEmpty() && !stored.tokenSecret.isEmpty();
    if (!stored.token.isEmpty() && !stored.sealedSecret.isEmpty()) {
        LoggedIn = true;
        storedSecret = StoredSecret::Sealed;
        storedToken = stored.token;
        sealedSecret = stored.sealedSecret;
    }

    // A secret sealed in the settings file is unsealed when the first request needs it (ProvideConsumerKeys),
    // not before the window shows: that may ask the Secret Service.
    adoptClient(std::make_unique<TwitterCli>(
        Vaziv::Config::consumerKey(),
        Vaziv::Config::consumerSecretSealed() ? QString() : Vaziv::Config::consumerSecret()));
    if (LoggedIn)
        client->SetStoredLogin(stored.token, stored.tokenSecret);
    loginFromFile = LoggedIn;
    if (Vaziv::Config::oauth2Login())
        setUpOAuth2(stored.token, stored.tokenSecret);

    if (LoggedIn)
        setStatus(QStringLiteral("Ready to send."));
    else
        setStatusColor(clRed);
    if (!LoggedIn && !stored.token.isEmpty() && !stored.secretProblem.isEmpty())
        setStatus(Label1->text(), lostLoginReason(stored.secretProblem, false));

    accountsFlow = new TAccountsFlow(this, this);
    const QString accountsProblem = accountsFlow->load();
    accountsFlow->setPoster(flow->poster());
    if (!LoggedIn && accountsFlow->othersChosen()) {
        // Posts can go to the other accounts while the service has no login.
        setStatusColor(palette().color(QPalette::WindowText));
        setStatus(
            QStringLiteral("Ready to send."),
            QStringLiteral("Twitter needs its login (the settings button); the other accounts are ready."));
    }
    if (!accountsProblem.isEmpty())
        setStatus(Label1->text(), Label1->toolTip().isEmpty() ? accountsProblem
                                                              : Label1->toolTip() + u'\n' + accountsProblem);
    restoreUnsent();
    describeInputLine();
}

void TPirlMain::FormClose(QObject *)
{
    // Closing asks nothing and keeps everything: the draft now, a post in flight as it stands on disk
    // (sent, with no answer yet: the next start says it may have been posted).
    outbox->saveDraftNow();
    // Closing ends the program, and a request still in flight with it, without waiting for its reply.
    flow->close();
    THttpCli::dropPreparedConnections();
    flow->setServiceClient(nullptr);
    client.reset();
}

void TPirlMain::adoptClient(std::unique_ptr<TwitterCli> fresh)
{
    // A post on its way through the old client ends here: it comes back, saying that it may have been
    // posted, and those waiting behind it come back unsent.
    flow->startRequest([] {});
    client = std::move(fresh);
    Client = client.get();
    client->setOnReqDone([this](TwitterCli *sender) { TwitterCallBackProc(sender); });
    client->RefURL = Vaziv::Config::makerUrl();
    flow->setServiceClient(client.get());
}

void TPirlMain::renewClient()
{
    adoptClient(std::make_unique<TwitterCli>(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret()));
}

void TPirlMain::startServiceLogin()
{
    LoggedIn = false;
    JvSpeedButton2Click(JvSpeedButton2);
}

void TPirlMain::showLoggedOut()
{
    LoggedIn = false;
    renewClient();
    setStatusColor(clRed);
    setStatus(QStringLiteral("Login required, press settings button"));
}

void TPirlMain::FormMouseMove(QObject *, Qt::MouseButtons Shift, int X, int Y)
{
    if (!(Shift & Qt::LeftButton))
        return;
    if (!dragging) {
        dragging = true;
        dragOffset = dragStart.value_or(QPoint(X, Y));
        // On Wayland only the compositor can move a window: it does so as if the title bar were dragged.
        // On X11 the window manager's move (Qt's system move) misses the button's release under openbox
        // and xfwm4 and follows the pointer until the next click, so the window moves itself there: it
        // holds the pointer from the press, sees the release and stops at it.
        if (QGuiApplication::platformName() != QLatin1String("xcb") && windowHandle() &&
            windowHandle()->startSystemMove()) {
            dragging = false;
            return;
        }
    }
    // The pointer's place on the screen as the event gave it: an event's place in the window is where the
    // window stood when the event was made, and a quick drag has moved it since.
    const QPoint global = dragPointer ? *dragPointer : mapToGlobal(QPoint(X, Y));
    move(global - dragOffset - (geometry().topLeft() - pos()));
}

void TPirlMain::FlatEdit1KeyUp(QObject *, int, Qt::KeyboardModifiers)
{
    const QString text = FlatEdit1->text();
    describeInputLine();
    // The code of a Mastodon login is no post: neither counted nor cut.
    if (accountsFlow && accountsFlow->waitingForCode())
        return;
    // A refusal is read before the count takes its place: the release of the keys that caused it (Ctrl+V)
    // keeps it, an edit of the line ends it.
    if (refusalStands)
        return;
    if (!text.isEmpty())
        prepareConnections();
    // A post to other accounts too: the least room among them, and the tightest cut.
    if (accountsFlow && accountsFlow->othersChosen() && !(!LoggedIn && client->LastReq == trRequestToken)) {
        // The count is of what the line holds once cut, never of what the cut is about to take.
        const QString cut = accountsFlow->cut(text);
        const TAccountsFlow::Room room = accountsFlow->room(cut);
        setStatus(QString::number(room.left) + QStringLiteral(" characters left."), room.reason);
        if (cut != text) {
            if (text.startsWith(cut))
                cutAtLimit(cut.size());
            else
                FlatEdit1->setText(cut);
        }
        return;
    }
    if (client && client->apiVersion() == 2) {
        // Today's service counts a weight, not code units, up to 280. It also charges more to post a
        // link; the note names no price, since prices change.
        bool holdsLink = false;
        const int weight = WeightedLength(text, &holdsLink);
        const QString cut = weight > WeightedLimit ? CutToWeight(text) : text;
        if (LoggedIn)
            setStatus(QString::number(WeightedLimit - WeightedLength(cut)) +
                          QStringLiteral(" characters left."),
                      holdsLink ? QStringLiteral("This post holds a link: the service charges more for posts "
                                                 "with links.")
                                : QString());
        if (cut != text)
            cutAtLimit(cut.size());
        return;
    }
    if (LoggedIn)
        setStatus(QString::number(TwitLimit - qMin(text.size(), qsizetype(TwitLimit))) +
                  QStringLiteral(" characters left."));
    if (text.size() > TwitLimit)
        cutAtLimit(TwitLimit);
}

void TPirlMain::describeInputLine()
{
    // What a screen reader says of the line follows what it takes now: a login's code, or a post whose
    // limit is the least room among the chosen accounts.
    QString description;
    if (accountsFlow && accountsFlow->waitingForCode())
        description = QStringLiteral("The code of the Mastodon login. Ctrl+Return sends it.");
    else if (!LoggedIn && client && client->LastReq == trRequestToken)
        description = QStringLiteral("The PIN of the login. Ctrl+Return sends it.");
    else {
        const int limit = accountsFlow && accountsFlow->othersChosen() ? accountsFlow->room(QString()).left
                          : client && client->apiVersion() == 2        ? WeightedLimit
                                                                       : TwitLimit;
        description = QStringLiteral("A status update of at most %1 characters. Ctrl+Return sends it, Ctrl+L "
                                     "starts the login.")
                          .arg(limit);
    }
    if (FlatEdit1->accessibleDescription() != description)
        FlatEdit1->setAccessibleDescription(description);
}

void TPirlMain::cutAtLimit(qsizetype keep)
{
    const QString text = FlatEdit1->text();
    // Deleted as a selection, not replaced with setText(), so that the line's own undo brings it back.
    FlatEdit1->setSelection(int(keep), int(text.size() - keep));
    FlatEdit1->del();
    // The count goes by the counter's own units: code units for the classic limit, code points for the
    // weighted one, whose weights are no characters.
    const qsizetype cut = client && client->apiVersion() == 2 ? QStringView(text).sliced(keep).toUcs4().size()
                                                              : text.size() - keep;
    const QString note = (cut == 1 ? QStringLiteral("1 character was cut at the limit")
                                   : QStringLiteral("%1 characters were cut at the limit").arg(cut)) +
                         QStringLiteral("; Ctrl+Z brings them back.");
    // After what the count said (the room, a link), and in place of the note of an earlier cut.
    QStringList lines = Label1->toolTip().split(u'\n', Qt::SkipEmptyParts);
    lines.removeIf(
        [](const QString &line) { return line.endsWith(QStringLiteral("; Ctrl+Z brings them back.")); });
    lines.append(note);
    setStatus(Label1->text(), lines.join(u'\n'));
}

// While the text is typed, the connection of each account it will go to is made, so that the post goes out
// the moment it is sent. Only for a window the user types in, with somewhere to post to.
void TPirlMain::prepareConnections()
{
    if (!isActiveWindow() || (!LoggedIn && client->LastReq == trRequestToken))
        return;
    flow->prepareConnections(ReadyConnectionHoldMs);
}

void TPirlMain::JvSpeedButton1Click(QObject *)
{
    const QString text = FlatEdit1->text();
    if (text.isEmpty())
        return;
    if (takePastedLogin(text))
        return;
    // A prompt left in the line (a login given up, a start after one) is nothing to post.
    if (isLoginPrompt(text) && !(accountsFlow && accountsFlow->waitingForCode()) &&
        !(client && client->LastReq == trRequestToken && !LoggedIn))
        return;
    if (accountsFlow && accountsFlow->waitingForCode()) {
        // The code goes to the login and leaves the line at once; nothing of it is kept.
        FlatEdit1->clear();
        accountsFlow->submitCode(text);
        return;
    }
    // Pictures go with the post to every account it goes to, the service's login or not.
    const bool canPost =
        LoggedIn || (accountsFlow && accountsFlow->othersChosen() && client->LastReq != trRequestToken);
    if (canPost && imageStrip && (imageStrip->count() > 0 || imageStrip->preparing())) {
        // Pictures are signed with the login's secret: it is opened first, and the post sent again then.
        if (LoggedIn && storedSecret != StoredSecret::None) {
            openStoredSecret();
            setStatus(QStringLiteral("Opening the saved login; send again in a moment."));
            return;
        }
        imageStrip->send(text);
        return;
    }
    if (LoggedIn && storedSecret != StoredSecret::None) {
        // Never sent unsigned: the post goes once the stored secret is open. One post waits at a time; a
        // further text stays in the line.
        if (flow->holding())
            return;
        setStatus(QStringLiteral("Sending message.."));
        flow->hold(text);
        FlatEdit1->clear();
        outbox->saveDraftNow();
        openStoredSecret();
    } else if (LoggedIn ||
               (accountsFlow && accountsFlow->othersChosen() && client->LastReq != trRequestToken)) {
        setStatus(QStringLiteral("Sending message.."));
        // A link's card still coming is waited for a little (LinkCardMaker::SendWaitMs at most), never more:
        // then the post goes without it.
        if (!cardAsked && PostFlow::wantsLinkCard(flow->targets()) &&
            flow->linkCards()->state() == Vaziv::Bluesky::LinkCardMaker::State::Coming) {
            flow->linkCards()->cardForSend(this, [this, text](const Vaziv::Posting::LinkCard &card) {
                if (FlatEdit1->text() != text)
                    return;
                cardAsked = true;
                sendCard = card;
                JvSpeedButton1Click(nullptr);
                cardAsked = false;
                sendCard = {};
            });
            return;
        }
        const Vaziv::Posting::LinkCard card =
            cardAsked ? sendCard
            : PostFlow::wantsLinkCard(flow->targets()) &&
                    flow->linkCards()->state() == Vaziv::Bluesky::LinkCardMaker::State::Ready &&
                    flow->linkCards()->link() == Vaziv::Bluesky::firstLink(text)
                ? flow->linkCards()->madeCard()
                : Vaziv::Posting::LinkCard();
        // With another account checked, the post goes to every checked one; otherwise to the service
        // alone, as it always has.
        QStringList ids;
        const Vaziv::Posting::Post post = flow->begin(text, &ids, {}, PostFlow::Origin::Draft, card);
        // Emptied before the request starts, so that a failure (even one reported from inside SendTwit)
        // can put the text back. The draft that held the text goes from the disk now, not after the pause:
        // were the post confirmed within it and the program then killed, the draft would bring back as
        // never sent a text that was posted.
        FlatEdit1->clear();
        outbox->saveDraftNow();
        ProvideConsumerKeys(client.get());
        flow->queuePost(post, [this, post, ids] { flow->send(post, ids); });
    } else if (client->LastReq == trRequestToken) {
        if (IsAllDigits(text)) {
            ProvideConsumerKeys(client.get());
            client->AccessPIN = text;
            flow->startRequest([this] { client->RequestAccess(); });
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
    // A Client ID entered since the start turns the OAuth 2.0 login on from now.
    if (!oauth2 && Vaziv::Config::oauth2Login())
        setUpOAuth2(client->AccessToken, client->AccessTokenSecret);
    if (oauth2) {
        startOAuth2Login();
        return;
    }
    // Without the application's keys the login could only fail: ask for them instead.
    if (!ProvideConsumerKeys(client.get())) {
        windowMenu->askForKeys();
        return;
    }
    // The PIN prompt takes the input line: a Mastodon login waiting for its code there is dropped.
    if (accountsFlow)
        accountsFlow->cancelLogin();
    setStatus(QStringLiteral("Authenticating with Twitter..."));
    if (imageStrip)
        imageStrip->abortPost();
    LoggedIn = false;
    THttpCli::dropPreparedConnections();
    loginFromFile = false;
    dropStoredSecret();
    flow->startRequest([this] { client->RequestToken(); });
}

void TPirlMain::Label2Click(QObject *)
{
    Vaziv::shellOpen(Vaziv::Config::makerUrl());
}

void TPirlMain::TwitterCallBackProc(TwitterCli *)
{
    if (client->LastReq == trTwit) {
        flow->serviceRequestEnded(client.get());
        return;
    }
    if (!client->succeeded()) {
        // The reason names hosts, statuses and the service's own words, never a secret.
        const QString reason = client->errorString();
        qCWarning(lcFrontEnd).noquote() << "the login failed:" << reason;
        setStatusColor(clRed);
        setStatus(QStringLiteral("Error communicating with Twitter."), reason);
        return;
    }
    switch (client->LastReq) {
    case trRequestToken: {
        // The prompt never takes the place of what the user typed, or of a text given back.
        const QString typed = FlatEdit1->text();
        FlatEdit1->setText(PinPrompt);
        shownPrompt = PinPrompt;
        if (!typed.isEmpty() && !isLoginPrompt(typed)) {
            const Vaziv::Outbox::Entry kept = outbox->keep(typed, outbox->draftOrigin());
            pinDisplacedId = kept.id;
            outbox->setDraftOrigin({});
            if (kept.kind() == Vaziv::Outbox::Kind::MayHavePosted)
                setStatus(
                    KeptMayHavePostedNotice,
                    QStringLiteral("The text in the input line may have been posted, and made way for "
                                   "the PIN. It comes back after the login; Up brings it back at once."));
            else
                setStatus(KeptNotice,
                          QStringLiteral("The text in the input line was not sent and made way for "
                                         "the PIN. It comes back after the login; Up brings it "
                                         "back at once."));
        }
        // Selected, so the first digit typed replaces it.
        FlatEdit1->selectAll();
        client->RequestPIN();
        break;
    }
    case trRequestAccess:
        setStatusColor(clWhite);
        setStatus(QStringLiteral("Ready to send."));
        LoggedIn = true;
        loginFromFile = false;
        FlatEdit1->clear();
        restoreKept();
        SaveSettings();
        break;
    default:
        break;
    }
}

void TPirlMain::bringBackImages(const QList<Vaziv::Outbox::ImageRef> &kept)
{
    if (!imageStrip || kept.isEmpty() || imageStrip->count() > 0)
        return;
    QStringList problems;
    imageStrip->restore(outbox->images(kept, &problems));
    if (problems.isEmpty())
        return;
    // Said plainly: a post must not go out without a picture the user thinks is there.
    const QString missing =
        QStringLiteral("%1 of its %2 images could not be read back and are not in the bar.")
            .arg(problems.size())
            .arg(kept.size());
    setStatus(Label1->text(), Label1->toolTip() + (Label1->toolTip().isEmpty() ? "" : "\n") + missing +
                                  u'\n' + problems.join(u'\n'));
}

void TPirlMain::SaveSettings()
{
    QString error;
    if (WriteSettings(client->AccessToken, client->AccessTokenSecret, &error))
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
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TPirlMain::showStatus(const QString &text, const QString &reason, StatusKind kind)
{
    refusalStands = kind == StatusKind::Failure;
    if (kind == StatusKind::Failure)
        setStatusColor(clRed);
    else if (kind == StatusKind::Success)
        setStatusColor(clWhite);
    setStatus(text, reason);
}

void TPirlMain::showPrompt(const QString &prompt)
{
    // As with the PIN: the prompt never takes the place of what the user typed, or of a text given back.
    const QString typed = FlatEdit1->text();
    FlatEdit1->setText(prompt);
    shownPrompt = prompt; // gives way to the first edit, as the PIN's does
    if (!typed.isEmpty() && typed != prompt && !isLoginPrompt(typed)) {
        pinDisplacedId = outbox->keep(typed, outbox->draftOrigin()).id;
        outbox->setDraftOrigin({});
        setStatus(KeptNotice,
                  QStringLiteral("The text in the input line was not sent and made way for the "
                                 "code. It comes back after the login; Up brings it back at once."));
    }
    FlatEdit1->selectAll();
}

void TPirlMain::dropPrompt(const QString &prompt)
{
    if (FlatEdit1->text() != prompt && !FlatEdit1->text().isEmpty())
        return;
    FlatEdit1->clear();
    restoreKept();
}

void TPirlMain::bringForward(const QByteArray &activationId, quint32 x11Time)
{
    if (isMinimized())
        showNormal();
    else if (!isVisible())
        show();
    // A dialog of the bar's that waits for an answer comes forward in its place.
    QWidget *target = QApplication::activeModalWidget();
    if (!target) {
        target = this;
        FlatEdit1->setFocus();
    }
    Vaziv::bringToFront(target->windowHandle(), activationId, x11Time);
}

bool TPirlMain::imagesBusy() const
{
    return imageStrip && (imageStrip->posting() || imageStrip->preparing());
}

QList<QWidget *> TPirlMain::belowInputLine() const
{
    return {Label1, Label2, JvSpeedButton2};
}

QWidget *TPirlMain::link() const
{
    return Label2;
}

bool TPirlMain::waitingForPin() const
{
    return !LoggedIn && client && client->LastReq == trRequestToken;
}

int TPirlMain::serviceApiVersion() const
{
    return client ? client->apiVersion() : 1;
}

bool TPirlMain::savedLoginRefused() const
{
    return client && client->LastReq == trTwit && client->LastHttpStatus == 401 && loginFromFile;
}

QString TPirlMain::statusText() const
{
    return Label1->text();
}

QString TPirlMain::statusReason() const
{
    return Label1->toolTip();
}

void TPirlMain::setStatus(const QString &text, const QString &reason)
{
    const QString before = Label1->text();
    Label1->setText(text);
    if (QAccessible::isActive() && before != text) {
        QAccessibleTextUpdateEvent changed(Label1, 0, before, text);
        QAccessible::updateAccessibility(&changed);
    }
    Label1->setToolTip(reason);
    Label1->setAccessibleDescription(reason);
    Label1->adjustSize();
    // Never over the maker's link: the room ends a little before it.
    const int room = Label2 ? Label2->x() - 8 - Label1->x() : Label1->width();
    if (Label1->width() > room)
        Label1->resize(room, Label1->height());
    update();
}

void TPirlMain::setStatusColor(const QColor &color)
{
    QPalette p = Label1->palette();
    p.setColor(QPalette::WindowText, color);
    Label1->setPalette(p);
    update();
}

void TPirlMain::restoreKept()
{
    // Only the text the prompt made way for comes back by itself; any other waits for Up or the list.
    const QString id = std::exchange(pinDisplacedId, QString());
    if (!id.isEmpty() && FlatEdit1->text().isEmpty() && outbox->entry(id)) {
        FlatEdit1->setText(outbox->entry(id)->text);
        outbox->moveToDraft(id);
    }
}

bool TPirlMain::recallKept()
{
    const QList<Vaziv::Outbox::Entry> unsent = outbox->unsent();
    if (unsent.isEmpty())
        return false;
    putBack(unsent.first().id);
    return true;
}

void TPirlMain::putBack(const QString &entryId)
{
    const std::optional<Vaziv::Outbox::Entry> entry = outbox->entry(entryId);
    if (!entry || entry->sending())
        return;
    // What the line holds is kept first, so that a crash in between leaves both texts. A text that brings
    // its own pictures takes the bar's with the line's text, and never lets them go without one.
    const QString current = FlatEdit1->text();
    const bool typed = !current.isEmpty() && current != PinPrompt;
    const bool swapImages = imageStrip && !entry->images.isEmpty() && imageStrip->count() > 0;
    if (swapImages && (!typed || imageStrip->posting() || imageStrip->preparing())) {
        setStatus(Label1->text(), QStringLiteral("That text has images of its own: send or remove the images "
                                                 "in the bar first."));
        return;
    }
    if (typed)
        outbox->keep(current, outbox->draftOrigin(),
                     swapImages ? imageStrip->images() : QList<Vaziv::Posting::Image>());
    if (swapImages)
        imageStrip->clear();
    FlatEdit1->setText(entry->text);
    outbox->moveToDraft(entryId);
    bringBackImages(entry->images);
    if (entry->kind() == Vaziv::Outbox::Kind::MayHavePosted) {
        setStatus(MayHavePostedNotice, entry->reason());
        // The warning stays until the next key: the release of the Up that brought it is no typing.
        shortcutFired = true;
    }
}

void TPirlMain::restoreUnsent()
{
    outbox->load();
    if (const QString draft = outbox->draftText(); !draft.isEmpty() && !isLoginPrompt(draft))
        FlatEdit1->setText(draft);
    // The pictures that were in the bar; a draft saved before they were kept with it has its origin's.
    if (!outbox->draftImages().isEmpty())
        bringBackImages(outbox->draftImages());
    else if (outbox->draftOrigin() && !outbox->draftText().isEmpty())
        bringBackImages(outbox->draftOrigin()->images);
    const QString summary = UnsentSummary(outbox->unsent(), outbox->draftOrigin());
    if (summary.isEmpty())
        return;
    const QString before = Label1->toolTip();
    const QString reason = before.isEmpty() ? summary : before + u'\n' + summary;
    // Logged out, the status line keeps saying what must come first.
    // One that was on its way when the program ended is never called unsent: the service may have it.
    const QList<Vaziv::Outbox::Entry> kept = outbox->unsent();
    const bool mayHavePosted = std::any_of(kept.begin(), kept.end(), [](const Vaziv::Outbox::Entry &e) {
        return e.kind() == Vaziv::Outbox::Kind::MayHavePosted;
    });
    setStatus(LoggedIn && !kept.isEmpty() ? (mayHavePosted ? KeptMayHavePostedNotice : KeptNotice)
                                          : Label1->text(),
              reason);
}

QString TPirlMain::draftToKeep() const
{
    const QString text = FlatEdit1->text();
    if (isLoginPrompt(text) || (!shownPrompt.isEmpty() && text == shownPrompt))
        return {};
    // While a login waits for its PIN or code, what the line holds is that: worth nothing once used, and
    // nothing to keep before.
    if (!LoggedIn && client && client->LastReq == trRequestToken)
        return {};
    if (accountsFlow && accountsFlow->waitingForCode())
        return {};
    return text;
}

void TPirlMain::noteUnsentProblem(const QString &message)
{
    // Said once, on the status line's tool tip; the window goes on as it would without the outbox.
    const QString before = Label1->toolTip();
    setStatus(Label1->text(), before.isEmpty() ? message : before + u'\n' + message);
}

bool TPirlMain::statusNeedsBacking() const
{
    return contrast(Label1->palette().color(QPalette::WindowText), palette().color(QPalette::Window)) <
           BarLook::MinContrast;
}

void TPirlMain::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!statusNeedsBacking())
        return;
    // A dark pane, as on glass, behind a status colour that would not stand out from the window.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(StatusBacking);
    painter.drawRoundedRect(QRectF(Label1->geometry().adjusted(-4, -2, 4, 2)), 4, 4);
}

void TPirlMain::openStoredSecret()
{
    if (storedSecret != StoredSecret::Sealed)
        return;
    storedSecret = StoredSecret::Opening;
    Vaziv::unprotectDataLater(sealedSecret, this,
                              [this](const Vaziv::Unprotected &result) { storedSecretOpened(result); });
}

void TPirlMain::storedSecretOpened(const Vaziv::Unprotected &result)
{
    if (storedSecret != StoredSecret::Opening || !client)
        return; // a new login was begun meanwhile, or the window closed
    const QString token = storedToken;
    const QString secret = result.plain ? QString::fromUtf8(*result.plain) : QString();
    storedSecret = StoredSecret::None;
    storedToken.clear();
    sealedSecret.clear();
    if (!secret.isEmpty()) {
        client->SetStoredLogin(token, secret);
        flow->releaseHeld();
        return;
    }
    // The file stays as it is, so that the login works again once the key is at hand.
    const QString why =
        result.plain ? QStringLiteral("The saved token secret is empty.") : result.errorString;
    LoggedIn = false;
    setStatusColor(clRed);
    setStatus(QStringLiteral("Login required, press settings button"),
              lostLoginReason(why, result.keyOutOfReach));
    flow->dropHeld(QStringLiteral("The saved login could not be opened."), false,
                   QStringLiteral("The saved login cannot be opened. ") + why);
}

// Forgets the stored secret that is still sealed, and gives a waiting post back to the input line.
void TPirlMain::dropStoredSecret()
{
    storedSecret = StoredSecret::None;
    storedToken.clear();
    sealedSecret.clear();
    flow->dropHeld(QStringLiteral("A new login began before it was sent."), true,
                   QStringLiteral("A new login began in the bar before the post went out; it was not sent."));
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
    // The spot pressed stays under the pointer for the whole drag.
    if (event->button() == Qt::LeftButton)
        dragStart = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void TPirlMain::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (dragging || !childAt(at)) {
        dragPointer = event->globalPosition().toPoint();
        FormMouseMove(this, event->buttons(), at.x(), at.y());
        dragPointer.reset();
    }
}

void TPirlMain::mouseReleaseEvent(QMouseEvent *event)
{
    dragging = false;
    dragStart.reset();
    QWidget::mouseReleaseEvent(event);
}

void TPirlMain::notePromptEdit()
{
    if (shownPrompt.isEmpty() || FlatEdit1->text() != shownPrompt) {
        promptEdit.reset();
        return;
    }
    const int from = FlatEdit1->hasSelectedText() ? FlatEdit1->selectionStart() : FlatEdit1->cursorPosition();
    const int to = FlatEdit1->hasSelectedText() ? FlatEdit1->selectionEnd() : from;
    promptEdit = std::pair(from, to);
}

void TPirlMain::replacePrompt(const QString &edited)
{
    const std::optional<std::pair<int, int>> before = std::exchange(promptEdit, std::nullopt);
    if (!before || edited == shownPrompt)
        return;
    const QString inserted = promptEditResult(shownPrompt, edited, *before);
    FlatEdit1->setText(inserted);
}

bool TPirlMain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FlatEdit1)
        notePromptEdit(); // before the line acts on the event: where its edit would fall
    if (watched == FlatEdit1) {
        switch (event->type()) {
        case QEvent::KeyRelease: {
            const auto *key = static_cast<QKeyEvent *>(event);
            // The keys of a shortcut act as a click on its button does, not as typing.
            if (!shortcutFired && !key->isAutoRepeat())
                FlatEdit1KeyUp(FlatEdit1, key->key(), key->modifiers());
            break;
        }
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            // Undoing brings back what the cut took; the release of its keys must not cut it again. A
            // modifier pressed alone is no typing either: X11 may report Ctrl's press after the shortcut
            // it belongs to has fired, and its release would then count the line the send emptied.
            const bool modifierAlone = key->key() == Qt::Key_Control || key->key() == Qt::Key_Shift ||
                                       key->key() == Qt::Key_Alt || key->key() == Qt::Key_Meta ||
                                       key->key() == Qt::Key_AltGr;
            if (!modifierAlone)
                shortcutFired = key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo);
            wakeCursor();
            if (key->key() == Qt::Key_Up && key->modifiers() == Qt::NoModifier && recallKept())
                return true;
            // Escape leaves the code prompt of a Mastodon login, as it leaves a dialog.
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && accountsFlow &&
                accountsFlow->waitingForCode()) {
                accountsFlow->leaveCodePrompt();
                return true;
            }
            break;
        }
        case QEvent::FocusIn:
        case QEvent::MouseButtonPress:
            wakeCursor();
            break;
        default:
            break;
        }
    } else if (watched == this && event->type() == QEvent::WindowActivate) {
        wakeCursor();
    } else if (watched == this && event->type() == QEvent::PaletteChange) {
        applyTheme();
    } else if (watched == this && event->type() == QEvent::WindowDeactivate) {
        // The cursor of an inactive window does not blink; the next activation wakes it again. Nor is a
        // connection held for a text the user has left.
        cursorBlinkTimeout.stop();
        THttpCli::dropPreparedConnections();
    } else if (watched == Label2 && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Underlined while it holds the focus, so the keyboard user sees where it is.
        QFont font = Label2->font();
        font.setUnderline(event->type() == QEvent::FocusIn);
        Label2->setFont(font);
    } else if (watched == Label2 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            Label2Click(Label2);
            return true;
        }
    } else if (watched == this && event->type() == QEvent::Paint && storedSecret == StoredSecret::Sealed) {
        // The window paints within this turn of the event loop; the keyring is asked on the next one.
        QMetaObject::invokeMethod(this, &TPirlMain::openStoredSecret, Qt::QueuedConnection);
    } else if (watched == Label1 || watched == Label2) {
        // A press on a label is the label's own, never the start of a drag.
        switch (event->type()) {
        case QEvent::ToolTip:
            // The reason holds the service's words, a proxy's, a file's name: a tool tip would render
            // markup in them, and load the images they name. Shown as text, escaped, it renders as written.
            if (watched == Label1) {
                const QString whole =
                    static_cast<StatusLabel *>(Label1)->elided() ? Label1->text() : QString();
                const QString tip = whole.isEmpty() || Label1->toolTip().isEmpty()
                                        ? whole + Label1->toolTip()
                                        : whole + u'\n' + Label1->toolTip();
                if (!tip.isEmpty()) {
                    QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), readableTip(tip),
                                       Label1);
                    return true;
                }
            }
            break;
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
