/*
 * Turns the text being typed into a link card and hands that card to sends that ask for it.
 * setText finds the first link and restarts the single-shot rest timer on each change; when the
 * timer fires, fetchNow passes the link to the fetcher. fetched keeps the result only while the
 * fetcher's link is still current, then answerWaiters hands the card to the sends waiting on it.
 * state() is derived from enabled, current, removed, pictures, done and made, checked in that
 * order. Waiters are raw pointers owned by the list and freed when answered, at their timeout, or
 * in the destructor.
 */
#include "LinkCardMaker.h"

#include "LinkCard.h"

namespace Vaziv::Bluesky {

LinkCardMaker::LinkCardMaker(QObject *parent)
    : QObject(parent)
    , fetcher(this)
{
    rest.setSingleShot(true);
    rest.setInterval(RestMs);
    connect(&rest, &QTimer::timeout, this, &LinkCardMaker::fetchNow);
    connect(&fetcher, &LinkCardFetcher::finished, this, &LinkCardMaker::fetched);
}

LinkCardMaker::~LinkCardMaker()
{
    // Waiters still pending here are freed without their callback; their timers are children of
    // this object and are destroyed with it.
    for (Waiter *w : std::as_const(waiters))
        delete w;
}

void LinkCardMaker::setEnabled(bool on)
{
    if (on == enabled)
        return;
    enabled = on;
    if (!enabled) {
        rest.stop();
        if (fetcher.busy())
            fetcher.abort();
        // Once off, the state is Off rather than Coming, so each waiting send gets a null card at
        // once.
        answerWaiters();
    } else if (!current.isEmpty() && !done) {
        rest.start();
    }
    Q_EMIT changed();
}

void LinkCardMaker::setText(const QString &text)
{
    const QString link = enabled ? firstLink(text) : QString();
    // While the first link stays the same, each keystroke pushes the fetch back by another RestMs,
    // unless a fetch is already running or done.
    if (link == current) {
        // Typing goes on: the fetch waits for it to rest.
        if (!current.isEmpty() && !done && !fetcher.busy())
            rest.start();
        return;
    }
    rest.stop();
    // The old link's fetch is aborted before current changes, so its result never reaches fetched.
    fetcher.abort();
    current = link;
    made = {};
    reason.clear();
    removed = false;
    done = false;
    if (!current.isEmpty())
        rest.start();
    // For a new link the state is Coming and waiters keep waiting; for a text with no link the
    // state is None, and they get a null card.
    answerWaiters();
    Q_EMIT changed();
}

void LinkCardMaker::setHasPictures(bool has)
{
    if (has == pictures)
        return;
    pictures = has;
    Q_EMIT changed();
}

void LinkCardMaker::remove()
{
    if (current.isEmpty() || removed)
        return;
    removed = true;
    answerWaiters();
    Q_EMIT changed();
}

LinkCardMaker::State LinkCardMaker::state() const
{
    // The order decides between states that hold together: a removed card in a post with pictures
    // reads as Removed, not GivenWay.
    if (!enabled)
        return State::Off;
    if (current.isEmpty())
        return State::None;
    if (removed)
        return State::Removed;
    if (pictures)
        return State::GivenWay;
    if (!done)
        return State::Coming;
    return made.isNull() ? State::NoCard : State::Ready;
}

Vaziv::Posting::LinkCard LinkCardMaker::cardToPost() const
{
    // Only Ready carries the card; GivenWay, Removed, NoCard and the others post none, even when
    // made holds one.
    return state() == State::Ready ? made : Vaziv::Posting::LinkCard();
}

void LinkCardMaker::fetchNow()
{
    rest.stop();
    // cardForSend also calls this, so it must do nothing for a link already settled or already
    // being fetched.
    if (current.isEmpty() || done || fetcher.busy() || !enabled)
        return;
    fetcher.fetch(current);
}

void LinkCardMaker::fetched(const Vaziv::Posting::LinkCard &card, LinkCardFetcher::Failure,
                            const QString &why)
{
    // fetcher.link() is the link of the last fetch; a result for another link is dropped.
    if (fetcher.link() != current)
        return;
    made = card;
    reason = why;
    done = true;
    answerWaiters();
    Q_EMIT changed();
}

void LinkCardMaker::cardForSend(QObject *context, std::function<void(const Vaziv::Posting::LinkCard &)> give,
                                int waitMs)
{
    auto *w = new Waiter{context, std::move(give), new QTimer(this)};
    waiters.append(w);
    w->timer->setSingleShot(true);
    connect(w->timer, &QTimer::timeout, this, [this, w] {
        // The card did not come in time: the post goes without it.
        waiters.removeOne(w);
        w->timer->deleteLater();
        const QPointer<QObject> alive = w->context;
        auto give = std::move(w->done);
        delete w;
        if (alive)
            give({});
    });
    // Only Coming needs a wait; fetchNow skips the rest delay, and the timer bounds the wait at
    // waitMs.
    if (state() == State::Coming) {
        fetchNow();
        w->timer->start(waitMs);
        return;
    }
    // Known now; still handed over from the event loop, as when it has to wait.
    w->timer->stop();
    QMetaObject::invokeMethod(
        this, [this] { answerWaiters(); }, Qt::QueuedConnection);
}

void LinkCardMaker::answerWaiters()
{
    if (state() == State::Coming)
        return;
    const Vaziv::Posting::LinkCard card = cardToPost();
    // The list is emptied before any callback runs, so a callback that calls cardForSend adds a
    // new waiter that this loop does not answer.
    const QList<Waiter *> now = std::exchange(waiters, {});
    for (Waiter *w : now) {
        w->timer->stop();
        w->timer->deleteLater();
        const QPointer<QObject> alive = w->context;
        auto give = std::move(w->done);
        delete w;
        if (alive)
            give(card);
    }
}

} // namespace Vaziv::Bluesky
