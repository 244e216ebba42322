#pragma once

#include "Post.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class BarWindow;
class TwitterCli;
namespace Vaziv::Outbox {
class Outbox;
struct Entry;
enum class State;
} // namespace Vaziv::Outbox
namespace Vaziv::Bluesky {
class LinkCardMaker;
}
namespace Vaziv::Posting {
class Poster;
class TwitterAccount;
} // namespace Vaziv::Posting

/// The way of a post from the press of send to its end, apart from any window: the accounts it goes to,
/// its entry in the outbox before its first byte goes out, the poster that sends it, each account's word
/// written back, and what was not taken given back. A text sent again as it came back goes only where it
/// was not taken, under its entry's key. The window, its pictures, the bar's socket and `vaziv --send`
/// without a bar all post through it.
///
/// Without a window (setWindow() never called) nothing is shown and nothing is given back: the outbox keeps
/// what was not taken for the bar's next start.
class PostFlow : public QObject
{
    Q_OBJECT
public:
    /// Posts through a poster of its own, with the service's account behind it (without a client until
    /// setServiceClient()); `outbox` is not owned.
    explicit PostFlow(Vaziv::Outbox::Outbox *outbox, QObject *parent = nullptr);
    ~PostFlow() override;

    /// The window that shows the posts' ends and takes back what was not taken.
    void setWindow(BarWindow *window);
    Vaziv::Posting::Poster *poster() const { return poster_; }
    Vaziv::Posting::TwitterAccount *serviceAccount() const { return serviceAccount_; }
    Vaziv::Outbox::Outbox *outbox() const { return outbox_; }
    /// Makes `client` the one the service's posts go through; a post in flight on the one before ends
    /// without a completion.
    void setServiceClient(TwitterCli *client);

    /// The accounts a post from the window goes to now, by id (TAccountsFlow::targetsOf()); none when there
    /// is nowhere to post to.
    QStringList targets() const;

    /// Where a new post takes its resend rule from: the window's draft (a text that came back from an
    /// earlier post), or nothing (a post from outside).
    enum class Origin { Draft, None };
    /// The post of `text` with `images` and the accounts it goes to (targets(), or where its origin was not
    /// taken), with its entry on disk before anything of it goes out: the entry's id is its key.
    /// `card`, the text's link card, goes with it and is kept with its entry; without one, a text sent again
    /// as it came back carries the card its entry kept.
    Vaziv::Posting::Post begin(const QString &text, QStringList *accountIds,
                               const QList<Vaziv::Posting::Image> &images = {}, Origin origin = Origin::Draft,
                               const Vaziv::Posting::LinkCard &card = {});
    /// As begin(), to `targets` rather than the window's choice.
    Vaziv::Posting::Post beginTo(const QStringList &targets, const QString &text, QStringList *accountIds,
                                 const QList<Vaziv::Posting::Image> &images = {},
                                 Origin origin = Origin::Draft, const Vaziv::Posting::LinkCard &card = {});

    /// The card of the text in the input line, made while it is typed (LinkCardMaker).
    Vaziv::Bluesky::LinkCardMaker *linkCards() const { return cards; }
    /// Whether a post to `ids` carries a link card: one goes to Bluesky, and LinkCards is on.
    static bool wantsLinkCard(const QStringList &ids);
    /// The text in the line has changed: its card is made once typing rests, when a post of it to targets()
    /// carries one.
    void lineEdited(const QString &text);
    /// Starts a request through `start`. A post still in flight is aborted by it without a completion, so
    /// its text is given back (saying that it may have been posted); posts waiting behind it come back as
    /// not sent.
    void startRequest(const std::function<void()> &start);
    /// Starts the begun `post` through `start`, or, while another post is on its way, once that one has
    /// ended: a post on the wire is never given up for the next one.
    void queuePost(const Vaziv::Posting::Post &post, const std::function<void()> &start);
    /// How many posts wait behind the one on its way.
    qsizetype waiting() const { return queued.size(); }
    /// Hands a begun post to the poster for `accountIds`; its end is shown and written back.
    void send(const Vaziv::Posting::Post &post, const QStringList &accountIds);
    /// A post to the service that may wait for its login first (the OAuth 2.0 renewal): when set and it
    /// returns true, it has taken the post, and hands it to sendNow() or its results to finishNow() later.
    std::function<bool(const Vaziv::Posting::Post &post, const QStringList &accountIds)> holdServicePost;
    /// Sees each post's results first; true when it has taken them to send the post again.
    std::function<bool(const QList<Vaziv::Posting::Result> &results)> retryResults;
    void sendNow(const Vaziv::Posting::Post &post, const QStringList &accountIds);
    /// Ends `post` with `results` as an answer from the poster would.
    void finishNow(const Vaziv::Posting::Post &post, const QList<Vaziv::Posting::Result> &results);

