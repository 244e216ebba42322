/*
 * Measures a post's text as Bluesky limits it and finds its facets. Grapheme clusters come from
 * QTextBoundaryFinder, UTF-8 byte counts from ByteOffsets, and countedLength() merges both into
 * one number that cutToCount() trims against. findFacets() takes links from FindLinks first, then
 * scans the text once for mentions and tags that overlap no link. It then sorts all spans by start
 * and turns their UTF-16 positions into UTF-8 byte offsets in a single forward pass.
 */
#include "BlueskyText.h"

#include "PostLinks.h"

#include <QTextBoundaryFinder>

#include <algorithm>

#include <vector>

namespace Vaziv::Bluesky {

namespace {

bool isBlank(QChar c)
{
    return c.isSpace();
}

bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// A handle as the network takes one: two or more dot-separated labels of letters, digits and inner hyphens,
// the last not starting with a digit.
bool validHandle(QStringView h)
{
    // At most 253 characters in all and 63 per label; a single label without a dot is never a
    // handle.
    if (h.size() > 253 || !h.contains(u'.'))
        return false;
    const QList<QStringView> labels = h.split(u'.');
    for (const QStringView label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return false;
        for (const QChar c : label)
            if (!isAsciiAlnum(c) && c != u'-')
                return false;
    }
    // Every label is known to be non-empty here, so front() is valid. For example "a.1b" is
    // refused and "1a.b" is accepted.
    return !labels.back().front().isDigit();
}

bool startsWithScheme(QStringView link)
{
    return link.startsWith(u"http://", Qt::CaseInsensitive) ||
           link.startsWith(u"https://", Qt::CaseInsensitive);
}

// Walks the text once and turns UTF-16 positions, taken in order, into UTF-8 byte offsets.
class ByteOffsets
{
public:
    explicit ByteOffsets(const QString &text)
        : t(text)
    {}
    // Cheap only when positions come in non-decreasing order. A position before the last one asked
    // restarts the walk from zero, and a position past the end gives the total.
    int at(qsizetype pos)
    {
        if (pos < unit) {
            unit = 0;
            bytes = 0;
        }
        // Per UTF-16 unit: below U+0080 is 1 byte, below U+0800 is 2 (é is 2), a surrogate pair is
        // 4 and uses up both units, and anything else is 3 (€ is 3).
        for (; unit < pos && unit < t.size(); ++unit) {
            const char16_t u = t[unit].unicode();
            if (u < 0x80)
                bytes += 1;
            else if (u < 0x800)
                bytes += 2;
            else if (QChar::isHighSurrogate(u) && unit + 1 < t.size() &&
                     QChar::isLowSurrogate(t[unit + 1].unicode())) {
                bytes += 4;
                ++unit;
            } else
                bytes += 3; // a lone surrogate goes out as U+FFFD
        }
        return bytes;
    }

private:
    const QString &t;
    qsizetype unit = 0;
    int bytes = 0;
};

} // namespace

int graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // Starting at 0, each step lands on the end of one cluster. For "e" + U+0301 + "x" it stops at
    // 2 and then 3, giving 2.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

int utf8Length(QStringView text)
{
    // ByteOffsets keeps a reference to a QString, so the view is copied into a string that lives
    // for the whole call.
    QString copy = text.toString();
    ByteOffsets offsets(copy);
    return offsets.at(copy.size());
}

int countedLength(const QString &text)
{
    const int bytes = utf8Length(text);
    // The byte tenth rounds up: 3000 bytes give 300 and 3001 give 301. A text of 100 clusters and
    // 1,800 bytes counts 180.
    return qMax(graphemeCount(text), (bytes + 9) / 10);
}

QString cutToCount(const QString &text, int limit)
{
    if (limit <= 0)
        return {};
    // Fast path: text that already fits comes back unchanged.
    if (countedLength(text) <= limit)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    ByteOffsets offsets(text);
    qsizetype lastFit = 0;
    int graphemes = 0;
    for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
        ++graphemes;
        // Checking bytes <= limit*10 is the same test as rounding the tenth up, and qint64 keeps
        // limit*10 from overflowing. Boundaries only grow, so ByteOffsets walks the text once.
        if (graphemes > limit || offsets.at(pos) > qint64(limit) * 10)
            break;
        lastFit = pos;
    }
    // If even the first cluster is too long, lastFit stays 0 and the result is empty.
    return text.left(lastFit);
}

