// A Bluesky thread worked out before it is sent: records in canonical DAG-CBOR and their CIDs (against bytes
// and ids made by the IPLD project's own dag-cbor encoder), the chain of replies, the one applyWrites call
// and the check of its answer. The same against the reference server is in tst_bluesky.
#include "BlueskyApi.h"
#include "BlueskyThread.h"
#include "DagCbor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace Vaziv::Bluesky;

// The test class. Each slot with a _data partner runs once for every row that partner adds; chain,
// keysAndTimes and answer run once each.
class tst_BlueskyThread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encoding_data();
    void encoding();
    void refused_data();
    void refused();
    void cidText_data();
    void cidText();
    void chain();
    void keysAndTimes();
    void answer();
};

// Each row pairs a JSON record with the hex of its expected encoding and the text CID of that
// encoding. Both are compared byte for byte, so a change in key order, integer width or string
// handling shows up as a hex mismatch before it shows up as a different id.
void tst_BlueskyThread::encoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("cbor"); // hex
    QTest::addColumn<QString>("cid");
    // Every integer in its shortest form, on both sides of each size's edge, and negatives.
    QTest::newRow("integers")
        << QByteArray(
               "{\"a\":0,\"b\":23,\"c\":24,\"d\":255,\"e\":256,\"f\":65535,\"g\":65536,\"h\":4294967296,"
               "\"i\":-1,\"j\":-24,\"k\":-25,\"l\":-257}")
        << QByteArray("ac61610061621761631818616418ff6165190100616619ffff61671a0001000061681b0000000100000000"
                      "616920616a37616b3818616c390100")
        << QStringLiteral("bafyreif2bkbpopashjzg6gcz6mw2mos34haln7fpwga6flfupes3v2w7du");
    // Keys by their UTF-8 length first ("é" is two bytes), then byte by byte: not JSON's or Qt's order.
    QTest::newRow("key-order") << QByteArray("{\"aaa\":1,\"b\":2,\"aa\":3,\"\\u00e9\":4,\"z\":5,\"$type\":6}")
                               << QByteArray("a6616202617a056261610362c3a904636161610165247479706506")
                               << QStringLiteral(
                                      "bafyreih267absuv3mjrb73ksnjjikwh47agratqxxqo7ewcexyqoj7nrsi");
    // An unpaired surrogate is U+FFFD, in a value and in a key, whose order it changes (three bytes, not
    // "?").
    QTest::newRow("lone-surrogates") << QByteArray("{\"t\":\"\\ud800a\",\"\\udc00\":1}")
                                     << QByteArray("a2617464efbfbd6163efbfbd01")
                                     << QStringLiteral(
                                            "bafyreigrmusdpzh7az3hdjxnojomls3tmox7q2acqjvdei3ass7tronjba");
    // Text beyond ASCII, the other simple values, empty containers, a blob's link and bytes.
    QTest::newRow("link-bytes-text")
        << QByteArray("{\"text\":\"Gr\\u00fc\\u00dfe \\u65e5\\u672c "
                      "\\ud83d\\ude00\",\"list\":[true,false,null,[],{}],"
                      "\"link\":{\"$link\":\"bafkreibme22gw2h7y2h7tg2fhqotaqjucnbc24deqo72b6mkl2egezxhvy\"},"
                      "\"bytes\":{\"$bytes\":\"AAEC/w\"}}")
        << QByteArray(
               "a4646c696e6bd82a582500015512202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e8862"
               "66e7ae646c69737485f5f4f680a06474657874734772c3bcc39f6520e697a5e69cac20f09f98806562797465"
               "7344000102ff")
        << QStringLiteral("bafyreigpq4m6aina27dzioctfsb74ibvg6vgodvb5uilhjcaurvlzi2zji");
}

// Parses the row's JSON, encodes it with dagCbor and compares the hex. recordCid is then checked
// on the same value, so the encoder and the id function must agree on the bytes for the CID to
// match.
void tst_BlueskyThread::encoding()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, cbor);
    QFETCH(QString, cid);
    const QJsonValue value = QJsonDocument::fromJson(json).object();
    QVERIFY(value.isObject());
    const std::optional<QByteArray> encoded = dagCbor(value);
    QVERIFY(encoded);
    QCOMPARE(encoded->toHex(), cbor);
    // The expected text is wrapped in std::optional, so an absent CID fails the comparison instead
    // of comparing equal to an empty string.
    QCOMPARE(recordCid(value), std::optional(cid));
}

// Each row is an object that the encoder must refuse: a number with a fraction, the integer 2^54,
// which is above the 53-bit range, a $link text the encoder does not take, a $link that is not a
// string, and $bytes that are not base64.
void tst_BlueskyThread::refused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("fraction") << QByteArray("{\"a\":1.5}");
    QTest::newRow("beyond-53-bits") << QByteArray("{\"a\":18014398509481984}");
    QTest::newRow("link-base58") << QByteArray(
        "{\"a\":{\"$link\":\"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"}}");
    QTest::newRow("link-not-text") << QByteArray("{\"a\":{\"$link\":5}}");
    QTest::newRow("bytes-not-base64") << QByteArray("{\"a\":{\"$bytes\":\"**\"}}");
}

