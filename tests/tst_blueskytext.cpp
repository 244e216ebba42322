// A Bluesky post's text as the network measures it, the facets that make its links, mentions and tags
// clickable (in UTF-8 byte offsets), and the readers of its identity documents and replies.
#include "BlueskyAccount.h"
#include "BlueskyApi.h"
#include "BlueskyText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace Vaziv::Bluesky;
using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;

// Registering Outcome as a metatype lets it serve as a QTest data column, which outcomes_data and
// outcomes need for addColumn and QFETCH.
Q_DECLARE_METATYPE(Vaziv::Posting::Outcome)

class tst_BlueskyText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void counted_data();
    void counted();
    void cut_data();
    void cut();
    void facets_data();
    void facets();
    void handles_data();
    void handles();
    void didDocument();
    void tid();
    void samePost_data();
    void samePost();
    void errors();
    void outcomes_data();
    void outcomes();
};

// Each row gives the expected grapheme count, UTF-8 byte length and counted length. Every row fits
// counted as the larger of the graphemes and the bytes divided by ten, rounded up: the family is
// 18 bytes, so 2, and the three CJK characters are 9 bytes, so their 3 graphemes win.
void tst_BlueskyText::counted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("graphemes");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("counted");
    // A null string gives zero on all three measures.
    QTest::newRow("empty") << QString() << 0 << 0 << 0;
    QTest::newRow("ascii") << QStringLiteral("Hello") << 5 << 5 << 5;
    // One character the eye sees, however many code points and bytes it takes.
    QTest::newRow("zwj-family") << QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467") << 1 << 18
                                << 2;
    // The letter takes 1 byte and the combining accent 2, so 3 bytes make one grapheme.
    QTest::newRow("combining") << QStringLiteral("e\u0301") << 1 << 3 << 1;
    // Two regional indicators of 4 bytes each join into one grapheme of 8 bytes.
    QTest::newRow("flag") << QString::fromUcs4(U"\U0001F1EB\U0001F1F7") << 1 << 8 << 1;
    // Three characters of 3 bytes each are 9 bytes but still 3 graphemes, so here the grapheme
    // count decides.
    QTest::newRow("cjk") << QStringLiteral("\u65e5\u672c\u8a9e") << 3 << 9 << 3;
    // The byte limit comes first for a long run of one-character families: 300 of them are 5,400 bytes.
    QTest::newRow("bytes-first")
        << QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(200) << 200 << 3600
        << 360;
}

void tst_BlueskyText::counted()
{
    QFETCH(QString, text);
    QFETCH(int, graphemes);
    QFETCH(int, bytes);
    QFETCH(int, counted);
    QCOMPARE(graphemeCount(text), graphemes);
    QCOMPARE(utf8Length(text), bytes);
    // All three measures are checked on the same text, so a row shows which limit governs
    // countedLength.
    QCOMPARE(countedLength(text), counted);
}

void tst_BlueskyText::cut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("cut");
    QTest::newRow("fits") << QStringLiteral("abc") << 3 << QStringLiteral("abc");
    // Plain ASCII is cut after exactly the limit's number of characters.
    QTest::newRow("ascii") << QStringLiteral("abcdef") << 4 << QStringLiteral("abcd");
    // Never inside a character: an accent stays with its letter, a family stays whole.
    QTest::newRow("combining") << QStringLiteral("ae\u0301b") << 2 << QStringLiteral("ae\u0301");
    // The pair of joined figures takes 4+3+4 = 11 bytes. With "a" that is 12 bytes and two
    // graphemes, which counts as 2, so "b" as a third grapheme is dropped.
    QTest::newRow("family") << QStringLiteral("a") + QString::fromUcs4(U"\U0001F468\u200D\U0001F469") + u'b'
                            << 2 << QStringLiteral("a") + QString::fromUcs4(U"\U0001F468\u200D\U0001F469");
    // The bytes' limit: 3 counted are 30 bytes, which hold one family of 18 and not two.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // One family is 18 bytes and counts as 2. Two would be 36 bytes, over the 30 that a limit of 3
    // allows, so only one stays.
    QTest::newRow("by-bytes") << family.repeated(5) << 3 << family;
}

