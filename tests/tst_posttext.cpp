// A status text under today's interface: the JSON string of the request body, the weighted length the
// service counts and the cut to its limit. The service's text library publishes its conformance cases
// (tests/data/, Apache License 2.0): its counting cases and its link cases are tables here as they
// stand in its files, beside cases of our own for each rule.
#include "PostText.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A YAML double-quoted scalar, its escapes undone.
QString yamlString(QStringView quoted)
{
    QString out;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != u'\\' || i + 1 >= quoted.size()) {
            out += quoted[i];
            continue;
        }
        const QChar e = quoted[++i];
        const int digits = e == u'U' ? 8 : e == u'u' ? 4 : e == u'x' ? 2 : 0;
        if (digits) {
            const char32_t c = char32_t(quoted.sliced(i + 1, digits).toUInt(nullptr, 16));
            out += QString::fromUcs4(&c, 1);
            i += digits;
        } else {
            static const QHash<QChar, QChar> simple{
                {u'n', u'\n'}, {u't', u'\t'}, {u'r', u'\r'}, {u'0', QChar(0)}};
            out += simple.value(e, e);
        }
    }
    return out;
}

// The quoted strings of a line, in order.
QStringList quotedStrings(const QString &line)
{
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    QStringList strings;
    for (const QRegularExpressionMatch &m : quoted.globalMatch(line))
        strings.append(yamlString(m.capturedView(1)));
    return strings;
}

struct Case
{
    QString description;
    QString text;
    QStringList expected; // the lines of its expected value, the first one's text after "expected:"
};

// The cases of one section of a conformance file, in the shape the library's files have.
QList<Case> conformanceCases(const QString &file, const QString &section)
{
    QFile f(QStringLiteral(VAZIV_TEST_DATA "/") + file);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(f.fileName()));
    QList<Case> cases;
    bool inSection = false;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(u'\n')) {
        if (line.startsWith(QStringLiteral("  ")) && !line.startsWith(QStringLiteral("   ")) &&
            line.endsWith(u':'))
            inSection = line.trimmed() == section + u':';
        else if (!inSection || line.trimmed().isEmpty() || line.trimmed().startsWith(u'#'))
            continue;
        else if (line.trimmed().startsWith(QStringLiteral("- description:")))
            cases.append({quotedStrings(line).value(0), QString(), {}});
        else if (!cases.isEmpty() && line.trimmed().startsWith(QStringLiteral("text:")))
            cases.last().text = quotedStrings(line).value(0);
        else if (!cases.isEmpty() && line.trimmed().startsWith(QStringLiteral("expected:")))
            cases.last().expected.append(line.trimmed().mid(9).trimmed());
        else if (!cases.isEmpty() && !cases.last().expected.isEmpty())
            cases.last().expected.append(line.trimmed());
    }
    if (cases.isEmpty())
        qFatal("no cases in %s %s", qPrintable(file), qPrintable(section));
    return cases;
}

// Indices in code points, as the library's files give them.
qsizetype codePoints(const QString &text, qsizetype units)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < units; ++i)
        points += text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate() ? 0 : 1;
    return points;
}

} // namespace

class tst_PostText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jsonString_data();
    void jsonString();
    void weightedLength_data();
    void weightedLength();
    void serviceCounts_data();
    void serviceCounts();
    void links_data();
    void links();
    void serviceLinks_data();
    void serviceLinks();
    void holdsLink();
    void cut_data();
    void cut();
};

