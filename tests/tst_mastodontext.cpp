// A status text as a Mastodon server counts it: links at the reserved length, remote mentions as the user
// part alone, the rest by code point; and the cut to a server's limit.
#include "MastodonText.h"

#include <QtTest>

using Vaziv::Mastodon::countedLength;
using Vaziv::Mastodon::cutToCount;

// Runs two data-driven pairs and one plain test. Each row added in counted_data runs counted once,
// and each row in cut_data runs cut once, with QFETCH reading that row's columns by name.
class tst_MastodonText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void counted_data();
    void counted();
    void reservedLength();
    void cut_data();
    void cut();
};

// Each row gives a text and the count expected from countedLength at its default link length of
// 23. The expected sums are written out part by part so each piece can be traced.
void tst_MastodonText::counted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("ascii") << QStringLiteral("Hello, world!") << 13;
    // Code points, not UTF-16 units and not the service's weights.
    QTest::newRow("astral") << QString::fromUcs4(U"a\U0001F600b") << 3;
    QTest::newRow("cjk") << QStringLiteral("\u65e5\u672c\u8a9e") << 3;
    // Three astral emoji and two zero-width joiners give 5. The count is neither one grapheme nor
    // eight UTF-16 units.
    QTest::newRow("zwj-family") << QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467") << 5;
    // A combining accent counts on its own, so "e" plus the accent gives 2.
    QTest::newRow("combining") << QStringLiteral("e\u0301") << 2;
    // An unpaired high surrogate still counts as one code point, so with "x" the total is 2.
    QTest::newRow("lone-surrogate") << QString(QChar(0xD83D)) + u'x' << 2;

    // "see " gives 4, the link gives 23 however long it is, and " and on" gives 7.
    QTest::newRow("long-link") << QStringLiteral(
                                      "see https://example.com/a/very/long/path/that/goes/on and on")
                               << 4 + 23 + 7;
    // A link shorter than 23 is still counted as 23, so a link can raise the count above the
    // text's own length.
    QTest::newRow("short-link-counts-23") << QStringLiteral("http://a.co") << 23;
    QTest::newRow("scheme-any-case") << QStringLiteral("HTTPS://Example.COM/x") << 23;
    QTest::newRow("two-links") << QStringLiteral("https://a.com https://b.org/") << 23 + 1 + 23;
    QTest::newRow("port-query-fragment") << QStringLiteral("http://ex.com:8080/p?q=1&r=2#top") << 23;
    // The closing full stop is left out of the link: "Read " is 5, the link is 23 and "." is 1.
    QTest::newRow("trailing-full-stop") << QStringLiteral("Read https://example.com.") << 5 + 23 + 1;
    // The three trailing marks !?" fall outside the link and count 3.
    QTest::newRow("trailing-punctuation") << QStringLiteral("https://ex.com/a!?\"") << 23 + 3;
    QTest::newRow("query-trailing-comma") << QStringLiteral("https://ex.com/?q=1,") << 23 + 1;
    // Enclosing parentheses are not part of the link, while a balanced pair inside the path (next
    // row) stays in it, leaving only " ok" as 3.
    QTest::newRow("in-parentheses") << QStringLiteral("(https://example.com/x)") << 1 + 23 + 1;
    QTest::newRow("balanced-parentheses")
        << QStringLiteral("https://en.wikipedia.org/wiki/Foo_(bar) ok") << 23 + 3;
    QTest::newRow("unicode-host") << QStringLiteral("https://b\u00fccher.de/x") << 23;
    QTest::newRow("punycode-tld") << QStringLiteral("https://example.xn--p1ai") << 23;
    // Not links: no protocol, a letter or "@" right before it, no top-level domain, an address by number.
    QTest::newRow("no-protocol") << QStringLiteral("example.com/page") << 16;
    // Rows that are not links count every character as plain text, e.g. 20 here.
    QTest::newRow("after-letter") << QStringLiteral("xhttps://example.com") << 20;
    QTest::newRow("after-at") << QStringLiteral("@https://example.com") << 20;
    QTest::newRow("no-tld") << QStringLiteral("http://localhost/x") << 18;
    QTest::newRow("one-letter-tld") << QStringLiteral("http://a.b") << 10;
    QTest::newRow("ip-address") << QStringLiteral("http://127.0.0.1/") << 17;
    QTest::newRow("scheme-alone") << QStringLiteral("https:// x") << 10;
    QTest::newRow("other-scheme") << QStringLiteral("ftp://example.com") << 17;

    // Only "@alice" (6) counts of the remote mention, plus " hi" (3), which gives the same 9 as
    // the local mention below.
    QTest::newRow("remote-mention") << QStringLiteral("@alice@example.social hi") << 9;
    QTest::newRow("local-mention") << QStringLiteral("@alice hi") << 9;
    // "@al.ice" counts 7; the final dot is outside the domain and counts 1.
    QTest::newRow("mention-dotted-user") << QStringLiteral("@al.ice@ex.co.uk.") << 7 + 1;
    QTest::newRow("mention-after-paren") << QStringLiteral("(@bob@ex.org)") << 1 + 4 + 1;
    // Rows that are no mention count every character: 14, 12, 12, 9 and 11.
    QTest::newRow("email-is-no-mention") << QStringLiteral("me@example.com") << 14;
    QTest::newRow("after-slash") << QStringLiteral("/@bob@ex.org") << 12;
    QTest::newRow("after-equals") << QStringLiteral("=@bob@ex.org") << 12;
    QTest::newRow("followed-by-at") << QStringLiteral("@a@b.cd@x") << 9;
    QTest::newRow("followed-by-scheme") << QStringLiteral("@a@b.cd://x") << 11;
    // A mention inside a link is part of the link, so the whole text is 23.
    QTest::newRow("mention-in-link") << QStringLiteral("https://ex.com/@alice@other.social") << 23;
    QTest::newRow("unicode-domain") << QStringLiteral("@bob@b\u00fccher.de") << 4;
    // "@bob" gives 4, " look: " gives 7, the link gives 23, and the space plus emoji give 2.
    QTest::newRow("mixed") << QStringLiteral("@bob@ex.org look: https://ex.org/p \U0001F600")
                           << 4 + 7 + 23 + 2;
}

