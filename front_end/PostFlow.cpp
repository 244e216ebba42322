#include "PostFlow.h"

#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "BarWindow.h"
#include "Config.h"
#include "ConsumerKeys.h"
#include "HttpCli.h"
#include "LinkCardMaker.h"
#include "NetworkRegistry.h"
#include "OAuth2.h"
#include "Outbox.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"
#include "UnsentPosts.h"

#include <QDateTime>
#include <QLineEdit>
#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcPosts, "vaziv.frontend", QtWarningMsg)

using Vaziv::Posting::Outcome;
using Vaziv::Posting::Result;

namespace {

const QString KeptNotice = QStringLiteral("Earlier text not sent: press Up to get it back.");
const QString KeptMayHavePostedNotice =
    QStringLiteral("Earlier text may have been posted: press Up to get it back and check before sending it "
                   "again.");

} // namespace

PostFlow::PostFlow(Vaziv::Outbox::Outbox *outbox, QObject *parent)
    : QObject(parent)
    , outbox_(outbox)
    , cards(new Vaziv::Bluesky::LinkCardMaker(this))
    , poster_(new Vaziv::Posting::Poster(this))
    , serviceAccount_(new Vaziv::Posting::TwitterAccount(nullptr, poster_))
{
    setObjectName(QStringLiteral("PostFlow"));
    poster_->addAccount(serviceAccount_);
    connect(poster_, &Vaziv::Posting::Poster::finished, this,
            [this](const Vaziv::Posting::Post &post, const QList<Result> &results) {
                if (retryResults && retryResults(results))
                    return;
                finishNow(post, results);
            });
}

PostFlow::~PostFlow() = default;

void PostFlow::setWindow(BarWindow *bar)
{
    window = bar;
}

void PostFlow::setServiceClient(TwitterCli *client)
{
    serviceAccount_->setClient(client);
}

QStringList PostFlow::targets() const
{
    if (!window)
        return {};
    const bool loggedIn = window->serviceLoggedIn();
    QStringList ids = window->accounts() ? TAccountsFlow::targetsOf(window->accounts()->accounts(), loggedIn)
                                         : QStringList{Vaziv::Accounts::ServiceId};
    // The service alone goes nowhere without its login.
    if (!loggedIn)
        ids.removeAll(Vaziv::Accounts::ServiceId);
    return ids;
}

bool PostFlow::wantsLinkCard(const QStringList &ids)
{
    if (!Vaziv::Config::linkCards())
        return false;
    for (const QString &id : ids)
        if (id.startsWith(QLatin1StringView("bluesky:")))
            return true;
    return false;
}

void PostFlow::lineEdited(const QString &text)
{
    cards->setEnabled(wantsLinkCard(targets()));
    cards->setText(text);
}

Vaziv::Posting::Post PostFlow::begin(const QString &text, QStringList *accountIds,
                                     const QList<Vaziv::Posting::Image> &images, Origin origin,
                                     const Vaziv::Posting::LinkCard &card)
{
    // With another account checked, the post goes to every checked one; otherwise to the service alone, as
    // it always has.
    return beginTo(window && window->accounts() && window->accounts()->othersChosen()
                       ? targets()
                       : QStringList{serviceAccount_->id()},
                   text, accountIds, images, origin, card);
}

Vaziv::Posting::Post PostFlow::beginTo(const QStringList &targets, const QString &text,
                                       QStringList *accountIds, const QList<Vaziv::Posting::Image> &images,
                                       Origin origin, const Vaziv::Posting::LinkCard &card)
{
    Vaziv::Posting::Post post;
    post.text = text;
    *accountIds = targets;
    const std::optional<Vaziv::Outbox::Entry> from =
        origin == Origin::Draft ? outbox_->draftOrigin() : std::nullopt;
    // A text put back as an earlier run left it goes only where that run's post was not taken: never twice
    // to an account that took it, whatever ended the run in between.
    if (from && from->text == text) {
        QStringList rest = *accountIds;
        for (const Vaziv::Outbox::AccountState &a : from->accounts)
            if (a.state == Vaziv::Outbox::State::Sent)
                rest.removeAll(a.account);
        if (!rest.isEmpty())
            *accountIds = rest;
    }
    // On disk before the request's first byte can go out, so that whatever ends the program the text is
    // there at the next start. A text sent again as it came back keeps its entry's id, and so its key: a
    // network that knows keys makes no second post of it.
    const Vaziv::Outbox::Entry entry = outbox_->beginPost(text, *accountIds, from, images, card);
    post.key = entry.id;
    // The card kept with the entry: the one made now, or the one a text sent again as it came back had.
    post.card = card.isNull() && wantsLinkCard(*accountIds) ? outbox_->card(entry) : card;
    if (origin == Origin::Draft)
        outbox_->setDraftOrigin({});
    return post;
}