void tst_PostText::jsonString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty") << QString() << QByteArray("\"\"");
    QTest::newRow("space") << QStringLiteral("a b") << QByteArray("\"a b\"");
    QTest::newRow("e-acute") << QStringLiteral("\u00e9") << QByteArray("\"\xc3\xa9\"");
    QTest::newRow("euro") << QStringLiteral("\u20ac") << QByteArray("\"\xe2\x82\xac\"");
    QTest::newRow("emoji") << QString::fromUcs4(U"\U0001F600") << QByteArray("\"\xf0\x9f\x98\x80\"");
    QTest::newRow("quote") << QStringLiteral("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QByteArray("\"a\\\\b\"");
    QTest::newRow("line-break") << QStringLiteral("a\nb\r\n") << QByteArray("\"a\\nb\\r\\n\"");
    QTest::newRow("short-forms") << QStringLiteral("\b\f\t") << QByteArray("\"\\b\\f\\t\"");
    QTest::newRow("other-controls") << QString::fromUtf16(u"\u0000\u0001\u001f", 3)
                                    << QByteArray("\"\\u0000\\u0001\\u001f\"");
    // Only what RFC 8259 requires is escaped: DEL, "/" and the line separators stand as they are.
    QTest::newRow("not-escaped") << QStringLiteral("\u007f/\u2028<>&'")
                                 << QByteArray("\"\x7f/\xe2\x80\xa8<>&'\"");
    QTest::newRow("lone-high") << QString(QChar(0xD83D)) + u'x' << QByteArray("\"\xef\xbf\xbdx\"");
    QTest::newRow("lone-low") << QString(QChar(0xDE00)) << QByteArray("\"\xef\xbf\xbd\"");
}

void tst_PostText::jsonString()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, json);
    QCOMPARE(JsonString(text), json);
}

void tst_PostText::weightedLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("weight");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("ascii") << QStringLiteral("Hello, world!") << 13;
    QTest::newRow("latin-up-to-10ff") << QStringLiteral("\u00e9\u0416\u05d0\u10ff") << 4;
    QTest::newRow("u1100-weighs-2") << QStringLiteral("\u1100") << 2;
    QTest::newRow("cjk") << QStringLiteral("\u65e5\u672c\u8a9e") << 6;
    QTest::newRow("punctuation-ranges") << QStringLiteral("\u2000\u200d\u2010\u201c\u201f\u2032\u2037") << 7;
    QTest::newRow("just-outside-ranges") << QStringLiteral("\u200e\u2020\u2038\u2031") << 8;
    // Normalization form C first: a decomposed é and the Angstrom sign each become one light character.
    QTest::newRow("nfc-combining") << QStringLiteral("e\u0301") << 1;
    QTest::newRow("nfc-singleton") << QStringLiteral("\u212b") << 1;
    QTest::newRow("nfc-hangul-jamo") << QStringLiteral("\u1100\u1161\u11a8") << 2;
    QTest::newRow("mixed-emoji") << QString::fromUcs4(U"H\U0001F431\u263A\U0001F468\u200D\U0001F469"
                                                      U"\u200D\U0001F467\u200D\U0001F466")
                                 << 7;
    QTest::newRow("modifier-and-zwj")
        << QString::fromUcs4(U"\U0001F64B\U0001F3FD\U0001F468\u200D\U0001F3A4") << 4;
    QTest::newRow("flags") << QString::fromUcs4(U"\U0001F1FA\U0001F1F8\U0001F1EB\U0001F1F7") << 4;
    QTest::newRow("subdivision-flag")
        << QString::fromUcs4(U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F") << 2;
    QTest::newRow("keycaps") << QString::fromUcs4(U"1\uFE0F\u20E3#\u20E3") << 4;
    QTest::newRow("text-copyright") << QStringLiteral("\u00a9") << 1;
    QTest::newRow("emoji-copyright") << QStringLiteral("\u00a9\ufe0f") << 2;
    QTest::newRow("url") << QStringLiteral("https://example.com") << 23;
    QTest::newRow("long-url") << QStringLiteral("http://example.com/") + QString(300, u'x') << 23;
    QTest::newRow("url-in-text") << QStringLiteral("see http://a.co/c d") << 4 + 23 + 2;
    QTest::newRow("url-any-case") << QStringLiteral("HTTPS://X.CO") << 23;
    // The closing bracket is not the link's: a link ends before what cannot end it.
    QTest::newRow("url-after-bracket") << QStringLiteral("(https://a.io)") << 1 + 23 + 1;
    QTest::newRow("url-glued-to-word") << QStringLiteral("xhttp://a") << 9;
    QTest::newRow("scheme-alone") << QStringLiteral("https:// x") << 10;
    QTest::newRow("two-urls") << QStringLiteral("http://a.de https://b.fr") << 23 + 1 + 23;
    QTest::newRow("lone-surrogate") << QString(QChar(0xD800)) << 2;
    QTest::newRow("at-limit") << QString(280, u'a') << 280;
    // The library's emoji set, not every pictograph: a text-style sign with U+FE0E is two code points,
    // a lone U+FE0F is an emoji, and a sequence newer than the set weighs by its parts.
    QTest::newRow("text-presentation") << QStringLiteral("\u263A\uFE0E") << 4;
    QTest::newRow("lone-variation-selector") << QStringLiteral("\uFE0F") << 2;
    QTest::newRow("keycap-without-selector") << QStringLiteral("#\u20E3") << 2;
    QTest::newRow("sequence-newer-than-set") << QString::fromUcs4(U"\U0001F9D1\u200D\U0001F9B0") << 2 + 1 + 2;
    // Invisible characters weigh as their ranges say: the zero-width space and joiner 1, the marks 2.
    QTest::newRow("invisible") << QStringLiteral("\u200B\u200D\u200E\u2060\u202A") << 1 + 1 + 2 + 2 + 2;
}

