#include "ThreadSplit.h"

#include "BlueskyText.h"
#include "PostLinks.h"
#include "PostText.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace Vaziv::Threads {

namespace {

// The kinds of break, the better the higher.
enum Level : int { Grapheme = 0, Word = 1, Clause = 2, Sentence = 3, Paragraph = 4, None = -1 };

bool isBlank(QChar c)
{
    return c.isSpace();
}

// What may stand between a sentence's mark and the blank after it: closing quotes and brackets.
bool isClosing(QChar c)
{
    static constexpr char16_t closing[] =
        u")]}\"'\u00BB\u2019\u201D\u300D\u300F\u3011\u3009\u300B\uFF09\uFF63";
    return std::char_traits<char16_t>::find(closing, std::size(closing) - 1, c.unicode()) != nullptr;
}

bool endsSentence(QChar c)
{
    static constexpr char16_t marks[] = u".!?\u2026\u203C\u2047\u2048\u2049\u3002\uFF01\uFF1F\uFF61";
    return std::char_traits<char16_t>::find(marks, std::size(marks) - 1, c.unicode()) != nullptr;
}

bool endsClause(QChar c)
{
    static constexpr char16_t marks[] = u",;:\u2013\u2014\u3001\uFF0C\uFF1B\uFF1A\uFF64";
    return std::char_traits<char16_t>::find(marks, std::size(marks) - 1, c.unicode()) != nullptr;
}

// CJK marks end a sentence or clause with no blank after them, as the script writes none.
bool endsCjkSentence(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x3002 || u == 0xFF01 || u == 0xFF1F || u == 0xFF61;
}

bool endsCjkClause(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x3001 || u == 0xFF0C || u == 0xFF1B || u == 0xFF1A || u == 0xFF64;
}

bool isHandleChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'-';
}

struct Span
{
    qsizetype start;
    qsizetype end;
};

// Everything a cut must not fall inside: the links each network finds (the service's, and any run that
// starts with a scheme, which is what Mastodon takes), mentions (also "@user@server") and hashtags. A
// network that finds a shorter one is served too, since nothing in the longer one is cut.
std::vector<Span> unbreakable(const QString &text)
{
    std::vector<Span> spans;
    std::vector<LinkSpan> links;
    FindLinks(text, links);
    for (const LinkSpan &l : links)
        spans.push_back({l.start, l.end});

    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        const bool atWordStart = i == 0 || !(text[i - 1].isLetterOrNumber() || text[i - 1] == u'_');
        if (atWordStart && (c == u'h' || c == u'H') &&
            (QStringView(text).sliced(i).startsWith(u"http://", Qt::CaseInsensitive) ||
             QStringView(text).sliced(i).startsWith(u"https://", Qt::CaseInsensitive))) {
            qsizetype e = i;
            while (e < n && !isBlank(text[e]))
                ++e;
            spans.push_back({i, e});
            i = e - 1;
        } else if (c == u'@' && atWordStart && (i == 0 || text[i - 1] != u'@')) {
            qsizetype e = i + 1;
            while (e < n &&
                   (isHandleChar(text[e]) || (text[e] == u'@' && e + 1 < n && isHandleChar(text[e + 1]))))
                ++e;
            while (e > i + 1 && (text[e - 1] == u'.' || text[e - 1] == u'-'))
                --e;
            if (e > i + 1)
                spans.push_back({i, e});
        } else if ((c == u'#' || c == u'\xFF03') && atWordStart) {
            qsizetype e = i + 1;
            while (e < n && !isBlank(text[e]))
                ++e;
            while (e > i + 1 && text[e - 1].isPunct())
                --e;
            if (e > i + 1)
                spans.push_back({i, e});
        }
    }

    // Bluesky's own facets, in UTF-8 offsets, turned back into positions of the text.
    const QList<Vaziv::Bluesky::Facet> facets = Vaziv::Bluesky::findFacets(text);
    if (!facets.isEmpty()) {
        std::vector<qsizetype> unitAt; // byte offset -> position
        unitAt.reserve(size_t(n) * 3 + 1);
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t u = text[i].unicode();
            int bytes = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
            if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode()))
                bytes = 4;
            for (int b = 0; b < bytes; ++b)
                unitAt.push_back(i);
            if (bytes == 4)
                ++i;
        }
        unitAt.push_back(n);
        for (const auto &f : facets)
            if (f.byteStart >= 0 && f.byteEnd < qsizetype(unitAt.size()) && f.byteStart < f.byteEnd)
                spans.push_back({unitAt[size_t(f.byteStart)], unitAt[size_t(f.byteEnd)]});
    }
    return spans;
}

