#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A thread on Bluesky as one com.atproto.repo.applyWrites: every part a create of its own under a record key
// chosen here, each reply naming its thread's first post and the part before it by address and content id,
// both known before anything is sent (DagCbor.h). One call, so the thread lands whole or not at all. Pure
// functions, no I/O.
namespace Vaziv::Bluesky {

/// A record as a reply names it (com.atproto.repo.strongRef): its at:// address and its CID.
struct StrongRef
{
    QString uri;
    QString cid;
    bool operator==(const StrongRef &) const = default;
};

/// The address of a post of `did` under `rkey`: "at://DID/app.bsky.feed.post/RKEY".
QString postUri(const QString &did, const QString &rkey);

/// Record keys for `count` parts: TIDs of the clock `clockId`, the first at `microsecondsSinceEpoch` and
/// each next one a microsecond later, so they sort in the thread's order.
QStringList threadRecordKeys(qint64 microsecondsSinceEpoch, quint32 clockId, int count);
/// The parts' times as records take them (recordTime()): the first at `first`, each next one a millisecond
/// after the one before, so that the order shows where posts are sorted by time.
QStringList threadTimes(const QDateTime &first, int count);

/// `record` as a reply to `parent` in the thread that begins with `root` (app.bsky.feed.post's "reply").
QJsonObject asReply(QJsonObject record, const StrongRef &root, const StrongRef &parent);

/// Where a thread goes on: its first post and the last part already posted. Without one, the thread's own
/// first part is its root.
struct ThreadAnchor
{
    StrongRef root;
    StrongRef parent;
};

/// One part ready to go: its record key, its record with its reply, and the address and CID the server
/// will give it.
struct ThreadPart
{
    QString rkey;
    QJsonObject record;
    StrongRef ref;
};

/// The records of a thread, in order, under `rkeys` (as many), chained: every part after the first replies
/// to the thread's first part and the part before it; with `anchor`, the first part too, under it. The
/// records come without "reply". nullopt when a record has no CID (dagCbor()) or the counts differ.
std::optional<QList<ThreadPart>> chainThread(const QString &did, const QStringList &rkeys,
                                             const QList<QJsonObject> &records,
                                             const std::optional<ThreadAnchor> &anchor = std::nullopt);

/// The body of com.atproto.repo.applyWrites for `parts`: one create each into app.bsky.feed.post under its
/// record key, in order, and nothing else.
QByteArray applyWritesBody(const QString &repo, const QList<ThreadPart> &parts);

/// The address and CID of each write in applyWrites' answer ("results"), in order; nullopt without them.
std::optional<QList<StrongRef>> readApplyWrites(QByteArrayView body);

/// Whether the server's `answer` is the thread made: as many results, each with the address and CID worked
/// out for its part. Empty when it is; otherwise the first difference in words fit for the user.
QString answerMismatch(const QList<ThreadPart> &parts, const QList<StrongRef> &answer);

} // namespace Vaziv::Bluesky