void tst_PostText::weightedLength()
{
    QFETCH(QString, text);
    QFETCH(int, weight);
    QCOMPARE(WeightedLength(text), weight);
}

void tst_PostText::cut_data()
{
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::newRow("fits") << QString(280, u'a') << QString(280, u'a');
    QTest::newRow("one-over") << QString(281, u'a') << QString(280, u'a');
    QTest::newRow("heavy-fits") << QString(140, QChar(0x65e5)) << QString(140, QChar(0x65e5));
    QTest::newRow("heavy-over") << QString(141, QChar(0x65e5)) << QString(140, QChar(0x65e5));
    QTest::newRow("no-half-character")
        << QString(279, u'a') + QString::fromUcs4(U"\U0001F600") << QString(279, u'a');
    QTest::newRow("no-half-sequence") << QString(279, u'a') + family << QString(279, u'a');
    QTest::newRow("sequence-fits") << QString(278, u'a') + family << QString(278, u'a') + family;
    QTest::newRow("no-half-cluster") << QString(279, u'a') + QStringLiteral("\u1100\u0301")
                                     << QString(279, u'a');
    QTest::newRow("no-half-url") << QString(270, u'a') + QStringLiteral(" https://example.com/x")
                                 << QString(270, u'a') + u' ';
    QTest::newRow("url-fits") << QString(256, u'a') + QStringLiteral(" https://example.com/") +
                                     QString(99, u'x')
                              << QString(256, u'a') + QStringLiteral(" https://example.com/") +
                                     QString(99, u'x');
    QTest::newRow("no-half-bare-link")
        << QString(270, u'a') + QStringLiteral(" github.com/owner/repo") << QString(270, u'a') + u' ';
    QTest::newRow("bare-link-fits") << QString(256, u'a') + QStringLiteral(" github.com/owner/repo")
                                    << QString(256, u'a') + QStringLiteral(" github.com/owner/repo");
    // "foo.comxyz" is no link, but cut after "foo.com" or "foo.co" it is one, and weighs 23.
    QTest::newRow("prefix-turns-into-link") << QString(272, u'a') + QStringLiteral(" foo.comxyz")
                                            << QString(272, u'a') + QStringLiteral(" foo.c");
    // Over 4096 units a link is none, and weighs by its characters; its first 280 are a link again.
    QTest::newRow("over-long-link") << QStringLiteral("https://example.com/") + QString(5000, u'x')
                                    << QStringLiteral("https://example.com/") + QString(260, u'x');
    // Cut one cluster at a time in a decomposed text: the cut ends between the clusters of the text as
    // typed, not of its normal form.
    QTest::newRow("decomposed") << QString(140, u'e') + QStringLiteral("e\u0301e\u0301") + QString(140, u'e')
                                << QString(140, u'e') + QStringLiteral("e\u0301e\u0301") + QString(138, u'e');
    QTest::newRow("emoji-then-text") << QString(279, u'a') + QStringLiteral("\u263A\uFE0E")
                                     << QString(279, u'a');
}

