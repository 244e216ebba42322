/*
 * Describes the service as a posting network: its kind and display name, whether it takes
 * pictures, and how a post's length is counted and cut. The count rule depends on the interface
 * version. Version 2 uses the weighted length and limit, and version 1 counts UTF-16 code units up
 * to 140. network() hands out one shared instance.
 */
#include "TwitterNetwork.h"

#include "AccountsStore.h"
#include "PostText.h"

namespace Vaziv::Twitter {

namespace {

// The service's classic limit, in UTF-16 code units, as the window counts it.
constexpr int ClassicLimit = 140;

class TwitterNetwork final : public Vaziv::Networks::Network
{
public:
    QString kind() const override { return Vaziv::Accounts::ServiceId; }
    QString displayName() const override { return Vaziv::Accounts::ServiceName; }
    // Pictures go only through today's interface.
    bool takesPictures(int apiVersion) const override { return apiVersion == 2; }

    Vaziv::Networks::CountRule countRule(const Vaziv::Accounts::Account &row, int apiVersion) const override
    {
        Vaziv::Networks::CountRule rule;
        rule.id = row.id;
        rule.name = row.name;
        // Under version 1, a 150-unit text measures 150 and is cut with left() to its first 140
        // code units.
        if (apiVersion == 2) {
            rule.limit = WeightedLimit;
            rule.length = [](const QString &t) { return WeightedLength(t); };
            rule.cut = [](const QString &t, int limit) { return CutToWeight(t, limit); };
            rule.how = QStringLiteral("%1 characters, by the service's weights").arg(WeightedLimit);
        } else {
            rule.limit = ClassicLimit;
            rule.length = [](const QString &t) { return int(t.size()); };
            rule.cut = [](const QString &t, int limit) { return t.left(limit); };
            rule.how = QStringLiteral("%1 characters").arg(ClassicLimit);
        }
        return rule;
    }

    Vaziv::Posting::Account *makeAccount(const Vaziv::Accounts::Account &, const Vaziv::Networks::RowChange &,
                                         QObject *) const override
    {
        // No account object is built here; callers get null.
        return nullptr;
    }

    bool isCurrent(const Vaziv::Posting::Account *, const Vaziv::Accounts::Account &) const override
    {
        return true;
    }
};

} // namespace

const Vaziv::Networks::Network &network()
{
    // A function-local static is built once, on first call, and is thread-safe since C++11.
    static const TwitterNetwork kind;
    return kind;
}

} // namespace Vaziv::Twitter
