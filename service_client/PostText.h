#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// A status text as today's interface takes it: as a JSON string in the request body, and counted by the
// service's weighted length. Pure functions, so they can be tested and fuzzed without a request.

/// The most a status text may weigh under today's interface.
inline constexpr int WeightedLimit = 280;

/// `text` as a JSON string, quotes included (RFC 8259 section 7): '"', '\' and U+0000 to U+001F escaped
/// (\b \f \n \r \t where JSON has a short form, otherwise \u00xx), every other character as its UTF-8
/// bytes. An unpaired surrogate becomes U+FFFD, as in the percent-encoding.
QByteArray JsonString(QStringView text);

/// The service's weighted length of `text`. Each grapheme cluster is taken in normalization form C:
/// a cluster that holds an emoji (a pictograph, a regional indicator, a keycap, U+FE0F) is one emoji
/// and weighs 2 whatever its length (modifiers, zero-width-joiner sequences, flags, keycaps); in any
/// other cluster a code point in U+0000 to U+10FF, U+2000 to U+200D, U+2010 to U+201F or U+2032 to U+2037
/// weighs 1 and every other code point 2. A URL weighs 23 whatever its length: it begins with "http://" or
/// "https://" (in any case) at the start of the text or after a character that is neither a letter nor a
/// digit, holds at least one more character, and runs up to the next white space or the end.
int WeightedLength(QStringView text);

/// The longest prefix of `text` that weighs at most `limit`. It never ends inside a code point, a grapheme
/// cluster (so never inside an emoji sequence) or a URL; a URL that does not fit is left out whole.
QString CutToWeight(const QString &text, int limit = WeightedLimit);
