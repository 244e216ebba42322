// Builds the tables the weighted count is compiled with, from the service's own lists kept unchanged in
// text/data/ (see the README there):
//   vaziv-count-tables TLD_LIB.yml EMOJI_REGEX.js OUTPUT.h
// The top-level domains become one sorted array of their units in case-blind form, for a binary search
// by length. The emoji pattern, a regular expression of alternatives, character classes, optional parts
// and a negative look-ahead, is unrolled into its paths in the order a backtracking matcher tries them,
// indexed by the code point each path can begin with; the first path that matches is the one the
// library's parser takes. Anything outside that shape stops the build with the place it was found.
#include "TextCase.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "vaziv-count-tables: %s\n", qPrintable(message));
    std::exit(1);
}

QString readFile(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(file.fileName()));
    return QString::fromUtf8(file.readAll());
}

// ---- top-level domains ----------------------------------------------------------------------------

struct Tld
{
    QString folded;
    int group; // 0 generic, 1 country: the library tries every generic domain before the country ones
    int order; // place in its list, the order the library tries them in
};

std::vector<Tld> readTlds(const QString &text)
{
    std::vector<Tld> tlds;
    int group = -1;
    int order = 0;
    const QStringList lines = text.split(u'\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        if (line.isEmpty() || line == u"---" || line.startsWith(u'#'))
            continue;
        if (line == u"generic:" || line == u"country:") {
            group = line == u"generic:" ? 0 : 1;
            continue;
        }
        if (!line.startsWith(QStringLiteral("- ")) || group < 0)
            fail(QStringLiteral("tld list, line %1: not a list entry: %2").arg(n + 1).arg(line));
        QString name = line.mid(2).trimmed();
        if (name.size() >= 2 && name.startsWith(u'\'') && name.endsWith(u'\''))
            name = name.mid(1, name.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
        if (name.isEmpty() || name.contains(u'.') || name.contains(u' '))
            fail(QStringLiteral("tld list, line %1: not a domain: %2").arg(n + 1).arg(name));
        QString folded = name;
        for (QChar &c : folded)
            c = QChar(caseCanonical(c.unicode()));
        tlds.push_back({folded, group, order++});
    }
    if (tlds.size() < 100)
        fail(QStringLiteral("tld list: only %1 domains").arg(tlds.size()));
    return tlds;
}

// The count takes the longest domain that matches; the library takes the first in its order. They agree
// unless a domain that is tried earlier is the beginning of a longer one and the longer one goes on with
// a unit that the look-ahead after a domain lets through.
void checkLongestFirst(const std::vector<Tld> &tlds)
{
    for (const Tld &a : tlds)
        for (const Tld &b : tlds) {
            if (b.folded.size() <= a.folded.size() || !b.folded.startsWith(a.folded))
                continue;
            const bool aFirst = a.group != b.group ? a.group < b.group : a.order < b.order;
            const char16_t next = b.folded[a.folded.size()].unicode();
            const bool stops = (next >= u'0' && next <= u'9') || (next >= u'A' && next <= u'Z') ||
                               next == u'@' || next == u'+' || next == u'-';
            if (aFirst && !stops)
                fail(QStringLiteral("tld list: %1 is tried before %2, so the longest match is not the "
                                    "library's")
                         .arg(a.folded, b.folded));
        }
}

// ---- the emoji pattern ----------------------------------------------------------------------------

struct Range
{
    char16_t first;
    char16_t last;
    bool operator==(const Range &) const = default;
};

struct Element
{
    std::vector<Range> ranges;
    bool notFollowedBy = false; // a zero-width look-ahead: the next unit is none of `ranges`
    bool operator==(const Element &) const = default;
};

using Path = std::vector<Element>;
using Paths = std::vector<Path>;

constexpr size_t MaxPaths = 20000;

class PatternReader
{
public:
    explicit PatternReader(QString pattern)
        : p(std::move(pattern))
    {}

    Paths read()
    {
        Paths paths = alternatives();
        if (at < p.size())
            error(QStringLiteral("unexpected '%1'").arg(p[at]));
        return paths;
    }

private:
    QString p;
    qsizetype at = 0;

    [[noreturn]] void error(const QString &what) const
    {
        fail(QStringLiteral("emoji pattern, at %1: %2").arg(at).arg(what));
    }

    bool peek(char16_t c) const { return at < p.size() && p[at] == c; }

    Paths alternatives()
    {
        Paths all = sequence();
        while (peek(u'|')) {
            ++at;
            Paths more = sequence();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }

    Paths sequence()
    {
        Paths result{Path{}};
        while (at < p.size() && !peek(u'|') && !peek(u')')) {
            Paths item = atom();
            if (peek(u'?')) {
                ++at; // greedy: the paths with the part first, then the one without
                item.push_back(Path{});
            } else if (peek(u'*') || peek(u'+') || peek(u'{')) {
                error(QStringLiteral("repetition is not supported"));
            }
            Paths joined;
            for (const Path &head : result)
                for (const Path &tail : item) {
                    Path both = head;
                    both.insert(both.end(), tail.begin(), tail.end());
                    joined.push_back(std::move(both));
                }
            if (joined.size() > MaxPaths)
                error(QStringLiteral("more than %1 paths").arg(MaxPaths));
            result = std::move(joined);
        }
        return result;
    }

    Paths atom()
    {
        const char16_t c = p[at].unicode();
        if (c == u'(') {
            ++at;
            bool lookahead = false;
            if (peek(u'?')) {
                ++at;
                if (peek(u':')) {
                    ++at;
                } else if (peek(u'!')) {
                    ++at;
                    lookahead = true;
                } else {
                    error(QStringLiteral("unsupported group"));
                }
            }
            Paths inner = alternatives();
            if (!peek(u')'))
                error(QStringLiteral("group not closed"));
            ++at;
            if (!lookahead)
                return inner;
            Element ahead;
            ahead.notFollowedBy = true;
            for (const Path &path : inner) {
                if (path.size() != 1 || path[0].notFollowedBy)
                    error(QStringLiteral("a look-ahead must be of single units"));
                ahead.ranges.insert(ahead.ranges.end(), path[0].ranges.begin(), path[0].ranges.end());
            }
            return Paths{Path{ahead}};
        }
        if (c == u'[')
            return Paths{Path{charClass()}};
        if (c == u'.' || c == u'^' || c == u'$' || c == u'*' || c == u'+' || c == u'?' || c == u'{' ||
            c == u'}' || c == u']')
            error(QStringLiteral("unsupported '%1'").arg(QChar(c)));
        const char16_t unit = single();
        return Paths{Path{Element{{{unit, unit}}}}};
    }

    char16_t single()
    {
        if (!peek(u'\\'))
            return p[at++].unicode();
        ++at;
        if (peek(u'u')) {
            bool ok = false;
            const uint value = p.mid(at + 1, 4).toUInt(&ok, 16);
            if (!ok || at + 5 > p.size())
                error(QStringLiteral("bad \\u escape"));
            at += 5;
            return char16_t(value);
        }
        if (at >= p.size() || p[at].isLetterOrNumber())
            error(QStringLiteral("unsupported escape"));
        return p[at++].unicode(); // an escaped sign stands for itself
    }

    Element charClass()
    {
        ++at; // '['
        if (peek(u'^'))
            error(QStringLiteral("negated classes are not supported"));
        Element element;
        while (!peek(u']')) {
            if (at >= p.size())
                error(QStringLiteral("class not closed"));
            const char16_t first = single();
            char16_t last = first;
            if (peek(u'-') && at + 1 < p.size() && p[at + 1] != u']') {
                ++at;
                last = single();
                if (last < first)
                    error(QStringLiteral("range out of order"));
            }
            element.ranges.push_back({first, last});
        }
        ++at;
        return element;
    }
};

QString readEmojiPattern(const QString &source)
{
    // The file is the library's module as published: one regular expression literal, global.
    const QString begin = QStringLiteral("exports.default = /");
    const QString end = QStringLiteral("/g;");
    const qsizetype from = source.indexOf(begin);
    const qsizetype to = source.lastIndexOf(end);
    if (from < 0 || to < from)
        fail(QStringLiteral("emoji pattern: no 'exports.default = /.../g;' in the file"));
    return source.mid(from + begin.size(), to - from - begin.size());
}

bool contains(const Element &e, char16_t c)
{
    return std::any_of(e.ranges.begin(), e.ranges.end(),
                       [c](const Range &r) { return c >= r.first && c <= r.last; });
}

// The code points a path can begin with: its first unit, or a surrogate pair from its first two.
std::vector<char32_t> leadingCodePoints(const Path &path)
{
    std::vector<char32_t> points;
    if (path.empty() || path[0].notFollowedBy)
        fail(QStringLiteral("emoji pattern: a path begins with nothing to match"));
    for (const Range &r : path[0].ranges)
        for (char32_t c = r.first; c <= r.last; ++c) {
            if (QChar::isLowSurrogate(c))
                fail(QStringLiteral("emoji pattern: a path begins with a low surrogate"));
            if (!QChar::isHighSurrogate(c)) {
                points.push_back(c);
                continue;
            }
            if (path.size() < 2 || path[1].notFollowedBy)
                fail(QStringLiteral("emoji pattern: a high surrogate without its low half"));
            for (const Range &low : path[1].ranges)
                for (char32_t l = low.first; l <= low.last; ++l) {
                    if (!QChar::isLowSurrogate(l))
                        fail(QStringLiteral("emoji pattern: a high surrogate without its low half"));
                    points.push_back(QChar::surrogateToUcs4(char16_t(c), char16_t(l)));
                }
        }
    return points;
}

// ---- output ---------------------------------------------------------------------------------------

QString hex(uint value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

template<typename T, typename F> QString list(const std::vector<T> &items, F show, int perLine)
{
    QString out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += i % perLine == 0 ? QStringLiteral("\n    ") : QStringLiteral(" ");
        out += show(items[i]) + u',';
    }
    return out + u'\n';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: vaziv-count-tables TLD_LIB.yml EMOJI_REGEX.js OUTPUT.h\n", stderr);
        return 2;
    }

    std::vector<Tld> tlds = readTlds(readFile(argv[1]));
    checkLongestFirst(tlds);
    // By their UTF-16 units, as the count searches them.
    auto units = [](const Tld &t) {
        return std::u16string_view(reinterpret_cast<const char16_t *>(t.folded.utf16()),
                                   size_t(t.folded.size()));
    };
    std::sort(tlds.begin(), tlds.end(), [&](const Tld &a, const Tld &b) { return units(a) < units(b); });
    for (size_t i = 1; i < tlds.size(); ++i)
        if (tlds[i].folded == tlds[i - 1].folded)
            fail(QStringLiteral("tld list: %1 twice").arg(tlds[i].folded));
    std::vector<uint> tldUnits;
    struct TldEntry
    {
        uint offset, size;
    };
    std::vector<TldEntry> tldEntries;
    qsizetype longest = 0;
    for (const Tld &t : tlds) {
        tldEntries.push_back({uint(tldUnits.size()), uint(t.folded.size())});
        for (QChar c : t.folded)
            tldUnits.push_back(c.unicode());
        longest = std::max(longest, t.folded.size());
    }
    if (tldUnits.size() > 0xFFFF || longest > 0xFF)
        fail(QStringLiteral("tld list: too large for the table"));

    const Paths paths = PatternReader(readEmojiPattern(readFile(argv[2]))).read();
    // Elements and ranges are shared where they repeat, which most do.
    std::vector<Range> ranges;
    std::vector<Element> elements;
    struct ElementEntry
    {
        uint ranges, count;
        bool notFollowedBy;
    };
    std::vector<ElementEntry> elementEntries;
    std::vector<uint> pathElements;
    struct PathEntry
    {
        uint elements, count;
    };
    std::vector<PathEntry> pathEntries;
    for (const Path &path : paths) {
        pathEntries.push_back({uint(pathElements.size()), uint(path.size())});
        for (const Element &e : path) {
            auto found = std::find(elements.begin(), elements.end(), e);
            if (found == elements.end()) {
                elementEntries.push_back({uint(ranges.size()), uint(e.ranges.size()), e.notFollowedBy});
                ranges.insert(ranges.end(), e.ranges.begin(), e.ranges.end());
                elements.push_back(e);
                found = elements.end() - 1;
            }
            pathElements.push_back(uint(found - elements.begin()));
        }
    }
    // Each code point with the paths that can begin with it, in the order they are tried; neighbouring
    // code points with the same paths share one entry.
    std::map<char32_t, std::vector<uint>> byLead;
    for (size_t i = 0; i < paths.size(); ++i)
        for (char32_t c : leadingCodePoints(paths[i])) {
            std::vector<uint> &list = byLead[c];
            if (list.empty() || list.back() != i)
                list.push_back(uint(i));
        }
    struct StartEntry
    {
        char32_t first, last;
        uint paths, count;
    };
    std::vector<StartEntry> starts;
    std::vector<uint> startPaths;
    std::vector<uint> previous;
    for (const auto &[c, list] : byLead) {
        if (!starts.empty() && starts.back().last + 1 == c && list == previous) {
            starts.back().last = c;
            continue;
        }
        starts.push_back({c, c, uint(startPaths.size()), uint(list.size())});
        startPaths.insert(startPaths.end(), list.begin(), list.end());
        previous = list;
    }
    if (ranges.size() > 0xFFFF || elements.size() > 0xFFFF || pathElements.size() > 0xFFFF ||
        paths.size() > 0xFFFF || startPaths.size() > 0xFFFF)
        fail(QStringLiteral("emoji pattern: too large for the table"));
    for (const auto &[c, list] : byLead)
        for (uint i : list)
            if (!contains(paths[i][0], QChar::requiresSurrogates(c) ? QChar::highSurrogate(c) : char16_t(c)))
                fail(QStringLiteral("emoji pattern: index out of step"));

    QString out = QStringLiteral("// Made by vaziv-count-tables from text/data/tld_lib.yml and "
                                 "emoji-regex.js: do not edit.\n"
                                 "#pragma once\n\n#include <cstdint>\n\nnamespace CountTables {\n\n");
    out += QStringLiteral(
               "// The %1 top-level domains, each unit case-blind (TextCase.h), sorted by their units.\n")
               .arg(tlds.size());
    out += QStringLiteral("inline constexpr char16_t TldUnits[] = {") +
           list(
               tldUnits, [](uint u) { return hex(u); }, 12) +
           QStringLiteral("};\n");
    out += QStringLiteral("struct Tld\n{\n    std::uint16_t offset;\n    std::uint8_t size;\n};\n");
    out += QStringLiteral("inline constexpr Tld Tlds[] = {") +
           list(
               tldEntries,
               [](const TldEntry &e) { return QStringLiteral("{%1, %2}").arg(e.offset).arg(e.size); }, 8) +
           QStringLiteral("};\n");
    out += QStringLiteral("inline constexpr int TldLongest = %1;\n\n").arg(longest);

    out += QStringLiteral("// The emoji pattern unrolled into its %1 paths, in the order they are tried.\n")
               .arg(paths.size());
    out += QStringLiteral("struct EmojiRange\n{\n    char16_t first;\n    char16_t last;\n};\n");
    out += QStringLiteral("inline constexpr EmojiRange EmojiRanges[] = {") +
           list(
               ranges,
               [](const Range &r) { return QStringLiteral("{%1, %2}").arg(hex(r.first), hex(r.last)); }, 6) +
           QStringLiteral("};\n");
    out += QStringLiteral(
        "// A unit out of `count` ranges from `ranges`; or, when `notFollowedBy`, a look-ahead\n"
        "// that the next unit is none of them.\n");
    out += QStringLiteral("struct EmojiElement\n{\n    std::uint16_t ranges;\n    std::uint16_t count;\n"
                          "    bool notFollowedBy;\n};\n");
    out += QStringLiteral("inline constexpr EmojiElement EmojiElements[] = {") +
           list(
               elementEntries,
               [](const ElementEntry &e) {
                   return QStringLiteral("{%1, %2, %3}")
                       .arg(e.ranges)
                       .arg(e.count)
                       .arg(e.notFollowedBy ? QStringLiteral("true") : QStringLiteral("false"));
               },
               6) +
           QStringLiteral("};\n");
    out += QStringLiteral("inline constexpr std::uint16_t EmojiPathElements[] = {") +
           list(
               pathElements, [](uint u) { return QString::number(u); }, 16) +
           QStringLiteral("};\n");
    out += QStringLiteral("struct EmojiPath\n{\n    std::uint16_t elements;\n    std::uint16_t count;\n};\n");
    out +=
        QStringLiteral("inline constexpr EmojiPath EmojiPaths[] = {") +
        list(
            pathEntries,
            [](const PathEntry &e) { return QStringLiteral("{%1, %2}").arg(e.elements).arg(e.count); }, 8) +
        QStringLiteral("};\n");
    out += QStringLiteral(
        "// The code points from `first` to `last` begin the `count` paths listed from `paths`.\n");
    out += QStringLiteral(
        "struct EmojiStart\n{\n    char32_t first;\n    char32_t last;\n    std::uint16_t paths;\n"
        "    std::uint16_t count;\n};\n");
    out += QStringLiteral("inline constexpr EmojiStart EmojiStarts[] = {") +
           list(
               starts,
               [](const StartEntry &s) {
                   return QStringLiteral("{%1, %2, %3, %4}")
                       .arg(hex(s.first), hex(s.last))
                       .arg(s.paths)
                       .arg(s.count);
               },
               4) +
           QStringLiteral("};\n");
    out += QStringLiteral("inline constexpr std::uint16_t EmojiStartPaths[] = {") +
           list(
               startPaths, [](uint u) { return QString::number(u); }, 16) +
           QStringLiteral("};\n\n");
    out += QStringLiteral("} // namespace CountTables\n");

    QFile file(QString::fromLocal8Bit(argv[3]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out.toUtf8()) < 0 ||
        !file.flush())
        fail(QStringLiteral("cannot write %1").arg(file.fileName()));
    return 0;
}
