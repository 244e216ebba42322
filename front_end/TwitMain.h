#pragma once

#include "BarWindow.h"
#include "Post.h"

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
namespace Vaziv {
struct Unprotected;
namespace Posting {
class Poster;
class TwitterAccount;
struct Image;
struct Post;
struct Result;
} // namespace Posting
} // namespace Vaziv
namespace Vaziv::Outbox {
class Outbox;
struct Entry;
struct ImageRef;
enum class State;
} // namespace Vaziv::Outbox

class QLabel;
class QLineEdit;
class QToolButton;
class PostFlow;
class TImageStrip;
class TAccountsFlow;
class TWindowMenu;
class TwitterCli;
namespace Vaziv::OAuth2 {
class LoginFlow;
class OAuth2Session;
} // namespace Vaziv::OAuth2

// Front-end state, one per process beside the main window.
extern bool LoggedIn;
/// The window's client, from its creation to its release; none otherwise. The window owns it.
extern QPointer<TwitterCli> Client;

/// True when `text` is non-empty and every UTF-16 code unit is "0" to "9"; other scripts' digits are not.
bool IsAllDigits(const QString &text);

/// The main window: an always-on-top bar with the input line, the send and set-up buttons, the status
/// label and the link label. It owns the one client and drives the login from its completion; its posts go
/// through the post flow (PostFlow), which its helpers reach through BarWindow.
class TPirlMain : public QWidget, public BarWindow
{
    Q_OBJECT
public:
    QLineEdit *FlatEdit1 = nullptr;
    QToolButton *JvSpeedButton1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QToolButton *JvSpeedButton2 = nullptr;

