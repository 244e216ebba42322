/*
 * Builds a Bluesky thread as one applyWrites request and checks the server's answer against it.
 * Record keys and times are made in steps, so the parts sort in thread order. chainThread() turns
 * plain records into replies and works out each part's CID before anything is sent, since each
 * reply must name the CID of the part before it. applyWritesBody() serializes the parts;
 * readApplyWrites() parses the reply, and answerMismatch() compares it with the refs that
 * chainThread() predicted. Calls go in this order: keys, then chainThread, body, send,
 * readApplyWrites, answerMismatch.
 */
#include "BlueskyThread.h"

#include "BlueskyApi.h"
#include "DagCbor.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace Vaziv::Bluesky {

namespace {

QJsonObject refObject(const StrongRef &ref)
{
    return {{QStringLiteral("uri"), ref.uri}, {QStringLiteral("cid"), ref.cid}};
}

} // namespace

QString postUri(const QString &did, const QString &rkey)
{
    return QStringLiteral("at://%1/%2/%3").arg(did, QLatin1StringView(PostCollection), rkey);
}

QStringList threadRecordKeys(qint64 microsecondsSinceEpoch, quint32 clockId, int count)
{
    QStringList keys;
    // Consecutive microseconds on the same clock; a count of zero or less gives an empty list.
    for (int i = 0; i < count; ++i)
        keys.append(makeTid(microsecondsSinceEpoch + i, clockId));
    return keys;
}

QStringList threadTimes(const QDateTime &first, int count)
{
    QStringList times;
    // One millisecond apart; a count of zero or less gives an empty list.
    for (int i = 0; i < count; ++i)
        times.append(recordTime(first.addMSecs(i)));
    return times;
}

QJsonObject asReply(QJsonObject record, const StrongRef &root, const StrongRef &parent)
{
    // insert replaces any "reply" the record already has; the caller's record is untouched because
    // it was taken by value.
    record.insert(QStringLiteral("reply"), QJsonObject{{QStringLiteral("root"), refObject(root)},
                                                       {QStringLiteral("parent"), refObject(parent)}});
    return record;
}

std::optional<QList<ThreadPart>> chainThread(const QString &did, const QStringList &rkeys,
                                             const QList<QJsonObject> &records,
                                             const std::optional<ThreadAnchor> &anchor)
{
    if (rkeys.size() != records.size())
        return std::nullopt;
    QList<ThreadPart> parts;
    std::optional<StrongRef> root;
    std::optional<StrongRef> parent;
    // With an anchor, even the first part goes out as a reply.
    if (anchor) {
        root = anchor->root;
        parent = anchor->parent;
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        ThreadPart part;
        part.rkey = rkeys[i];
        // root and parent are always set together, so *parent is valid whenever root is.
        part.record = root ? asReply(records[i], *root, *parent) : records[i];
        // The CID covers the record with its reply, so each CID depends on the one before it.
        // Without an anchor, part 1 is plain and becomes root and parent; part 3 replies to root
        // part 1 and parent part 2.
        const std::optional<QString> cid = recordCid(part.record);
        // A single record with no CID fails the whole thread.
        if (!cid)
            return std::nullopt;
        part.ref = {postUri(did, part.rkey), *cid};
        if (!root)
            root = part.ref;
        parent = part.ref;
        parts.append(part);
    }
    return parts;
}

QByteArray applyWritesBody(const QString &repo, const QList<ThreadPart> &parts)
{
    QJsonArray writes;
    for (const ThreadPart &part : parts)
        writes.append(
            QJsonObject{{QStringLiteral("$type"), QStringLiteral("com.atproto.repo.applyWrites#create")},
                        {QStringLiteral("collection"), QLatin1StringView(PostCollection)},
                        {QStringLiteral("rkey"), part.rkey},
                        {QStringLiteral("value"), part.record}});
    return QJsonDocument(QJsonObject{{QStringLiteral("repo"), repo}, {QStringLiteral("writes"), writes}})
        .toJson(QJsonDocument::Compact);
}

std::optional<QList<StrongRef>> readApplyWrites(QByteArrayView body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &error);
    // A body that fails to parse or is not an object gives an undefined "results", which is then
    // refused.
    const QJsonValue results = document.object().value(QLatin1StringView("results"));
    if (error.error != QJsonParseError::NoError || !results.isArray())
        return std::nullopt;
    QList<StrongRef> refs;
    for (const QJsonValue &result : results.toArray()) {
        // An entry that is not an object becomes empty and fails the string check below.
        const QJsonObject r = result.toObject();
        const QJsonValue uri = r.value(QLatin1StringView("uri"));
        const QJsonValue cid = r.value(QLatin1StringView("cid"));
        if (!uri.isString() || !cid.isString())
            return std::nullopt;
        refs.append({uri.toString(), cid.toString()});
    }
    return refs;
}

QString answerMismatch(const QList<ThreadPart> &parts, const QList<StrongRef> &answer)
{
    // A count mismatch is reported before any part is compared.
    if (answer.size() != parts.size())
        return QStringLiteral("The server answered for %1 of the thread's %2 parts.")
            .arg(answer.size())
            .arg(parts.size());
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Only the first difference is reported, with parts numbered from 1.
        if (answer[i].uri != parts[i].ref.uri)
            return QStringLiteral("The server put part %1 of the thread at another "
                                  "address than the one its reply names.")
                .arg(i + 1);
        if (answer[i].cid != parts[i].ref.cid)
            return QStringLiteral("The server stored part %1 of the thread with another "
                                  "content id than the one its reply names.")
                .arg(i + 1);
    }
    // An empty string means the answer matches every part.
    return {};
}

} // namespace Vaziv::Bluesky
