#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

class QLineEdit;
class QWidget;
class TAccountsFlow;
class TImageStrip;
class PostFlow;
namespace Vaziv::Outbox {
class Outbox;
struct ImageRef;
} // namespace Vaziv::Outbox

/// The application title, also the window title: "Vaziv 0.1 by " and the maker's site name.
QString ApplicationTitle();

/// What the bar's helpers (the post flow, the accounts, the pictures, the menu, the unsent list, the
/// socket) may ask of the window. They know the window only through this, so that none of them depends
/// on the window's own unit, and a helper can be built and tested without it.
class BarWindow
{
public:
    enum class StatusKind { Plain, Success, Failure };

    /// The window itself, as the parent of dialogs and the place the pictures' row grows into.
    virtual QWidget *widget() = 0;
    /// The input line the text is typed in.
    virtual QLineEdit *inputLine() const = 0;
    /// What sits below the input line, moved down while the pictures' row is shown.
    virtual QList<QWidget *> belowInputLine() const = 0;
    /// The maker's link, which Tab reaches after the pictures.
    virtual QWidget *link() const = 0;

    /// Shows `text` on the status line with `reason` as its tool tip: a success in white, a failure in red,
    /// a plain text in the colour the line has.
    virtual void showStatus(const QString &text, const QString &reason,
                            StatusKind kind = StatusKind::Plain) = 0;
    virtual QString statusText() const = 0;
    virtual QString statusReason() const = 0;

    /// Puts `prompt` into the input line, selected, as the PIN prompt goes there: what the line held is kept
    /// for the Up key.
    virtual void showPrompt(const QString &prompt) = 0;
    /// Takes `prompt` out of the input line when it is still there, and brings back a text kept for it.
    virtual void dropPrompt(const QString &prompt) = 0;
    /// Puts the unsent text `entryId` into the input line; what the line held is kept for the Up key.
    virtual void putBack(const QString &entryId) = 0;
    /// Puts kept pictures into the bar, when it holds none.
    virtual void bringBackImages(const QList<Vaziv::Outbox::ImageRef> &kept) = 0;
    /// Whether the bar's pictures are being prepared or uploaded for a post.
    virtual bool imagesBusy() const = 0;
    /// Brings the bar in front of the other windows with the input line focused.
    virtual void bringForward(const QByteArray &activationId = {}, quint32 x11Time = 0) = 0;

    /// Whether the service's login is there (or is being opened from the settings file).
    virtual bool serviceLoggedIn() const = 0;
    /// Whether the input line waits for the service's PIN.
    virtual bool waitingForPin() const = 0;
    /// The service's interface, 1 or 2, as its client speaks it.
    virtual int serviceApiVersion() const = 0;
    /// Whether the saved login's secret is still sealed (or being opened): a post to the service waits.
    virtual bool openingSavedLogin() const = 0;
    /// Opens the saved login's secret, once; a post that waits goes when it is open.
    virtual void openSavedLogin() = 0;
    /// Whether the service's last answer refused a login that was read from the settings file.
    virtual bool savedLoginRefused() const = 0;
    /// Gives the window a new client with the configured keys (see TPirlMain::renewClient()).
    virtual void renewClient() = 0;
    /// The state after logging out: a new client without a login, and the status line asking for one.
    virtual void showLoggedOut() = 0;
    /// Begins the service's login anew, as after new keys: logged out, then as the key button does.
    virtual void startServiceLogin() = 0;
    /// Revokes the service's OAuth 2.0 tokens at log out, before they are removed; nothing without them.
    virtual void revokeServiceLogin() {}

    virtual TAccountsFlow *accounts() const = 0;
    virtual TImageStrip *images() const = 0;
    virtual PostFlow *posts() const = 0;
    /// The texts typed and not confirmed, kept between runs.
    virtual Vaziv::Outbox::Outbox *unsentTexts() const = 0;

protected:
    ~BarWindow() = default;
};