    explicit TPirlMain(QWidget *parent = nullptr);
    ~TPirlMain() override;

    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender);
    void FormMouseMove(QObject *Sender, Qt::MouseButtons Shift, int X, int Y);
    void FlatEdit1KeyUp(QObject *Sender, int Key, Qt::KeyboardModifiers Shift);
    void JvSpeedButton1Click(QObject *Sender);
    void JvSpeedButton2Click(QObject *Sender);
    void Label2Click(QObject *Sender);
    void TwitterCallBackProc(TwitterCli *Sender);
    void SaveSettings();

    /// The texts typed and not confirmed, kept between runs: the draft, those kept for the Up key, each
    /// post until the service confirms it.
    Vaziv::Outbox::Outbox *unsentTexts() const override { return outbox; }
    void putBack(const QString &entryId) override;

    /// The accounts beside the service's login, from FormCreate on.
    TAccountsFlow *accounts() const override { return accountsFlow; }
    /// The pictures of the next post, beside the input line.
    TImageStrip *images() const override { return imageStrip; }
    /// The way every post of the window goes.
    PostFlow *posts() const override { return flow; }
    /// The client the service's login and posts go through; none after FormClose.
    TwitterCli *twitterClient() const { return client.get(); }
    /// Gives the window a new client with the configured keys, so that new keys and the interface they
    /// belong to hold for every request from now on; a request in flight is dropped without a completion.
    void renewClient() override;
    void showLoggedOut() override;
    void startServiceLogin() override;
    /// Log out of the OAuth 2.0 login (TwitMainOAuth2.cpp): its tokens are revoked, then removed.
    void revokeServiceLogin() override;
    using StatusKind = BarWindow::StatusKind;
    void showStatus(const QString &text, const QString &reason, StatusKind kind = StatusKind::Plain) override;
    QString statusText() const override;
    QString statusReason() const override;
    void showPrompt(const QString &prompt) override;
    void dropPrompt(const QString &prompt) override;
    void bringBackImages(const QList<Vaziv::Outbox::ImageRef> &kept) override;
    /// Brings the bar in front of the other windows with the input line focused (a dialog of its that is
    /// open comes forward instead). `activationId` and `x11Time`: see Vaziv::bringToFront().
    void bringForward(const QByteArray &activationId = {}, quint32 x11Time = 0) override;

    QWidget *widget() override { return this; }
    QLineEdit *inputLine() const override { return FlatEdit1; }
    QList<QWidget *> belowInputLine() const override;
    QWidget *link() const override;
    bool imagesBusy() const override;
    bool serviceLoggedIn() const override { return LoggedIn; }
    bool waitingForPin() const override;
    int serviceApiVersion() const override;
    bool openingSavedLogin() const override { return storedSecret != StoredSecret::None; }
    void openSavedLogin() override { openStoredSecret(); }
    bool savedLoginRefused() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Shows `text` on the status line; `reason`, when known, says why (the line's tool tip and
    /// accessible description) until the next status replaces it.
    void setStatus(const QString &text, const QString &reason = QString());
    void describeInputLine();
    void setStatusColor(const QColor &color);
    void wakeCursor();
    /// Makes `fresh` the window's client, the one its login and its posts go through; the one before goes,
    /// and a request of it in flight with it, without a completion.
    void adoptClient(std::unique_ptr<TwitterCli> fresh);
    /// Makes the connections the text being typed will be posted on.
    void prepareConnections();
    /// After a login: the text the PIN prompt made way for comes back into the emptied line.
    void restoreKept();

    // The service's OAuth 2.0 login, with interface 2 and a Client ID (TwitMainOAuth2.cpp).
    /// Takes the stored OAuth 2.0 pair, or moves a stored OAuth 1.0a login to one without a browser.
    void setUpOAuth2(const QString &oauth1Token, const QString &oauth1Secret);
    void startOAuth2Login();
    /// Takes an address pasted while a login waits; false when the text is no such address.
    bool takePastedLogin(const QString &text);
    /// Renews (or moves) the login before a post to the service, then sends it; false when no OAuth 2.0
    /// login is in use and the post is the caller's to send.
    bool sendWithOAuth2(const Vaziv::Posting::Post &post, const QStringList &accountIds);
    /// After a 401 to a post with a Bearer token: renews once and sends the post again.
    bool retryAfter401(const QList<Vaziv::Posting::Result> &results);
    /// The Up key: swaps the input line with the oldest kept text.
    bool recallKept();
    /// What earlier runs kept comes back: the draft into the line, the rest behind the Up key.
    void restoreUnsent();
    /// The input line's text as the draft to keep: none while it holds the PIN prompt or a PIN.
    QString draftToKeep() const;
    /// Cuts the input line to its first `keep` code units, as one edit Ctrl+Z undoes, and says so.
    void cutAtLimit(qsizetype keep);
    void noteUnsentProblem(const QString &message);
    /// True when the status line's colour needs the dark backing to stand out.
    bool statusNeedsBacking() const;
    void applyTheme();
    /// Notes where an edit of the line would fall while it holds the PIN prompt unchanged.
    void notePromptEdit();
    /// After the user's first edit of the unchanged PIN prompt: only what the edit brought stays.
    void replacePrompt(const QString &edited);
    void openStoredSecret();
    void storedSecretOpened(const Vaziv::Unprotected &result);
    void dropStoredSecret();

    std::unique_ptr<TwitterCli> client; // from FormCreate to FormClose, or to the window's end
    PostFlow *flow = nullptr;           // every post goes through it
    bool cardAsked = false;             // the send goes on with sendCard, the link card waited for
    Vaziv::Posting::LinkCard sendCard;
    bool loginFromFile = false;              // the login in use was read at the start, not made in this run
    Vaziv::Outbox::Outbox *outbox = nullptr; // every text not confirmed, kept on disk
    QString pinDisplacedId;                  // the text the PIN prompt made way for, back after the login
    bool refusalStands = false;        // a refusal in the status line, kept there until the line is edited
    bool shortcutFired = false;        // the keys of a shortcut still down: their release is no typing
    QPoint dragOffset;                 // cursor position within the window, for the plain move
    std::optional<QPoint> dragStart;   // where the left button went down on the window
    std::optional<QPoint> dragPointer; // the pointer on the screen, while a mouse move is handled
    std::optional<std::pair<int, int>> promptEdit; // the span an edit of the unchanged prompt replaces
    QString shownPrompt;                           // the PIN's, or a Mastodon code's, last put in the line
    bool dragging = false;
    bool placed = false;
    // The cursor stops blinking a while after the last key, as on GNOME, so an idle window costs nothing.
    QTimer cursorBlinkTimeout;
    int desktopFlashTime = 0;
    // A stored secret sealed with the keyring's key is opened once the window is on screen, so that a slow
    // keyring never holds up the window. Until then the window counts as logged in, and a post waits.
    enum class StoredSecret { None, Sealed, Opening };
    StoredSecret storedSecret = StoredSecret::None;
    QString storedToken;
    QByteArray sealedSecret;
    TWindowMenu *windowMenu =
        nullptr; // opens the menu and the dialogs it leads to, built when first asked for
    TImageStrip *imageStrip = nullptr; // the pictures of the next post, beside the input line
    TAccountsFlow *accountsFlow = nullptr;
    Vaziv::OAuth2::OAuth2Session *oauth2 = nullptr;
    Vaziv::OAuth2::LoginFlow *oauth2Login = nullptr;
    std::shared_ptr<Vaziv::Posting::Post> oauth2Post; // the post waiting for its renewal
    QStringList oauth2Accounts;
    bool oauth2Retried = false;
};