// The encoder and recordCid must both return nullopt, so a record that cannot be encoded never
// gets an id.
void tst_BlueskyThread::refused()
{
    QFETCH(QByteArray, json);
    const QJsonValue value = QJsonDocument::fromJson(json).object();
    QVERIFY(value.isObject());
    QCOMPARE(dagCbor(value), std::nullopt);
    QCOMPARE(recordCid(value), std::nullopt);
}

// Each row is a CID text and whether cidBytes accepts it. The accepted rows cover a raw-blob id
// and a dag-cbor id; the rejected rows cover case, alphabet and leftover bits.
void tst_BlueskyThread::cidText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("raw-blob") << QStringLiteral("bafkreibme22gw2h7y2h7tg2fhqotaqjucnbc24deqo72b6mkl2egezxhvy")
                              << true;
    QTest::newRow("dag-cbor") << QStringLiteral("bafyreigpq4m6aina27dzioctfsb74ibvg6vgodvb5uilhjcaurvlzi2zji")
                              << true;
    QTest::newRow("upper-case") << QStringLiteral(
                                       "BAFKREIBME22GW2H7Y2H7TG2FHQOTAQJUCNBC24DEQO72B6MKL2EGEZXHVY")
                                << false;
    // "1" is outside the lower-case base32 alphabet, whose only digits are 2 to 7.
    QTest::newRow("letter-outside") << QStringLiteral("bafkrei1") << false;
    // Five bits left over are a letter too many; bits left over must be zero.
    QTest::newRow("dangling-letter") << QStringLiteral("ba") << false;
    QTest::newRow("nonzero-padding") << QStringLiteral("bab") << false;
}

// Rejected text is only checked for the nullopt. Accepted text must come back exactly through
// cidText, which rules out any case folding or added padding in either direction.
void tst_BlueskyThread::cidText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<QByteArray> bytes = cidBytes(text);
    QCOMPARE(bool(bytes), valid);
    if (valid)
        QCOMPARE(Vaziv::Bluesky::cidText(*bytes), text);
}

// Builds a three-part thread from fixed keys and times, then checks four things: the reply chain,
// resuming after an earlier part, refusal of a length mismatch, and the applyWrites body.
void tst_BlueskyThread::chain()
{
    const QString did = QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx");
    const QStringList keys = threadRecordKeys(1'700'000'000'000'000, 7, 3);
    const QStringList times = threadTimes(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC), 3);
    QList<QJsonObject> records;
    for (int i = 0; i < 3; ++i)
        records.append(postRecord(QStringLiteral("part %1").arg(i + 1), times[i], {}, {}, {}));

    const auto parts = chainThread(did, keys, records);
    QVERIFY(parts);
    QCOMPARE(parts->size(), 3);
    // Part 1's record must come back unchanged, so the chain adds no reply field to the first
    // part.
    QCOMPARE(parts->at(0).record, records[0]); // the first part replies to nothing
    for (int i = 0; i < 3; ++i) {
        // Each uri is built from the did, the post collection and that part's key. Each cid is
        // recordCid of the record as chained, so the id covers the reply field that was added.
        QCOMPARE(parts->at(i).ref.uri,
                 QStringLiteral("at://") + did + QStringLiteral("/app.bsky.feed.post/") + keys[i]);
        QCOMPARE(parts->at(i).ref.cid, recordCid(parts->at(i).record).value());
    }
    // Reads reply.root or reply.parent from a part's record as a StrongRef. A missing field reads
    // as two empty strings, which fails the comparisons below.
    const auto ref = [](const ThreadPart &p, const char *which) {
        const QJsonObject r =
            p.record.value(QLatin1StringView("reply")).toObject().value(QLatin1StringView(which)).toObject();
        return StrongRef{r.value(QLatin1StringView("uri")).toString(),
                         r.value(QLatin1StringView("cid")).toString()};
    };
    // Every later part names part 1 as its root, while its parent is the part just before it. So
    // part 3's parent is part 2, not the root.
    QCOMPARE(ref(parts->at(1), "root"), parts->at(0).ref);
    QCOMPARE(ref(parts->at(1), "parent"), parts->at(0).ref);
    QCOMPARE(ref(parts->at(2), "root"), parts->at(0).ref);
    QCOMPARE(ref(parts->at(2), "parent"), parts->at(1).ref);

    // Going on after part 1 of an earlier try: the first part sent now hangs under it.
    const ThreadAnchor anchor{parts->at(0).ref, parts->at(0).ref};
    // The anchor's root and parent are both part 1's ref. The two remaining parts must then get
    // exactly the refs they got in the full chain, which holds only if the anchor's refs end up in
    // their reply fields as part 1's ref did in the full chain.
    const auto rest = chainThread(did, keys.mid(1), records.mid(1), anchor);
    QVERIFY(rest);
    QCOMPARE(rest->at(0).ref, parts->at(1).ref);
    QCOMPARE(rest->at(1).ref, parts->at(2).ref);

    // Two keys against three records are refused as a whole; nothing is chained for the shorter
    // list.
    QCOMPARE(chainThread(did, keys.mid(1), records), std::nullopt);

    // One create per part, in order, and nothing else in the call.
    const QJsonObject body = QJsonDocument::fromJson(applyWritesBody(did, *parts)).object();
    // QJsonObject returns its keys sorted, so this checks that repo and writes are the only fields
    // in the body.
    QCOMPARE(body.keys(), (QStringList{QStringLiteral("repo"), QStringLiteral("writes")}));
    QCOMPARE(body.value(QLatin1StringView("repo")).toString(), did);
    const QJsonArray writes = body.value(QLatin1StringView("writes")).toArray();
    QCOMPARE(writes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject w = writes[i].toObject();
        QCOMPARE(w.value(QLatin1StringView("$type")).toString(),
                 QStringLiteral("com.atproto.repo.applyWrites#create"));
        QCOMPARE(w.value(QLatin1StringView("collection")).toString(), QStringLiteral("app.bsky.feed.post"));
        QCOMPARE(w.value(QLatin1StringView("rkey")).toString(), keys[i]);
        // Each create's value must equal the chained record itself, so the cid in a part's ref is
        // the id of exactly what is sent.
        QCOMPARE(w.value(QLatin1StringView("value")).toObject(), parts->at(i).record);
    }
}

