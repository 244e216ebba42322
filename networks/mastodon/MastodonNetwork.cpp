/*
 * Makes Mastodon one network kind: a single static MastodonNetwork, returned by network(), turns
 * stored account rows into character-count rules and into posting accounts. rulesOf() reads the
 * server's limits from a row and keeps the CountRules defaults for missing values. countRule()
 * wraps those limits in length and cut functions from the text counter. Accounts are built from
 * the row's server address and sealed token, and isCurrent() compares that token to tell whether a
 * built account still matches its row.
 */
#include "MastodonNetwork.h"

#include "AccountsStore.h"
#include "MastodonAccount.h"
#include "MastodonText.h"

#include <QUrl>

namespace Vaziv::Mastodon {

namespace {

CountRules rulesOf(const Vaziv::Accounts::Account &row)
{
    CountRules rules;
    // A missing, non-numeric or non-positive value reads as at most 0 and keeps the default.
    if (const int max = row.values.value(QLatin1StringView("maxCharacters")).toInt(); max > 0)
        rules.maxCharacters = max;
    // isDouble() tells a stored number from a missing one, so a stored 0 is kept while a missing
    // value keeps the default. A negative number becomes 0.
    if (const QJsonValue url = row.values.value(QLatin1StringView("charactersReservedPerUrl"));
        url.isDouble())
        rules.charactersReservedPerUrl = qMax(0, url.toInt());
    return rules;
}

class MastodonNetwork final : public Vaziv::Networks::Network
{
public:
    QString kind() const override { return QStringLiteral("mastodon"); }
    QString displayName() const override { return QStringLiteral("Mastodon"); }
    bool takesPictures(int) const override { return true; }

    Vaziv::Networks::CountRule countRule(const Vaziv::Accounts::Account &row, int) const override
    {
        const CountRules m = rulesOf(row);
        Vaziv::Networks::CountRule rule;
        rule.id = row.id;
        rule.name = row.name;
        rule.limit = m.maxCharacters;
        // The lambdas hold their own copy of the reserved link length, so the rule still works
        // after the row is gone.
        rule.length = [url = m.charactersReservedPerUrl](const QString &t) { return countedLength(t, url); };
        rule.cut = [url = m.charactersReservedPerUrl](const QString &t, int limit) {
            return cutToCount(t, limit, url);
        };
        rule.how = QStringLiteral("%1 characters, a link as %2")
                       .arg(m.maxCharacters)
                       .arg(m.charactersReservedPerUrl);
        return rule;
    }

    Vaziv::Posting::Account *makeAccount(const Vaziv::Accounts::Account &row,
                                         const Vaziv::Networks::RowChange &, QObject *parent) const override
    {
        auto *account = new MastodonAccount(QUrl(row.values.value(QLatin1StringView("server")).toString()),
                                            row.secrets.value(QStringLiteral("token")), row.name, parent);
        account->setImageSizeLimit(row.values.value(QLatin1StringView("imageSizeLimit")).toInteger());
        return account;
    }

    bool isCurrent(const Vaziv::Posting::Account *account, const Vaziv::Accounts::Account &row) const override
    {
        const auto *mastodon = qobject_cast<const MastodonAccount *>(account);
        // Another kind of account, or a row whose sealed token differs from the one the account
        // holds, is not current.
        return mastodon && row.secrets.value(QStringLiteral("token")) == mastodon->sealedToken();
    }
};

} // namespace

const Vaziv::Networks::Network &network()
{
    // Built once, on the first call, and shared by every caller; C++ makes the first
    // initialization safe across threads.
    static const MastodonNetwork kind;
    return kind;
}

} // namespace Vaziv::Mastodon
