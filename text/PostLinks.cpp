// Links as the service finds them. Its text library (twitter-text, Apache License 2.0) extracts links
// with one regular expression over UTF-16 units, matched case-blind, followed by checks of what it
// matched; a link it keeps weighs 23 whatever its length. This is that expression worked out by hand, so
// that it runs in linear time on every key release, with the library's own order of trying things:
//
//   before:  one unit that is neither an ASCII letter or digit nor @ ＠ $ # ＃ U+FFFE U+FEFF U+FFFF, or
//            the start of the text (taken only when the unit before fails)
//   link:    ("http://" | "https://")? host (":" digits)? ("/" path)? ("?" query)?
//   host:    label "." ... label "." top-level-domain, the most labels that end in a known domain
//   label:   units other than ASCII punctuation, white space, the three invalid units and the
//            directional marks; "-" inside, and "_" inside all labels but the last
//   domain:  one of the generic or country domains the library knows (data/tld_lib.yml), not followed
//            by an ASCII letter or digit, "@", "+" or "-"; or "xn--" and punycode
//   path:    units of Latin, Cyrillic and the ASCII signs a path holds, ending in a letter, digit or one
//            of + - = _ # /, or at balanced parentheses (two levels)
//   query:   ASCII units of a query, ending in a letter, digit or one of - _ & = # /
//
// After a match, the library drops it (and searches on after it) when the host's labels are not valid
// (each 1 to 63 characters in punycode; one beginning "xn--" must be ASCII), when the link is longer than
// 4096, when a link without a scheme follows "-", "_", "." or "/", or when a "t.co" link's name is longer
// than 40. A link without a scheme is then only the ASCII hosts found in the host (each a link of its
// own), and "t.co" links end after their name and query.
#include "PostLinks.h"

#include "CountTables.h"
#include "TextCase.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

constexpr qsizetype None = -1;

// The ASCII units of the library's classes, one bit each.
enum : std::uint8_t {
    Punctuation = 1, // the signs that end a label: every one but '"' and '`'
    PathUnit = 2,
    PathEnd = 4,
    QueryUnit = 8,
    QueryEnd = 16,
    HostUnit = 32, // of an ASCII host
    Alphanumeric = 64,
};

constexpr std::array<std::uint8_t, 128> AsciiClasses = [] {
    std::array<std::uint8_t, 128> a{};
    auto mark = [&a](std::u16string_view units, std::uint8_t bit) {
        for (char16_t c : units)
            a[c] |= bit;
    };
    for (char16_t c = 0; c < 128; ++c)
        if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
            a[c] |= Alphanumeric | PathUnit | PathEnd | QueryUnit | QueryEnd | HostUnit;
    mark(u"!'#%&()*+,\\-./:;<=>?@[]^_{|}~$", Punctuation);
    mark(u"!*';:=+,.$/%#[]-_~@|&", PathUnit);
    mark(u"+-=_#/", PathEnd);
    mark(u"!?*'@();:&=+$/%#[]-_.,~|", QueryUnit);
    mark(u"-_&=#/", QueryEnd);
    mark(u"-", HostUnit);
    return a;
}();

bool ascii(char16_t c, std::uint8_t bits)
{
    return c < 0x80 && (AsciiClasses[c] & bits);
}

bool isAsciiLetterOrDigit(char16_t c)
{
    return ascii(c, Alphanumeric);
}

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// The library's white space, the units it holds invalid in a post, and the directional marks.
bool isSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isInvalid(char16_t c)
{
    return c == 0xFFFE || c == 0xFEFF || c == 0xFFFF;
}

bool isDirectional(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2066 && c <= 0x2069);
}

bool isLabelUnit(char16_t c)
{
    if (c < 0x80)
        return !(AsciiClasses[c] & Punctuation) && !isSpace(c);
    return !isSpace(c) && !isInvalid(c) && !isDirectional(c);
}

// A unit that may stand before a link.
bool isBefore(char16_t c)
{
    return !(isAsciiLetterOrDigit(c) || c == u'@' || c == 0xFF20 || c == u'$' || c == u'#' || c == 0xFF03 ||
             isInvalid(c));
}

// The Latin letters and marks the library lets into paths and ASCII hosts, and the Cyrillic block.
bool isLatinAccent(char16_t c)
{
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x24F) || c == 0x253 ||
           c == 0x254 || c == 0x256 || c == 0x257 || c == 0x259 || c == 0x25B || c == 0x263 || c == 0x268 ||
           c == 0x26F || c == 0x272 || c == 0x289 || c == 0x28B || c == 0x2BB || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

