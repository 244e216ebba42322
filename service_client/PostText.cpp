#include "PostText.h"

#include "Utf8.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

struct Range
{
    char32_t first;
    char32_t last;
};

// The code points that make a grapheme cluster an emoji: the pictographs (Unicode's Extended_Pictographic
// property, its ranges merged where the gaps hold no assigned character), the regional indicators of
// flags, the skin-tone modifiers, the keycap mark, the emoji variation selector and the tag characters
// of subdivision flags. Sorted, for a binary search. U+00A9 and U+00AE are emoji only with U+FE0F, as
// they are text by default, so they stand apart below.
constexpr Range EmojiRanges[] = {
    {0x203C, 0x203C},   {0x2049, 0x2049},   {0x20E3, 0x20E3},   {0x2122, 0x2122},   {0x2139, 0x2139},
    {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328},   {0x2388, 0x2388},
    {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x2605},   {0x2607, 0x2612},
    {0x2614, 0x2685},   {0x2690, 0x2705},   {0x2708, 0x2712},   {0x2714, 0x2714},   {0x2716, 0x2716},
    {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2728, 0x2728},   {0x2733, 0x2734},   {0x2744, 0x2744},
    {0x2747, 0x2747},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2763, 0x2767},   {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},   {0xFE0F, 0xFE0F},
    {0x1F000, 0x1F0FF}, {0x1F10D, 0x1F10F}, {0x1F12F, 0x1F12F}, {0x1F16C, 0x1F171}, {0x1F17E, 0x1F17F},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1AD, 0x1F1FF}, {0x1F201, 0x1F20F}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F53D}, {0x1F546, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D5, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F},
    {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8FF}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1FAFF}, {0x1FC00, 0x1FFFD}, {0xE0020, 0xE007F},
};

bool inEmojiTable(char32_t cp)
{
    const auto *it = std::upper_bound(std::begin(EmojiRanges), std::end(EmojiRanges), cp,
                                      [](char32_t c, const Range &r) { return c < r.first; });
    return it != std::begin(EmojiRanges) && cp <= std::prev(it)->last;
}

// The service's weight of a code point outside an emoji (its "weightedRanges", scaled to 1 and 2).
int codePointWeight(char32_t cp)
{
    return cp <= 0x10FF || (cp >= 0x2000 && cp <= 0x200D) || (cp >= 0x2010 && cp <= 0x201F) ||
                   (cp >= 0x2032 && cp <= 0x2037)
               ? 1
               : 2;
}

template<typename F> void forEachCodePoint(QStringView text, F f)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        }
        f(cp);
    }
}

int clusterWeight(QStringView cluster)
{
    // Below U+0300 a lone code point is its own normalization form; most text takes this path.
    if (cluster.size() == 1 && cluster[0].unicode() < 0x300)
        return 1;
    const QString nfc = cluster.toString().normalized(QString::NormalizationForm_C);
    bool emoji = false;
    int weight = 0;
    forEachCodePoint(nfc, [&](char32_t cp) {
        emoji = emoji || inEmojiTable(cp);
        weight += codePointWeight(cp);
    });
    return emoji ? 2 : weight;
}

char32_t codePointBefore(QStringView text, qsizetype at)
{
    const char16_t last = text[at - 1].unicode();
    if (QChar::isLowSurrogate(last) && at >= 2 && text[at - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[at - 2].unicode(), last);
    return last;
}

// Where a URL that begins at `at` ends (the index of the white space after it, or the size), or -1 when no
// URL begins there.
qsizetype urlEnd(QStringView text, qsizetype at)
{
    if (at > 0 && QChar::isLetterOrNumber(codePointBefore(text, at)))
        return -1;
    const QStringView rest = text.sliced(at);
    qsizetype scheme = 0;
    if (rest.startsWith(u"http://", Qt::CaseInsensitive))
        scheme = 7;
    else if (rest.startsWith(u"https://", Qt::CaseInsensitive))
        scheme = 8;
    else
        return -1;
    qsizetype end = at + scheme;
    while (end < text.size() && !text[end].isSpace())
        ++end;
    return end > at + scheme ? end : -1;
}

// Calls `f(end, weight)` for each piece of `text` in order, a grapheme cluster or a whole URL, until it
// returns false.
template<typename F> void forEachPiece(QStringView text, F f)
{
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = clusters.toNextBoundary();
        if (end <= start)
            return; // no further boundary: cannot happen before the end
        int weight = 0;
        if (const qsizetype url = urlEnd(text, start); url >= 0) {
            // A URL is taken whole, up to the cluster boundary at or after its end.
            while (end < url && end >= 0)
                end = clusters.toNextBoundary();
            if (end < 0)
                end = text.size();
            weight = 23;
        } else {
            weight = clusterWeight(text.sliced(start, end - start));
        }
        if (!f(end, weight))
            return;
        start = end;
    }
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

int WeightedLength(QStringView text)
{
    qint64 total = 0;
    forEachPiece(text, [&](qsizetype, int weight) {
        total += weight;
        return true;
    });
    return int(qMin<qint64>(total, std::numeric_limits<int>::max()));
}

QString CutToWeight(const QString &text, int limit)
{
    qint64 total = 0;
    qsizetype kept = 0;
    forEachPiece(text, [&](qsizetype end, int weight) {
        if (total + weight > limit)
            return false;
        total += weight;
        kept = end;
        return true;
    });
    return kept == text.size() ? text : text.left(kept);
}