void tst_BlueskyThread::keysAndTimes()
{
    // The test relies only on the results: three TIDs, rising in plain string order, which is the
    // order of the parts.
    const QStringList keys = threadRecordKeys(1'700'000'000'000'999, 1023, 3);
    QCOMPARE(keys.size(), 3);
    for (const QString &k : keys)
        QVERIFY(isTid(k));
    QVERIFY(keys[0] < keys[1] && keys[1] < keys[2]);
    // A millisecond apart, across a second's end.
    const QStringList times = threadTimes(QDateTime::fromMSecsSinceEpoch(1'700'000'000'999, Qt::UTC), 2);
    QCOMPARE(times, (QStringList{QStringLiteral("2023-11-14T22:13:20.999Z"),
                                 QStringLiteral("2023-11-14T22:13:21.000Z")}));
}

// Builds an answer a server could give for a two-part thread, then checks readApplyWrites on it
// and on broken answers, and answerMismatch on matching, altered and short result lists.
void tst_BlueskyThread::answer()
{
    const QString did = QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx");
    const QStringList keys = threadRecordKeys(1'700'000'000'000'000, 7, 2);
    const QList<QJsonObject> records{
        postRecord(QStringLiteral("a"), QStringLiteral("2023-11-14T22:13:20.000Z"), {}, {}, {}),
        postRecord(QStringLiteral("b"), QStringLiteral("2023-11-14T22:13:20.001Z"), {}, {}, {})};
    const QList<ThreadPart> parts = chainThread(did, keys, records).value();
    // The second result carries neither $type nor validationStatus. readApplyWrites must still
    // accept it, since only uri and cid are read into the StrongRef list.
    const QByteArray body = "{\"commit\":{\"cid\":\"bafyx\",\"rev\":\"3l\"},\"results\":["
                            "{\"$type\":\"com.atproto.repo.applyWrites#createResult\",\"uri\":\"" +
                            parts[0].ref.uri.toUtf8() + "\",\"cid\":\"" + parts[0].ref.cid.toUtf8() +
                            "\",\"validationStatus\":\"valid\"},{\"uri\":\"" + parts[1].ref.uri.toUtf8() +
                            "\",\"cid\":\"" + parts[1].ref.cid.toUtf8() + "\"}]}";
    const auto read = readApplyWrites(body);
    QVERIFY(read);
    // An empty string means every result matches its part, in order.
    QCOMPARE(answerMismatch(parts, *read), QString());

    // Giving part 2 the cid of part 1 must be caught, and the message names the part by its number
    // counted from 1.
    QList<StrongRef> otherCid = *read;
    otherCid[1].cid = parts[0].ref.cid;
    QCOMPARE(answerMismatch(parts, otherCid),
             QStringLiteral("The server stored part 2 of the thread with another content id than the one its "
                            "reply names."));
    // One result for two parts is a mismatch too; only the presence of some text is checked here.
    QVERIFY(!answerMismatch(parts, read->mid(0, 1)).isEmpty());
    // An answer without results, a result with only a uri, and text that is not JSON all read as
    // nullopt.
    QCOMPARE(readApplyWrites("{\"commit\":{}}"), std::nullopt);
    QCOMPARE(readApplyWrites("{\"results\":[{\"uri\":\"at://x\"}]}"), std::nullopt);
    QCOMPARE(readApplyWrites("not json"), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_BlueskyThread)
#include "tst_blueskythread.moc"
