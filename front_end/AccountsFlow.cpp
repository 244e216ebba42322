/*
 * Keeps the account list in step with the window, the accounts dialog, two login flows and the
 * poster. Every edit to the list goes through change, which writes the accounts file and takes
 * back what it then holds, or edits the list in memory alone when the file cannot be written. A
 * finished Mastodon or Bluesky login becomes an Account row through accountAdded, which stores it,
 * calls syncAccounts to put a matching network account behind the poster, and refreshes the
 * dialog. The count rules built from the current targets drive room and cut, and are what
 * textProblem checks a text against. A Mastodon login's code comes back through the window's input
 * line, tracked by prompt from codeNeeded until submitCode, cancelLogin or the login's end.
 */
#include "AccountsFlow.h"

#include "AccountsDialog.h"
#include "BarWindow.h"
#include "BlueskyAccount.h"
#include "BlueskyLogin.h"
#include "BlueskyText.h"
#include "MastodonAccount.h"
#include "MastodonLogin.h"
#include "MastodonText.h"
#include "PostText.h"
#include "Poster.h"
#include "ShellOpen.h"

#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>

// Messages of this category below info level are off unless logging rules turn them on.
Q_LOGGING_CATEGORY(lcAccountsFlow, "vaziv.accounts.flow", QtInfoMsg)

using Vaziv::Accounts::Account;
using Vaziv::Accounts::App;
using Vaziv::Mastodon::LoginResult;

namespace {

// The service's classic limit, in UTF-16 code units, as the window counts it.
constexpr int ClassicLimit = 140;
// Kind strings as they are stored in each account row; an account of any other kind gets no count
// rule and no network account.
const QString MastodonKind = QStringLiteral("mastodon");
const QString BlueskyKind = QStringLiteral("bluesky");
// Key of a flag in a Bluesky row's values, set when the account reports loginNeeded and removed
// when a new session arrives.
const QString NeedsPassword = QStringLiteral("needsPassword");

// Reads the "server" value of any row, not only a Mastodon one; the Bluesky code in this file uses
// it too, for the server stored with the account.
QString mastodonServer(const Account &account)
{
    return account.values.value(QLatin1StringView("server")).toString();
}

// Starts from the defaults of CountRules and overrides each one only where the row holds a usable
// value.
Vaziv::Mastodon::CountRules mastodonRules(const Account &account)
{
    Vaziv::Mastodon::CountRules rules;
    // A missing, zero or negative maxCharacters keeps the default limit.
    if (const int max = account.values.value(QLatin1StringView("maxCharacters")).toInt(); max > 0)
        rules.maxCharacters = max;
    // Only a stored number replaces the per-link count; a negative one is clamped to 0.
    if (const QJsonValue url = account.values.value(QLatin1StringView("charactersReservedPerUrl"));
        url.isDouble())
        rules.charactersReservedPerUrl = qMax(0, url.toInt());
    return rules;
}

} // namespace

TAccountsFlow::TAccountsFlow(BarWindow *window, QObject *parent)
    : QObject(parent)
    , window(window)
    , login(new Vaziv::Mastodon::MastodonLogin(this))
{
    setObjectName(QStringLiteral("AccountsFlow"));
    // Shows the prompt and opens the server's page at the same time; prompt is kept so that it can
    // be taken out of the input line later and so that waitingForCode holds.
    connect(login, &Vaziv::Mastodon::MastodonLogin::codeNeeded, this, [this](const QUrl &page) {
        prompt = QStringLiteral("Enter the code from %1 here and click on Send button")
                     .arg(login->server().host());
        this->window->showPrompt(prompt);
        Vaziv::shellOpen(page.toString(QUrl::FullyEncoded));
    });
    connect(login, &Vaziv::Mastodon::MastodonLogin::finished, this, &TAccountsFlow::loginFinished);
    blueskyLogin = new Vaziv::Bluesky::BlueskyLogin(this);
    connect(blueskyLogin, &Vaziv::Bluesky::BlueskyLogin::finished, this,
            &TAccountsFlow::blueskyLoginFinished);
}