void tst_MastodonText::counted()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QCOMPARE(countedLength(text), length);
}

// The second argument replaces the 23. "go " (3) plus 10 gives 13, and with 0 the link adds
// nothing, leaving 3.
void tst_MastodonText::reservedLength()
{
    // A server that reserves another length for links.
    QCOMPARE(countedLength(u"go https://example.com/long/path", 10), 13);
    QCOMPARE(countedLength(u"go https://example.com/long/path", 0), 3);
}

// Each row gives a text, a limit and the expected result of cutToCount.
void tst_MastodonText::cut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("cut");
    QTest::newRow("fits") << QStringLiteral("abc") << 3 << QStringLiteral("abc");
    QTest::newRow("plain") << QStringLiteral("abcdef") << 4 << QStringLiteral("abcd");
    // A zero limit gives an empty string; QString compares a null string equal to an empty one.
    QTest::newRow("zero") << QStringLiteral("abc") << 0 << QString();
    // With limit 2 the emoji is kept as a whole surrogate pair, never half of it.
    QTest::newRow("pair-whole") << QString::fromUcs4(U"a\U0001F600b") << 2
                                << QString::fromUcs4(U"a\U0001F600");
    // "abc " is 4 and the link would add 23 for 27, over 10, so the link is dropped whole rather
    // than cut inside.
    QTest::newRow("link-left-out-whole")
        << QStringLiteral("abc https://example.com/xyz") << 10 << QStringLiteral("abc ");
    // 4 + 23 + 1 for the space is exactly 28, so everything up to "tail" is kept.
    QTest::newRow("link-fits") << QStringLiteral("abc https://example.com/xyz tail") << 28
                               << QStringLiteral("abc https://example.com/xyz ");
    // "hi " (3) plus "@alice" (6) is 9, over 6, so the mention goes whole. With a limit of 9 it
    // fits and only "!" is dropped.
    QTest::newRow("mention-left-out-whole")
        << QStringLiteral("hi @alice@example.social") << 6 << QStringLiteral("hi ");
    QTest::newRow("mention-fits") << QStringLiteral("hi @alice@example.social!") << 9
                                  << QStringLiteral("hi @alice@example.social");
    QTest::newRow("long-text") << QString(600, u'x') << 500 << QString(500, u'x');
}

void tst_MastodonText::cut()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, cut);
    const QString result = cutToCount(text, limit);
    QCOMPARE(result, cut);
    // Checking the count of the result, not just equality, ties cutToCount to the same counting
    // rules.
    QVERIFY(countedLength(result) <= limit);
}

// No QApplication is created, since these tests need no event loop or GUI.
QTEST_APPLESS_MAIN(tst_MastodonText)
#include "tst_mastodontext.moc"
