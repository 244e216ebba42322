// A thread file for the command line read into its parts: separators, line ends, the blank lines around a
// part, and the files that are refused (not UTF-8, an empty part).
#include "ThreadFile.h"

#include <QtTest>

using Vaziv::Threads::readThreadFile;

class tst_ThreadFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parts_data();
    void parts();
    void refused_data();
    void refused();
};

// Each row gives the file's raw bytes and the exact list of parts it must read to; `parts`
// compares whole lists, so a part too many, too few or out of order fails the row.
void tst_ThreadFile::parts_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("parts");
    QTest::newRow("one-part") << QByteArray("Hello\n") << QStringList{QStringLiteral("Hello")};
    // The last line has no line end and is still read: "a\n---\nb" gives "a" and "b", not "a"
    // alone.
    QTest::newRow("no-final-line-end")
        << QByteArray("a\n---\nb") << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // CRLF ends are taken as line ends and each line end inside a part comes back as a bare "\n",
    // so "a\r\nb" becomes "a\nb".
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n---\r\nc\r\n")
                          << QStringList{QStringLiteral("a\nb"), QStringLiteral("c")};
    // Blank lines around a part go; those inside it and a line's own blanks stay.
    QTest::newRow("blank-lines") << QByteArray("\n\n  first\n\n  para  \n \t\n---\n\nsecond\n\n")
                                 << QStringList{QStringLiteral("  first\n\n  para  "),
                                                QStringLiteral("second")};
    // Blanks and tabs after the three dashes still leave the line a separator; only text before
    // them or other text after them does not.
    QTest::newRow("separator-trailing-blanks")
        << QByteArray("a\n--- \t \nb\n") << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // Only "---" itself is a separator: not indented, not longer, not followed by text.
    QTest::newRow("not-separators") << QByteArray(" ---\n----\n--- x\n-- -\n")
                                    << QStringList{QStringLiteral(" ---\n----\n--- x\n-- -")};
    // A UTF-8 byte-order mark before the first line is not kept in the first part, and characters
    // of two, three and four bytes come back whole; the last expected string is built with
    // fromUcs4 because it holds a character outside the Basic Multilingual Plane.
    QTest::newRow("utf8-bom") << QByteArray("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                                            "e\n---\n\xE6\x97\xA5\xF0\x9F\x98\x80\n")
                              << QStringList{QStringLiteral("Gr\u00fc\u00dfe"),
                                             QString::fromUcs4(U"\u65e5\U0001F600")};
}

void tst_ThreadFile::parts()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, parts);
    QString why;
    // A file that is read returns exactly the expected parts, wrapped in std::optional so the
    // comparison also covers the refused case.
    QCOMPARE(readThreadFile(file, &why), std::optional(parts));
    // Success must leave the reason untouched: a reader that wrote a message and still returned
    // parts fails here.
    QVERIFY(why.isEmpty());
}

// Each refused row gives the bytes and the whole message expected; part numbers count from 1, as
// do the line numbers.
void tst_ThreadFile::refused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("why");
    QTest::newRow("empty-file") << QByteArray() << QStringLiteral("Part 1 (from line 1) is empty.");
    QTest::newRow("blank-file") << QByteArray("\n \r\n\t\n")
                                << QStringLiteral("Part 1 (from line 1) is empty.");
    QTest::newRow("leading-separator")
        << QByteArray("---\na\n") << QStringLiteral("Part 1 (from line 1) is empty.");
    QTest::newRow("two-separators") << QByteArray("a\n---\n\n  \n---\nb\n")
                                    << QStringLiteral("Part 2 (from line 3) is empty.");
    QTest::newRow("trailing-separator")
        << QByteArray("a\n---\n") << QStringLiteral("Part 2 (from line 3) is empty.");
    QTest::newRow("latin1") << QByteArray("ok\nGr\xFC\xDF"
                                          "e\n")
                            << QStringLiteral("Line 2 is not UTF-8 text.");
    // A multi-byte sequence that the end of the file cuts short is refused, on the line where it
    // begins.
    QTest::newRow("truncated-sequence")
        << QByteArray("a\n---\n\xE6\x97") << QStringLiteral("Line 3 is not UTF-8 text.");
    // A surrogate encoded as three UTF-8 bytes is refused as not UTF-8 text, although its bytes
    // have the form of a three-byte sequence.
    QTest::newRow("encoded-surrogate")
        << QByteArray("\xED\xA0\x80\n") << QStringLiteral("Line 1 is not UTF-8 text.");
}

void tst_ThreadFile::refused()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, why);
    QString got;
    // A refused file gives std::nullopt and leaves its reason in `got`, which is compared whole
    // against the row.
    QCOMPARE(readThreadFile(file, &got), std::nullopt);
    QCOMPARE(got, why);
}

// The readers need no windows, so the test runs with a core application only.
QTEST_GUILESS_MAIN(tst_ThreadFile)
#include "tst_threadfile.moc"
