#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace Vaziv::Accounts {
struct Account;
} // namespace Vaziv::Accounts
namespace Vaziv::Posting {
class Account;
} // namespace Vaziv::Posting

namespace Vaziv::Networks {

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

/// A change to one row of the accounts file, made where the list is kept, then written.
using RowChange = std::function<void(const std::function<void(Vaziv::Accounts::Account &)> &change)>;

/// What the program knows of one network, its kind in the accounts file: how its rows become accounts
/// behind the posting seam and what those write back into their row, how it counts a post, and whether it
/// takes pictures. The registry (NetworkRegistry.h) lists them; nothing else asks a row's kind.
class Network
{
public:
    virtual ~Network() = default;

    /// The kind its rows carry in the accounts file ("twitter", "mastodon", "bluesky").
    virtual QString kind() const = 0;
    /// Its name as the user knows it.
    virtual QString displayName() const = 0;
    /// Whether a post to it carries pictures, with the service's interface `apiVersion` (1 or 2).
    virtual bool takesPictures(int apiVersion) const = 0;
    /// The count of a post to the account of `row`, the service's under its interface `apiVersion`.
    virtual CountRule countRule(const Vaziv::Accounts::Account &row, int apiVersion) const = 0;
    /// The account behind the posting seam for `row`, parented to `parent`, with what it learns while posting
    /// (a renewed session, its record keys, an ended login) written back through `update`. None for the
    /// service's row, whose account is the window's own login.
    virtual Vaziv::Posting::Account *makeAccount(const Vaziv::Accounts::Account &row, const RowChange &update,
                                                 QObject *parent) const = 0;
    /// Whether `account`, made from an earlier state of `row`, still stands for it (the same login, the same
    /// server); when not, it is made again.
    virtual bool isCurrent(const Vaziv::Posting::Account *account,
                           const Vaziv::Accounts::Account &row) const = 0;
};

} // namespace Vaziv::Networks