void tst_BlueskyText::cut()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, cut);
    QCOMPARE(cutToCount(text, limit), cut);
    // Whatever the expected cut, the result must itself measure within the limit.
    QVERIFY(countedLength(cutToCount(text, limit)) <= limit);
}

void tst_BlueskyText::facets_data()
{
    // Each facet as "kind byteStart byteEnd value".
    QTest::addColumn<QString>("text");
    // Expected facets are listed in order of position in the text.
    QTest::addColumn<QStringList>("facets");
    QTest::newRow("none") << QStringLiteral("nothing here") << QStringList();
    // "see " is 4 bytes and the 25-byte URL ends at 29. The query string stays part of the link.
    QTest::newRow("link") << QStringLiteral("see https://example.com/a?b=1")
                          << QStringList{QStringLiteral("link 4 29 https://example.com/a?b=1")};
    // Offsets count UTF-8 bytes: "Grüße " is 8 bytes, not 6 units.
    QTest::newRow("after-umlauts") << QStringLiteral("Gr\u00fc\u00dfe https://example.com")
                                   << QStringList{QStringLiteral("link 8 27 https://example.com")};
    // The emoji is 4 bytes and the space 1, so the 13-byte URL spans 5 to 18.
    QTest::newRow("after-emoji") << QString::fromUcs4(U"\U0001F600 https://a.org")
                                 << QStringList{QStringLiteral("link 5 18 https://a.org")};
    QTest::newRow("bare-domain") << QStringLiteral("at example.com/x.")
                                 << QStringList{QStringLiteral("link 3 16 https://example.com/x")};
    // The span covers the "@" and the name up to 21, without the final period. The value drops the
    // "@" and is lowercased.
    QTest::newRow("mention") << QStringLiteral("hi @Alice.bsky.social.")
                             << QStringList{QStringLiteral("mention 3 21 alice.bsky.social")};
    // An "@" inside an address and a name with no dot both yield nothing.
    QTest::newRow("not-a-mention") << QStringLiteral("mail me@example.com or @nodot") << QStringList();
    // "#été" is 1+2+1+2 = 6 bytes, spanning 8 to 14. Trailing punctuation is excluded. "#123", all
    // digits, and "x#no", which follows a letter, give no tag.
    QTest::newRow("tags") << QStringLiteral("#vaziv, #\u00e9t\u00e9! #123 x#no")
                          << QStringList{QStringLiteral("tag 0 6 vaziv"),
                                         QStringLiteral("tag 8 14 \u00e9t\u00e9")};
    // A "#" inside a link does not start a separate tag.
    QTest::newRow("tag-in-link") << QStringLiteral("https://example.com/#top")
                                 << QStringList{QStringLiteral("link 0 24 https://example.com/#top")};
    // A tag that runs into a link gives way to it: spans never overlap.
    QTest::newRow("tag-over-link") << QStringLiteral("#\uFFFDexample.com/x")
                                   << QStringList{QStringLiteral("link 4 17 https://example.com/x")};
    // The accent makes "é " 3 bytes, so every later offset is one more than its character index.
    QTest::newRow("all") << QStringLiteral("\u00e9 @bob.test #t https://x.org")
                         << QStringList{QStringLiteral("mention 3 12 bob.test"),
                                        QStringLiteral("tag 13 15 t"),
                                        QStringLiteral("link 16 29 https://x.org")};
}