void PostFlow::send(const Vaziv::Posting::Post &post, const QStringList &accountIds)
{
    sentText = post.text;
    sentId = post.key;
    if (holdServicePost && holdServicePost(post, accountIds))
        return;
    poster_->send(post, accountIds);
}

void PostFlow::sendNow(const Vaziv::Posting::Post &post, const QStringList &accountIds)
{
    poster_->send(post, accountIds);
}

void PostFlow::startRequest(const std::function<void()> &start)
{
    // The client keeps one exchange: a new request ends the post in flight without its completion.
    const QString aborted = std::exchange(sentText, QString());
    const QString abortedId = std::exchange(sentId, QString());
    // Taken before the new request starts, which may end at once and must not answer for the old one.
    auto abortedDone = aborted.isEmpty() ? nullptr : std::exchange(outsideDone, nullptr);
    const QList<Queued> dropped = std::exchange(queued, {});
    poster_->abort();
    start();
    // Those that waited never went out.
    for (const Queued &q : dropped)
        giveBackPost(q.id, q.text, Vaziv::Outbox::State::NotSent,
                     QStringLiteral("A newer request came before it went out."), true);
    if (aborted.isEmpty())
        return;
    // Stopped after its request may have gone out: the service may have it.
    giveBackPost(abortedId, aborted, Vaziv::Outbox::State::MayHavePosted,
                 QStringLiteral("A newer request stopped it before the service answered."), true);
    if (abortedDone)
        abortedDone({}, QStringLiteral("A newer request in the bar stopped it before the service "
                                       "answered; the post may have been sent."));
    Q_EMIT postEnded();
}

bool PostFlow::lineMayHavePosted() const
{
    if (!window)
        return false;
    const std::optional<Vaziv::Outbox::Entry> origin = outbox_->draftOrigin();
    return origin && origin->kind() == Vaziv::Outbox::Kind::MayHavePosted &&
           origin->text == window->inputLine()->text();
}

bool PostFlow::postOnItsWay() const
{
    return !sentText.isEmpty() || poster_->busy() || !queued.isEmpty();
}

void PostFlow::queuePost(const Vaziv::Posting::Post &post, const std::function<void()> &start)
{
    if (!postOnItsWay()) {
        startRequest(start);
        return;
    }
    // The one on the wire may be posted any moment: stopping it now would give back a text the service
    // may have, and a second send would post it twice.
    queued.append({post.text, post.key, start});
    status(QStringLiteral("Waiting for the post before it to go out.."),
           queued.size() == 1 ? QStringLiteral("It goes as soon as the post before it has ended.")
                              : QStringLiteral("%1 posts wait; each goes once the one before it has ended.")
                                    .arg(queued.size()));
}

void PostFlow::startNext()
{
    if (queued.isEmpty() || !sentText.isEmpty() || poster_->busy())
        return;
    const Queued next = queued.takeFirst();
    status(QStringLiteral("Sending message.."), statusReason());
    ProvideConsumerKeys(serviceAccount_->client());
    next.start();
}

bool PostFlow::hold(const QString &text, Origin origin)
{
    if (holding())
        return false;
    heldText = text;
    heldId = outbox_
                 ->beginPost(text, {Vaziv::Accounts::ServiceId},
                             origin == Origin::Draft ? outbox_->draftOrigin() : std::nullopt)
                 .id;
    if (origin == Origin::Draft)
        outbox_->setDraftOrigin({});
    return true;
}

void PostFlow::releaseHeld()
{
    if (!holding())
        return;
    Vaziv::Posting::Post post;
    post.text = std::exchange(heldText, QString());
    post.key = std::exchange(heldId, QString());
    send(post, {serviceAccount_->id()});
}

void PostFlow::dropHeld(const QString &reason, bool aborted, const QString &refused)
{
    if (!holding())
        return;
    heldText.clear();
    const Vaziv::Outbox::AccountState outcome{Vaziv::Accounts::ServiceId, Vaziv::Outbox::State::NotSent, 0,
                                              reason};
    if (const auto entry = outbox_->finishPost(std::exchange(heldId, QString()), outcome))
        giveBack(*entry, aborted);
    endPost({}, refused);
}