bool isLatinOrCyrillic(char16_t c)
{
    return (c >= 0x400 && c <= 0x4FF) || isLatinAccent(c);
}

// Whether a class matched case-blind holds `c`: whether one of its members has the case-blind form of
// `c`. A member's form is mostly the member itself or its capital, also in the class; the few that lie
// outside (the capital iota, the form of U+0345 COMBINING GREEK YPOGEGRAMMENI; the capitals of U+023F and
// U+0240) are listed once. The classes end below U+2000.
template<bool (*In)(char16_t)> bool caseBlindIn(char16_t c)
{
    if (In(c))
        return true;
    static const std::vector<char16_t> outside = [] {
        std::vector<char16_t> forms;
        for (char16_t m = 0x80; m < 0x2000; ++m)
            if (In(m) && !In(caseCanonical(m)))
                forms.push_back(caseCanonical(m));
        std::sort(forms.begin(), forms.end());
        forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
        return forms;
    }();
    const char16_t folded = caseCanonical(c);
    return (In(folded) && caseCanonical(folded) == folded) ||
           std::binary_search(outside.begin(), outside.end(), folded);
}

bool isPathUnit(char16_t c)
{
    if (c < 0x80)
        return AsciiClasses[c] & PathUnit;
    return c == 0x2013 || caseBlindIn<isLatinOrCyrillic>(c);
}

bool isPathEnd(char16_t c)
{
    if (c < 0x80)
        return AsciiClasses[c] & PathEnd;
    return caseBlindIn<isLatinOrCyrillic>(c);
}

bool isQueryUnit(char16_t c)
{
    return ascii(c, QueryUnit);
}

bool isQueryEnd(char16_t c)
{
    return ascii(c, QueryEnd);
}

bool isAsciiHostUnit(char16_t c)
{
    if (c < 0x80)
        return AsciiClasses[c] & HostUnit;
    return caseBlindIn<isLatinAccent>(c);
}

bool isPunycodeUnit(char16_t c)
{
    return isAsciiLetterOrDigit(c) || c == u'-';
}

// What may follow a top-level domain.
bool endsDomain(QStringView t, qsizetype at)
{
    if (at >= t.size())
        return true;
    const char16_t c = t[at].unicode();
    return !(isAsciiLetterOrDigit(c) || c == u'@' || c == u'+' || c == u'-');
}

// Whether `word` (ASCII, in lower case) stands at `at`, as the library's patterns match it: blind to the
// case of ASCII letters only.
bool startsCaseBlind(QStringView t, qsizetype at, std::u16string_view word)
{
    if (t.size() - at < qsizetype(word.size()))
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char16_t c = t[at + qsizetype(i)].unicode();
        if (c >= u'A' && c <= u'Z')
            c += 0x20;
        if (c != word[i])
            return false;
    }
    return true;
}

// The end of the top-level domain that begins at `at` in `t` (which ends where the host may end), or
// None. The longest known domain wins, which is the library's first in its order (the table maker
// checks that); then "xn--" and punycode, which need nothing after them.
qsizetype domainEnd(QStringView t, qsizetype at)
{
    char16_t folded[CountTables::TldLongest];
    qsizetype size = 0;
    while (size < CountTables::TldLongest && at + size < t.size()) {
        const char16_t c = t[at + size].unicode();
        if (c == u'.' || isSpace(c))
            break;
        folded[size++] = caseCanonical(c);
    }
    for (qsizetype length = size; length > 0; --length) {
        if (!endsDomain(t, at + length))
            continue;
        const std::u16string_view key(folded, size_t(length));
        const auto *found =
            std::lower_bound(std::begin(CountTables::Tlds), std::end(CountTables::Tlds), key,
                             [](const CountTables::Tld &tld, std::u16string_view k) {
                                 return std::u16string_view(CountTables::TldUnits + tld.offset, tld.size) < k;
                             });
        if (found != std::end(CountTables::Tlds) &&
            std::u16string_view(CountTables::TldUnits + found->offset, found->size) == key)
            return at + length;
    }
    if (!startsCaseBlind(t, at, u"xn--"))
        return None;
    qsizetype end = at + 4;
    while (end < t.size() && isPunycodeUnit(t[end].unicode()))
        ++end;
    return end > at + 4 ? end : None;
}