TAccountsFlow::~TAccountsFlow() = default;

// Replaces the whole in-memory list, apps included; a non-empty error is returned for the caller
// to show.
QString TAccountsFlow::load()
{
    list = Vaziv::Accounts::loadAccounts();
    return list.error;
}

bool TAccountsFlow::othersChosen() const
{
    for (const Account &a : list.accounts)
        if (!a.isService() && a.chosen)
            return true;
    return false;
}

QStringList TAccountsFlow::targets() const
{
    QStringList ids;
    for (const Account &a : list.accounts)
        if (a.chosen && (!a.isService() || window->serviceLoggedIn()))
            ids.append(a.id);
    return ids;
}

// Unlike targets, falls back to the service's id alone when no other account is checked, even if
// the service is not logged in. For example, with only a checked Mastodon row and the service
// logged out, the result holds just the Mastodon id; with nothing besides the service checked, it
// holds just ServiceId.
QStringList TAccountsFlow::targetsOf(const Vaziv::Accounts::AccountList &list, bool serviceLoggedIn)
{
    bool others = false;
    for (const Account &a : list.accounts)
        others = others || (!a.isService() && a.chosen);
    if (!others)
        return {Vaziv::Accounts::ServiceId};
    QStringList ids;
    for (const Account &a : list.accounts)
        if (a.chosen && (!a.isService() || serviceLoggedIn))
            ids.append(a.id);
    return ids;
}

QString TAccountsFlow::nameOf(const QString &id) const
{
    const Account *a = list.find(id);
    return a ? a->name : id;
}

QList<TAccountsFlow::CountRule> TAccountsFlow::countRules() const
{
    return countRulesOf(list, targets(), window->serviceApiVersion());
}

// Rules come out in the list's order, not in the order of ids; an id with no row in the list gives
// none.
QList<TAccountsFlow::CountRule> TAccountsFlow::countRulesOf(const Vaziv::Accounts::AccountList &list,
                                                            const QStringList &ids, int apiVersion)
{
    QList<CountRule> rules;
    for (const Account &a : list.accounts) {
        if (!ids.contains(a.id))
            continue;
        CountRule rule;
        rule.id = a.id;
        rule.name = a.name;
        if (a.isService()) {
            // Under interface version 2 the service counts by weights up to WeightedLimit; under
            // any other version each UTF-16 code unit counts one, up to 140.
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
        } else if (a.kind == MastodonKind) {
            const Vaziv::Mastodon::CountRules m = mastodonRules(a);
            rule.limit = m.maxCharacters;
            // Each lambda captures this account's per-link count by value, so the rule keeps
            // working after the row has changed.
            rule.length = [url = m.charactersReservedPerUrl](const QString &t) {
                return Vaziv::Mastodon::countedLength(t, url);
            };
            rule.cut = [url = m.charactersReservedPerUrl](const QString &t, int limit) {
                return Vaziv::Mastodon::cutToCount(t, limit, url);
            };
            rule.how = QStringLiteral("%1 characters, a link as %2")
                           .arg(m.maxCharacters)
                           .arg(m.charactersReservedPerUrl);
        } else if (a.kind == BlueskyKind) {
            rule.limit = Vaziv::Bluesky::MaxGraphemes;
            rule.length = [](const QString &t) { return Vaziv::Bluesky::countedLength(t); };
            rule.cut = [](const QString &t, int limit) { return Vaziv::Bluesky::cutToCount(t, limit); };
            rule.how = QStringLiteral("%1 characters and %2 bytes")
                           .arg(Vaziv::Bluesky::MaxGraphemes)
                           .arg(QLocale().toString(Vaziv::Bluesky::MaxBytes));
        } else {
            continue; // a network this version does not know
        }
        rules.append(rule);
    }
    return rules;
}

