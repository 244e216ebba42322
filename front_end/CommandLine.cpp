#include "CommandLine.h"

#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "BarInstance.h"
#include "Config.h"
#include "ConsumerKeys.h"
#include "CredentialStore.h"
#include "DataProtection.h"
#include "LinkCardMaker.h"
#include "NetworkRegistry.h"
#include "OAuth2Session.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int ExitNotTaken = 1;
constexpr int ExitUsage = 2;

void err(const QString &text)
{
    std::fputs(qPrintable(QStringLiteral("vaziv: ") + text + u'\n'), stderr);
}

// The service's OAuth 2.0 pair made ready for a post, as the bar does it: renewed when it ends soon (or
// with `force`, after a 401), or first made from the stored OAuth 1.0a login without a browser. Empty when
// the client holds a good token, otherwise why not.
QString readyOAuth2(Vaziv::OAuth2::OAuth2Session &session, TwitterCli &client, bool force)
{
    using namespace Vaziv::OAuth2;
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(&session, &OAuth2Session::finished, &loop, [&](const Outcome &o) {
        outcome = o;
        loop.quit();
    });
    if (session.tokens().usable()) {
        session.ensureFresh(force);
    } else {
        if (oauth1Retired(QDateTime::currentSecsSinceEpoch()))
            return QStringLiteral(
                "The service no longer takes this kind of login; add the app's Client ID under "
                "\"Application keys...\" and log in again.");
        session.migrate();
    }
    loop.exec();
    if (!outcome.ok)
        return outcome.problem;
    client.BearerToken = session.tokens().accessToken;
    const QStringList missing = missingScopes(session.tokens().scope, scopesForPost(false));
    return session.tokens().scope.isEmpty() ? QString() : scopeProblem(missing);
}

// Every post that leaves without a window goes out here: through `flow` to the accounts `ids`, waiting for
// each to end. Its entry is in the outbox before the first byte goes out, and what each account said is
// written there as it ends.
QList<Vaziv::Posting::Result> sendWithoutWindow(PostFlow &flow, const QString &text, const QStringList &ids)
{
    QList<Vaziv::Posting::Result> results;
    bool done = false;
    QEventLoop loop;
    QObject::connect(&flow, &PostFlow::finished, &loop,
                     [&](const Vaziv::Posting::Post &, const QList<Vaziv::Posting::Result> &all) {
                         results = all;
                         done = true;
                         loop.quit();
                     });
    // A link's card is made before the post goes, within the bound a send from the window waits for one.
    Vaziv::Posting::LinkCard card;
    if (PostFlow::wantsLinkCard(ids)) {
        Vaziv::Bluesky::LinkCardMaker maker;
        maker.setText(text);
        bool made = false;
        QEventLoop wait;
        maker.cardForSend(&wait, [&](const Vaziv::Posting::LinkCard &c) {
            card = c;
            made = true;
            wait.quit();
        });
        if (!made)
            wait.exec();
    }
    QStringList accountIds;
    const Vaziv::Posting::Post post = flow.beginTo(ids, text, &accountIds, {}, PostFlow::Origin::None, card);
    flow.send(post, accountIds);
    if (!done) // a start failure ends within send()
        loop.exec();
    return results;
}

// Without a window: the service's login as the window stores it and the accounts of the accounts file,
// through the posting seam as the window posts. Nothing goes anywhere unless every chosen account can be
// asked, so that sending again never repeats a post where it was taken.
} // namespace