// The length of a label in the form a name server sees, as the library's punycode module gives it
// (RFC 3492; the separators U+3002, U+FF0E and U+FF61 count as dots), or 64 when it is surely longer
// than a label may be. A label of more than 63 code points is: each takes at least one unit.
qsizetype punycodeLength(QStringView label)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < label.size(); ++i, ++points)
        if (label[i].isHighSurrogate() && i + 1 < label.size() && label[i + 1].isLowSurrogate())
            ++i;
    if (points > 63)
        return 64;

    constexpr std::int64_t base = 36, tMin = 1, tMax = 26, skew = 38, damp = 700;
    auto adapt = [](std::int64_t delta, std::int64_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::int64_t k = 0;
        for (; delta > (base - tMin) * tMax / 2; k += base)
            delta /= base - tMin;
        return k + (base - tMin + 1) * delta / (delta + skew);
    };
    auto encodedLength = [&](QStringView part) -> qsizetype {
        std::vector<char32_t> input;
        bool ascii = true;
        for (qsizetype i = 0; i < part.size(); ++i) {
            char32_t c = part[i].unicode();
            if (QChar::isHighSurrogate(c) && i + 1 < part.size() && part[i + 1].isLowSurrogate())
                c = QChar::surrogateToUcs4(char16_t(c), part[++i].unicode());
            ascii = ascii && c < 0x80;
            input.push_back(c);
        }
        if (ascii)
            return part.size();
        const auto basic =
            qsizetype(std::count_if(input.begin(), input.end(), [](char32_t c) { return c < 0x80; }));
        qsizetype length = 4 + basic + (basic > 0 ? 1 : 0); // "xn--", the basic code points, "-"
        std::int64_t n = 0x80, delta = 0, bias = 72;
        auto handled = basic;
        while (handled < qsizetype(input.size())) {
            char32_t m = 0x10FFFF + 1;
            for (char32_t c : input)
                if (c >= n && c < m)
                    m = c;
            delta += (m - n) * (handled + 1);
            n = m;
            for (char32_t c : input) {
                if (c < n)
                    ++delta;
                if (c != n)
                    continue;
                std::int64_t q = delta;
                for (std::int64_t k = base;; k += base) {
                    const std::int64_t t = k <= bias ? tMin : (k >= bias + tMax ? tMax : k - bias);
                    if (q < t)
                        break;
                    ++length;
                    q = (q - t) / (base - t);
                }
                ++length;
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
            ++delta;
            ++n;
        }
        return length;
    };

    qsizetype length = 0;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= label.size(); ++i) {
        const char16_t c = i < label.size() ? label[i].unicode() : u'.';
        if (c == u'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
            length += (from > 0 ? 1 : 0) + encodedLength(label.sliced(from, i - from));
            from = i + 1;
        }
    }
    return length;
}

// The ASCII hosts inside `host`, as the library finds them one after the other: ASCII labels (Latin
// letters with accents count), each followed by ".", then a top-level domain.
template<typename F> void forEachAsciiHost(QStringView host, F f)
{
    qsizetype at = 0;
    while (at < host.size()) {
        qsizetype q = at, lastDot = None, firstRun = None;
        for (;;) {
            qsizetype r = q;
            while (r < host.size() && isAsciiHostUnit(host[r].unicode()))
                ++r;
            if (firstRun == None)
                firstRun = r;
            if (r == q || r >= host.size() || host[r] != u'.')
                break;
            lastDot = r;
            q = r + 1;
        }
        // The most labels first: a domain is tried after each dot, from the last back to the first.
        qsizetype found = None;
        for (qsizetype dot = lastDot; dot != None && found == None;) {
            found = domainEnd(host, dot + 1);
            do
                --dot;
            while (dot >= at && host[dot] != u'.');
            if (dot < at)
                dot = None;
        }
        if (found != None) {
            f(at, found);
            at = found;
        } else if (lastDot != None) {
            // Every start up to the last dot has the same domains to try, or fewer: none fits.
            at = lastDot + 1;
        } else {
            at = std::max(at + 1, firstRun);
        }
    }
}

class Finder
{
public:
    Finder(QStringView text, std::vector<LinkSpan> &links)
        : t(text)
        , n(text.size())
        , out(links)
    {}

    void run()
    {
        if (!t.contains(u'.'))
            return;
        prepareRuns();
        qsizetype from = 0;
        while (from < n) {
            Match m;
            qsizetype p = from;
            for (; p < n; ++p) {
                if (isBefore(t[p].unicode()) && matchAt(p + 1, m)) {
                    m.before = t[p].unicode();
                    break;
                }
                if (p == 0 && matchAt(0, m))
                    break;
            }
            if (p >= n)
                return;
            from = m.end;
            keep(m);
        }
    }

private:
    struct Match
    {
        qsizetype start = 0, end = 0;
        qsizetype scheme = 0; // the length of "http://" or "https://", or 0
        qsizetype hostStart = 0, hostEnd = 0;
        bool path = false;
        char16_t before = 0; // the unit taken before the link, or 0 at the start of the text
    };

