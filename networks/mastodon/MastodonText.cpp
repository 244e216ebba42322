#include "MastodonText.h"

#include <limits>

// The rules are those a Mastodon server applies before it compares a status with its limit: links and
// remote mentions are rewritten (to a placeholder of the reserved length, and to "@user"), then what is left
// is counted. The link rules follow the text-entity rules the server uses (a protocol is required, the host
// needs a top-level domain), close enough that a link is never counted shorter than the server counts it.
namespace Vaziv::Mastodon {
namespace {

char32_t codePointAt(QStringView text, qsizetype at, qsizetype *units = nullptr)
{
    const char16_t c = text[at].unicode();
    if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        if (units)
            *units = 2;
        return QChar::surrogateToUcs4(c, text[at + 1].unicode());
    }
    if (units)
        *units = 1;
    return c;
}

char32_t codePointBefore(QStringView text, qsizetype at)
{
    const char16_t last = text[at - 1].unicode();
    if (QChar::isLowSurrogate(last) && at >= 2 && text[at - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[at - 2].unicode(), last);
    return last;
}

bool isAsciiAlnum(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ruby's [[:word:]]: letters, marks, numbers and connector punctuation.
bool isWord(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c) ||
           QChar::category(c) == QChar::Punctuation_Connector;
}

bool isSpace(char32_t c)
{
    return QChar::isSpace(c);
}

// A character of a host name: ASCII letters, digits, "-", "_", or any letter or digit beyond ASCII
// (internationalized names).
bool isHostChar(char32_t c)
{
    return isAsciiAlnum(c) || c == '-' || c == '_' || (c > 0x7F && QChar::isLetterOrNumber(c));
}

bool isTopLevelLabel(QStringView label)
{
    if (label.startsWith(u"xn--", Qt::CaseInsensitive)) {
        if (label.size() == 4)
            return false;
        for (const QChar c : label)
            if (!isAsciiAlnum(c.unicode()) && c != u'-')
                return false;
        return true;
    }
    qsizetype letters = 0;
    for (qsizetype i = 0; i < label.size();) {
        qsizetype units = 1;
        if (!QChar::isLetter(codePointAt(label, i, &units)))
            return false;
        i += units;
        ++letters;
    }
    return letters >= 2;
}

// The end of a host that starts at `at`, or -1 when none does: labels parted by dots, at least two, the last
// a top-level domain. A dot, hyphen or underscore at its end is not part of it, and labels are given up from
// the end until the last is a top-level domain, as a backtracking match would.
qsizetype hostEnd(QStringView text, qsizetype at)
{
    qsizetype end = at;
    while (end < text.size()) {
        qsizetype units = 1;
        const char32_t c = codePointAt(text, end, &units);
        if (!isHostChar(c) && c != '.')
            break;
        end += units;
    }
    while (end > at && (text[end - 1] == u'.' || text[end - 1] == u'-' || text[end - 1] == u'_'))
        --end;
    for (;;) {
        const QStringView host = text.sliced(at, end - at);
        const qsizetype dot = host.lastIndexOf(u'.');
        if (dot <= 0)
            return -1;
        if (host[dot - 1] == u'.')
            return -1; // an empty label
        if (isTopLevelLabel(host.sliced(dot + 1)))
            return end;
        end = at + dot;
    }
}

// Characters a path may not end with (a link before a full stop or a closing quote ends before it).
bool isPathEndExcluded(char32_t c)
{
    switch (c) {
    case '!':
    case '*':
    case '"':
    case '\'':
    case U'\u300C':
    case U'\u300D':
    case ';':
    case ':':
    case '=':
    case ',':
    case '.':
    case '$':
    case '%':
    case '[':
    case ']':
    case '~':
    case '&':
    case '|':
    case '@':
        return true;
    default:
        return false;
    }
}

bool isPathChar(char32_t c)
{
    return !isSpace(c) && c != '<' && c != '>' && c != '(' && c != ')' && c != '?';
}

bool isQueryChar(char32_t c)
{
    if (isAsciiAlnum(c) || (c >= 0xA0 && !isSpace(c)))
        return true;
    switch (c) {
    case '!':
    case '?':
    case '*':
    case '\'':
    case '(':
    case ')':
    case ';':
    case ':':
    case '&':
    case '=':
    case '+':
    case '$':
    case '/':
    case '%':
    case '#':
    case '[':
    case ']':
    case '-':
    case '_':
    case '.':
    case ',':
    case '~':
    case '|':
    case '@':
    case '^':
        return true;
    default:
        return false;
    }
}

bool isQueryEndChar(char32_t c)
{
    return isAsciiAlnum(c) || (c >= 0xA0 && !isSpace(c)) || c == '_' || c == '&' || c == '=' || c == '#' ||
           c == '/' || c == '-';
}

// The end of a path that starts with the "/" at `at`. Parentheses count only in balanced pairs, one level
// deep, as in a link to an encyclopedia article; the path does not end with punctuation.
qsizetype pathEnd(QStringView text, qsizetype at)
{
    qsizetype end = at + 1;
    qsizetype lastGood = end; // the path "/" alone is a path
    while (end < text.size()) {
        qsizetype units = 1;
        const char32_t c = codePointAt(text, end, &units);
        if (c == '(') {
            // A balanced group: "(" path characters, optionally one nested group, ")".
            qsizetype i = end + 1;
            int depth = 1;
            bool inner = false;
            while (i < text.size() && depth > 0) {
                qsizetype u = 1;
                const char32_t d = codePointAt(text, i, &u);
                if (d == '(' && depth == 1 && !inner) {
                    depth = 2;
                    inner = true;
                } else if (d == ')') {
                    --depth;
                } else if (!isPathChar(d)) {
                    break;
                }
                i += u;
            }
            if (depth != 0 || i == end + 2)
                break;
            end = i;
            lastGood = end;
            continue;
        }
        if (!isPathChar(c))
            break;
        end += units;
        if (c == '/' || !isPathEndExcluded(c))
            lastGood = end;
    }
    return lastGood;
}

qsizetype queryEnd(QStringView text, qsizetype at)
{
    qsizetype end = at + 1;
    qsizetype lastGood = -1;
    while (end < text.size()) {
        qsizetype units = 1;
        const char32_t c = codePointAt(text, end, &units);
        if (!isQueryChar(c))
            break;
        end += units;
        if (isQueryEndChar(c))
            lastGood = end;
    }
    return lastGood;
}

// The end of a link that begins at `at`, or -1.
qsizetype linkEnd(QStringView text, qsizetype at)
{
    if (at > 0) {
        const char32_t before = codePointBefore(text, at);
        if (isAsciiAlnum(before) || before == '@' || before == '$' || before == '#' || before == U'\uFF20' ||
            before == U'\uFF03')
            return -1;
    }
    const QStringView rest = text.sliced(at);
    qsizetype end = at;
    if (rest.startsWith(u"http://", Qt::CaseInsensitive))
        end += 7;
    else if (rest.startsWith(u"https://", Qt::CaseInsensitive))
        end += 8;
    else
        return -1;
    end = hostEnd(text, end);
    if (end < 0)
        return -1;
    if (end + 1 < text.size() && text[end] == u':' && text[end + 1].isDigit()) {
        ++end;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
            ++end;
    }
    if (end < text.size() && text[end] == u'/')
        end = pathEnd(text, end);
    if (end < text.size() && text[end] == u'?') {
        const qsizetype query = queryEnd(text, end);
        if (query > 0)
            end = query;
    }
    return end;
}

// A remote mention "@user@domain" that begins at `at`: its end and the length of "@user", or -1.
qsizetype remoteMentionEnd(QStringView text, qsizetype at, int *counted)
{
    if (text[at] != u'@')
        return -1;
    if (at > 0) {
        const char32_t before = codePointBefore(text, at);
        if (before == '=' || before == '/' || isWord(before))
            return -1;
    }
    // The user: [a-z0-9_]+ ([.-]+ [a-z0-9_]+)*
    const auto userChar = [](QChar c) {
        return c.unicode() < 0x80 && (isAsciiAlnum(c.unicode()) || c == u'_');
    };
    qsizetype i = at + 1;
    qsizetype userEnd = -1;
    while (i < text.size()) {
        const qsizetype runStart = i;
        while (i < text.size() && userChar(text[i]))
            ++i;
        if (i == runStart)
            break;
        userEnd = i;
        const qsizetype separators = i;
        while (i < text.size() && (text[i] == u'.' || text[i] == u'-'))
            ++i;
        if (i == separators || i >= text.size() || !userChar(text[i]))
            break;
    }
    if (userEnd < 0 || userEnd >= text.size() || text[userEnd] != u'@')
        return -1;
    // The domain: [[:word:]]+ ([.-]+ [[:word:]]+)*
    i = userEnd + 1;
    qsizetype domainEnd = -1;
    while (i < text.size()) {
        const qsizetype runStart = i;
        qsizetype units = 1;
        while (i < text.size() && isWord(codePointAt(text, i, &units)))
            i += units;
        if (i == runStart)
            break;
        domainEnd = i;
        const qsizetype separators = i;
        while (i < text.size() && (text[i] == u'.' || text[i] == u'-'))
            ++i;
        if (i == separators || i >= text.size() || !isWord(codePointAt(text, i)))
            break;
    }
    if (domainEnd < 0)
        return -1;
    const QStringView after = text.sliced(domainEnd);
    if (after.startsWith(u'@') || after.startsWith(u'\uFF20') || after.startsWith(u"://"))
        return -1;
    *counted = int(userEnd - at);
    return domainEnd;
}

// Calls `f(end, counted)` for each piece of `text` in order, a link, a remote mention or a code point,
// until it returns false.
template<typename F> void forEachPiece(QStringView text, int urlLength, F f)
{
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = linkEnd(text, at);
        int counted = urlLength;
        if (end < 0)
            end = remoteMentionEnd(text, at, &counted);
        if (end < 0) {
            qsizetype units = 1;
            codePointAt(text, at, &units);
            end = at + units;
            counted = 1;
        }
        if (!f(end, counted))
            return;
        at = end;
    }
}

} // namespace

int countedLength(QStringView text, int urlLength)
{
    qint64 total = 0;
    forEachPiece(text, urlLength, [&](qsizetype, int counted) {
        total += counted;
        return true;
    });
    return int(qMin<qint64>(total, std::numeric_limits<int>::max()));
}

QString cutToCount(const QString &text, int limit, int urlLength)
{
    qint64 total = 0;
    qsizetype kept = 0;
    forEachPiece(text, urlLength, [&](qsizetype end, int counted) {
        if (total + counted > limit)
            return false;
        total += counted;
        kept = end;
        return true;
    });
    if (kept == text.size())
        return text;
    // A piece cut off can change how what stands before it reads (a mention no longer followed by "@"),
    // never to count more; checked all the same, so that the cut always fits.
    QString cut = text.left(kept);
    while (!cut.isEmpty() && countedLength(cut, urlLength) > limit)
        cut.chop(QChar::isLowSurrogate(cut.back().unicode()) && cut.size() >= 2 ? 2 : 1);
    return cut;
}

} // namespace Vaziv::Mastodon
