// The readers of what other networks and the accounts file hand us: a Mastodon server's replies and the
// accounts file. A token read from a reply goes into a header line, so it holds visible ASCII alone; the
// server's words go into a tool tip, bounded and without control characters; an accounts file either reads
// whole, and then writes back to bytes that read the same, or is refused with the service's row alone.
#include "AccountsStore.h"
#include "FuzzCheck.h"
#include "MastodonApi.h"

#include <QByteArray>
#include <QSet>

namespace {

bool headerSafe(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    return true;
}

bool sameList(const Vaziv::Accounts::AccountList &a, const Vaziv::Accounts::AccountList &b)
{
    if (a.accounts.size() != b.accounts.size() || a.apps.size() != b.apps.size())
        return false;
    for (qsizetype i = 0; i < a.accounts.size(); ++i) {
        const auto &x = a.accounts[i];
        const auto &y = b.accounts[i];
        if (x.kind != y.kind || x.id != y.id || x.name != y.name || x.chosen != y.chosen ||
            x.values != y.values || x.secrets != y.secrets)
            return false;
    }
    for (qsizetype i = 0; i < a.apps.size(); ++i) {
        const auto &x = a.apps[i];
        const auto &y = b.apps[i];
        if (x.kind != y.kind || x.server != y.server || x.clientId != y.clientId ||
            x.clientSecret != y.clientSecret || x.scopes != y.scopes)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietProgramMessages();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace Vaziv::Mastodon;

    if (const std::optional<QString> token = readAccessToken(bytes))
        FUZZ_CHECK(!token->isEmpty() && token->size() <= 4096 && headerSafe(*token));
    const QString words = readError(bytes);
    FUZZ_CHECK(words.size() <= 301);
    for (const QChar c : words)
        FUZZ_CHECK(c.category() != QChar::Other_Control && c.category() != QChar::Other_Format);
    for (const bool v2 : {false, true})
        if (const std::optional<Instance> instance = readInstance(bytes, v2)) {
            FUZZ_CHECK(instance->rules.maxCharacters > 0);
            FUZZ_CHECK(instance->rules.charactersReservedPerUrl >= 0);
        }
    if (const std::optional<AppKeys> app = readApp(bytes))
        FUZZ_CHECK(!app->clientId.isEmpty() && !app->clientSecret.isEmpty());
    (void)readUserName(bytes);
    (void)readStatusId(bytes);
    (void)rateLimitReset(bytes);

    // The server's name as typed: an address names a host and nothing more.
    QString why;
    if (const std::optional<QUrl> server = serverAddress(QString::fromUtf8(bytes), &why)) {
        FUZZ_CHECK(server->isValid() && !server->host().isEmpty());
        FUZZ_CHECK(server->scheme() == u"https" || server->scheme() == u"http");
        FUZZ_CHECK(server->userInfo().isEmpty() && server->query().isEmpty() && server->fragment().isEmpty());
        FUZZ_CHECK(server->path().isEmpty() || server->path() == u"/");
    }

    // The accounts file: whole or not at all, with the service's row exactly once in either case.
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::decodeAccounts(bytes);
    qsizetype serviceRows = 0;
    QSet<QString> ids;
    for (const auto &account : list.accounts) {
        serviceRows += account.isService() ? 1 : 0;
        FUZZ_CHECK(!ids.contains(account.id));
        ids.insert(account.id);
    }
    FUZZ_CHECK(serviceRows == 1);
    FUZZ_CHECK(list.damaged == !list.error.isEmpty());
    if (list.damaged) {
        FUZZ_CHECK(list.accounts.size() == 1 && list.apps.isEmpty());
    } else {
        const Vaziv::Accounts::AccountList again =
            Vaziv::Accounts::decodeAccounts(Vaziv::Accounts::encodeAccounts(list));
        FUZZ_CHECK(!again.damaged);
        FUZZ_CHECK(sameList(list, again));
    }
    return 0;
}