    QStringView t;
    qsizetype n;
    std::vector<LinkSpan> &out;
    // For each unit, where its run of label units, "_" and "-" ends, and the first "_" in the run from
    // there; and for each label start, where the longest host that begins there ends (Unknown: not yet
    // worked out).
    static constexpr qint32 Unknown = -2;
    struct Unit
    {
        qint32 runEnd;
        qint32 underscore;
        qint32 hostEnd;
    };
    Unit *units = nullptr;
    std::vector<Unit> own;

    void prepareRuns()
    {
        // Kept from one count to the next on the thread, since the count runs on every key release; a
        // very long text's is let go again.
        static thread_local std::vector<Unit> kept;
        std::vector<Unit> &buffer = n < (1 << 16) ? kept : own;
        buffer.resize(size_t(n) + 1);
        units = buffer.data();
        units[n] = {qint32(n), qint32(n), Unknown};
        for (qsizetype i = n - 1; i >= 0; --i) {
            const char16_t c = t[i].unicode();
            const bool inRun = c == u'_' || c == u'-' || isLabelUnit(c);
            units[i].runEnd = inRun ? units[i + 1].runEnd : qint32(i);
            units[i].underscore = c == u'_' ? qint32(i) : (inRun ? units[i + 1].underscore : qint32(n));
            units[i].hostEnd = Unknown;
        }
    }

    // A label followed by ".", as all but the host's last (label units first and last; "_" and "-"
    // inside).
    bool isLabel(qsizetype at) const
    {
        if (at >= n || !isLabelUnit(t[at].unicode()))
            return false;
        const qsizetype end = units[at].runEnd;
        return end < n && t[end] == u'.' && isLabelUnit(t[end - 1].unicode());
    }

    // The last label of a host: no "_" in it.
    bool isLastLabel(qsizetype at) const { return isLabel(at) && units[at].underscore >= units[at].runEnd; }

