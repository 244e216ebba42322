// A link's card: what a page's head says about it, read with the HTML parser (entities, charsets, fallbacks,
// the cut between graphemes), and where reading the page may stop.
#include "LinkCard.h"

#include <QtTest>

using namespace Vaziv::Bluesky;

// Data-driven checks of the head reader and its helpers: readPageMetadata gives the card's fields,
// foldText cuts text without splitting a grapheme, headEnd finds where a fetch may stop reading,
// and charsetOf takes the charset from a Content-Type header.
class tst_LinkCard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void metadata_data();
    void metadata();
    void cutBetweenGraphemes();
    void headEnds_data();
    void headEnds();
    void charsets_data();
    void charsets();
};

void tst_LinkCard::metadata_data()
{
    // Each row gives a document, the charset from the HTTP header (empty when there is none), and
    // the title, description and fully encoded image URL expected back; an empty QString means the
    // field stays empty.
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("image");

    // Open Graph tags win over the title element and the named description. The og:title inside
    // the body is never read, because reading ends with the head.
    const QByteArray full = "<!doctype html><html><head><title>Page</title>"
                            "<meta property=\"og:title\" content=\"The Rock\">"
                            "<meta property=\"og:description\" content=\"A film.\">"
                            "<meta name=\"description\" content=\"Not this.\">"
                            "<meta property=\"og:image\" content=\"https://img.example/rock.jpg\"></head>"
                            "<body><meta property=\"og:title\" content=\"body\"></body></html>";
    QTest::newRow("open-graph") << full << QByteArray() << "The Rock"
                                << "A film."
                                << "https://img.example/rock.jpg";
    // Upper-case tags, unquoted and single-quoted attributes, and a name attribute matched
    // regardless of case, with no Open Graph tag at all.
    QTest::newRow("fallbacks") << QByteArray("<html><head><TITLE>Only a title</TITLE>"
                                             "<META NAME=Description CONTENT='Said plainly'></head></html>")
                               << QByteArray() << "Only a title"
                               << "Said plainly" << QString();
    // An og:title of spaces alone counts as missing, so the title element is used even though it
    // comes after it.
    QTest::newRow("empty-og-falls-back")
        << QByteArray("<head><meta property=og:title content='  '><title>T</title></head>") << QByteArray()
        << "T" << QString() << QString();
    // An og key given under name rather than property is still taken, with no head element around
    // it.
    QTest::newRow("og-in-name") << QByteArray("<meta name=\"og:title\" content=\"Named\">") << QByteArray()
                                << "Named" << QString() << QString();
    // Named, hexadecimal and decimal references are all decoded. The expected description has a
    // single space before x, so the space and the non-breaking space after it end as one space.
    QTest::newRow("entities") << QByteArray("<head><title>Tom &amp; Jerry &eacute;t&eacute; &#x2014; "
                                            "&#8217;s</title><meta property=og:description "
                                            "content=\"&lt;b&gt; &quot;q&quot; &nbsp;x\"></head>")
                              << QByteArray() << QStringLiteral("Tom & Jerry \u00e9t\u00e9 \u2014 \u2019s")
                              << QStringLiteral("<b> \"q\" x") << QString();
    // Tabs, newlines and runs of spaces fold to one space, and both ends are trimmed.
    QTest::newRow("white-space") << QByteArray("<title>\n\t  Two \r\n  lines\t </title>") << QByteArray()
                                 << "Two lines" << QString() << QString();
    // windows-1252's 0x93/0x94 are quotes where Latin-1 has controls: browsers read both labels as the
    // former.
    QTest::newRow("header-latin1") << QByteArray("<title>\x93"
                                                 "Caf\xe9\x94</title>")
                                   << QByteArray("iso-8859-1") << QStringLiteral("\u201cCaf\u00e9\u201d")
                                   << QString() << QString();
    // With no header charset, a meta charset decides how the title's bytes are read.
    QTest::newRow("meta-charset")
        << QByteArray("<head><meta charset=\"windows-1251\"><title>\xcf\xf0\xe8\xe2\xe5\xf2"
                      "</title></head>")
        << QByteArray() << QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442") << QString() << QString();
    // The charset may also come from the content of an http-equiv Content-Type.
    QTest::newRow("http-equiv") << QByteArray("<head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                                              "charset=koi8-r\"><title>\xf0\xd2\xc9</title></head>")
                                << QByteArray() << QStringLiteral("\u041f\u0440\u0438") << QString()
                                << QString();
    // The header's utf-8 beats the meta's windows-1251, so the two bytes are read as a single
    // UTF-8 character.
    QTest::newRow("header-wins") << QByteArray("<head><meta charset=\"windows-1251\"><title>\xc3\xa9</title>")
                                 << QByteArray("utf-8") << QStringLiteral("\u00e9") << QString() << QString();
    // With no declaration anywhere, the bytes are read as UTF-8.
    QTest::newRow("utf8-undeclared") << QByteArray("<title>\xe2\x9c\x93 ok</title>") << QByteArray()
                                     << QStringLiteral("\u2713 ok") << QString() << QString();
    QTest::newRow("relative-image") << QByteArray("<meta property=og:image content=\"../img/a b.png\">")
                                    << QByteArray() << QString() << QString()
                                    << "https://site.example/img/a%20b.png";
    // A scheme-relative image takes the base's https.
    QTest::newRow("scheme-relative-image")
        << QByteArray("<meta property=og:image content=//cdn.example/x.jpg>") << QByteArray() << QString()
        << QString() << "https://cdn.example/x.jpg";
    // og:image:secure_url also supplies the image, here resolved from the site's root.
    QTest::newRow("secure-url-image")
        << QByteArray("<meta property=og:image:secure_url content=/s.jpg>") << QByteArray() << QString()
        << QString() << "https://site.example/s.jpg";
    // A javascript: image is dropped, while the rest of the head is still read.
    QTest::newRow("script-image") << QByteArray("<meta property=og:image content=\"javascript:alert(1)\">"
                                                "<title>t</title>")
                                  << QByteArray() << "t" << QString() << QString();
    // A data: image is dropped as well, and nothing else is on the page.
    QTest::newRow("data-image") << QByteArray(
                                       "<meta property=og:image content=\"data:image/png;base64,AAAA\">")
                                << QByteArray() << QString() << QString() << QString();
    // A title inside svg belongs to the drawing, not to the page.
    QTest::newRow("svg-title") << QByteArray("<head><svg><title>icon</title></svg><title>Page</title></head>")
                               << QByteArray() << "Page" << QString() << QString();
    // An element that opens before any head does not end the reading.
    QTest::newRow("stray-tag-before-head")
        << QByteArray("<p>x</p><title>Late</title><meta property=og:description content=d>") << QByteArray()
        << "Late"
        << "d" << QString();
    // After </head> nothing is read, not even a title.
    QTest::newRow("after-head-unread") << QByteArray("<head></head><body><title>In the body</title></body>")
                                       << QByteArray() << QString() << QString() << QString();
    // What scripts, style sheets and comments hold is never the page's.
    QTest::newRow("script-style-comment")
        << QByteArray("<head><script type=x>var t = '<title>in a script</title>';</SCRIPT >"
                      "<style>/* <meta property=og:title content=style> */</style>"
                      "<!-- <meta property=og:title content=comment> --><title>Real</title>"
                      "<script>unclosed <meta property=og:description content=lost>")
        << QByteArray() << "Real" << QString() << QString();
    // Only the exact tag name opens a script: <scripts> is an ordinary element, so the title
    // inside it counts.
    QTest::newRow("not-a-script-tag") << QByteArray("<scripts><title>Kept</title></scripts>") << QByteArray()
                                      << "Kept" << QString() << QString();
    // Of two tags for the same field, the first is kept.
    QTest::newRow("first-wins") << QByteArray(
                                       "<meta property=og:title content=A><meta property=og:title content=B>")
                                << QByteArray() << "A" << QString() << QString();
    // The control characters 0x01 and 0x7f are removed from the text.
    QTest::newRow("controls-dropped") << QByteArray("<title>a\x01"
                                                    "b\x7f"
                                                    "c</title>")
                                      << QByteArray() << "abc" << QString() << QString();
    // Empty input gives an empty card.
    QTest::newRow("empty") << QByteArray() << QByteArray() << QString() << QString() << QString();
    // The explicit length of 16 keeps the NUL bytes, where a plain C string would end.
    QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << QByteArray() << QString()
                            << QString() << QString();
}