struct Break
{
    qsizetype end;  // where the part before it ends
    qsizetype next; // where the part after it begins
    Level level;
};

// Every place the text may be cut, in order, with the best kind of break there.
std::vector<Break> breaksOf(const QString &text)
{
    const qsizetype n = text.size();
    std::vector<bool> cluster(size_t(n) + 1, false);
    {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        for (qsizetype b = 0; b != -1; b = finder.toNextBoundary())
            cluster[size_t(b)] = true;
    }
    std::vector<bool> inside(size_t(n) + 1, false);
    for (const Span &s : unbreakable(text))
        for (qsizetype i = s.start + 1; i < s.end && i < n; ++i)
            inside[size_t(i)] = true;
    const auto cuttable = [&](qsizetype at) { return cluster[size_t(at)] && !inside[size_t(at)]; };

    std::vector<Level> level(size_t(n) + 1, None);
    std::vector<qsizetype> next(size_t(n) + 1, 0);
    const auto offer = [&](qsizetype end, qsizetype after, Level l) {
        if (end <= 0 || after >= n || !cuttable(end) || !cuttable(after))
            return;
        if (l > level[size_t(end)]) {
            level[size_t(end)] = l;
            next[size_t(end)] = after;
        }
    };

    for (qsizetype i = 0; i < n; ++i) {
        if (isBlank(text[i])) {
            const qsizetype s = i;
            int lineEnds = 0;
            for (; i < n && isBlank(text[i]); ++i) {
                const char16_t u = text[i].unicode();
                if (u == u'\n' || u == 0x2028 || (u == u'\r' && (i + 1 == n || text[i + 1] != u'\n')))
                    ++lineEnds;
                else if (u == 0x2029)
                    lineEnds += 2;
            }
            const qsizetype e = i--;
            Level l = lineEnds >= 2 ? Paragraph : lineEnds == 1 ? Sentence : Word;
            if (l == Word && s > 0) {
                qsizetype k = s;
                while (k > 0 && isClosing(text[k - 1]))
                    --k;
                // "e.g. this" goes on: a sentence is taken to end only before what is not a small letter.
                if (k > 0 && endsSentence(text[k - 1]) && !(e < n && text[e].isLower()))
                    l = Sentence;
                else if (k > 0 && (endsClause(text[k - 1]) || text[k - 1] == u'\u2026'))
                    l = Clause;
                else if (k > 1 && text[k - 1] == u'-' && isBlank(text[k - 2]))
                    l = Clause;
            }
            offer(s, e, l);
            continue;
        }
        if (endsCjkSentence(text[i]) || endsCjkClause(text[i])) {
            qsizetype k = i + 1;
            while (k < n && isClosing(text[k]))
                ++k;
            if (k < n && !isBlank(text[k]))
                offer(k, k, endsCjkSentence(text[i]) ? Sentence : Clause);
        }
    }
    {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
        for (qsizetype b = finder.toNextBoundary(); b != -1 && b < n; b = finder.toNextBoundary())
            if (b > 0 && !isBlank(text[b - 1]) && !isBlank(text[b]))
                offer(b, b, Word);
    }
    for (qsizetype b = 1; b < n; ++b)
        if (!isBlank(text[b - 1]) && !isBlank(text[b]))
            offer(b, b, Grapheme);

    std::vector<Break> breaks;
    for (qsizetype b = 1; b < n; ++b)
        if (level[size_t(b)] != None)
            breaks.push_back({b, next[size_t(b)], level[size_t(b)]});
    return breaks;
}

qsizetype skipBlanks(const QString &text, qsizetype from)
{
    while (from < text.size() && isBlank(text[from]))
        ++from;
    return from;
}

