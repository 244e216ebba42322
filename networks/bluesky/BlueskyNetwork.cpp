/*
 * Defines Bluesky's kind as one object behind network(), built on first use. It names the kind,
 * sets the post count rule from BlueskyText's measures, builds a BlueskyAccount from an accounts
 * row, and tells whether a live account still matches its row. The row's values give "server",
 * "did", "handle" and "records", and its secrets give "access" and "refresh". The `update`
 * callback handed to makeAccount is the only way back into the row: each of the account's signals
 * passes it an edit, so a renewed session, new record keys or an ended login land in the stored
 * row.
 */
#include "BlueskyNetwork.h"

#include "AccountsStore.h"
#include "BlueskyAccount.h"
#include "BlueskyText.h"

#include <QJsonObject>
#include <QLocale>
#include <QUrl>

namespace Vaziv::Bluesky {

namespace {

// Row value that marks an account whose login has ended. loginNeeded sets it, and a new session
// removes it.
const QString NeedsPassword = QStringLiteral("needsPassword");

// A missing or non-string "server" value turns into an empty QUrl.
QUrl serverOf(const Vaziv::Accounts::Account &row)
{
    return QUrl(row.values.value(QLatin1StringView("server")).toString());
}

class BlueskyNetwork final : public Vaziv::Networks::Network
{
public:
    QString kind() const override { return QStringLiteral("bluesky"); }
    QString displayName() const override { return QStringLiteral("Bluesky"); }
    bool takesPictures(int) const override { return true; }

    // The rule folds the byte limit into one number through countedLength(), so a single limit of
    // MaxGraphemes covers both limits.
    Vaziv::Networks::CountRule countRule(const Vaziv::Accounts::Account &row, int) const override
    {
        Vaziv::Networks::CountRule rule;
        rule.id = row.id;
        rule.name = row.name;
        rule.limit = MaxGraphemes;
        rule.length = [](const QString &t) { return countedLength(t); };
        rule.cut = [](const QString &t, int limit) { return cutToCount(t, limit); };
        // The byte count is written with the user's locale grouping, for example "300 characters
        // and 3,000 bytes" in English.
        rule.how =
            QStringLiteral("%1 characters and %2 bytes").arg(MaxGraphemes).arg(QLocale().toString(MaxBytes));
        return rule;
    }

    Vaziv::Posting::Account *makeAccount(const Vaziv::Accounts::Account &row,
                                         const Vaziv::Networks::RowChange &update,
                                         QObject *parent) const override
    {
        auto *account = new BlueskyAccount(
            serverOf(row), row.values.value(QLatin1StringView("did")).toString(),
            row.values.value(QLatin1StringView("handle")).toString(),
            row.secrets.value(QStringLiteral("access")), row.secrets.value(QStringLiteral("refresh")),
            row.values.value(QLatin1StringView("records")).toObject(), parent);
        // A renewal reads the session again under the accounts file's lock, so that one renewed meanwhile by
        // another process is taken rather than spent twice.
        account->setSessionStore(accountsFileSession(row.id));
        // Each handler uses the account as its context, so it is dropped with the account;
        // `update` is captured by value so it outlives this call.
        QObject::connect(account, &BlueskyAccount::sessionChanged, account,
                         [update](const QByteArray &access, const QByteArray &refresh) {
                             update([&](Vaziv::Accounts::Account &r) {
                                 r.secrets.insert(QStringLiteral("access"), access);
                                 r.secrets.insert(QStringLiteral("refresh"), refresh);
                                 // A fresh session means the password is no longer needed.
                                 r.values.remove(NeedsPassword);
                             });
                         });
        QObject::connect(account, &BlueskyAccount::recordsChanged, account,
                         [update](const QJsonObject &records) {
                             update([&](Vaziv::Accounts::Account &r) {
                                 r.values.insert(QStringLiteral("records"), records);
                             });
                         });
        QObject::connect(account, &BlueskyAccount::loginNeeded, account, [update] {
            update([](Vaziv::Accounts::Account &r) { r.values.insert(NeedsPassword, true); });
        });
        return account;
    }

    // A live account counts as current only while the row still holds the same sealed refresh
    // token and server. A row rewritten meanwhile, or an account of another kind, makes it stale.
    bool isCurrent(const Vaziv::Posting::Account *account, const Vaziv::Accounts::Account &row) const override
    {
        const auto *bluesky = qobject_cast<const BlueskyAccount *>(account);
        return bluesky && row.secrets.value(QStringLiteral("refresh")) == bluesky->sealedRefresh() &&
               serverOf(row) == bluesky->server();
    }
};

} // namespace

const Vaziv::Networks::Network &network()
{
    // A function-local static, built once and race-free on first call, so every caller gets the
    // same object.
    static const BlueskyNetwork kind;
    return kind;
}

} // namespace Vaziv::Bluesky