// The published counting cases, as the file has them; a text the service takes whole is never cut.
void tst_PostText::serviceCounts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("weight");
    for (const QString &section : {QStringLiteral("WeightedTweetsWithDiscountedEmojiCounterTest"),
                                   QStringLiteral("UnicodeDirectionalMarkerCounterTest")})
        for (const Case &c : conformanceCases(QStringLiteral("validate.yml"), section)) {
            const QStringList weight =
                c.expected.filter(QRegularExpression(QStringLiteral("^weightedLength:")));
            QCOMPARE(weight.size(), 1);
            QTest::newRow(qPrintable(c.description)) << c.text << weight.first().mid(15).trimmed().toInt();
        }
}

void tst_PostText::serviceCounts()
{
    QFETCH(QString, text);
    QFETCH(int, weight);
    QCOMPARE(WeightedLength(text), weight);
    QCOMPARE(CutToWeight(text) == text, weight <= WeightedLimit);
}

// The rules one by one: what makes a link, where it begins and ends. `links` lists each link's text.
void tst_PostText::links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<int>("weight");
    const auto none = QStringList();
    // No scheme needed: a host of labels ending in a domain the service knows.
    QTest::newRow("bare-host-path") << QStringLiteral("github.com/owner/repo")
                                    << QStringList{"github.com/owner/repo"} << 23;
    QTest::newRow("bare-www") << QStringLiteral("www.example.com") << QStringList{"www.example.com"} << 23;
    QTest::newRow("bare-short") << QStringLiteral("t.co/x") << QStringList{"t.co/x"} << 23;
    QTest::newRow("bare-country") << QStringLiteral("bit.ly") << QStringList{"bit.ly"} << 23;
    QTest::newRow("idn-domain") << QStringLiteral("http://foobar.\u307F\u3093\u306A/")
                                << QStringList{"http://foobar.\u307F\u3093\u306A/"} << 23;
    QTest::newRow("unknown-domain") << QStringLiteral("http://a.b") << none << 10;
    QTest::newRow("domain-goes-on") << QStringLiteral("example.comx") << none << 12;
    QTest::newRow("domain-then-at") << QStringLiteral("john.doe.gov@mail.com") << none << 21;
    QTest::newRow("domain-then-underscore")
        << QStringLiteral("example.com_x") << QStringList{"example.com"} << 23 + 2;
    QTest::newRow("domain-any-case") << QStringLiteral("EXAMPLE.COM") << QStringList{"EXAMPLE.COM"} << 23;
    // Labels: no punctuation or white space, "-" and "_" only inside, no "_" in the last.
    QTest::newRow("label-dash-inside") << QStringLiteral("my-site.org") << QStringList{"my-site.org"} << 23;
    QTest::newRow("label-dash-outside") << QStringLiteral("http://site-.org") << none << 16;
    QTest::newRow("label-underscore-sub")
        << QStringLiteral("http://a_b.site.org") << QStringList{"http://a_b.site.org"} << 23;
    QTest::newRow("label-underscore-last") << QStringLiteral("http://site.a_b.org") << none << 19;
    // A label of 63 characters is one, of 64 none; punycode counts, not characters.
    QTest::newRow("label-63") << QString(63, u'a') + QStringLiteral(".com")
                              << QStringList{QString(63, u'a') + ".com"} << 23;
    QTest::newRow("label-64") << QString(64, u'a') + QStringLiteral(".com") << none << 68;
    // Twenty different ideographs are 20 characters and 64 in punycode; nineteen are 60.
    const QString ideographs = QStringLiteral("\u6625\u590f\u79cb\u51ac\u6771\u897f\u5357\u5317\u4e0a\u4e0b"
                                              "\u5de6\u53f3\u524d\u5f8c\u5929\u5730\u5c71\u5ddd\u8349\u6728");
    QTest::newRow("punycode-63") << QStringLiteral("http://") + ideographs.first(19) + QStringLiteral(".com")
                                 << QStringList{"http://" + ideographs.first(19) + ".com"} << 23;
    QTest::newRow("punycode-over-63")
        << QStringLiteral("http://") + ideographs + QStringLiteral(".com") << none << 7 + 40 + 4;
    QTest::newRow("ascii-label-xn") << QStringLiteral("xn--ls8h.la") << QStringList{"xn--ls8h.la"} << 23;
    QTest::newRow("xn-not-ascii") << QStringLiteral("http://xn--\u65e5.com") << none << 17;
    // Without a scheme only the ASCII hosts within count (accented Latin letters are ASCII here).
    QTest::newRow("bare-after-cjk") << QStringLiteral("\u65e5\u672cexample.com") << QStringList{"example.com"}
                                    << 4 + 23;
    QTest::newRow("bare-accented") << QStringLiteral("caf\u00e9.fr") << QStringList{"caf\u00e9.fr"} << 23;
    // Loopback names and bare addresses are no links: no known domain ends them.
    QTest::newRow("localhost") << QStringLiteral("http://localhost:8080/x") << none << 23;
    QTest::newRow("ipv4") << QStringLiteral("http://127.0.0.1/x") << none << 18;
    QTest::newRow("ipv6") << QStringLiteral("http://[::1]/x") << none << 14;
    // What may stand before a link.
    QTest::newRow("after-space") << QStringLiteral("x example.com") << QStringList{"example.com"} << 2 + 23;
    QTest::newRow("after-letter") << QStringLiteral("xhttp://example.com") << none << 19;
    QTest::newRow("bare-after-dot") << QStringLiteral(".example.com") << none << 12;
    QTest::newRow("bare-after-slash") << QStringLiteral("/example.com") << none << 12;
    QTest::newRow("bare-after-dash") << QStringLiteral("-example.com") << none << 12;
    QTest::newRow("after-at") << QStringLiteral("@example.com") << none << 12;
    QTest::newRow("after-hash") << QStringLiteral("#example.com") << none << 12;
    QTest::newRow("scheme-after-slash")
        << QStringLiteral("/http://example.com") << QStringList{"http://example.com"} << 1 + 23;
    QTest::newRow("after-mark") << QStringLiteral("\u202Aexample.com\u202C") << QStringList{"example.com"}
                                << 2 + 23 + 2;
    // Port, path, query and fragment, and what ends them.
    QTest::newRow("port") << QStringLiteral("http://example.com:8080/x")
                          << QStringList{"http://example.com:8080/x"} << 23;
    QTest::newRow("bare-port-no-path")
        << QStringLiteral("example.com:8080") << QStringList{"example.com"} << 23 + 5;
    QTest::newRow("path-full-stop") << QStringLiteral("see example.com/path.")
                                    << QStringList{"example.com/path"} << 4 + 23 + 1;
    QTest::newRow("path-comma-inside")
        << QStringLiteral("http://x.com/a,b,") << QStringList{"http://x.com/a,b"} << 23 + 1;
    QTest::newRow("path-parens") << QStringLiteral("http://x.com/Primer_(film)")
                                 << QStringList{"http://x.com/Primer_(film)"} << 23;
    QTest::newRow("path-nested-parens")
        << QStringLiteral("http://x.com/a_(b_(c))") << QStringList{"http://x.com/a_(b_(c))"} << 23;
    QTest::newRow("path-unbalanced") << QStringLiteral("(see http://x.com/a)")
                                     << QStringList{"http://x.com/a"} << 5 + 23 + 1;
    QTest::newRow("path-accented") << QStringLiteral("http://x.com/\u00fcber")
                                   << QStringList{"http://x.com/\u00fcber"} << 23;
    QTest::newRow("path-cyrillic") << QStringLiteral("http://x.com/\u0436\u0436")
                                   << QStringList{"http://x.com/\u0436\u0436"} << 23;
    QTest::newRow("path-stops-at-cjk")
        << QStringLiteral("http://x.com/a\u65e5\u672c") << QStringList{"http://x.com/a"} << 23 + 4;
    QTest::newRow("query") << QStringLiteral("http://x.com/?q=1&r=2.") << QStringList{"http://x.com/?q=1&r=2"}
                           << 23 + 1;
    QTest::newRow("fragment") << QStringLiteral("http://x.com/#frag!") << QStringList{"http://x.com/#frag"}
                              << 23 + 1;
    QTest::newRow("bare-query-no-path") << QStringLiteral("x.com?q=1") << QStringList{"x.com"} << 23 + 4;
    // "t.co" links end after their name and query; one with a name over 40 is none.
    QTest::newRow("tco-name-ends") << QStringLiteral("http://t.co/abc's") << QStringList{"http://t.co/abc"}
                                   << 23 + 2;
    QTest::newRow("tco-name-40") << QStringLiteral("http://t.co/") + QString(40, u'x')
                                 << QStringList{"http://t.co/" + QString(40, u'x')} << 23;
    QTest::newRow("tco-name-41") << QStringLiteral("http://t.co/") + QString(41, u'x') << none << 53;
    // Over 4096 units with its scheme (counted twice, as the library counts it), a link is none.
    QTest::newRow("length-4096") << QStringLiteral("http://x.com/") + QString(4076, u'a')
                                 << QStringList{QStringLiteral("http://x.com/") + QString(4076, u'a')} << 23;
    QTest::newRow("length-4097") << QStringLiteral("http://x.com/") + QString(4077, u'a') << none << 4090;
}

