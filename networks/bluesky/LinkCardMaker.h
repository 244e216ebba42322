#pragma once

#include "LinkCardFetcher.h"
#include "Post.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

namespace Vaziv::Bluesky {

/// The card of the text being typed: once typing has rested for RestMs on a text whose first link
/// (firstLink()) is new, its page is fetched (LinkCardFetcher), so that the card is there before the post
/// goes. One link's card is kept while the text keeps that link; another link, or none, starts again.
/// Pictures in the post take the card's place; the user may leave the card out (remove()), until the link
/// changes. Only the thread that made it uses it.
class LinkCardMaker : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Off,      ///< no card is made: the setting is off or no Bluesky account is chosen
        None,     ///< the text has no link
        Coming,   ///< typing has not rested yet, or the page is being fetched
        Ready,    ///< card() is the card
        NoCard,   ///< the link has none; why() says why
        GivenWay, ///< the post has pictures, which take the card's place
        Removed,  ///< the user left it out
    };
    Q_ENUM(State)

    static constexpr int RestMs = 500;
    /// How long a post waits for a card still coming, from the send.
    static constexpr int SendWaitMs = 1500;

    explicit LinkCardMaker(QObject *parent = nullptr);
    ~LinkCardMaker() override;

    void setEnabled(bool enabled);
    void setText(const QString &text);
    void setHasPictures(bool pictures);
    /// Leaves the card of the present link out.
    void remove();

    State state() const;
    QString link() const { return current; }
    /// The card made for the link, whatever the state (null when none has been made).
    Vaziv::Posting::LinkCard madeCard() const { return made; }
    /// Why the link has no card, for a tool tip; empty otherwise.
    QString why() const { return reason; }

    /// Hands `done` the card the post should carry (a null one for none): at once when that is known,
    /// otherwise as soon as the page's fetch ends or `waitMs` after this call, whichever comes first. A card
    /// still coming is fetched at once, without waiting for the rest. `done` is called once, from the event
    /// loop, unless `context` is gone by then; a card that arrives later changes nothing it was given.
    void cardForSend(QObject *context, std::function<void(const Vaziv::Posting::LinkCard &)> done,
                     int waitMs = SendWaitMs);

    /// Milliseconds the page's fetch may take (LinkCardFetcher::DefaultDeadline unless set).
    void setFetchDeadline(int ms) { fetcher.setDeadline(ms); }

Q_SIGNALS:
    void changed();

private:
    struct Waiter
    {
        QPointer<QObject> context;
        std::function<void(const Vaziv::Posting::LinkCard &)> done;
        QTimer *timer = nullptr;
    };

    void fetchNow();
    void fetched(const Vaziv::Posting::LinkCard &card, LinkCardFetcher::Failure failure, const QString &why);
    void answerWaiters();
    Vaziv::Posting::LinkCard cardToPost() const;

    LinkCardFetcher fetcher;
    QTimer rest;
    QString current;
    Vaziv::Posting::LinkCard made;
    QString reason;
    bool enabled = true;
    bool pictures = false;
    bool removed = false;
    bool done = false;
    QList<Waiter *> waiters;
};

} // namespace Vaziv::Bluesky