// Takes the smallest limit minus length among all rules. For example, a Mastodon limit of 500 with
// a text counting 480 leaves 20, and the service's 140 with a text of 150 leaves -10, so -10 is
// returned and the service is named. With no rules, left stays 0 and reason empty.
TAccountsFlow::Room TAccountsFlow::room(const QString &text) const
{
    const QList<CountRule> rules = countRules();
    Room least;
    const CountRule *tightest = nullptr;
    for (const CountRule &rule : rules) {
        const int left = rule.limit - rule.length(text);
        // The strict less-than keeps the first rule in list order when two leave the same room.
        if (!tightest || left < least.left) {
            least.left = left;
            tightest = &rule;
        }
    }
    if (!tightest)
        return least;
    least.reason = rules.size() > 1
                       ? QStringLiteral("%1 leaves the least room: %2.").arg(tightest->name, tightest->how)
                       : QStringLiteral("Counted for %1: %2.").arg(tightest->name, tightest->how);
    return least;
}

QString TAccountsFlow::cut(const QString &text) const
{
    const QList<CountRule> rules = countRules();
    QString t = text;
    // Each cut only shortens; a few rounds settle every rule (one cut can leave another's limit met).
    for (int round = 0; round < 4; ++round) {
        bool changed = false;
        for (const CountRule &rule : rules) {
            if (rule.length(t) > rule.limit) {
                t = rule.cut(t, rule.limit);
                changed = true;
            }
        }
        if (!changed)
            break;
    }
    return t;
}

bool TAccountsFlow::waitingForCode() const
{
    // Both must hold: prompt is cleared as soon as the code is sent or the login ends, so a code
    // typed twice is not sent twice.
    return login->waitingForCode() && !prompt.isEmpty();
}

void TAccountsFlow::submitCode(const QString &code)
{
    if (!waitingForCode())
        return;
    // The prompt is dropped before the code goes out, so waitingForCode is false while the server
    // checks it.
    window->dropPrompt(prompt);
    prompt.clear();
    window->showStatus(QStringLiteral("Authenticating with %1...").arg(login->server().host()), QString());
    login->submitCode(code);
}

void TAccountsFlow::cancelLogin()
{
    // Does nothing when no Mastodon login is running, so it is safe to call before starting one,
    // as addMastodon does.
    if (!login->busy())
        return;
    login->abort();
    window->dropPrompt(prompt);
    prompt.clear();
}

void TAccountsFlow::addMastodon(const QUrl &server)
{
    cancelLogin();
    std::optional<Vaziv::Mastodon::KnownApp> known;
    const QString serverText = server.toString();
    // A client app already registered at this exact server string is reused rather than registered
    // again.
    if (const App *app = list.app(MastodonKind, serverText))
        known = Vaziv::Mastodon::KnownApp{app->clientId, app->scopes, app->clientSecret};
    // A second account at the same server: the server must ask who logs in, or it hands over the first.
    bool another = false;
    for (const Account &a : list.accounts)
        another = another || (a.kind == MastodonKind && mastodonServer(a) == serverText);
    window->showStatus(QStringLiteral("Authenticating with %1...").arg(server.host()), QString());
    login->start(server, known, another);
}