void PostFlow::close()
{
    // Those that waited never went out: the next start says so, not that they may have been posted.
    for (const Queued &q : std::exchange(queued, {})) {
        QList<Vaziv::Outbox::AccountState> outcomes;
        if (const std::optional<Vaziv::Outbox::Entry> was = outbox_->entry(q.id))
            for (const Vaziv::Outbox::AccountState &account : was->accounts)
                if (account.state == Vaziv::Outbox::State::Sending)
                    outcomes.append({account.account, Vaziv::Outbox::State::NotSent, 0,
                                     QStringLiteral("The bar was closed before it went out.")});
        if (!outcomes.isEmpty())
            outbox_->finishPost(q.id, outcomes);
    }
    if (outsideDone)
        endPost({}, heldText.isEmpty()
                        ? QStringLiteral("The bar was closed before the service answered; the post may "
                                         "have been sent.")
                        : QStringLiteral("The bar was closed before the post went out; it was not sent."));
    poster_->abort();
}

void PostFlow::prepareConnections(int holdMs)
{
    QStringList ids;
    if (window && window->accounts() && window->accounts()->othersChosen())
        ids = targets();
    else if (window && window->serviceLoggedIn())
        ids = QStringList{serviceAccount_->id()};
    if (!ids.isEmpty())
        poster_->prepareConnections(ids, holdMs);
}

void PostFlow::serviceRequestEnded(TwitterCli *client)
{
    // A post's end comes through the poster, right after this; one that did not go through it is shown
    // from the client's fields.
    if (!serviceAccount_->busy())
        postFinished({Vaziv::Posting::TwitterAccount::resultOf(*client)});
}

bool PostFlow::picturesGo(bool everywhere) const
{
    QStringList ids = targets();
    if (ids.isEmpty())
        ids = {Vaziv::Accounts::ServiceId};
    const TAccountsFlow *accounts = window ? window->accounts() : nullptr;
    const int apiVersion = window ? window->serviceApiVersion() : 1;
    qsizetype taking = 0;
    for (const QString &id : std::as_const(ids)) {
        const Vaziv::Accounts::Account *row = accounts ? accounts->accounts().find(id) : nullptr;
        const Vaziv::Networks::Network *network =
            Vaziv::Networks::networkOf(row ? row->kind : (id == Vaziv::Accounts::ServiceId ? id : QString()));
        if (network && network->takesPictures(apiVersion))
            ++taking;
    }
    return everywhere ? taking == ids.size() : taking > 0;
}

bool PostFlow::inFlight() const
{
    return postOnItsWay() || !heldText.isEmpty() || (window && window->imagesBusy());
}

QString PostFlow::outsideTextProblem(const QString &text) const
{
    const QStringList ids = targets();
    if (ids.isEmpty() || !window || !window->accounts())
        return text.isEmpty() ? QStringLiteral("There is nothing to send: the text is empty.") : QString();
    return Vaziv::textProblem(
        text, TAccountsFlow::countRulesOf(window->accounts()->accounts(), ids, window->serviceApiVersion()));
}

void PostFlow::sendFromOutside(const QString &text, OutsideDone done)
{
    if (targets().isEmpty()) {
        done({}, QStringLiteral("Vaziv is not logged in: press the key button of the bar to log in."));
        return;
    }
    if (window && window->waitingForPin()) {
        // The input line waits for the PIN; the bar posts again once the login is through.
        done({}, QStringLiteral("The bar is in the middle of a login; finish it, then send again."));
        return;
    }
    if (inFlight()) {
        done({}, QStringLiteral("The bar is sending another post."));
        return;
    }
    outsideDone = std::move(done);
    status(QStringLiteral("Sending message.."), QString());
    if (window && window->serviceLoggedIn() && window->openingSavedLogin()) {
        hold(text, Origin::None); // goes once the stored secret is open, as a post typed meanwhile does
        window->openSavedLogin();
        return;
    }
    ProvideConsumerKeys(serviceAccount_->client());
    // Kept on disk as a post typed in the line is, until the service confirms it. It starts with no origin
    // of its own, and leaves the window's draft's alone: the text in the line still goes only where it was
    // not taken, under its entry's key.
    const auto go = [this, text](const Vaziv::Posting::LinkCard &card) {
        QStringList ids;
        const Vaziv::Posting::Post post = begin(text, &ids, {}, Origin::None, card);
        startRequest([this, post, ids] { send(post, ids); });
    };
    if (!wantsLinkCard(targets()))
        return go({});
    // Its link's card first, within the bound a send from the line waits for one.
    auto *maker = new Vaziv::Bluesky::LinkCardMaker(this);
    maker->setText(text);
    maker->cardForSend(this, [maker, go](const Vaziv::Posting::LinkCard &card) {
        maker->deleteLater();
        go(card);
    });
}

