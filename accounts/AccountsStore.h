#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Vaziv {
class FileLock;
}

// The accounts a post goes to: the service's login and any number of accounts on other networks, each with a
// check saying whether the next post goes there. Kept in the file "accounts" of the settings folder
// ($XDG_CONFIG_HOME/Vaziv/), beside the credential file, under the same rules: a folder and a file for the
// user alone, never through a link, at most 256 KiB, written atomically. The service's own login stays in the
// credential file; its row here holds only its check and its place in the list.
//
// The file is JSON:
//   {"accounts": [{"kind": "twitter", "id": "twitter", "name": "Twitter", "chosen": true},
//                 {"kind": "mastodon", "id": "mastodon:@me@example.social", "name": "@me@example.social",
//                  "chosen": true, "values": {...}, "secrets": {"token": "{...}"}}],
//    "apps": [{"kind": "mastodon", "server": "https://example.social", "clientId": "...",
//              "clientSecret": "{...}", "scopes": "write:statuses ..."}]}
// Every secret stands sealed, in the credential file's protected form ("{" base64 "}"), and is opened only
// when it is needed. A file that does not read back whole is not used, and is set aside (renamed to
// "accounts.damaged") before a new one is written, so that nothing in it is lost by a save.
namespace Vaziv::Accounts {

/// The id and kind of the service's own login.
inline const QString ServiceId = QStringLiteral("twitter");
inline const QString ServiceName = QStringLiteral("Twitter");

/// The largest accounts file read.
inline constexpr qint64 MaxFileBytes = 256 * 1024;

struct Account
{
    QString kind;                      ///< "twitter", "mastodon", ...
    QString id;                        ///< unique in the list: "twitter", "mastodon:@me@example.social"
    QString name;                      ///< as the user sees it: "Twitter", "@me@example.social"
    bool chosen = true;                ///< whether the next post goes there
    QJsonObject values;                ///< the network's own plain values (the server, its limits)
    QMap<QString, QByteArray> secrets; ///< sealed forms (Vaziv::protectData), by name ("token")

    bool isService() const { return id == ServiceId; }
};

/// A client registration at a server, made once per server and shared by every account there.
struct App
{
    QString kind;            ///< "mastodon"
    QString server;          ///< "https://example.social"
    QString clientId;        ///< no secret: it stands in the authorization page's address
    QByteArray clientSecret; ///< sealed
    QString scopes;          ///< what it was registered for; a login that needs others registers anew
};

struct AccountList
{
    QList<Account> accounts; ///< in the user's order; the service's row is always there, once
    QList<App> apps;
    QString error;        ///< why the file there could not be used; empty otherwise
    bool damaged = false; ///< a file is there that does not read back: it is set aside at the next save

    Account *find(const QString &id);
    const Account *find(const QString &id) const;
    const App *app(const QString &kind, const QString &server) const;
    /// The accounts besides the service's login.
    bool hasOtherAccounts() const;
};

/// The path of the accounts file.
QString accountsFilePath();

/// The accounts from the file; a list with the service's row alone, chosen, when there is none or it cannot
/// be used (`error` then says why, naming the file and never a secret).
AccountList loadAccounts();

/// Writes `list` as the whole file (a damaged one is first set aside). Returns why it failed, or empty.
/// Only for a list just read under the file's lock: a writer among others goes through updateAccounts().
QString saveAccounts(const AccountList &list);

/// Changes the file as one writer among the program's processes: takes the file's lock, reads the file
/// again, lets `change` edit what it holds now (the rows and apps the writer changed, no others), and writes
/// it. `*now`, when given, becomes the list as written. Returns why it failed, or empty; a file that cannot
/// be read again (as opposed to one that is damaged) is left alone.
QString updateAccounts(const std::function<void(AccountList &)> &change, AccountList *now = nullptr);

/// The lock of the accounts file, for a change that spans an exchange with a server (a session's renewal):
/// taken, the row's secrets read again, the new ones written, then let go.
class RowSecrets
{
public:
    /// The secrets of the row `id`.
    explicit RowSecrets(const QString &id);
    ~RowSecrets();
    RowSecrets(const RowSecrets &) = delete;
    RowSecrets &operator=(const RowSecrets &) = delete;

    /// Takes the lock and reads the row's secrets as the file holds them now; nullopt with a reason when
    /// the lock cannot be taken, or the row is not there.
    std::optional<QMap<QString, QByteArray>> lockAndRead(QString *why);
    /// Writes `secrets` into the row (and removes `dropValues` from its values) when given, and lets go.
    /// Returns why the write failed, or empty.
    QString writeAndUnlock(const std::optional<QMap<QString, QByteArray>> &secrets,
                           const QStringList &dropValues = {});
    bool isLocked() const;

private:
    QString id;
    std::unique_ptr<Vaziv::FileLock> lock;
};

/// The list that `bytes` hold, strictly: anything but the shape above, a secret not in protected form, an
/// id twice, makes the whole file unusable (`damaged` and `error` set, the service's row alone). A file
/// without the service's row gets it first in the list.
AccountList decodeAccounts(const QByteArray &bytes);
/// The file's bytes for `list`.
QByteArray encodeAccounts(const AccountList &list);

/// The sealed form of `plain` (its UTF-8 bytes), or nullopt with a reason fit for the user.
std::optional<QByteArray> seal(const QString &plain, QString *errorString = nullptr);

} // namespace Vaziv::Accounts