void tst_BlueskyText::facets()
{
    QFETCH(QString, text);
    QFETCH(QStringList, facets);
    QStringList found;
    const QByteArray utf8 = text.toUtf8();
    // Each facet is rendered as text in the same form as the expected rows, so whole lists compare
    // at once.
    for (const Facet &f : findFacets(text)) {
        const char *kind = f.kind == Facet::Kind::Link      ? "link"
                           : f.kind == Facet::Kind::Mention ? "mention"
                                                            : "tag";
        found.append(QStringLiteral("%1 %2 %3 %4")
                         .arg(QLatin1StringView(kind))
                         .arg(f.byteStart)
                         .arg(f.byteEnd)
                         .arg(f.value));
        // Every span must be non-empty and lie within the UTF-8 bytes of the text.
        QVERIFY(f.byteStart >= 0 && f.byteStart < f.byteEnd && f.byteEnd <= utf8.size());
    }
    QCOMPARE(found, facets);
}

void tst_BlueskyText::handles_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("handle");
    QTest::newRow("plain") << QStringLiteral("alice.bsky.social") << QStringLiteral("alice.bsky.social");
    // Surrounding blanks and a leading "@" are stripped and the handle is lowercased.
    QTest::newRow("at-and-case") << QStringLiteral(" @Alice.Example.COM ")
                                 << QStringLiteral("alice.example.com");
    QTest::newRow("no-dot") << QStringLiteral("alice") << QString();
    // A final label of only digits is rejected, as are a blank inside, a hyphen at a label's edge
    // and empty input.
    QTest::newRow("digit-tld") << QStringLiteral("alice.123") << QString();
    QTest::newRow("blank-inside") << QStringLiteral("ali ce.test") << QString();
    QTest::newRow("hyphen-edge") << QStringLiteral("-alice.test") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void tst_BlueskyText::handles()
{
    QFETCH(QString, input);
    QFETCH(QString, handle);
    QString why;
    const std::optional<QString> got = handleFrom(input, &why);
    QCOMPARE(got.value_or(QString()), handle);
    // The reason is filled in exactly when no handle comes back.
    QCOMPARE(why.isEmpty(), !handle.isEmpty());
}

void tst_BlueskyText::didDocument()
{
    const QByteArray doc = R"({"id":"did:plc:abcdefghijklmnopqrstuvwx",
        "alsoKnownAs":["at://Alice.Test","https://elsewhere"],
        "service":[{"id":"#atproto_labeler","type":"AtprotoLabeler","serviceEndpoint":"https://labels.example"},
                   {"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://pds.example.com"}]})";
    const std::optional<DidDocument> d = readDidDocument(QByteArrayView(doc));
    QVERIFY(d);
    QCOMPARE(d->handles, QStringList{QStringLiteral("alice.test")});
    QCOMPARE(d->pds, QUrl(QStringLiteral("https://pds.example.com")));
    // A server in the clear elsewhere than this machine is no server to send a login to.
    const QByteArray clear = R"({"id":"did:plc:abcdefghijklmnopqrstuvwx","service":[{"id":"#atproto_pds",
        "type":"AtprotoPersonalDataServer","serviceEndpoint":"http://pds.example.com"}]})";
    QVERIFY(!readDidDocument(QByteArrayView(clear))->pds.isValid());
    // A JSON array rather than an object gives no document at all.
    QVERIFY(!readDidDocument(QByteArrayView("[]")));
    // The "did=" prefix of a TXT record is stripped to leave the identifier.
    QCOMPARE(didFromTxt(QStringLiteral("did=did:plc:abcdefghijklmnopqrstuvwx")).value_or(QString()),
             QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx"));
    // An identifier that is too short is refused.
    QVERIFY(!didFromTxt(QStringLiteral("did=did:plc:short")));
    QVERIFY(!didFromWellKnown("did:example:x"));
    // A did:web identifier maps to its host's /.well-known/did.json over https when no base URL is
    // given.
    QCOMPARE(didDocumentAddress(QStringLiteral("did:web:example.com"), QUrl()),
             QUrl(QStringLiteral("https://example.com/.well-known/did.json")));
}

