#pragma once

#include "AccountsStore.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QLineEdit;
class BarWindow;
class TAccountsDialog;
namespace Vaziv::Mastodon {
class MastodonLogin;
struct LoginResult;
} // namespace Vaziv::Mastodon
namespace Vaziv::Bluesky {
class BlueskyLogin;
struct LoginResult;
} // namespace Vaziv::Bluesky
namespace Vaziv::Posting {
class Account;
class Poster;
} // namespace Vaziv::Posting

/// The accounts beside the service's login, as the window meets them: the list and its file, the "Accounts"
/// dialog, adding a Mastodon account with the code typed back into the input line, a Bluesky
/// account with an app password, and the count when a post
/// goes to more than the service. While no other account is checked the window behaves exactly as it does
/// without any.
class TAccountsFlow : public QObject
{
    Q_OBJECT
public:
    explicit TAccountsFlow(BarWindow *window, QObject *parent = nullptr);
    ~TAccountsFlow() override;

    /// Reads the accounts file. Returns why it could not be used, or empty.
    QString load();
    const Vaziv::Accounts::AccountList &accounts() const { return list; }

    /// Whether a post goes to another account than the service's: one is checked.
    bool othersChosen() const;
    /// The ids a post goes to now: every checked account, the service's only while it is logged in.
    QStringList targets() const;
    /// The one rule for where a post goes: every chosen account of `list` once one besides the service's
    /// is chosen (the service's only while `serviceLoggedIn`), otherwise the service alone.
    static QStringList targetsOf(const Vaziv::Accounts::AccountList &list, bool serviceLoggedIn);
    /// The shown name of account `id`.
    QString nameOf(const QString &id) const;

    /// One account's count: its limit, its length of a text, and its cut to a limit.
    struct CountRule
    {
        QString id;
        QString name;
        int limit = 0;
        std::function<int(const QString &)> length;
        std::function<QString(const QString &, int)> cut;
        QString how; ///< how it counts, for the tool tip
    };
    /// The count of each target, the service's included.
    QList<CountRule> countRules() const;
    /// The count of each account of `list` named in `ids`, the service's under its interface `apiVersion`;
    /// a network this version does not know has none.
    static QList<CountRule> countRulesOf(const Vaziv::Accounts::AccountList &list, const QStringList &ids,
                                         int apiVersion);

    struct Room
    {
        int left = 0;
        QString reason; ///< names the account that leaves the least room
    };
    /// The room `text` leaves: the least over every target.
    Room room(const QString &text) const;
    /// `text` cut so that it fits every target; unchanged when it does.
    QString cut(const QString &text) const;

    /// The code prompt of a Mastodon login is in the input line.
    bool waitingForCode() const;
    /// The code typed back; the login goes on.
    void submitCode(const QString &code);
    /// Drops a login in progress (another login takes the input line).
    void cancelLogin();

    /// Opens the "Accounts" dialog, or raises it.
    void openDialog();
    /// Begins adding an account at the Mastodon server `server`.
    void addMastodon(const QUrl &server);
    /// Begins adding the Bluesky account `handle` with its app password, at `server` when it is valid (found
    /// from the handle otherwise). The password is held only until the login ends.
    void addBluesky(const QString &handle, const QString &appPassword, const QUrl &server);
    void setChosen(const QString &id, bool chosen);
    void remove(const QString &id);

    /// The poster the window sends through: every account of the list besides the service's is put behind
    /// it, and follows the list from then on.
    void setPoster(Vaziv::Posting::Poster *poster);
Q_SIGNALS:
    /// The list changed: an account added, removed, checked or unchecked.
    void accountsChanged();

private:
    void loginFinished(const Vaziv::Mastodon::LoginResult &result);
    void blueskyLoginFinished(const Vaziv::Bluesky::LoginResult &result);
    /// Stores `row`, new or logged in anew (`keep` takes what the old row holds of its own), then says so.
    /// A row of that id on another server is another account: it stays, and the login is refused.
    void accountAdded(const Vaziv::Accounts::Account &row, const QString &failure,
                      const std::function<void(Vaziv::Accounts::AccountList &)> &alsoChange = {},
                      const std::function<void(const Vaziv::Accounts::Account &old,
                                               Vaziv::Accounts::Account &row)> &keep = {});
    /// Keeps what a Bluesky account changed in its own state: a renewed login, its record keys, an ended
    /// login.
    void connectBluesky(Vaziv::Posting::Account *account);
    /// Puts one account behind the poster for each account of the list, and takes away those removed.
    void syncAccounts();
    void refreshDialog();
    /// Makes `edit` to the accounts file as it is now (another of the program's processes may have changed
    /// it: a renewed session, a record key), and takes what it holds then as the list. When it cannot be
    /// stored, `edit` is made to the list alone, and the status line's tool tip says so.
    void change(const std::function<void(Vaziv::Accounts::AccountList &)> &edit);

    BarWindow *window;
    Vaziv::Accounts::AccountList list;
    Vaziv::Mastodon::MastodonLogin *login = nullptr;
    Vaziv::Bluesky::BlueskyLogin *blueskyLogin = nullptr;
    QPointer<TAccountsDialog> dialog;
    QString prompt; // the code prompt while it is in the input line
    QPointer<Vaziv::Posting::Poster> poster;
    QList<QPointer<Vaziv::Posting::Account>> networkAccounts; // behind the poster, children of this
};

namespace Vaziv {
/// Why `text` cannot be posted as it stands to the accounts whose counts are `rules` (TAccountsFlow): it is
/// empty, or it is over one account's limit (the message gives the count and the account; a text is never
/// cut here). Empty when it fits.
QString textProblem(const QString &text, const QList<TAccountsFlow::CountRule> &rules);
} // namespace Vaziv
