// Decoding and line splitting of reply bodies and of the credential file.
#include "ReplyText.h"

#include <QtTest>

class tst_ReplyText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lines_data();
    void lines();
};

void tst_ReplyText::lines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty") << QByteArray() << QStringList{};
    QTest::newRow("only-nul") << QByteArray("\0", 1) << QStringList{};
    QTest::newRow("one-line") << QByteArray("a=1") << QStringList{"a=1"};
    QTest::newRow("one-line-crlf") << QByteArray("a=1\r\n") << QStringList{"a=1"};
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("lf") << QByteArray("a\nb\n") << QStringList{"a", "b"};
    QTest::newRow("cr") << QByteArray("a\rb\r") << QStringList{"a", "b"};
    QTest::newRow("lf-cr-is-two") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("third-empty") << QByteArray("a\r\nb\r\n\r\n") << QStringList{"a", "b", ""};
    QTest::newRow("empty-first") << QByteArray("\r\nb") << QStringList{"", "b"};
    QTest::newRow("spaces-kept") << QByteArray(" a \r\n") << QStringList{" a "};
    QTest::newRow("nul-ends") << QByteArray("a\r\nb\0c\r\nd", 9) << QStringList{"a", "b"};
    QTest::newRow("utf8-bom") << QByteArray("\xEF\xBB\xBF\xC3\xA9\r\nx") << QStringList{"\u00e9", "x"};
    // After the mark, a U+FEFF is text, not another mark.
    QTest::newRow("utf8-bom-twice") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                                                  "a")
                                    << QStringList{QStringLiteral("\uFEFFa")};
    QTest::newRow("utf16le-bom-twice") << QByteArray("\xFF\xFE\xFF\xFE"
                                                     "a\0",
                                                     6)
                                       << QStringList{QStringLiteral("\uFEFFa")};
    QTest::newRow("utf16be-bom-twice")
        << QByteArray("\xFE\xFF\xFE\xFF\0a", 6) << QStringList{QStringLiteral("\uFEFFa")};
    QTest::newRow("utf16le-bom") << QByteArray("\xFF\xFE"
                                               "a\0\r\0\n\0b\0",
                                               10)
                                 << QStringList{"a", "b"};
    QTest::newRow("utf16be-bom") << QByteArray("\xFE\xFF\0a\0\n\0\xE9", 8) << QStringList{"a", "\u00e9"};
    QTest::newRow("utf16le-odd-nul") << QByteArray("\xFF\xFE"
                                                   "a\0b\0\0",
                                                   7)
                                     << QStringList{"ab"};
    QTest::newRow("utf16le-nul-unit") << QByteArray("\xFF\xFE"
                                                    "a\0\0\0b\0",
                                                    8)
                                      << QStringList{"a"};
}

void tst_ReplyText::lines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QCOMPARE(SplitLines(DecodeText(bytes)), lines);
}

QTEST_GUILESS_MAIN(tst_ReplyText)
#include "tst_replytext.moc"