    // Where the longest host that begins at `at` ends, or None: as many labels as can be taken, back to
    // the last that is followed by a top-level domain.
    qsizetype hostEnd(qsizetype at)
    {
        if (!isLabel(at))
            return None;
        if (units[at].hostEnd != Unknown)
            return units[at].hostEnd;
        std::vector<qsizetype> chain;
        qsizetype q = at;
        for (;;) {
            chain.push_back(q);
            const qsizetype next = units[q].runEnd + 1;
            if (units[next].hostEnd != Unknown)
                break;
            if (!isLabel(next)) {
                units[next].hostEnd = None;
                break;
            }
            q = next;
        }
        qsizetype end = None;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const qsizetype next = units[*it].runEnd + 1;
            end = units[next].hostEnd;
            if (end == None && isLastLabel(*it))
                end = domainEnd(t, next);
            units[*it].hostEnd = qint32(end);
        }
        return end;
    }

    qsizetype unitsEnd(qsizetype at, bool (*in)(char16_t)) const
    {
        while (at < n && in(t[at].unicode()))
            ++at;
        return at;
    }

    // Parentheses around path units, or around path units with one more such pair inside.
    qsizetype balancedEnd(qsizetype at) const
    {
        if (at >= n || t[at] != u'(')
            return None;
        const qsizetype a = unitsEnd(at + 1, isPathUnit);
        if (a > at + 1 && a < n && t[a] == u')')
            return a + 1;
        if (a < n && t[a] == u'(') {
            const qsizetype b = unitsEnd(a + 1, isPathUnit);
            if (b > a + 1 && b < n && t[b] == u')') {
                const qsizetype c = unitsEnd(b + 1, isPathUnit);
                if (c < n && t[c] == u')')
                    return c + 1;
            }
        }
        return None;
    }

    qsizetype lastPathEnd(qsizetype from, qsizetype to) const
    {
        for (qsizetype i = to - 1; i >= from; --i)
            if (isPathEnd(t[i].unicode()))
                return i + 1;
        return None;
    }

    // One step of the path: path units up to the last that may end it, or on through balanced
    // parentheses (with the path units after them) as far as they go. (The library's other form, "@",
    // path units and "/", can only match where this one does.)
    qsizetype pathStep(qsizetype at) const
    {
        qsizetype run = unitsEnd(at, isPathUnit);
        if (balancedEnd(run) == None)
            return lastPathEnd(at, run);
        for (qsizetype open = run;;) {
            const qsizetype closed = balancedEnd(open);
            const qsizetype after = unitsEnd(closed, isPathUnit);
            if (balancedEnd(after) != None) {
                open = after;
                continue;
            }
            const qsizetype last = lastPathEnd(closed, after);
            return last != None ? last : closed;
        }
    }

    bool matchAt(qsizetype s, Match &m)
    {
        if (s >= n)
            return false;
        qsizetype scheme = 0;
        if (startsCaseBlind(t, s, u"https://"))
            scheme = 8;
        else if (startsCaseBlind(t, s, u"http://"))
            scheme = 7;
        qsizetype host = scheme ? hostEnd(s + scheme) : None;
        if (host == None) {
            scheme = 0;
            host = hostEnd(s);
            if (host == None)
                return false;
        }
        m = Match{};
        m.start = s;
        m.scheme = scheme;
        m.hostStart = s + scheme;
        m.hostEnd = host;
        qsizetype e = host;
        if (e + 1 < n && t[e] == u':' && isAsciiDigit(t[e + 1].unicode()))
            e = unitsEnd(e + 1, isAsciiDigit);
        if (e < n && t[e] == u'/') {
            m.path = true;
            ++e;
            for (qsizetype step; (step = pathStep(e)) != None && step > e;)
                e = step;
        }
        if (e < n && t[e] == u'?') {
            const qsizetype last = unitsEnd(e + 1, isQueryUnit);
            for (qsizetype i = last - 1; i > e; --i)
                if (isQueryEnd(t[i].unicode())) {
                    e = i + 1;
                    break;
                }
        }
        m.end = e;
        return true;
    }

    bool validHost(QStringView host) const
    {
        if (host.startsWith(u"xn--")) {
            bool ascii = false;
            forEachAsciiHost(host, [&](qsizetype, qsizetype) { ascii = true; });
            if (!ascii)
                return false;
        }
        for (qsizetype from = 0; from <= host.size();) {
            qsizetype dot = host.indexOf(u'.', from);
            if (dot < 0)
                dot = host.size();
            const qsizetype length = punycodeLength(host.sliced(from, dot - from));
            if (length < 1 || length > 63)
                return false;
            from = dot + 1;
        }
        return true;
    }

    void keep(const Match &m)
    {
        // The library measures the link with its scheme, or with "https://" where it has none, and the
        // scheme once more.
        const qsizetype length = m.end - m.start;
        if (!validHost(t.sliced(m.hostStart, m.hostEnd - m.hostStart)) ||
            (m.scheme ? m.scheme : 8) + length > 4096)
            return;
        if (!m.scheme) {
            if (m.before == u'-' || m.before == u'_' || m.before == u'.' || m.before == u'/')
                return;
            const size_t first = out.size();
            forEachAsciiHost(
                t.sliced(m.hostStart, m.hostEnd - m.hostStart), [&](qsizetype from, qsizetype to) {
                    out.push_back({m.hostStart + from, m.hostStart + to, m.hostStart + to, m.hostStart + to});
                });
            if (out.size() > first && m.path) {
                // The last host takes the port, path and query after the host with it.
                LinkSpan &last = out.back();
                last.skipTo = m.hostEnd;
                last.end = m.end;
            }
            return;
        }
        // A "t.co" link is its name and query only, and no link with a name of more than 40.
        if (m.start + m.scheme + 5 <= m.end && startsCaseBlind(t, m.start + m.scheme, u"t.co/")) {
            const qsizetype name = m.start + m.scheme + 5;
            qsizetype e = name;
            while (e < m.end && isAsciiLetterOrDigit(t[e].unicode()))
                ++e;
            if (e > name) {
                if (e - name > 40)
                    return;
                if (e < m.end && t[e] == u'?') {
                    qsizetype last = e + 1;
                    while (last < m.end && isQueryUnit(t[last].unicode()))
                        ++last;
                    for (qsizetype i = last - 1; i > e; --i)
                        if (isQueryEnd(t[i].unicode())) {
                            e = i + 1;
                            break;
                        }
                }
                out.push_back({m.start, e, e, e});
                return;
            }
        }
        out.push_back({m.start, m.end, m.end, m.end});
    }
};

} // namespace

void FindLinks(QStringView text, std::vector<LinkSpan> &links)
{
    Finder(text, links).run();
}
