/*
 * Sends one post to a chosen set of registered accounts and gathers each account's Result into one
 * finished() signal. send() fills pending with the chosen accounts and calls post() on each. Each
 * account's finished() reaches accountEnded(), which removes it from pending, records its result
 * and emits accountFinished(). finishIfDone() emits finished() once pending is empty, but not
 * while send() is still asking accounts. abort() empties pending and results, so results that come
 * in late are dropped.
 */
#include "Poster.h"

#include "HttpCli.h"

#include <QMetaObject>

#include <utility>

namespace Vaziv::Posting {

Poster::Poster(QObject *parent)
    : QObject(parent)
{}

Poster::~Poster()
{
    // Stops any post still in flight on the accounts; no signal follows, as with abort().
    abort();
}

void Poster::addAccount(Account *account)
{
    // A null pointer or an account already added is ignored, so no account is connected twice.
    if (!account || all.contains(account))
        return;
    all.append(account);
    connect(account, &Account::finished, this,
            [this, account](const Result &result) { accountEnded(account, result); });
    // An account that goes while it posts takes its post with it; the others still report.
    connect(account, &QObject::destroyed, this, [this] {
        // By the time destroyed() arrives, the account's QPointer entries read as null, so
        // dropping them removes the account; if it was still pending, the post may now be
        // complete.
        all.removeAll(nullptr);
        if (pending.removeAll(nullptr) > 0)
            finishIfDone();
    });
}

QList<Account *> Poster::accounts() const
{
    QList<Account *> list;
    for (const QPointer<Account> &account : all)
        if (account)
            list.append(account);
    return list;
}

Account *Poster::account(const QString &id) const
{
    for (const QPointer<Account> &account : all)
        if (account && account->id() == id)
            return account;
    return nullptr;
}

void Poster::prepareConnections(const QStringList &accountIds, int holdMs)
{
    // Accounts on one server post at the same moment: one connection each.
    QList<QUrl> origins;
    for (const QPointer<Account> &a : std::as_const(all))
        if (a && (accountIds.isEmpty() || accountIds.contains(a->id())))
            if (const QUrl origin = a->origin(); origin.isValid())
                origins.append(origin);
    // Only the first occurrence of each origin makes a call, with the number of accounts sharing
    // it; for example, two accounts on one server give one call with a count of 2.
    for (qsizetype i = 0; i < origins.size(); ++i)
        if (origins.indexOf(origins[i]) == i)
            THttpCli::prepareConnection(origins[i], holdMs, int(origins.count(origins[i])));
}

void Poster::send(const Post &post, const QStringList &accountIds)
{
    abort();
    current = post;
    results.clear();
    inFlight = true;
    QList<Result> unknown;
    if (accountIds.isEmpty()) {
        pending = all;
        // QPointer entries of destroyed accounts are null and would never report.
        pending.removeAll(nullptr);
    } else {
        for (const QString &id : accountIds) {
            if (Account *chosen = account(id)) {
                // An id given twice posts only once.
                if (!pending.contains(chosen))
                    pending.append(chosen);
            } else {
                // Outcome keeps its default NotSent and httpStatus stays 0.
                Result result;
                result.account = id;
                result.reason = QStringLiteral("no such account");
                unknown.append(result);
            }
        }
    }
    // Every account is asked before the post can count as finished, also when the first fails at once.
    starting = true;
    // post() may emit finished() before it returns, which changes pending, so the loop runs over a
    // copy. An account that is no longer pending (an abort() from a handler) is skipped.
    const QList<QPointer<Account>> chosen = pending;
    for (const QPointer<Account> &account : chosen)
        if (account && pending.contains(account))
            account->post(post);
    starting = false;
    for (const Result &result : std::as_const(unknown)) {
        results.append(result);
        Q_EMIT accountFinished(result);
    }
    // This covers every account ending at once, and also no account at all: then finished()
    // carries only the results for unknown ids, or none.
    finishIfDone();
}

void Poster::abort()
{
    inFlight = false;
    results.clear();
    // pending is emptied before the accounts are aborted, so a finished() raised by an abort finds
    // nothing in accountEnded.
    const QList<QPointer<Account>> stopping = std::exchange(pending, {});
    for (const QPointer<Account> &account : stopping)
        if (account)
            account->abort();
}

void Poster::accountEnded(Account *account, const Result &result)
{
    // Results from accounts not in the current post, such as late or aborted ones, are ignored.
    if (!pending.removeOne(account))
        return;
    results.append(result);
    Q_EMIT accountFinished(result);
    finishIfDone();
}

void Poster::finishIfDone()
{
    if (starting || !inFlight || !pending.isEmpty())
        return;
    inFlight = false;
    // results is emptied before the signal, so a handler that calls send() starts clean.
    const QList<Result> ended = std::exchange(results, {});
    Q_EMIT finished(current, ended);
}

} // namespace Vaziv::Posting