void tst_LinkCard::metadata()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, charset);
    QFETCH(QString, title);
    QFETCH(QString, description);
    QFETCH(QString, image);
    // Every row gets the same base URL, so relative images resolve under /a/ on site.example.
    const PageMetadata meta = readPageMetadata(html, QUrl("https://site.example/a/page.html?q=1"), charset);
    QCOMPARE(meta.title, title);
    QCOMPARE(meta.description, description);
    // An empty QUrl gives an empty string, which is what the rows without an image expect.
    QCOMPARE(meta.image.toString(QUrl::FullyEncoded), image);
}

void tst_LinkCard::cutBetweenGraphemes()
{
    // Two code points each: a cut by code units would split one.
    QString accented;
    // 400 graphemes of two code points each make 800 code units.
    for (int i = 0; i < 400; ++i)
        accented += QStringLiteral("e\u0301");
    // The description is 1500 ASCII letters, more than MaxCardDescription, so it tests a plain
    // cut.
    const PageMetadata meta =
        readPageMetadata("<title>" + accented.toUtf8() + "</title><meta name=description content=\"" +
                             QByteArray(1500, 'd') + "\">",
                         QUrl("https://site.example/"));
    // Keeping MaxCardTitle graphemes means twice as many code units here, because each grapheme is
    // two.
    QCOMPARE(meta.title, accented.left(2 * MaxCardTitle));
    QCOMPARE(meta.description, QString(MaxCardDescription, u'd'));

    // Man, joiner, woman, joiner, girl: five code points that form a single grapheme.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // Keeping two graphemes keeps two whole families, with no joiner or single person left at the
    // end.
    QCOMPARE(foldText(family.repeated(3), 2), family.repeated(2));
    // A cut that ends on a space leaves none behind.
    QCOMPARE(foldText(QStringLiteral("ab cd"), 3), QStringLiteral("ab"));
    // Text within the limit comes back unchanged.
    QCOMPARE(foldText(QStringLiteral("short"), 300), QStringLiteral("short"));
}