QList<Facet> findFacets(const QString &text)
{
    struct Span
    {
        qsizetype start, end;
        Facet::Kind kind;
        QString value;
    };
    std::vector<Span> spans;

    std::vector<LinkSpan> links;
    FindLinks(text, links);
    for (const LinkSpan &l : links) {
        // The characters from skipFrom up to skipTo are left out of the address; the rest of the
        // link's text is kept.
        QString address = text.mid(l.start, l.skipFrom - l.start) + text.mid(l.skipTo, l.end - l.skipTo);
        if (!startsWithScheme(address))
            address.prepend(QStringLiteral("https://"));
        spans.push_back({l.start, l.end, Facet::Kind::Link, address});
    }
    // A mention or tag never shares a character with a link ("#see.example.com" is the link alone).
    const auto touchesLink = [&](qsizetype from, qsizetype to) {
        // Half-open ranges overlap when each one starts before the other ends.
        for (const LinkSpan &l : links)
            if (from < l.end && l.start < to)
                return true;
        return false;
    };

    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool atWordStart = i == 0 || isBlank(text[i - 1]);
        if (c == u'@' && (atWordStart || text[i - 1] == u'(')) {
            qsizetype e = i + 1;
            while (e < text.size() && (isAsciiAlnum(text[e]) || text[e] == u'.' || text[e] == u'-'))
                ++e;
            qsizetype handleEnd = e;
            // Trailing dots and hyphens are trimmed, so "@alice.example.com." names
            // "alice.example.com".
            while (handleEnd > i + 1 && (text[handleEnd - 1] == u'.' || text[handleEnd - 1] == u'-'))
                --handleEnd;
            const QStringView handle = QStringView(text).sliced(i + 1, handleEnd - i - 1);
            // A handle that runs on into other letters ("@a.bcé") is no mention.
            const bool wordEnds = handleEnd == text.size() || !text[handleEnd].isLetterOrNumber();
            if (wordEnds && validHandle(handle) && !touchesLink(i, handleEnd)) {
                // Handles are stored in lower case, and the scan resumes after the handle. When a
                // candidate is refused, the scan moves on by one character only.
                spans.push_back({i, handleEnd, Facet::Kind::Mention, handle.toString().toLower()});
                i = handleEnd - 1;
            }
            continue;
        }
        // Both "#" and the fullwidth "＃" (U+FF03) start a tag, and only at a word's start.
        if ((c == u'#' || c == u'\xFF03') && atWordStart) {
            qsizetype e = i + 1;
            while (e < text.size() && !isBlank(text[e]))
                ++e;
            qsizetype tagEnd = e;
            // Trailing punctuation is left out of the tag: "#rust!" tags "rust".
            while (tagEnd > i + 1 && text[tagEnd - 1].isPunct())
                --tagEnd;
            const QStringView tag = QStringView(text).sliced(i + 1, tagEnd - i - 1);
            bool meaningful = false;
            // A tag made only of digits and punctuation, such as "#123", is no tag.
            for (const QChar t : tag)
                meaningful = meaningful || !(t.isDigit() || t.isPunct());
            // A tag is at most 64 characters, and never a variation selector's start of a keycap emoji.
            if (meaningful && tag.size() <= 64 && !tag.startsWith(u'\xFE0F') && !touchesLink(i, tagEnd)) {
                spans.push_back({i, tagEnd, Facet::Kind::Tag, tag.toString()});
                // The scan jumps past the whole word, including any trimmed punctuation, so
                // nothing inside it is read again.
                i = e - 1;
            }
        }
    }
    // Links were collected first, so sorting puts them in text order among the mentions and tags.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });

    QList<Facet> facets;
    // Spans come by start, so the offsets mostly move forward; a position before the last one
    // makes ByteOffsets restart, which keeps results right.
    ByteOffsets offsets(text);
    for (const Span &s : spans) {
        Facet f;
        f.kind = s.kind;
        f.byteStart = offsets.at(s.start);
        f.byteEnd = offsets.at(s.end);
        f.value = s.value;
        facets.append(f);
    }
    return facets;
}

} // namespace Vaziv::Bluesky