void tst_BlueskyText::tid()
{
    // The record key sorts with time: a later microsecond gives a later key, of 13 characters.
    const QString a = makeTid(1'700'000'000'000'000, 0);
    const QString b = makeTid(1'700'000'000'000'001, 0);
    QCOMPARE(a.size(), 13);
    QVERIFY(a < b);
    // A clock value of 1023 still gives a valid key.
    QVERIFY(isTid(a) && isTid(b) && isTid(makeTid(1'700'000'000'000'000, 1023)));
    // Five characters are too few for a key.
    QVERIFY(!isTid(QStringLiteral("3kabc")));
    QVERIFY(!isTid(QStringLiteral("zzzzzzzzzzzzz"))); // the top bit is always clear
    // Record times are UTC with millisecond precision and a "Z" suffix.
    QCOMPARE(recordTime(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), QTimeZone::utc())),
             QStringLiteral("2026-01-02T03:04:05.006Z"));
}

void tst_BlueskyText::samePost_data()
{
    // The record stored under a post's key, against the one a repeat would make: "hi @carol.test" with the
    // mention resolved, in English, with two pictures.
    QTest::addColumn<QString>("text");
    // "resolved" chooses whether the mention facet carries a DID or a placeholder value.
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QStringList>("langs");
    QTest::addColumn<QStringList>("alts");
    QTest::addColumn<bool>("same");
    const QString text = QStringLiteral("hi @carol.test");
    const QStringList en{QStringLiteral("en")};
    const QStringList alts{QStringLiteral("a red bar"), QString()};
    QTest::newRow("identical") << text << true << en << alts << true;
    // A mention resolved on one attempt and not another still counts as the same post.
    QTest::newRow("mention-unresolved-before") << text << false << en << alts << true;
    // A different language tag alone does not make posts differ.
    QTest::newRow("other-locale") << text << true << QStringList{QStringLiteral("de")} << alts << true;
    // Text, each picture's description and the number of pictures all make posts differ.
    QTest::newRow("other-text") << QStringLiteral("hi @carol.test!") << true << en << alts << false;
    QTest::newRow("other-description")
        << text << true << en << QStringList{QStringLiteral("a blue bar"), QString()} << false;
    QTest::newRow("fewer-pictures") << text << true << en << QStringList{QStringLiteral("a red bar")}
                                    << false;
    QTest::newRow("no-pictures") << text << true << en << QStringList() << false;
}

void tst_BlueskyText::samePost()
{
    QFETCH(QString, text);
    QFETCH(bool, resolved);
    QFETCH(QStringList, langs);
    QFETCH(QStringList, alts);
    QFETCH(bool, same);
    // Every picture shares this blob and a 4×3 size, so only the alt text and count vary between
    // records.
    const QJsonObject blob{
        {QStringLiteral("$type"), QStringLiteral("blob")},
        {QStringLiteral("ref"), QJsonObject{{QStringLiteral("$link"), QStringLiteral("bafy")}}}};
    // The mention spans bytes 3 to 14, the 11 bytes of "@carol.test" after "hi ". The creation
    // time is fixed so it never separates two records.
    const auto make = [&](const QString &t, bool withDid, const QStringList &l, const QStringList &a) {
        Facet mention{Facet::Kind::Mention, 3, 14,
                      withDid ? QStringLiteral("did:plc:abcdefghijklmnopqrstuvwx")
                              : QStringLiteral("unresolved")};
        QList<EmbeddedImage> images;
        for (const QString &alt : a)
            images.append({blob, alt, QSize(4, 3)});
        return postRecord(t, QStringLiteral("2026-01-02T03:04:05.006Z"), l, {mention}, images);
    };
    const QJsonObject ours = make(QStringLiteral("hi @carol.test"), true, {QStringLiteral("en")},
                                  {QStringLiteral("a red bar"), QString()});
    // The qualified name reaches the library function rather than this test slot of the same name.
    QCOMPARE(Vaziv::Bluesky::samePost(make(text, resolved, langs, alts), ours), same);
}

void tst_BlueskyText::errors()
{
    const XrpcError e = readError(R"({"error":"ExpiredToken","message":"Token has\nexpired"})");
    QCOMPARE(e.error, QStringLiteral("ExpiredToken"));
    // A line break in the message becomes a space.
    QCOMPARE(e.message, QStringLiteral("Token has expired"));
    // A body that is not JSON gives an empty error name.
    QVERIFY(readError("<html>").error.isEmpty());
    // The reset header is read as seconds since the epoch, and a non-numeric value gives an
    // invalid time.
    QCOMPARE(rateLimitReset("1800000000").toSecsSinceEpoch(), 1800000000);
    QVERIFY(!rateLimitReset("soon").isValid());
}

void tst_BlueskyText::outcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("reset");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("words");
    const QByteArray created =
        R"({"uri":"at://did:plc:abcdefghijklmnopqrstuvwx/app.bsky.feed.post/3kabc","cid":"x"})";
    // A 200 answer whose body holds a "uri" is the only row expected as Sent.
    QTest::newRow("created") << 200 << created << true << QByteArray() << Outcome::Sent << QString();
    // When the request was never written, nothing can have been posted.
    QTest::newRow("never-reached") << 0 << QByteArray() << false << QByteArray() << Outcome::NotSent
                                   << QStringLiteral("Cannot reach");
    // Once the request was written, a lost connection leaves it unknown whether the post exists.
    QTest::newRow("cut-answer") << 0 << QByteArray() << true << QByteArray() << Outcome::MayHavePosted
                                << QStringLiteral("may have been made");
    // A 200 answer without a "uri" is likewise uncertain.
    QTest::newRow("unreadable-200") << 200 << QByteArray("{}") << true << QByteArray()
                                    << Outcome::MayHavePosted << QStringLiteral("cannot be read");
    // A server error with an unreadable body is also treated as possibly posted.
    QTest::newRow("server-error") << 502 << QByteArray("<html>") << true << QByteArray()
                                  << Outcome::MayHavePosted << QStringLiteral("HTTP status 502");
    // A 4xx answer with an error body is a refusal, and the reason quotes the server's message and
    // status.
    QTest::newRow("invalid")
        << 400 << QByteArray(R"({"error":"InvalidRequest","message":"Record/text must not be longer"})")
        << true << QByteArray() << Outcome::Refused
        << QStringLiteral("says: Record/text must not be longer (HTTP status 400)");
    // A rate-limit refusal mentions when posting is allowed again, taken from the reset header.
    QTest::newRow("rate-limit") << 429
                                << QByteArray(
                                       R"({"error":"RateLimitExceeded","message":"Rate Limit Exceeded"})")
                                << true << QByteArray("1800000000") << Outcome::Refused
                                << QStringLiteral("limits posting until");
    QTest::newRow("login") << 401
                           << QByteArray(R"({"error":"AuthenticationRequired","message":"Invalid token"})")
                           << true << QByteArray() << Outcome::Refused
                           << QStringLiteral("Add the account again");
}

void tst_BlueskyText::outcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, written);
    QFETCH(QByteArray, reset);
    QFETCH(Outcome, outcome);
    QFETCH(QString, words);
    ApiReply reply;
    reply.status = status;
    reply.body = body;
    reply.requestWritten = written;
    // Status 0 stands for a connection that closed without an answer, so an error and its text are
    // set.
    if (status == 0) {
        reply.error = THttpCli::Error::ConnectionLost;
        reply.errorString = QStringLiteral("the connection closed");
    }
    // The rate-limit header is added only for the row that supplies one.
    if (!reset.isEmpty())
        reply.headers.insert("ratelimit-reset", reset);
    const Vaziv::Posting::Result result = postOutcome(reply, QStringLiteral("pds.example"));
    QCOMPARE(result.outcome, outcome);
    // Only a fragment of the reason is checked, and the full text is printed on failure.
    QVERIFY2(result.reason.contains(words), qPrintable(result.reason));
    // A remote id comes back exactly when the outcome is Sent.
    QCOMPARE(result.remoteId.isEmpty(), outcome != Outcome::Sent);
}

// The tests run with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_BlueskyText)
#include "tst_blueskytext.moc"