PostFlow::Ending PostFlow::endingOf(const QList<Result> &results,
                                    const std::function<QString(const QString &)> &nameOf)
{
    Ending ending;
    QStringList sentTo, notSent, reasons;
    bool serviceFailed = false;
    for (const Result &r : results) {
        const QString name = nameOf(r.account);
        if (r.outcome == Outcome::Sent) {
            sentTo.append(name);
            continue;
        }
        notSent.append(r.account);
        serviceFailed = serviceFailed || r.account == Vaziv::Accounts::ServiceId;
        QString why = r.reason.isEmpty() ? QStringLiteral("it was not sent") : r.reason;
        if (r.outcome == Outcome::MayHavePosted)
            why += QStringLiteral(" It may have been posted.");
        reasons.append(name + QStringLiteral(": ") + why);
    }
    if (notSent.isEmpty()) {
        ending.allSent = true;
        ending.status = QStringLiteral("Message sent.");
        ending.reason = QStringLiteral("Sent to %1.").arg(sentTo.join(QStringLiteral(", ")));
        return ending;
    }
    // The service's own failure keeps its words; the other accounts are named.
    QStringList others;
    for (const QString &id : std::as_const(notSent))
        if (id != Vaziv::Accounts::ServiceId)
            others.append(nameOf(id));
    const QString named = others.isEmpty()
                              ? QString()
                              : QStringLiteral("Not sent to %1.").arg(others.join(QStringLiteral(", ")));
    ending.status = serviceFailed ? QStringLiteral("Error communicating with Twitter.") +
                                        (named.isEmpty() ? QString() : u' ' + named)
                                  : named;
    if (!sentTo.isEmpty())
        reasons.append(QStringLiteral("Sent to %1; sending it again goes only where it was not.")
                           .arg(sentTo.join(QStringLiteral(", "))));
    ending.reason = reasons.join(u'\n');
    return ending;
}

void PostFlow::finishNow(const Vaziv::Posting::Post &post, const QList<Result> &results)
{
    postFinished(results);
    Q_EMIT finished(post, results);
}

void PostFlow::postFinished(const QList<Result> &results)
{
    // Every account's word is on disk before anything is shown, so that the entry goes once all took it.
    QList<Vaziv::Outbox::AccountState> states;
    for (const Result &r : results)
        states.append(Vaziv::Outbox::stateOf(r));
    const QString id = std::exchange(sentId, QString());
    const bool ours = !std::exchange(sentText, QString()).isEmpty();
    const std::optional<Vaziv::Outbox::Entry> left = ours ? outbox_->finishPost(id, states) : std::nullopt;

    const Result result = results.value(0);
    if (results.size() > 1 || (results.size() == 1 && result.account != serviceAccount_->id())) {
        const TAccountsFlow *accounts = window ? window->accounts() : nullptr;
        const Ending ending = endingOf(results, [accounts](const QString &account) {
            return accounts ? accounts->nameOf(account) : account;
        });
        // The bar keeps the pictures until every account has taken the post, as it keeps the text.
        Q_EMIT imagesPostEnded(ending.allSent);
        if (ending.allSent) {
            // The service's row checked without its login was passed over: no plain "Message sent." then.
            bool serviceSkipped = false;
            if (accounts && !(window && window->serviceLoggedIn()))
                for (const Vaziv::Accounts::Account &a : accounts->accounts().accounts)
                    serviceSkipped = serviceSkipped || (a.isService() && a.chosen);
            if (lineMayHavePosted())
                status(MayHavePostedNotice, QStringLiteral("The post after it was sent. ") + ending.reason,
                       true);
            else
                status(serviceSkipped ? QStringLiteral("Not sent to Twitter: logged out.") : ending.status,
                       ending.reason);
            endPost(results);
            return;
        }
        qCWarning(lcPosts).noquote() << "the post was not taken everywhere:" << ending.reason;
        status(ending.status, ending.reason, true);
        if (left)
            giveBack(*left, false);
        endPost(results);
        return;
    }
    if (result.outcome != Outcome::Sent) {
        // The reason names hosts, statuses and the service's own words, never a secret or the post.
        QString reason = result.reason;
        // A saved login that the service refuses has most likely been revoked, or belongs to keys that
        // have been made anew: nothing but a new login helps.
        if (window && window->savedLoginRefused())
            reason += QStringLiteral("\nThe service no longer accepts the saved login: press Ctrl+L or the "
                                     "key button to log in again.");
        // A post signed with OAuth 1.0a after the service retired that login: only OAuth 2.0 helps.
        if (const TwitterCli *c = serviceAccount_->client();
            c && c->apiVersion() == 2 && c->BearerToken.isEmpty() &&
            (result.httpStatus == 401 || result.httpStatus == 403) &&
            Vaziv::OAuth2::oauth1Retired(QDateTime::currentSecsSinceEpoch()))
            reason +=
                QStringLiteral("\nThe service no longer takes this kind of login; add the app's Client ID "
                               "under \"Application keys...\" and log in again.");
        qCWarning(lcPosts).noquote() << "the post failed:" << reason;
        status(QStringLiteral("Error communicating with Twitter."), reason, true);
        if (left)
            giveBack(*left, false);
        Q_EMIT imagesPostEnded(false);
        endPost(results);
        return;
    }
    Q_EMIT imagesPostEnded(true);
    // A text that came back from a post before this one, and may have been posted, is still in the line:
    // its warning outlives this one's success.
    if (lineMayHavePosted())
        status(MayHavePostedNotice, QStringLiteral("The post after it was sent."), true);
    else
        status(QStringLiteral("Message sent."), QString());
    endPost(results);
}