int PostWithoutBar(const QString &text)
{
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    if (!list.error.isEmpty()) {
        err(list.error + QStringLiteral(" Nothing was sent."));
        return ExitNotTaken;
    }
    const StoredLogin stored = LoadSettings();
    // With interface 2 and a Client ID the service's login is its OAuth 2.0 pair, or the OAuth 1.0a login
    // it is made from.
    std::unique_ptr<Vaziv::OAuth2::OAuth2Session> oauth2;
    if (Vaziv::Config::oauth2Login()) {
        oauth2 = std::make_unique<Vaziv::OAuth2::OAuth2Session>(
            Vaziv::OAuth2::Client{Vaziv::Config::clientId(), Vaziv::Config::clientSecret()},
            Vaziv::Config::apiBase());
        oauth2->load();
    }
    const bool hasPair = oauth2 && oauth2->tokens().usable();
    const QStringList ids =
        TAccountsFlow::targetsOf(list, hasPair || (stored.error.isEmpty() && !stored.token.isEmpty()));

    const bool toService = ids.contains(Vaziv::Accounts::ServiceId);
    if (const QString problem =
            Vaziv::textProblem(text, TAccountsFlow::countRulesOf(list, ids, Vaziv::Config::apiVersion()));
        !problem.isEmpty()) {
        err(problem);
        return ExitUsage;
    }
    const auto serviceProblem = [](const QString &reason) {
        err(Vaziv::Accounts::ServiceName + QStringLiteral(": ") + reason +
            QStringLiteral(" Nothing was sent."));
        return ExitNotTaken;
    };

    // As from the bar: the post is on disk before its first byte goes out, under its entry's id as its key,
    // and what each account said is written when it ends; what was not taken comes back in the bar.
    Vaziv::Outbox::Outbox outbox;
    PostFlow flow(&outbox);
    Vaziv::Posting::Poster &poster = *flow.poster();
    std::unique_ptr<TwitterCli> client;
    if (toService && hasPair) {
        client = std::make_unique<TwitterCli>(QString(), QString());
        client->RefURL = Vaziv::Config::makerUrl();
        if (const QString problem = readyOAuth2(*oauth2, *client, false); !problem.isEmpty())
            return serviceProblem(problem);
        flow.setServiceClient(client.get());
    } else if (toService) {
        if (!stored.error.isEmpty())
            return serviceProblem(stored.error);

        QString secret = stored.tokenSecret;
        if (!stored.token.isEmpty() && secret.isEmpty() && !stored.sealedSecret.isEmpty()) {
            QString why;
            const std::optional<QByteArray> plain = Vaziv::unprotectData(stored.sealedSecret, &why);
            if (!plain)
                return serviceProblem(QStringLiteral("The saved login cannot be opened. ") + why);
            secret = QString::fromUtf8(*plain);
        }
        if (stored.token.isEmpty() || secret.isEmpty())
            return serviceProblem(
                QStringLiteral("Vaziv is not logged in: start it and log in with the key button.") +
                (stored.secretProblem.isEmpty() ? QString() : u' ' + stored.secretProblem));
        client = std::make_unique<TwitterCli>(
            Vaziv::Config::consumerKey(),
            Vaziv::Config::consumerSecretSealed() ? QString() : Vaziv::Config::consumerSecret());
        if (!oauth2 && !ProvideConsumerKeys(client.get()))
            return serviceProblem(
                QStringLiteral("No application keys are configured: enter them in the bar's "
                               "\"Application keys\" dialog, or set VAZIV_CONSUMER_KEY and "
                               "VAZIV_CONSUMER_SECRET."));
        client->RefURL = Vaziv::Config::makerUrl();
        client->SetStoredLogin(stored.token, secret);
        if (oauth2) {
            // The move, at the first post with a Client ID: the stored login's own exchange, no browser.
            oauth2->setOAuth1Login(stored.token, secret);
            if (const QString problem = readyOAuth2(*oauth2, *client, false); !problem.isEmpty())
                return serviceProblem(problem);
        }
        flow.setServiceClient(client.get());
    }
    // What an account learns while posting (a renewed session, the record keys of its posts, a session ended
    // for good) goes into the accounts file as the bar would write it, under the file's lock.
    for (const Vaziv::Accounts::Account &a : list.accounts) {
        const Vaziv::Networks::Network *network = Vaziv::Networks::networkOf(a.kind);
        if (!ids.contains(a.id) || !network)
            continue;
        const QString id = a.id;
        const auto updateRow = [id](const std::function<void(Vaziv::Accounts::Account &)> &change) {
            Vaziv::Accounts::updateAccounts([&](Vaziv::Accounts::AccountList &now) {
                if (Vaziv::Accounts::Account *row = now.find(id))
                    change(*row);
            });
        };
        if (Vaziv::Posting::Account *account = network->makeAccount(a, updateRow, &poster))
            poster.addAccount(account);
    }

    // A 401 to a Bearer token is an answer, so no post was made: renewed once, the post goes again. Only a
    // post to the service alone, as another account's must never go twice.
    Vaziv::Posting::Post held;
    QStringList heldIds;
    bool retried = false;
    if (oauth2 && client) {
        flow.holdServicePost = [&](const Vaziv::Posting::Post &post, const QStringList &accountIds) {
            held = post;
            heldIds = accountIds;
            return false;
        };
        flow.retryResults = [&](const QList<Vaziv::Posting::Result> &all) {
            if (retried || all.size() != 1 || all.first().httpStatus != 401 ||
                all.first().account != Vaziv::Accounts::ServiceId)
                return false;
            retried = true;
            if (!readyOAuth2(*oauth2, *client, true).isEmpty())
                return false;
            flow.sendNow(held, heldIds);
            return true;
        };
    }
    QList<Vaziv::Posting::Result> results = sendWithoutWindow(flow, text, ids);

    // Said in the order of the user's list, not in the order the networks answered.
    std::stable_sort(results.begin(), results.end(), [&](const auto &x, const auto &y) {
        return ids.indexOf(x.account) < ids.indexOf(y.account);
    });
    QList<Vaziv::SendOutcome> outcomes;
    for (const Vaziv::Posting::Result &r : results) {
        const Vaziv::Accounts::Account *a = list.find(r.account);
        QString reason = r.reason;
        if (r.outcome == Vaziv::Posting::Outcome::MayHavePosted &&
            !reason.contains(QLatin1String("may have been")))
            reason = reason.trimmed() + QStringLiteral(" It may have been posted.");
        outcomes.append(
            {a ? a->name : r.account, r.outcome == Vaziv::Posting::Outcome::Sent, reason.trimmed()});
    }
    return ReportSendOutcomes(outcomes);
}