void tst_LinkCard::headEnds_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<int>("end");
    // The end is the offset just past the closing '>': 6 for <head>, 7 for <title>, 1 for t and 8
    // for </title> make 22, and 7 more for </head> make 29.
    QTest::newRow("closed") << QByteArray("<head><title>t</title></head><body>") << 29;
    // <HEAD> is 6 and </HEAD  > is 9, so 15 points at the x: letter case and spaces before '>' are
    // accepted.
    QTest::newRow("upper-case-spaced") << QByteArray("<HEAD></HEAD  >x") << 15;
    // An opening body tag with attributes also ends the head: 16 for the title, plus 14 for <body
    // class=a>, gives 30.
    QTest::newRow("body-opens") << QByteArray("<title>t</title><body class=a>x") << 30;
    // -1 means no end was found: names that only begin with head or body do not count.
    QTest::newRow("header-is-no-head") << QByteArray("<header></header><bodyguard>") << -1;
    // A closing tag that is not finished yet does not count, so more of the page must be read.
    QTest::newRow("cut-in-tag") << QByteArray("<head></head") << -1;
    QTest::newRow("none-yet") << QByteArray("<head><title>") << -1;
}

void tst_LinkCard::headEnds()
{
    QFETCH(QByteArray, html);
    QFETCH(int, end);
    // headEnd returns a qsizetype, so the int column is widened before the comparison.
    QCOMPARE(headEnd(html), qsizetype(end));
}

void tst_LinkCard::charsets_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("charset");
    // Names come back in lower case.
    QTest::newRow("plain") << QByteArray("text/html; charset=UTF-8") << QByteArray("utf-8");
    // Quotes are removed, and any parameters after the charset are ignored.
    QTest::newRow("quoted") << QByteArray("text/html;charset=\"ISO-8859-1\"; x=y")
                            << QByteArray("iso-8859-1");
    QTest::newRow("none") << QByteArray("text/html") << QByteArray();
    // A value that is not a charset name gives an empty result.
    QTest::newRow("not-a-name") << QByteArray("text/html; charset=../../x y") << QByteArray();
}

void tst_LinkCard::charsets()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, charset);
    QCOMPARE(charsetOf(contentType), charset);
}

QTEST_GUILESS_MAIN(tst_LinkCard)
#include "tst_linkcard.moc"
