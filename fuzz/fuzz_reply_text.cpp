// The decoding of reply bodies and their split into lines, on arbitrary bytes: the text holds no NUL, the
// lines hold no line end and lose nothing else, lines written out again split the same; and a text written in
// each of the encodings the decoder knows by its byte-order mark, or in the locale's, reads back unchanged.
#include "FuzzCheck.h"
#include "ReplyText.h"

#include <QByteArray>
#include <QString>
#include <QStringEncoder>

namespace {

void checkLines(const QString &text)
{
    const QStringList lines = SplitLines(text);
    QString joined;
    for (const QString &line : lines) {
        FUZZ_CHECK(!line.contains(u'\r') && !line.contains(u'\n'));
        joined += line;
    }
    QString withoutEnds = text;
    withoutEnds.remove(u'\r');
    withoutEnds.remove(u'\n');
    FUZZ_CHECK(joined == withoutEnds);

    // One line per line end (CR LF counting once), and one more for text after the last.
    qsizetype ends = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        if (text.at(i) == u'\r' || text.at(i) == u'\n')
            ++ends;
    }
    const bool tail = !text.isEmpty() && text.back() != u'\r' && text.back() != u'\n';
    FUZZ_CHECK(lines.size() == ends + (tail ? 1 : 0));

    QString written;
    for (const QString &line : lines)
        written += line + QStringLiteral("\r\n");
    FUZZ_CHECK(SplitLines(written) == lines);
}

QByteArray utf16(const QString &text, bool littleEndian)
{
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char high = char(u >> 8), low = char(u & 0xFF);
        bytes += littleEndian ? low : high;
        bytes += littleEndian ? high : low;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString decoded = DecodeText(bytes);
    FUZZ_CHECK(!decoded.contains(QChar(u'\0')));
    checkLines(decoded);
    checkLines(QString::fromUtf8(bytes));

    // A text made of any code units (a NUL ends the text, so none is in it) comes back from each form.
    QString text = withPairedSurrogates(codeUnits(data, size));
    text.remove(QChar(u'\0'));
    const QByteArray afterNul("\0after the end", 14); // a NUL ends the text, whatever follows it
    FUZZ_CHECK(DecodeText("\xEF\xBB\xBF" + text.toUtf8()) == text);
    FUZZ_CHECK(DecodeText("\xEF\xBB\xBF" + text.toUtf8() + afterNul) == text);
    FUZZ_CHECK(DecodeText("\xFF\xFE" + utf16(text, true)) == text);
    FUZZ_CHECK(DecodeText("\xFE\xFF" + utf16(text, false)) == text);
    // A lone last byte cannot be a UTF-16 code unit; the NUL the client appends to a body is one.
    FUZZ_CHECK(DecodeText("\xFF\xFE" + utf16(text, true) + '\0') == text);
    FUZZ_CHECK(DecodeText("\xFE\xFF" + utf16(text, false) + 'x') == text);

    // In the locale's encoding, without a mark, unless the text's own first bytes read as one.
    QStringEncoder locale(QStringConverter::System);
    const QByteArray local = locale(text);
    const bool looksMarked =
        local.startsWith("\xEF\xBB\xBF") || local.startsWith("\xFF\xFE") || local.startsWith("\xFE\xFF");
    if (!locale.hasError() && !looksMarked)
        FUZZ_CHECK(DecodeText(local) == text);
    return 0;
}