void TAccountsFlow::loginFinished(const LoginResult &result)
{
    // The prompt can still be there when the login ends without a code being sent, for example on
    // failure.
    if (!prompt.isEmpty()) {
        window->dropPrompt(prompt);
        prompt.clear();
    }
    const QString serverText = result.server.toString();
    const auto dropStaleApp = [serverText](Vaziv::Accounts::AccountList &l) {
        l.apps.removeIf([&](const App &a) { return a.kind == MastodonKind && a.server == serverText; });
    };
    if (!result.ok) {
        // A stale app record is removed even though no account is added, so the next login at that
        // server registers anew.
        if (result.appStale)
            change(dropStaleApp);
        window->showStatus(QStringLiteral("Mastodon account not added."), result.reason,
                           BarWindow::StatusKind::Failure);
        return;
    }
    QString why;
    const std::optional<QByteArray> token = Vaziv::Accounts::seal(result.token, &why);
    if (!token) {
        window->showStatus(QStringLiteral("Mastodon account not added."),
                           QStringLiteral("Its login cannot be sealed, so it is not kept. %1").arg(why),
                           BarWindow::StatusKind::Failure);
        return;
    }
    std::optional<App> newApp;
    // The new app is kept only if its secret can be sealed; when it cannot, the account is still
    // added and the app is simply not stored.
    if (result.newApp) {
        if (const std::optional<QByteArray> secret = Vaziv::Accounts::seal(result.newApp->clientSecret))
            newApp = App{MastodonKind, serverText, result.newApp->clientId, *secret, result.appScopes};
    }
    Account account;
    account.kind = MastodonKind;
    // The id comes from the account's name as the server reports it, so logging in again to the
    // same account finds its row.
    account.id = Vaziv::Mastodon::accountId(result.name);
    account.name = result.name;
    account.chosen = true;
    account.values = {
        {QStringLiteral("server"), serverText},
        {QStringLiteral("version"), result.instance.version},
        {QStringLiteral("maxCharacters"), result.instance.rules.maxCharacters},
        {QStringLiteral("charactersReservedPerUrl"), result.instance.rules.charactersReservedPerUrl},
        {QStringLiteral("imageSizeLimit"), result.instance.imageSizeLimit}};
    account.secrets.insert(QStringLiteral("token"), *token);
    // The app change runs in the same edit as the account, so both reach the file together or
    // neither does.
    accountAdded(account, QStringLiteral("Mastodon account not added."),
                 [&](Vaziv::Accounts::AccountList &l) {
                     // A new app replaces any earlier one for this server, so the list keeps at
                     // most one Mastodon app per server.
                     if (result.appStale || newApp)
                         dropStaleApp(l);
                     if (newApp)
                         l.apps.append(*newApp);
                 });
}

// Kept, posted to from now on, and said so, whichever network the account is on.
void TAccountsFlow::accountAdded(const Account &account, const QString &failure,
                                 const std::function<void(Vaziv::Accounts::AccountList &)> &alsoChange,
                                 const std::function<void(const Account &, Account &)> &keep)
{
    QString elsewhere;
    // The lambda only sets elsewhere; nothing is reported until the edit has been stored.
    change([&](Vaziv::Accounts::AccountList &l) {
        if (alsoChange)
            alsoChange(l);
        Account *existing = l.find(account.id);
        // The same name at another server is another account (or a server that claims one of another's):
        // the row there keeps its server and its login.
        if (existing && QUrl(mastodonServer(*existing)) != QUrl(mastodonServer(account))) {
            elsewhere = mastodonServer(*existing);
            return;
        }
        // The same account again (a new login for it) keeps its place.
        Account row = account;
        if (existing && keep)
            keep(*existing, row);
        if (existing)
            *existing = row;
        else
            l.accounts.append(row);
    });
    const QString &name = account.name;
    if (!elsewhere.isEmpty()) {
        qCInfo(lcAccountsFlow).noquote()
            << "not added:" << name << "is an account at" << QUrl(elsewhere).host();
        window->showStatus(
            failure,
            QStringLiteral("%1 is already in the list, as an account at %2; %3 cannot log in as "
                           "it. Remove that account first if it has moved.")
                .arg(name, QUrl(elsewhere).host(), QUrl(mastodonServer(account)).host()),
            BarWindow::StatusKind::Failure);
        return;
    }
    qCInfo(lcAccountsFlow).noquote() << "added" << name;
    // The poster is brought in step first, which drops a network account still holding an old
    // token.
    syncAccounts();
    QStringList names;
    // Names every current target, so the message also tells when the service is left out because
    // it is logged out.
    for (const QString &id : targets())
        names.append(nameOf(id));
    window->showStatus(QStringLiteral("Added %1.").arg(name),
                       QStringLiteral("The next post goes to %1.").arg(names.join(QStringLiteral(", "))),
                       BarWindow::StatusKind::Success);
    refreshDialog();
    Q_EMIT accountsChanged();
}

