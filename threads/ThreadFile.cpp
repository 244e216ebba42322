/*
 * Splits a thread file's bytes into its parts. It drops a leading UTF-8 byte-order mark, cuts the
 * bytes at each LF (dropping a CR before it), and decodes each line on its own. Lines that are not
 * separators gather into the current part. At each separator, and at the end, endPart trims empty
 * lines from both ends of the part and joins the rest with LF. A part left with nothing refuses
 * the whole file.
 */
#include "ThreadFile.h"

#include <QStringDecoder>

namespace Vaziv::Threads {

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Only spaces or tabs may follow "---", and nothing may come before it, so "--- x" and " ---" are
// text.
bool isSeparator(QStringView line)
{
    if (!line.startsWith(u"---"))
        return false;
    for (const QChar c : line.sliced(3))
        if (!isBlank(c))
            return false;
    return true;
}

// Unlike isBlank, this takes any Unicode space, so lines of such spaces are trimmed from a part's
// edges too.
bool isEmptyLine(QStringView line)
{
    for (const QChar c : line)
        if (!c.isSpace())
            return false;
    return true;
}

} // namespace

std::optional<QStringList> readThreadFile(QByteArrayView bytes, QString *why)
{
    const auto refuse = [why](const QString &reason) -> std::optional<QStringList> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);

    QStringList parts;
    QStringList lines;     // of the part being read
    int partStartLine = 1; // where the part being read begins, for the reason of a refusal
    int lineNumber = 0;
    const auto endPart = [&]() -> bool {
        qsizetype first = 0;
        qsizetype last = lines.size();
        while (first < last && isEmptyLine(lines[first]))
            ++first;
        while (last > first && isEmptyLine(lines[last - 1]))
            --last;
        if (first == last)
            return false;
        parts.append(lines.mid(first, last - first).join(u'\n'));
        lines.clear();
        return true;
    };
    const auto emptyPart = [&]() {
        return refuse(
            QStringLiteral("Part %1 (from line %2) is empty.").arg(parts.size() + 1).arg(partStartLine));
    };

    qsizetype at = 0;
    while (at < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', at);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        if (end < 0)
            end = bytes.size();
        QByteArrayView raw = bytes.sliced(at, end - at);
        if (raw.endsWith('\r'))
            raw.chop(1);
        ++lineNumber;
        // A fresh stateless decoder per line makes an error name its own line.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = decode(raw);
        if (decode.hasError())
            return refuse(QStringLiteral("Line %1 is not UTF-8 text.").arg(lineNumber));
        if (isSeparator(line)) {
            if (!endPart())
                return emptyPart();
            partStartLine = lineNumber + 1;
        } else {
            lines.append(line);
        }
        at = next;
    }
    if (!endPart())
        return emptyPart();
    return parts;
}

} // namespace Vaziv::Threads
