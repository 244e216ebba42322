#pragma once

#include <QString>
#include <QStringView>

// A status text as a Mastodon server counts it, as pure functions, so they can be tested and fuzzed without a
// server.
namespace Vaziv::Mastodon {

/// What a server counts to, from its instance document (configuration.statuses); these are Mastodon's own
/// defaults, for a server that does not say.
struct CountRules
{
    int maxCharacters = 500;
    int charactersReservedPerUrl = 23;
};

/// The length of `text` as Mastodon counts it:
/// - a link counts as `urlLength` characters whatever its length. A link begins with "http://" or "https://"
///   (any case), at the start of the text or after a character that is not an ASCII letter or digit, "@",
///   "$" or "#", and names a host of at least two labels whose last is two letters or more (or "xn--"
///   punycode); an optional port, path and query follow, without their trailing punctuation;
/// - a mention of an account on another server, "@user@domain", counts as "@user": the "@" stands at the
///   start or after a character that is not a letter, digit, mark, connector, "=" or "/", and a mention
///   followed by "@" or "://" is none;
/// - every other code point counts 1 (a surrogate pair is one code point).
/// Servers count grapheme clusters, never more than code points, so a text within the limit here is
/// within it there too.
int countedLength(QStringView text, int urlLength = CountRules().charactersReservedPerUrl);

/// The longest start of `text` that counts at most `limit`. It never ends inside a surrogate pair, a link
/// or a mention of a remote account: one that does not fit is left out whole.
QString cutToCount(const QString &text, int limit, int urlLength = CountRules().charactersReservedPerUrl);

} // namespace Vaziv::Mastodon