void TAccountsFlow::addBluesky(const QString &handle, const QString &appPassword, const QUrl &server)
{
    // Any Bluesky login still running is dropped, so only the latest request finishes.
    blueskyLogin->abort();
    window->showStatus(QStringLiteral("Authenticating with Bluesky as %1...").arg(handle), QString());
    // An invalid or empty server becomes nullopt, so the login finds the server from the handle.
    blueskyLogin->start(handle, appPassword,
                        server.isValid() && !server.isEmpty() ? std::optional<QUrl>(server) : std::nullopt);
}

void TAccountsFlow::blueskyLoginFinished(const Vaziv::Bluesky::LoginResult &result)
{
    if (!result.ok) {
        window->showStatus(QStringLiteral("Bluesky account not added."), result.reason,
                           BarWindow::StatusKind::Failure);
        return;
    }
    QString why;
    const std::optional<QByteArray> access = Vaziv::Accounts::seal(result.accessJwt, &why);
    // The refresh token is sealed only when the access token was; why then holds the first
    // failure.
    const std::optional<QByteArray> refresh =
        access ? Vaziv::Accounts::seal(result.refreshJwt, &why) : std::nullopt;
    if (!access || !refresh) {
        window->showStatus(QStringLiteral("Bluesky account not added."),
                           QStringLiteral("Its login cannot be sealed, so it is not kept. %1").arg(why),
                           BarWindow::StatusKind::Failure);
        return;
    }
    Account account;
    account.kind = BlueskyKind;
    // The id comes from the did rather than the handle, so the same account keeps its row when its
    // handle changes.
    account.id = Vaziv::Bluesky::accountId(result.did);
    account.name = QStringLiteral("@") + result.handle;
    account.chosen = true;
    account.values = {{QStringLiteral("server"), result.server.toString()},
                      {QStringLiteral("did"), result.did},
                      {QStringLiteral("handle"), result.handle}};
    account.secrets.insert(QStringLiteral("access"), *access);
    account.secrets.insert(QStringLiteral("refresh"), *refresh);
    // The same account again (its app password given anew) keeps its check and its record keys too.
    accountAdded(
        account, QStringLiteral("Bluesky account not added."), {}, [](const Account &old, Account &row) {
            row.chosen = old.chosen;
            if (const QJsonValue records = old.values.value(QLatin1StringView("records")); records.isObject())
                row.values.insert(QStringLiteral("records"), records);
        });
}

void TAccountsFlow::connectBluesky(Vaziv::Posting::Account *behind)
{
    auto *bluesky = qobject_cast<Vaziv::Bluesky::BlueskyAccount *>(behind);
    if (!bluesky)
        return;
    const QString id = bluesky->id();
    // A renewed session is written to the row and clears the NeedsPassword flag, so the dialog's
    // note goes away on its next refresh.
    connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::sessionChanged, this,
            [this, id](const QByteArray &access, const QByteArray &refresh) {
                change([&](Vaziv::Accounts::AccountList &l) {
                    if (Account *row = l.find(id)) {
                        row->secrets.insert(QStringLiteral("access"), access);
                        row->secrets.insert(QStringLiteral("refresh"), refresh);
                        row->values.remove(NeedsPassword);
                    }
                });
            });
    connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::recordsChanged, this,
            [this, id](const QJsonObject &records) {
                change([&](Vaziv::Accounts::AccountList &l) {
                    if (Account *row = l.find(id))
                        row->values.insert(QStringLiteral("records"), records);
                });
            });
    // Writes the flag only once: when the row is gone or already flagged, the file is not
    // rewritten and the dialog is not refreshed again.
    connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::loginNeeded, this, [this, id] {
        const Account *row = list.find(id);
        if (!row || row->values.value(NeedsPassword).toBool())
            return;
        change([&](Vaziv::Accounts::AccountList &l) {
            if (Account *stored = l.find(id))
                stored->values.insert(NeedsPassword, true);
        });
        refreshDialog();
    });
}

