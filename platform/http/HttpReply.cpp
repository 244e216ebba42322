#include "HttpReply.h"

#include <algorithm>

namespace Vaziv::Http {

namespace {

constexpr bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// RFC 9110 section 5.6.2: tchar.
constexpr bool isTokenChar(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c <= 0x20 || c == 0x7F)
        return false;
    switch (c) {
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
    case '"':
        return false;
    default:
        return true;
    }
}

// RFC 9110 section 5.5: field-vchar, SP and HTAB, obs-text included. Everything else, NUL, CR and LF
// among them, is refused: a lenient reader here is how response splitting gets through.
constexpr bool isFieldChar(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

bool allFieldChars(QByteArrayView s)
{
    for (const char c : s)
        if (!isFieldChar(c))
            return false;
    return true;
}

QByteArrayView trimmed(QByteArrayView s)
{
    while (!s.isEmpty() && isBlank(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && isBlank(s.back()))
        s.chop(1);
    return s;
}

// A line as received, without its LF; a CR before the LF belongs to the line end (RFC 9112 section 2.2
// lets a recipient take a bare LF as the end of a line).
QByteArrayView withoutCr(QByteArrayView line)
{
    if (!line.isEmpty() && line.back() == '\r')
        line.chop(1);
    return line;
}

bool equalsNoCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

const char *checkStatusLine(QByteArrayView line, ReplyHead *head)
{
    // status-line = HTTP-version SP status-code SP [ reason-phrase ]; the name is case-sensitive.
    static constexpr QByteArrayView prefix("HTTP/1.");
    if (line.size() < 9 || !line.startsWith(prefix) || !isDigit(line[7]) || line[8] != ' ')
        return "unsupported HTTP version";
    if (line.size() < 12 || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || line[9] == '0')
        return "malformed status code";
    // Some servers leave out the blank before an empty reason phrase.
    if (line.size() > 12 && line[12] != ' ')
        return "malformed status code";
    const QByteArrayView reason = line.size() > 13 ? line.sliced(13) : QByteArrayView();
    if (!allFieldChars(reason))
        return "control character in the status line";
    if (head) {
        head->minorVersion = line[7] - '0';
        head->status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        head->reason = reason.toByteArray();
    }
    return nullptr;
}

// One field line (RFC 9112 section 5) without its line end. `fields` receives it when given. A line that
// starts with a blank continues the previous field (obs-fold, RFC 9112 section 5.2): a user agent replaces
// the fold with a space; there is nothing to continue on the first line.
const char *checkFieldLine(QByteArrayView line, bool first, QList<HeaderField> *fields)
{
    if (line.contains('\r'))
        return "bare CR in the header";
    if (isBlank(line.front())) {
        if (first)
            return "header begins with a folded line";
        const QByteArrayView more = trimmed(line);
        if (!allFieldChars(more))
            return "control character in a header value";
        if (fields && !more.isEmpty()) {
            QByteArray &value = fields->last().value;
            if (!value.isEmpty())
                value += ' ';
            value += more;
        }
        return nullptr;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return "malformed header line";
    const QByteArrayView name = line.first(colon);
    // No blank is allowed between the name and the colon: readers that trim it disagree with readers that
    // don't about which field a line is, which is the root of request smuggling (RFC 9112 section 5.1).
    for (const char c : name)
        if (!isTokenChar(c))
            return "malformed header name";
    const QByteArrayView value = trimmed(line.sliced(colon + 1));
    if (!allFieldChars(value))
        return "control character in a header value";
    if (fields)
        fields->append({name.toByteArray(), value.toByteArray()});
    return nullptr;
}

// Finds the end of the head: an empty line after the line ending at or after `from`. Returns the offset
// just past it, or -1.
qsizetype findHeadEnd(QByteArrayView bytes, qsizetype from)
{
    const qsizetype n = bytes.size();
    for (qsizetype lf = bytes.indexOf('\n', from); lf >= 0 && lf + 1 < n; lf = bytes.indexOf('\n', lf + 1)) {
        if (bytes[lf + 1] == '\n')
            return lf + 2;
        if (bytes[lf + 1] == '\r' && lf + 2 < n && bytes[lf + 2] == '\n')
            return lf + 3;
    }
    return -1;
}

QList<QByteArrayView> listItems(QByteArrayView value)
{
    QList<QByteArrayView> items;
    qsizetype start = 0;
    while (start <= value.size()) {
        qsizetype comma = value.indexOf(',', start);
        if (comma < 0)
            comma = value.size();
        const QByteArrayView item = trimmed(value.sliced(start, comma - start));
        if (!item.isEmpty())
            items.append(item);
        start = comma + 1;
    }
    return items;
}

} // namespace

QByteArray ReplyHead::field(QByteArrayView name) const
{
    for (const HeaderField &f : fields)
        if (equalsNoCase(f.name, name))
            return f.value.isNull() ? QByteArray("") : f.value;
    return {};
}

QList<QByteArray> ReplyHead::fieldValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const HeaderField &f : fields)
        if (equalsNoCase(f.name, name))
            values.append(f.value);
    return values;
}

HeadResult parseReplyHead(QByteArrayView bytes, qsizetype previousSize)
{
    HeadResult r;
    const auto malformed = [&r](const char *why) {
        r.result = Parse::Malformed;
        r.why = why;
        return r;
    };
    const qsizetype n = bytes.size();

    // Refuse what is plainly not an HTTP reply as soon as it shows, not after 64 KiB of it.
    static constexpr QByteArrayView name("HTTP/");
    if (!name.startsWith(bytes.first(qMin(n, name.size()))))
        return malformed("not an HTTP reply");

    const qsizetype firstLf = bytes.first(qMin(n, MaxStatusLineBytes)).indexOf('\n');
    if (firstLf < 0)
        return n >= MaxStatusLineBytes ? malformed("status line too long") : r;
    const QByteArrayView statusLine = withoutCr(bytes.first(firstLf));
    if (statusLine.contains('\r'))
        return malformed("bare CR in the status line");
    if (const char *why = checkStatusLine(statusLine, nullptr))
        return malformed(why);

    // Field lines completed since the previous call are checked now, so that a bad line is refused when
    // it arrives; lines before were checked by earlier calls. Only the new part is searched for the end.
    const qsizetype from = qMax(firstLf, qMin(previousSize, n) - 3);
    const qsizetype end = findHeadEnd(bytes, from);
    const qsizetype checkedUpTo = end >= 0 ? end : n;
    // The start of the first line that ends in the new part is searched back for only when one does, so
    // a long line trickling in is not scanned again at every call.
    const qsizetype firstNewLf = bytes.indexOf('\n', from);
    qsizetype lineStart = checkedUpTo;
    if (firstNewLf >= 0 && firstNewLf < checkedUpTo)
        lineStart = firstNewLf == firstLf ? firstLf + 1 : bytes.first(firstNewLf).lastIndexOf('\n') + 1;
    for (qsizetype lf = bytes.indexOf('\n', lineStart); lf >= 0 && lf < checkedUpTo;
         lf = bytes.indexOf('\n', lineStart)) {
        const QByteArrayView line = withoutCr(bytes.sliced(lineStart, lf - lineStart));
        if (!line.isEmpty())
            if (const char *why = checkFieldLine(line, lineStart == firstLf + 1, nullptr))
                return malformed(why);
        lineStart = lf + 1;
    }
    if (end < 0)
        return n > MaxHeadBytes ? malformed("reply header too large") : r;
    if (end > MaxHeadBytes)
        return malformed("reply header too large");

    // Complete: read it once more, keeping what it says.
    checkStatusLine(statusLine, &r.head);
    int lines = 1;
    for (qsizetype start = firstLf + 1;;) {
        const qsizetype lf = bytes.indexOf('\n', start);
        const QByteArrayView line = withoutCr(bytes.sliced(start, lf - start));
        if (line.isEmpty())
            break;
        if (++lines > MaxHeadLines)
            return malformed("too many header lines");
        checkFieldLine(line, start == firstLf + 1, &r.head.fields);
        start = lf + 1;
    }
    r.result = Parse::Complete;
    r.used = end;
    return r;
}

Framing replyFraming(const ReplyHead &head)
{
    Framing f;
    // RFC 9112 section 6.3, item 1: these never have content, whatever the header says.
    if (head.status < 200 || head.status == 204 || head.status == 304)
        return f;

    QList<QByteArrayView> codings;
    const QList<QByteArray> transferEncodings = head.fieldValues("Transfer-Encoding");
    for (const QByteArray &v : transferEncodings)
        codings += listItems(v);
    if (!codings.isEmpty() && equalsNoCase(codings.last(), "chunked")) {
        f.kind = BodyKind::Chunked;
        return f;
    }

    // A list of equal values is what a proxy makes of repeated fields (RFC 9110 section 8.6); values that
    // disagree leave the length unknown, and guessing one is how bodies get spliced.
    qint64 length = -1;
    if (codings.isEmpty()) {
        const QList<QByteArray> lengths = head.fieldValues("Content-Length");
        for (const QByteArray &v : lengths) {
            const QList<QByteArrayView> items = listItems(v);
            if (items.isEmpty()) {
                f.why = "malformed Content-Length";
                return f;
            }
            for (const QByteArrayView item : items) {
                if (item.size() > 18 || !std::all_of(item.begin(), item.end(), isDigit)) {
                    f.why = "malformed Content-Length";
                    return f;
                }
                const qint64 value = item.toLongLong();
                if (length >= 0 && value != length) {
                    f.why = "conflicting Content-Length";
                    return f;
                }
                length = value;
            }
        }
    }
    if (length == 0)
        return f;
    if (length > 0) {
        f.kind = BodyKind::Length;
        f.length = length;
        return f;
    }
    switch (head.status) {
    case 301:
    case 302:
    case 401:
    case 407:
        return f;
    default:
        f.kind = BodyKind::UntilClose;
        return f;
    }
}

ChunkResult decodeChunked(QByteArrayView bytes)
{
    ChunkResult r;
    const auto malformed = [&r](const char *why) {
        r.result = Parse::Malformed;
        r.why = why;
        r.partialOffset = r.partialSize = 0;
        r.lastChunkRead = false;
        return r;
    };
    const qsizetype n = bytes.size();
    qsizetype pos = 0;
    for (;;) {
        r.used = pos;
        const qsizetype lf = bytes.sliced(pos, qMin(n - pos, MaxChunkLineBytes)).indexOf('\n');
        if (lf < 0)
            return n - pos >= MaxChunkLineBytes ? malformed("chunk-size line too long") : r;
        const QByteArrayView line = withoutCr(bytes.sliced(pos, lf));

        // chunk-size = 1*HEXDIG, then chunk extensions, which carry nothing for us.
        qsizetype digits = 0;
        qint64 size = 0;
        while (digits < line.size() && hexValue(line[digits]) >= 0) {
            if (digits == 15)
                return malformed("chunk size too large");
            size = size * 16 + hexValue(line[digits]);
            ++digits;
        }
        if (digits == 0)
            return malformed("malformed chunk size");
        QByteArrayView rest = line.sliced(digits);
        while (!rest.isEmpty() && isBlank(rest.front()))
            rest = rest.sliced(1);
        if (!rest.isEmpty() && (rest.front() != ';' || !allFieldChars(rest)))
            return malformed("malformed chunk size");

        const qsizetype dataStart = pos + lf + 1;
        if (size == 0) {
            // The last chunk, then the trailer section up to its empty line.
            r.lastChunkRead = true;
            for (qsizetype start = dataStart;;) {
                const qsizetype window = qMin(n - start, dataStart + MaxTrailerBytes - start);
                const qsizetype tlf = bytes.sliced(start, window).indexOf('\n');
                if (tlf < 0)
                    return n - dataStart >= MaxTrailerBytes ? malformed("trailer too large") : r;
                const QByteArrayView tline = withoutCr(bytes.sliced(start, tlf));
                if (tline.isEmpty()) {
                    r.result = Parse::Complete;
                    r.used = start + tlf + 1;
                    return r;
                }
                if (const char *why = checkFieldLine(tline, start == dataStart, nullptr))
                    return malformed(why);
                start += tlf + 1;
            }
        }

        const qint64 available = n - dataStart;
        if (available <= size) {
            r.partialOffset = dataStart;
            r.partialSize = qMin<qint64>(available, size);
            return r;
        }
        const qsizetype after = dataStart + size;
        qsizetype next;
        if (bytes[after] == '\n') {
            next = after + 1;
        } else if (bytes[after] == '\r') {
            if (after + 1 == n) {
                r.partialOffset = dataStart;
                r.partialSize = size;
                return r;
            }
            if (bytes[after + 1] != '\n')
                return malformed("chunk not followed by a line end");
            next = after + 2;
        } else {
            return malformed("chunk not followed by a line end");
        }
        r.data.append(bytes.sliced(dataStart, size));
        pos = next;
    }
}

} // namespace Vaziv::Http