void tst_PostText::links()
{
    QFETCH(QString, text);
    QFETCH(QStringList, links);
    QFETCH(int, weight);
    QStringList found;
    for (const TextLink &link : LinksIn(text)) {
        found.append(link.url);
        QCOMPARE_LE(link.start, link.end);
        QCOMPARE_LE(link.end, text.size());
    }
    QCOMPARE(found, links);
    QCOMPARE(WeightedLength(text), weight);
}

// The published link cases: which links, and where, as the file has them (indices in code points).
void tst_PostText::serviceLinks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QList<qsizetype>>("indices"); // start and end of each, where the file gives them
    for (const QString &section :
         {QStringLiteral("urls"), QStringLiteral("urls_with_indices"),
          QStringLiteral("urls_with_directional_markers"), QStringLiteral("tco_urls_with_params")})
        for (const Case &c : conformanceCases(QStringLiteral("extract.yml"), section)) {
            QStringList links;
            QList<qsizetype> indices;
            for (const QString &line : c.expected) {
                if (line.startsWith(u'[') || line.startsWith(QStringLiteral("- url:")))
                    links += quotedStrings(line);
                else if (line.startsWith(QStringLiteral("indices:")))
                    for (const QString &n : line.mid(8).remove(u'[').remove(u']').split(u','))
                        indices.append(n.trimmed().toLongLong());
            }
            QTest::newRow(qPrintable(section + QStringLiteral(": ") + c.description))
                << c.text << links << indices;
        }
}

