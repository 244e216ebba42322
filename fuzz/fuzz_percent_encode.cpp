// PercentEncode on every kind of text: its output holds only unreserved characters and "%XX" groups with
// upper-case digits, never encodes an unreserved byte, and decodes to the UTF-8 of the input (an unpaired
// surrogate standing for U+FFFD), which together leave exactly one right answer (RFC 3986 section 2,
// RFC 5849 section 3.6).
#include "FuzzCheck.h"
#include "TwitterLib.h"

#include <QByteArray>
#include <QString>

namespace {

bool isUnreserved(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int upperHexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void check(const QString &text)
{
    const QString out = PercentEncode(text);
    QByteArray decoded;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        if (isUnreserved(c)) {
            decoded += char(c);
            continue;
        }
        FUZZ_CHECK(c == '%' && i + 2 < out.size());
        const int high = upperHexValue(out.at(i + 1).unicode());
        const int low = upperHexValue(out.at(i + 2).unicode());
        FUZZ_CHECK(high >= 0 && low >= 0);
        const char byte = char(high * 16 + low);
        FUZZ_CHECK(!isUnreserved(static_cast<unsigned char>(byte)));
        decoded += byte;
        i += 2;
    }
    FUZZ_CHECK(decoded == withPairedSurrogates(text).toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    // The bytes as UTF-8 (invalid sequences become U+FFFD) and as UTF-16 code units, which reach unpaired
    // surrogates and every code point.
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(codeUnits(data, size));
    return 0;
}
