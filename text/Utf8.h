#pragma once

#include <QChar>

// The one UTF-8 encoder of the client's writers (the percent-encoding of signatures, the JSON of a post),
// header-only so that each inlines it into its own loop: both run on every request.
namespace Vaziv::Utf8 {

/// The code point that starts at `p`, before `end`, and moves `p` past it: a surrogate pair joined, an
/// unpaired half read as U+FFFD, since UTF-8 has no form for it.
inline char32_t nextCodePoint(const char16_t *&p, const char16_t *end)
{
    const char16_t c = *p++;
    if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p))
        return QChar::surrogateToUcs4(c, *p++);
    if (QChar::isSurrogate(c))
        return QChar::ReplacementCharacter;
    return c;
}

/// Hands each UTF-8 byte of `cp` to `out`, in order.
template<typename Out> inline void encode(char32_t cp, Out &&out)
{
    if (cp < 0x80) {
        out(static_cast<unsigned char>(cp));
        return;
    }
    if (cp < 0x800) {
        out(static_cast<unsigned char>(0xC0 | (cp >> 6)));
    } else if (cp < 0x10000) {
        out(static_cast<unsigned char>(0xE0 | (cp >> 12)));
        out(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    } else {
        out(static_cast<unsigned char>(0xF0 | (cp >> 18)));
        out(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
        out(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    out(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
}

} // namespace Vaziv::Utf8
