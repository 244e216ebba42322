// The window's side of the service's OAuth 2.0 login (interface 2 with a Client ID): the login in the
// browser, the move of a stored OAuth 1.0a login, the renewal before a post and once after a 401, and the
// revocation at log out. Without a Client ID none of this runs and the window is as it always was.
#include "TwitMain.h"

#include "AccountsFlow.h"
#include "Config.h"
#include "HttpCli.h"
#include "ImageStrip.h"
#include "LoginFlow.h"
#include "OAuth2Session.h"
#include "Outbox.h"
#include "Post.h"
#include "PostFlow.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcOAuth2Window, "vaziv.frontend.oauth2", QtWarningMsg)

const QString PastePrompt =
    QStringLiteral("Paste the address your browser shows here and click on Send button");
const QColor LoginRed(255, 0, 0);
const QColor LoginWhite(255, 255, 255);

QString retiredNotice()
{
    return QStringLiteral("The service no longer takes this kind of login; add the app's Client ID under "
                          "\"Application keys...\" and log in again.");
}

} // namespace

void TPirlMain::setUpOAuth2(const QString &oauth1Token, const QString &oauth1Secret)
{
    using namespace Vaziv::OAuth2;
    oauth2 = new OAuth2Session({Vaziv::Config::clientId(), Vaziv::Config::clientSecret()},
                               Vaziv::Config::apiBase(), TokenStore(), this);
    oauth2Login = new LoginFlow(oauth2, Vaziv::Config::webBase(), Vaziv::Config::clientId(),
                                Vaziv::Config::redirectPort(), this);
    if (!oauth1Token.isEmpty() && !oauth1Secret.isEmpty())
        oauth2->setOAuth1Login(oauth1Token, oauth1Secret);
    flow->holdServicePost = [this](const Vaziv::Posting::Post &post, const QStringList &ids) {
        return sendWithOAuth2(post, ids);
    };
    flow->retryResults = [this](const QList<Vaziv::Posting::Result> &results) {
        return retryAfter401(results);
    };

    connect(oauth2Login, &LoginFlow::waitingForBrowser, this, [this](bool listening, const QString &why) {
        if (listening)
            return;
        // The browser's answer cannot come here by itself: the address it shows is pasted instead.
        const QString typed = FlatEdit1->text();
        if (!typed.isEmpty() && typed != PastePrompt) {
            pinDisplacedId = outbox->keep(typed, outbox->draftOrigin()).id;
            outbox->setDraftOrigin({});
        }
        FlatEdit1->setText(PastePrompt);
        shownPrompt = PastePrompt;
        FlatEdit1->selectAll();
        setStatus(QStringLiteral("Authenticating with Twitter..."),
                  why + QStringLiteral("\nAfter allowing Vaziv in the browser, paste the address it shows."));
    });
    connect(oauth2Login, &LoginFlow::callbackRefused, this,
            [this](const QString &reason) { setStatus(Label1->text(), reason); });
    connect(oauth2Login, &LoginFlow::loggedIn, this, [this](const QString &, const QString &notice) {
        client->BearerToken = oauth2->tokens().accessToken;
        LoggedIn = true;
        loginFromFile = false;
        setStatusColor(LoginWhite);
        setStatus(QStringLiteral("Ready to send."), notice);
        if (FlatEdit1->text() == PastePrompt)
            FlatEdit1->clear();
        restoreKept();
    });
    connect(oauth2Login, &LoginFlow::failed, this, [this](const QString &reason) {
        qCWarning(lcOAuth2Window).noquote() << "the login failed:" << reason;
        if (FlatEdit1->text() == PastePrompt)
            FlatEdit1->clear();
        setStatusColor(LoginRed);
        setStatus(QStringLiteral("Error communicating with Twitter."), reason);
        restoreKept();
    });

    QString problem;
    if (oauth2->load(&problem)) {
        client->BearerToken = oauth2->tokens().accessToken;
        LoggedIn = true;
        setStatusColor(LoginWhite);
        setStatus(QStringLiteral("Ready to send."));
        return;
    }
    if (!problem.isEmpty())
        qCWarning(lcOAuth2Window).noquote() << problem;
    if (!LoggedIn)
        return;
    if (oauth1Retired(QDateTime::currentSecsSinceEpoch())) {
        // After the retirement the stored OAuth 1.0a login opens nothing, not even its own exchange.
        LoggedIn = false;
        setStatusColor(LoginRed);
        setStatus(QStringLiteral("Login required, press settings button"), retiredNotice());
        return;
    }
    if (oauth1Secret.isEmpty())
        return; // the secret is still sealed: the move waits for the first post, which opens it
    // The move, once, at the first start with a Client ID: no browser, the stored login's own exchange.
    setStatus(QStringLiteral("Moving the login to OAuth 2.0..."));
    auto moved = std::make_shared<QMetaObject::Connection>();
    *moved = connect(oauth2, &OAuth2Session::finished, this, [this, moved](const Outcome &outcome) {
        disconnect(*moved);
        if (outcome.ok) {
            client->BearerToken = oauth2->tokens().accessToken;
            setStatus(QStringLiteral("Ready to send."), outcome.problem);
            return;
        }
        setStatusColor(outcome.needsLogin ? LoginRed : palette().color(QPalette::WindowText));
        setStatus(outcome.needsLogin ? QStringLiteral("Login required, press settings button")
                                     : QStringLiteral("Ready to send."),
                  outcome.problem);
        if (outcome.needsLogin)
            LoggedIn = false;
    });
    oauth2->migrate();
}