    /// A post to the service that waits for the saved login's secret to be opened: on disk at once, sent by
    /// releaseHeld(). One waits at a time: false when one waits already.
    bool hold(const QString &text, Origin origin = Origin::Draft);
    bool holding() const { return !heldText.isEmpty(); }
    /// The saved login is open: the post that waited goes out.
    void releaseHeld();
    /// The post that waited for the saved login is not sent, for `reason`; `aborted` when a newer request
    /// in the bar ended it. `refused` is what a sender from outside hears.
    void dropHeld(const QString &reason, bool aborted, const QString &refused);

    /// Ends the post of entry `id` (holding `text`) for every account it was on its way to as `state`, for
    /// `reason`, and gives back what is left of it.
    void giveBackPost(const QString &id, const QString &text, Vaziv::Outbox::State state,
                      const QString &reason, bool aborted);
    /// A request of the service's client ended without the poster (the client's own completion).
    void serviceRequestEnded(TwitterCli *client);
    /// The window closes: a sender from outside hears that, and a post in flight stops where it stands on
    /// disk (the next start says it may have been posted).
    void close();

    /// Makes the connections a post to targets() goes out on, held for `holdMs`.
    void prepareConnections(int holdMs);

    /// Whether pictures go with a post to targets() (to the service alone when there are none): to one of
    /// them at least, or, `everywhere`, to each.
    bool picturesGo(bool everywhere) const;

    /// Whether a post is on its way (its pictures included), or waits for the stored secret.
    bool inFlight() const;
    /// Why `text` cannot be posted to targets() as it stands; empty when it can.
    QString outsideTextProblem(const QString &text) const;
    /// How a post from outside ended: one result per account it went to, or, when it never went to any,
    /// `refused` saying why.
    using OutsideDone =
        std::function<void(const QList<Vaziv::Posting::Result> &results, const QString &refused)>;
    /// Posts `text` from outside the window (`vaziv --send`) as the send button posts a typed one, to the
    /// same accounts and with the same status line, but leaving the input line and its pictures as they
    /// are. `done` runs once with the outcome. Refused at once, through `done`, when there is no account to
    /// post to or while a post is in flight.
    void sendFromOutside(const QString &text, OutsideDone done);

    /// What the window shows when a post has ended.
    struct Ending
    {
        bool allSent = false;
        QString status; ///< "Message sent.", "Error communicating with Twitter.", "Not sent to ..."
        QString reason; ///< where it went and why not, for the tool tip
    };
    /// The ending of a post to more than the service, by account, named as `nameOf` names them.
    static Ending endingOf(const QList<Vaziv::Posting::Result> &results,
                           const std::function<QString(const QString &)> &nameOf);

Q_SIGNALS:
    /// A post has ended, however it ended: sent, failed, stopped by a newer request, or never sent.
    void postEnded();
    /// A post that went out has ended, taken everywhere or not: the pictures that went with it leave the
    /// bar only when it was.
    void imagesPostEnded(bool sentEverywhere);
    /// A post from the poster ended, with every account's word (also without a window).
    void finished(const Vaziv::Posting::Post &post, const QList<Vaziv::Posting::Result> &results);

private:
    void postFinished(const QList<Vaziv::Posting::Result> &results);
    void giveBack(const Vaziv::Outbox::Entry &entry, bool aborted);
    void endPost(const QList<Vaziv::Posting::Result> &results, const QString &refused = {});
    void status(const QString &text, const QString &reason, bool failure = false);
    QString statusText() const;
    QString statusReason() const;

    Vaziv::Outbox::Outbox *outbox_;
    Vaziv::Bluesky::LinkCardMaker *cards;
    Vaziv::Posting::Poster *poster_;
    Vaziv::Posting::TwitterAccount *serviceAccount_;
    BarWindow *window = nullptr;
    struct Queued
    {
        QString text;
        QString id;
        std::function<void()> start;
    };
    void startNext();
    bool postOnItsWay() const;
    bool lineMayHavePosted() const;

    QList<Queued> queued;    // posts sent while another was on its way, in their order
    QString sentText;        // the post in flight, put back into the line should it fail
    QString sentId;          // its entry in the outbox
    QString heldText;        // a post waiting for the stored secret
    QString heldId;          // its entry in the outbox
    OutsideDone outsideDone; // the post in flight came from outside
};