void TAccountsFlow::setChosen(const QString &id, bool chosen)
{
    const Account *a = list.find(id);
    // Unknown ids and checks that did not change end here, so accountsChanged is emitted only for
    // a real change.
    if (!a || a->chosen == chosen)
        return;
    change([&](Vaziv::Accounts::AccountList &l) {
        if (Account *row = l.find(id))
            row->chosen = chosen;
    });
    Q_EMIT accountsChanged();
}

void TAccountsFlow::remove(const QString &id)
{
    const Account *a = list.find(id);
    // The service's row is never removed here; the filter inside the edit checks it again against
    // the file's current content.
    if (!a || a->isService())
        return;
    change([&](Vaziv::Accounts::AccountList &l) {
        l.accounts.removeIf([&](const Account &row) { return row.id == id && !row.isService(); });
    });
    // The network account of the removed row is deleted from behind the poster before the dialog
    // and the window hear of the change.
    syncAccounts();
    refreshDialog();
    Q_EMIT accountsChanged();
}

void TAccountsFlow::change(const std::function<void(Vaziv::Accounts::AccountList &)> &edit)
{
    Vaziv::Accounts::AccountList now;
    // updateAccounts applies edit to the file's current content and passes back the result, so
    // list also picks up changes other processes made.
    const QString error = Vaziv::Accounts::updateAccounts(edit, &now);
    if (error.isEmpty()) {
        list = now;
        return;
    }
    // On failure the same edit is made to the in-memory list alone, so the change still holds for
    // this run.
    edit(list);
    window->showStatus(QStringLiteral("The accounts could not be saved."),
                       error + QStringLiteral(" The change lasts only until Vaziv is closed."),
                       BarWindow::StatusKind::Failure);
}

void TAccountsFlow::refreshDialog()
{
    if (!dialog)
        return;
    QList<TAccountsDialog::Row> rows;
    for (const Account &a : list.accounts) {
        TAccountsDialog::Row row{a.id, a.name, a.chosen, !a.isService(), QString()};
        // The service's logged-out note takes precedence over the password note; any other row
        // gets at most the password note.
        if (a.isService() && !window->serviceLoggedIn())
            row.note = QStringLiteral("not logged in");
        else if (a.values.value(NeedsPassword).toBool())
            row.note = QStringLiteral("app password needed: add it again");
        rows.append(row);
    }
    dialog->setRows(rows);
}

void TAccountsFlow::openDialog()
{
    // Only one dialog at a time: WA_DeleteOnClose deletes it on close, which nulls the QPointer,
    // so the next call builds a fresh one.
    if (dialog) {
        dialog->raise();
        dialog->activateWindow();
        return;
    }
    dialog = new TAccountsDialog(window->widget());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &TAccountsDialog::chosenChanged, this, &TAccountsFlow::setChosen);
    connect(dialog, &TAccountsDialog::removeRequested, this, &TAccountsFlow::remove);
    connect(dialog, &TAccountsDialog::addMastodonRequested, this, &TAccountsFlow::addMastodon);
    connect(dialog, &TAccountsDialog::addBlueskyRequested, this, &TAccountsFlow::addBluesky);
    // Rows are filled before open so the dialog never shows empty.
    refreshDialog();
    dialog->open();
}

void TAccountsFlow::setPoster(Vaziv::Posting::Poster *target)
{
    poster = target;
    syncAccounts();
}