void TPirlMain::startOAuth2Login()
{
    // The login takes the input line as the PIN's did: a Mastodon login waiting for its code there goes.
    if (accountsFlow)
        accountsFlow->cancelLogin();
    if (imageStrip)
        imageStrip->abortPost();
    THttpCli::dropPreparedConnections();
    setStatus(QStringLiteral("Authenticating with Twitter..."),
              QStringLiteral("Allow Vaziv in the browser; it comes back here by itself."));
    oauth2Login->start();
}

bool TPirlMain::takePastedLogin(const QString &text)
{
    if (!oauth2Login || !oauth2Login->takesPastedAddress() || text == PastePrompt)
        return false;
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(u"http://127.0.0.1:") && !trimmed.startsWith(u"127.0.0.1:"))
        return false;
    FlatEdit1->clear(); // the address holds the login's code: it leaves the line at once
    const QString address = trimmed.startsWith(u"http://") ? trimmed : QStringLiteral("http://") + trimmed;
    if (!oauth2Login->acceptPasted(address))
        setStatus(Label1->text(), oauth2Login->problem());
    return true;
}

bool TPirlMain::sendWithOAuth2(const Vaziv::Posting::Post &post, const QStringList &accountIds)
{
    using namespace Vaziv::OAuth2;
    if (!oauth2 || !accountIds.contains(flow->serviceAccount()->id()))
        return false;
    oauth2Post = std::make_shared<Vaziv::Posting::Post>(post);
    oauth2Accounts = accountIds;
    oauth2Retried = false;
    const bool hasPair = oauth2->tokens().usable();
    if (!hasPair && client->AccessToken.isEmpty()) {
        // Neither pair nor stored login: the post waits in the outbox until the login.
        QList<Vaziv::Posting::Result> results;
        for (const QString &id : accountIds)
            results.append(
                {id, Vaziv::Posting::Outcome::NotSent, 0, QStringLiteral("Log in first (Ctrl+L)."), {}});
        QMetaObject::invokeMethod(
            this, [this, results] { flow->finishNow(*oauth2Post, results); }, Qt::QueuedConnection);
        return true;
    }
    if (!hasPair)
        oauth2->setOAuth1Login(client->AccessToken, client->AccessTokenSecret);
    auto ready = std::make_shared<QMetaObject::Connection>();
    *ready = connect(oauth2, &OAuth2Session::finished, this, [this, ready](const Outcome &outcome) {
        disconnect(*ready);
        QString problem = outcome.ok ? QString() : outcome.problem;
        if (outcome.ok) {
            // A token that may not post, or not upload pictures, is said now rather than refused later.
            const QStringList missing =
                missingScopes(oauth2->tokens().scope, scopesForPost(!oauth2Post->images.isEmpty()));
            if (!oauth2->tokens().scope.isEmpty() && !missing.isEmpty())
                problem = scopeProblem(missing);
        }
        if (!problem.isEmpty()) {
            if (outcome.needsLogin)
                LoggedIn = false;
            QList<Vaziv::Posting::Result> results;
            for (const QString &id : std::as_const(oauth2Accounts))
                results.append({id, Vaziv::Posting::Outcome::NotSent, 0, problem, {}});
            flow->finishNow(*oauth2Post, results);
            return;
        }
        client->BearerToken = oauth2->tokens().accessToken;
        flow->sendNow(*oauth2Post, oauth2Accounts);
    });
    if (hasPair)
        oauth2->ensureFresh();
    else if (oauth1Retired(QDateTime::currentSecsSinceEpoch()))
        QMetaObject::invokeMethod(
            this,
            [this] {
                Q_EMIT oauth2->finished({false, retiredNotice(), true, {}});
            },
            Qt::QueuedConnection);
    else
        oauth2->migrate();
    return true;
}

bool TPirlMain::retryAfter401(const QList<Vaziv::Posting::Result> &results)
{
    using namespace Vaziv::OAuth2;
    // Only a post to the service alone: another account's post must never go twice.
    if (!oauth2 || oauth2Retried || results.size() != 1 ||
        results.first().account != flow->serviceAccount()->id() || results.first().httpStatus != 401 ||
        client->BearerToken.isEmpty())
        return false;
    oauth2Retried = true;
    auto renewed = std::make_shared<QMetaObject::Connection>();
    *renewed =
        connect(oauth2, &OAuth2Session::finished, this, [this, renewed, results](const Outcome &outcome) {
            disconnect(*renewed);
            if (!outcome.ok) {
                QList<Vaziv::Posting::Result> failed = results;
                failed.first().reason = outcome.problem;
                if (outcome.needsLogin)
                    LoggedIn = false;
                flow->finishNow(*oauth2Post, failed);
                return;
            }
            // A 401 is an answer: the service made no post, so the same post goes again with the new token.
            client->BearerToken = oauth2->tokens().accessToken;
            flow->sendNow(*oauth2Post, oauth2Accounts);
        });
    oauth2->ensureFresh(true);
    return true;
}

void TPirlMain::revokeServiceLogin()
{
    if (!oauth2)
        return;
    oauth2Login->cancel();
    client->BearerToken.clear();
    // Revoked at the service before the pair leaves the disk; the session removes it whatever the answer.
    oauth2->revoke();
}
