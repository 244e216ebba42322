// The weighted count of today's interface, as the service's text library (twitter-text 3, Apache
// License 2.0) counts: over the text in normalization form C, from the start, a link the library finds
// (PostLinks.cpp) weighs 23, else an emoji sequence its emoji parser finds (twemoji-parser, MIT) weighs
// 2, else a code point weighs by its range. Links come first: an emoji inside a link is part of the link.
// The emoji sequences are found by their own scan over the whole text, as the library does, so one that
// begins inside a link is not counted as an emoji after it either.
#include "PostText.h"

#include "CountTables.h"
#include "PostLinks.h"
#include "Utf8.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace {

constexpr int EmojiWeight = 2;

// The library's "ranges" of weight 1 (its weights are 100 and 200, scaled here to 1 and 2). A unit of a
// surrogate pair weighs 2, as the library weighs the pair by its second half.
int unitWeight(char16_t c)
{
    return c <= 0x10FF || (c >= 0x2000 && c <= 0x200D) || (c >= 0x2010 && c <= 0x201F) ||
                   (c >= 0x2032 && c <= 0x2037)
               ? 1
               : 2;
}

// The ASCII units an emoji sequence can begin with (the keycaps' digits, '#' and '*').
constexpr std::array<bool, 128> AsciiEmojiLeads = [] {
    std::array<bool, 128> leads{};
    for (const auto &start : CountTables::EmojiStarts)
        for (char32_t c = start.first; c <= start.last && c < 128; ++c)
            leads[c] = true;
    return leads;
}();

// The 32-unit blocks that hold a unit an emoji sequence can begin with (for a code point beyond the BMP,
// its high surrogate): most text has none, and is passed over at one look each.
constexpr std::array<bool, 2048> EmojiLeadBlocks = [] {
    std::array<bool, 2048> blocks{};
    for (const auto &start : CountTables::EmojiStarts)
        for (char32_t c = start.first; c <= start.last; ++c)
            blocks[(c > 0xFFFF ? 0xD800 + ((c - 0x10000) >> 10) : c) >> 5] = true;
    return blocks;
}();

bool inElement(const CountTables::EmojiElement &element, char16_t c)
{
    const auto *ranges = CountTables::EmojiRanges + element.ranges;
    return std::any_of(ranges, ranges + element.count,
                       [c](const CountTables::EmojiRange &r) { return c >= r.first && c <= r.last; });
}

// The length of the emoji sequence that the library's parser finds at `at`, or 0: the first of the
// pattern's paths, in the order they are tried, that matches there.
qsizetype emojiLength(QStringView t, qsizetype at)
{
    char32_t c = t[at].unicode();
    if (!EmojiLeadBlocks[c >> 5] || (c < 0x80 && !AsciiEmojiLeads[c]))
        return 0;
    if (QChar::isHighSurrogate(c) && at + 1 < t.size() && t[at + 1].isLowSurrogate())
        c = QChar::surrogateToUcs4(char16_t(c), t[at + 1].unicode());
    const auto *start =
        std::upper_bound(std::begin(CountTables::EmojiStarts), std::end(CountTables::EmojiStarts), c,
                         [](char32_t v, const CountTables::EmojiStart &s) { return v < s.first; });
    if (start == std::begin(CountTables::EmojiStarts) || c > std::prev(start)->last)
        return 0;
    --start;
    for (const std::uint16_t index : std::span(CountTables::EmojiStartPaths + start->paths, start->count)) {
        const CountTables::EmojiPath &path = CountTables::EmojiPaths[index];
        qsizetype pos = at;
        bool matches = true;
        for (const std::uint16_t e : std::span(CountTables::EmojiPathElements + path.elements, path.count)) {
            const CountTables::EmojiElement &element = CountTables::EmojiElements[e];
            const bool in = pos < t.size() && inElement(element, t[pos].unicode());
            if (element.notFollowedBy ? in : !in) {
                matches = false;
                break;
            }
            if (!element.notFollowedBy)
                ++pos;
        }
        if (matches)
            return pos - at;
    }
    return 0;
}

// The text needs bringing to normalization form C only where it holds a unit from U+0300 on: below it
// every character is its own form.
bool mayNeedNormalizing(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x300; });
}

struct Segment
{
    qsizetype start;
    qsizetype end;
    int weight;
    bool link;
    qsizetype linkEnd; // for a link, where it stands to in the text (its weighed part may be shorter)
};

// The library's weighing loop over `t`, already in normalization form C: `f(segment)` for each link,
// emoji sequence and other code point in order, until it returns false.
template<typename F> void forEachSegment(QStringView t, F f)
{
    std::vector<LinkSpan> links;
    FindLinks(t, links);
    size_t nextLink = 0;
    // The emoji scan runs on by itself: where the next sequence it finds begins, and its length.
    qsizetype emojiFrom = 0, emojiAt = -1, emojiSize = 0;
    qsizetype at = 0;
    while (at < t.size()) {
        while (nextLink < links.size() && links[nextLink].start < at)
            ++nextLink;
        if (nextLink < links.size() && links[nextLink].start == at) {
            const LinkSpan &link = links[nextLink++];
            if (!f(Segment{at, at + link.length(), LinkWeight, true, link.end}))
                return;
            at += link.length();
            continue;
        }
        while (emojiAt < at) {
            emojiAt = t.size();
            for (qsizetype i = emojiFrom; i < t.size(); ++i)
                if (const qsizetype size = emojiLength(t, i); size > 0) {
                    emojiAt = i;
                    emojiSize = size;
                    emojiFrom = i + size;
                    break;
                }
        }
        if (emojiAt == at) {
            if (!f(Segment{at, at + emojiSize, EmojiWeight, false, 0}))
                return;
            at += emojiSize;
            continue;
        }
        const char16_t c = t[at].unicode();
        const qsizetype size =
            QChar::isHighSurrogate(c) && at + 1 < t.size() && t[at + 1].isLowSurrogate() ? 2 : 1;
        if (!f(Segment{at, at + size, size == 2 ? 2 : unitWeight(c), false, 0}))
            return;
        at += size;
    }
}