void PostFlow::giveBackPost(const QString &id, const QString &text, Vaziv::Outbox::State state,
                            const QString &reason, bool aborted)
{
    // Every account it was still on its way to ends so.
    QList<Vaziv::Outbox::AccountState> outcomes;
    if (const std::optional<Vaziv::Outbox::Entry> was = outbox_->entry(id))
        for (const Vaziv::Outbox::AccountState &account : was->accounts)
            if (account.state == Vaziv::Outbox::State::Sending)
                outcomes.append({account.account, state, 0, reason});
    if (outcomes.isEmpty())
        outcomes.append({Vaziv::Accounts::ServiceId, state, 0, reason});
    std::optional<Vaziv::Outbox::Entry> entry =
        id.isEmpty() ? std::nullopt : outbox_->finishPost(id, outcomes);
    // Never without its text, even had its entry been lost.
    if (!entry && !text.isEmpty())
        entry = outbox_->keep(text);
    if (entry)
        giveBack(*entry, aborted);
}

void PostFlow::giveBack(const Vaziv::Outbox::Entry &entry, bool aborted)
{
    // Without a window the entry stays as it is on disk, for the bar's next start.
    if (!window)
        return;
    const bool mayHavePosted = entry.kind() == Vaziv::Outbox::Kind::MayHavePosted;
    const QString known = mayHavePosted ? MayHavePostedNotice : QStringLiteral("It was not sent.");
    QLineEdit *line = window->inputLine();
    if (line->text().isEmpty()) {
        line->setText(entry.text);
        outbox_->moveToDraft(entry.id);
        window->bringBackImages(entry.images);
        // After its own failure the reason is on the tool tip already.
        if (mayHavePosted && aborted)
            status(MayHavePostedNotice,
                   entry.reason() + u' ' + known + QStringLiteral(" The text is back in the input line."),
                   true);
        else if (aborted)
            status(statusText(),
                   entry.reason() + u' ' + known + QStringLiteral(" The text is back in the input line."));
        return;
    }
    // The line holds what the user typed since: it is never overwritten, and never joined to it.
    if (aborted)
        status(mayHavePosted ? KeptMayHavePostedNotice : KeptNotice,
               entry.reason() + u' ' + known +
                   QStringLiteral(" Up in the input line swaps it with what is there."),
               mayHavePosted);
    else // keeps the reason the post failed, which the user needs as much
        status(statusText(),
               statusReason() + (statusReason().isEmpty() ? "" : "\n") +
                   (mayHavePosted ? MayHavePostedNotice : QStringLiteral("The text was not sent.")) +
                   QStringLiteral(" Up in the input line swaps it with what is there."));
}

void PostFlow::endPost(const QList<Result> &results, const QString &refused)
{
    if (auto done = std::exchange(outsideDone, nullptr))
        done(results, refused);
    Q_EMIT postEnded();
    // The next one goes after this one's end has been seen through.
    if (!queued.isEmpty())
        QMetaObject::invokeMethod(this, &PostFlow::startNext, Qt::QueuedConnection);
}

void PostFlow::status(const QString &text, const QString &reason, bool failure)
{
    if (window)
        window->showStatus(text, reason,
                           failure ? BarWindow::StatusKind::Failure : BarWindow::StatusKind::Plain);
}

QString PostFlow::statusText() const
{
    return window ? window->statusText() : QString();
}

QString PostFlow::statusReason() const
{
    return window ? window->statusReason() : QString();
}
