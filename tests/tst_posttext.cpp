// A status text under today's interface: the JSON string of the request body, the weighted length the
// service counts and the cut to its limit. The weights follow the service's published counting rules and
// the examples of its counting library's conformance tables.
#include "PostText.h"

#include <QtTest>

class tst_PostText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jsonString_data();
    void jsonString();
    void weightedLength_data();
    void weightedLength();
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
    QTest::newRow("url-in-text") << QStringLiteral("see http://a.b/c d") << 4 + 23 + 2;
    QTest::newRow("url-any-case") << QStringLiteral("HTTPS://X.Y") << 23;
    QTest::newRow("url-after-bracket") << QStringLiteral("(https://a.b)") << 1 + 23;
    QTest::newRow("url-glued-to-word") << QStringLiteral("xhttp://a") << 9;
    QTest::newRow("scheme-alone") << QStringLiteral("https:// x") << 10;
    QTest::newRow("two-urls") << QStringLiteral("http://a https://b") << 23 + 1 + 23;
    QTest::newRow("lone-surrogate") << QString(QChar(0xD800)) << 2;
    QTest::newRow("at-limit") << QString(280, u'a') << 280;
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