int weigh(QStringView form, bool *holdsLink)
{
    qint64 total = 0;
    bool link = false;
    forEachSegment(form, [&](const Segment &s) {
        total += s.weight;
        link = link || s.link;
        return true;
    });
    if (holdsLink)
        *holdsLink = link;
    return int(qMin<qint64>(total, std::numeric_limits<int>::max()));
}

} // namespace

QByteArray JsonString(QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x20 && c < 0x80) {
            if (c == u'"' || c == u'\\')
                out += '\\';
            out += char(c);
            continue;
        }
        if (c < 0x20) {
            switch (c) {
            case u'\b':
                out += "\\b";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
            continue;
        }
        // JSON text is UTF-8, where a lone half has no form: it goes as U+FFFD.
        const char16_t *p = text.utf16() + i;
        Vaziv::Utf8::encode(Vaziv::Utf8::nextCodePoint(p, text.utf16() + text.size()),
                            [&out](unsigned char b) { out += char(b); });
        i = p - text.utf16() - 1;
    }
    out += '"';
    return out;
}

QList<TextLink> LinksIn(QStringView text)
{
    std::vector<LinkSpan> spans;
    FindLinks(text, spans);
    QList<TextLink> links;
    for (const LinkSpan &s : spans)
        links.append(TextLink{s.start, s.end,
                              text.sliced(s.start, s.skipFrom - s.start).toString() +
                                  text.sliced(s.skipTo, s.end - s.skipTo).toString()});
    return links;
}

int WeightedLength(QStringView text, bool *holdsLink)
{
    if (!mayNeedNormalizing(text))
        return weigh(text, holdsLink);
    return weigh(text.toString().normalized(QString::NormalizationForm_C), holdsLink);
}

QString CutToWeight(const QString &text, int limit)
{
    // The count's segments are those of the text in normalization form C. Most text is in that form
    // already, and its cluster boundaries are the form's; otherwise the text is brought to it one
    // grapheme cluster at a time, so that each cluster boundary of the text has its place in the form.
    const bool asItIs = !mayNeedNormalizing(text) || text.normalized(QString::NormalizationForm_C) == text;
    if (!asItIs && WeightedLength(text) <= limit)
        return text;
    QString normalized;
    std::vector<std::pair<qsizetype, qsizetype>> bounds{
        {0, 0}}; // cluster boundaries, in the text and the form
    if (!asItIs) {
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
        for (qsizetype from = 0, to = clusters.toNextBoundary(); to > 0;
             from = to, to = clusters.toNextBoundary()) {
            const QStringView cluster = QStringView(text).sliced(from, to - from);
            normalized += mayNeedNormalizing(cluster)
                              ? cluster.toString().normalized(QString::NormalizationForm_C)
                              : cluster.toString();
            bounds.emplace_back(to, normalized.size());
        }
    }
    const QStringView form = asItIs ? QStringView(text) : QStringView(normalized);

    // The segments that begin while those before them weigh at most `limit`.
    std::vector<Segment> segments;
    qint64 weight = 0;
    forEachSegment(form, [&](const Segment &s) {
        if (weight <= limit)
            segments.push_back(s);
        weight += s.weight;
        // The text as it is needs its whole weight to know whether it fits.
        return asItIs || weight <= limit;
    });
    if (asItIs) {
        if (weight <= limit)
            return text;
        // Only the clusters up to there: a boundary turns on what stands before it and one unit after.
        const qsizetype reach = std::min(text.size(), (segments.empty() ? 0 : segments.back().end) + 1);
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text.constData(), reach);
        for (qsizetype at = clusters.toNextBoundary(); at > 0; at = clusters.toNextBoundary())
            bounds.emplace_back(at, at);
    }

    // The cluster boundaries that no link or emoji sequence goes past, while the segments before them
    // weigh at most `limit`.
    std::vector<qsizetype> ends;
    qint64 before = 0;
    qsizetype linkTo = 0; // where the links so far stand to
    size_t next = 0;
    for (const auto &[textBound, formBound] : bounds) {
        for (; next < segments.size() && segments[next].end <= formBound; ++next) {
            before += segments[next].weight;
            if (segments[next].link)
                linkTo = std::max(linkTo, segments[next].linkEnd);
        }
        if (before > limit)
            break;
        if ((next < segments.size() && segments[next].start < formBound) || linkTo > formBound)
            continue;
        ends.push_back(textBound);
    }
    // A prefix is weighed again by itself: cut off from what follows, a host may become a link.
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        if (WeightedLength(QStringView(text).first(*end)) <= limit)
            return text.left(*end);
    return QString();
}
