#pragma once

#include <QChar>

// The case-blind comparison of the service's text library, whose patterns are matched ignoring case one
// UTF-16 unit at a time: a unit stands for its upper case, unless that would turn a unit beyond ASCII
// into an ASCII one (so the Kelvin sign or a long s never matches a plain letter). Shared by the count
// and by the tool that builds its tables, so that both fold alike.
inline char16_t caseCanonical(char16_t c)
{
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
    const char32_t upper = QChar::toUpper(char32_t(c));
    return upper < 0x80 || upper > 0xFFFF ? c : char16_t(upper);
}