// The parts, each fitting with its number of `count` when `count` is not 0.
QStringList greedy(const QString &text, const std::vector<Break> &breaks, const QList<PartRule> &rules,
                   int count)
{
    qsizetype last = text.size();
    while (last > 0 && isBlank(text[last - 1]))
        --last;
    QStringList parts;
    qsizetype p = skipBlanks(text, 0);
    size_t first = 0;
    while (p < last) {
        const int n = int(parts.size()) + 1;
        const auto fits = [&](qsizetype end) {
            return partFits(QStringView(text).sliced(p, end - p), rules, n, count, count > 0);
        };
        if (fits(last)) {
            parts.append(text.mid(p, last - p));
            break;
        }
        while (first < breaks.size() && breaks[first].end <= p)
            ++first;
        if (first == breaks.size() || breaks[first].end >= last) {
            parts.append(text.mid(p, last - p));
            break;
        }
        // The farthest break that fits, found by doubling and halving, as a longer part never counts less.
        size_t top = breaks.size();
        while (top > first && breaks[top - 1].end >= last)
            --top;
        if (!fits(breaks[first].end)) {
            // Not even the first break fits: what stands before it (a link longer than a part) goes alone.
            parts.append(text.mid(p, breaks[first].end - p));
            p = skipBlanks(text, breaks[first].next);
            continue;
        }
        size_t good = first;
        size_t step = 1;
        size_t bad = top;
        while (good + step < top) {
            if (!fits(breaks[good + step].end)) {
                bad = good + step;
                break;
            }
            good += step;
            step *= 2;
        }
        while (bad - good > 1) {
            const size_t mid = good + (bad - good) / 2;
            if (fits(breaks[mid].end))
                good = mid;
            else
                bad = mid;
        }

        // The best break of the room: a paragraph's end anywhere, else the best kind that leaves the part at
        // least half of the room, else the best kind at all.
        const qsizetype room = breaks[good].end - p;
        std::array<qsizetype, 5> lastOf;
        lastOf.fill(-1);
        for (size_t j = good + 1; j-- > first;)
            if (lastOf[size_t(breaks[j].level)] < 0)
                lastOf[size_t(breaks[j].level)] = qsizetype(j);
        qsizetype chosen = lastOf[Paragraph];
        for (int l = Sentence; chosen < 0 && l >= Word; --l)
            if (lastOf[size_t(l)] >= 0 && (breaks[size_t(lastOf[size_t(l)])].end - p) * 2 >= room)
                chosen = lastOf[size_t(l)];
        for (int l = Sentence; chosen < 0 && l >= Grapheme; --l)
            chosen = lastOf[size_t(l)];
        if (!fits(breaks[size_t(chosen)].end))
            chosen = qsizetype(good);
        const Break &b = breaks[size_t(chosen)];
        parts.append(text.mid(p, b.end - p));
        p = skipBlanks(text, b.next);
    }
    return parts;
}

} // namespace

PartRule serviceRule()
{
    return {[](QStringView text) { return WeightedLength(text); }, WeightedLimit};
}

PartRule mastodonRule(const Vaziv::Mastodon::CountRules &rules)
{
    const int urlLength = rules.charactersReservedPerUrl;
    return {[urlLength](QStringView text) { return Vaziv::Mastodon::countedLength(text, urlLength); },
            rules.maxCharacters};
}

PartRule blueskyRule()
{
    return {[](QStringView text) { return Vaziv::Bluesky::countedLength(text.toString()); },
            Vaziv::Bluesky::MaxGraphemes};
}

QString partNumber(int n, int count)
{
    return QStringLiteral(" %1/%2").arg(n).arg(count);
}

bool partFits(QStringView part, const QList<PartRule> &rules, int n, int count, bool numbered)
{
    QString numberedPart;
    if (numbered && count > 1) {
        numberedPart = part.toString() + partNumber(n, count);
        part = numberedPart;
    }
    return std::all_of(rules.begin(), rules.end(),
                       [&](const PartRule &rule) { return rule.count(part) <= rule.limit; });
}

QStringList splitThread(const QString &text, const QList<PartRule> &rules, bool numbered)
{
    if (rules.isEmpty() || partFits(text, rules))
        return {text};
    const std::vector<Break> breaks = breaksOf(text);
    if (!numbered) {
        const QStringList parts = greedy(text, breaks, rules, 0);
        return parts.isEmpty() ? QStringList{text} : parts;
    }

    // The numbers take room of their own, and how much depends on how many parts there are: guess, split,
    // and guess again until the count stays. More room for numbers never makes fewer parts, so the guesses
    // only grow; parts made for a larger count than they came to fit their own numbers too.
    int guess = 2;
    QStringList parts;
    for (int round = 0; round < 8; ++round) {
        parts = greedy(text, breaks, rules, guess);
        if (parts.size() <= 1)
            return parts.isEmpty() ? QStringList{text} : parts;
        if (parts.size() <= guess) {
            const int count = int(parts.size());
            bool all = true;
            for (int i = 0; all && i < count; ++i)
                all = partFits(parts[i], rules, i + 1, count, true) ||
                      !partFits(parts[i], rules, i + 1, guess, true);
            if (all)
                return parts;
        }
        guess = qMax(guess + 1, int(parts.size()));
    }
    return parts;
}

} // namespace Vaziv::Threads