void TAccountsFlow::syncAccounts()
{
    // Before a poster is set nothing is built; setPoster runs this again once one is.
    if (!poster)
        return;
    // Network accounts deleted elsewhere are dropped first, so behind is never null when
    // dereferenced below.
    networkAccounts.removeAll(nullptr);
    // An account removed, or logged in anew (another token), goes; the poster forgets it with it.
    for (const QPointer<Vaziv::Posting::Account> &behind : std::as_const(networkAccounts)) {
        const Account *row = list.find(behind->id());
        const auto *mastodon = qobject_cast<const Vaziv::Mastodon::MastodonAccount *>(behind.data());
        const auto *bluesky = qobject_cast<const Vaziv::Bluesky::BlueskyAccount *>(behind.data());
        // A network account is current only while its row exists and still holds the same sealed
        // token, or, for Bluesky, the same sealed refresh token and the same server.
        const bool current =
            row && ((mastodon && row->secrets.value(QStringLiteral("token")) == mastodon->sealedToken()) ||
                    (bluesky && row->secrets.value(QStringLiteral("refresh")) == bluesky->sealedRefresh() &&
                     QUrl(mastodonServer(*row)) == bluesky->server()));
        if (!current)
            delete behind.data();
    }
    // Deleting a QObject nulls its QPointer, so this removes the accounts just deleted.
    networkAccounts.removeAll(nullptr);
    for (const Account &a : std::as_const(list.accounts)) {
        // An account is built only for a row whose id the poster does not yet have, so calling
        // this again adds nothing twice.
        if (a.kind == BlueskyKind && !poster->account(a.id)) {
            auto *behind = new Vaziv::Bluesky::BlueskyAccount(
                QUrl(mastodonServer(a)), a.values.value(QLatin1StringView("did")).toString(),
                a.values.value(QLatin1StringView("handle")).toString(),
                a.secrets.value(QStringLiteral("access")), a.secrets.value(QStringLiteral("refresh")),
                a.values.value(QLatin1StringView("records")).toObject(), this);
            // The session store and the signal hookups are set before the account is added to the
            // poster.
            behind->setSessionStore(Vaziv::Bluesky::accountsFileSession(a.id));
            connectBluesky(behind);
            networkAccounts.append(behind);
            poster->addAccount(behind);
            continue;
        }
        if (a.kind != MastodonKind || poster->account(a.id))
            continue;
        auto *behind = new Vaziv::Mastodon::MastodonAccount(
            QUrl(mastodonServer(a)), a.secrets.value(QStringLiteral("token")), a.name, this);
        behind->setImageSizeLimit(a.values.value(QLatin1StringView("imageSizeLimit")).toInteger());
        networkAccounts.append(behind);
        poster->addAccount(behind);
    }
}

namespace Vaziv {

// Checks each rule in turn and joins every account that is over. For example, a Mastodon rule with
// limit 500 and a text counting 520 gives "The text counts 520 characters for <name>, over its
// limit of 500; it was neither sent nor cut." The text is empty-checked first, and an empty result
// means it fits.
QString textProblem(const QString &text, const QList<TAccountsFlow::CountRule> &rules)
{
    if (text.isEmpty())
        return QStringLiteral("There is nothing to send: the text is empty.");
    QStringList over;
    for (const TAccountsFlow::CountRule &rule : rules) {
        const int length = rule.length(text);
        if (length <= rule.limit)
            continue;
        QString phrase;
        if (rule.id != Vaziv::Accounts::ServiceId)
            phrase = QStringLiteral("counts %1 characters for %3, over its limit of %2");
        else if (rule.how.contains(QLatin1String("weights")))
            phrase = QStringLiteral("counts %1 by the service's weights, over the limit of %2");
        else
            phrase = QStringLiteral("has %1 characters, over the limit of %2");
        // With other accounts beside it, the service is named too.
        if (rule.id == Vaziv::Accounts::ServiceId && rules.size() > 1)
            phrase += QStringLiteral(" for %3");
        // %3 is replaced directly, since not every phrase carries it; arg then fills %1 with the
        // length and %2 with the limit.
        over.append(phrase.replace(QLatin1String("%3"), rule.name).arg(length).arg(rule.limit));
    }
    if (over.isEmpty())
        return {};
    return QStringLiteral("The text ") + over.join(QStringLiteral(", and ")) +
           QStringLiteral("; it was neither sent nor cut.");
}

} // namespace Vaziv
