#pragma once

#include "Account.h"
#include "Post.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace Vaziv::Posting {

/// What the window hands a post to: sends it to every chosen account at once, reports each account's
/// end with accountFinished() and the whole post's with finished(), once, after the last account.
/// One post at a time: send() ends one still in flight first, without a signal, as abort() does.
///
/// finished() comes from the event loop, unless every chosen account failed to start: then it comes
/// before send() returns, after every account was asked.
class Poster : public QObject
{
    Q_OBJECT
public:
    explicit Poster(QObject *parent = nullptr);
    ~Poster() override;

    /// Adds an account to post to; not owned (parent it to the poster to have it go with it).
    void addAccount(Account *account);
    QList<Account *> accounts() const;
    /// The account with `id`, or none.
    Account *account(const QString &id) const;

    /// Sends `post` to the accounts named in `accountIds`, or to every account when it is empty. An id
    /// that names no account ends at once as NotSent.
    void send(const Post &post, const QStringList &accountIds = {});
    /// Makes a connection ahead to the server of each of these accounts (every account when empty), so
    /// that the next post to it goes out at once; held for `holdMs` from the last call.
    void prepareConnections(const QStringList &accountIds, int holdMs);
    /// Ends the post in flight on every account, without a signal.
    void abort();
    /// Whether a post is in flight.
    bool busy() const { return inFlight; }

Q_SIGNALS:
    void accountFinished(const Vaziv::Posting::Result &result);
    void finished(const Vaziv::Posting::Post &post, const QList<Vaziv::Posting::Result> &results);

private:
    void accountEnded(Account *account, const Result &result);
    void finishIfDone();

    QList<QPointer<Account>> all;
    QList<QPointer<Account>> pending; // the accounts of the post in flight still to report
    QList<Result> results;
    Post current;
    bool inFlight = false;
    bool starting = false; // inside send(): the post is not finished before every account was asked
};

} // namespace Vaziv::Posting