void tst_PostText::serviceLinks()
{
    QFETCH(QString, text);
    QFETCH(QStringList, links);
    QFETCH(QList<qsizetype>, indices);
    QStringList found;
    QList<qsizetype> foundIndices;
    for (const TextLink &link : LinksIn(text)) {
        found.append(link.url);
        foundIndices << codePoints(text, link.start) << codePoints(text, link.end);
    }
    QCOMPARE(found, links);
    if (!indices.isEmpty())
        QCOMPARE(foundIndices, indices);
}

// Whether the text holds a link, for the status line's note that the service charges more for it.
void tst_PostText::holdsLink()
{
    bool link = true;
    QCOMPARE(WeightedLength(QStringLiteral("no link here."), &link), 13);
    QVERIFY(!link);
    QCOMPARE(WeightedLength(QStringLiteral("see example.com"), &link), 4 + 23);
    QVERIFY(link);
    QCOMPARE(WeightedLength(QStringLiteral("http://localhost"), &link), 16);
    QVERIFY(!link);
}

void tst_PostText::cut()
{
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QCOMPARE(CutToWeight(text), kept);
    QVERIFY(WeightedLength(kept) <= WeightedLimit);
}

QTEST_APPLESS_MAIN(tst_PostText)
#include "tst_posttext.moc"
