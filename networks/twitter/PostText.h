#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

// A status text as today's interface takes it: as a JSON string in the request body, and counted by the
// service's weighted length. Pure functions, so they can be tested and fuzzed without a request.

/// The most a status text may weigh under today's interface.
inline constexpr int WeightedLimit = 280;

/// What a link weighs, whatever its length: the service shortens every link to one of this length.
inline constexpr int LinkWeight = 23;

/// `text` as a JSON string, quotes included (RFC 8259 section 7): '"', '\' and U+0000 to U+001F escaped
/// (\b \f \n \r \t where JSON has a short form, otherwise \u00xx), every other character as its UTF-8
/// bytes. An unpaired surrogate becomes U+FFFD, as in the percent-encoding.
QByteArray JsonString(QStringView text);

/// A link in a text: it stands from `start` to `end` (UTF-16 indices), and `url` is the link the
/// service takes from there (the text from `start` to `end`, or, for a host without a scheme that goes
/// on past its last ASCII host, that host with the path after the whole host).
struct TextLink
{
    qsizetype start;
    qsizetype end;
    QString url;
    bool operator==(const TextLink &) const = default;
};

/// The links in `text` as the service finds them, in order: with or without "http://" or "https://", a
/// host of valid labels that ends in a top-level domain the service knows, with a port, a path and a
/// query that end where the service ends them (text/PostLinks.cpp has the rules). `text` is
/// taken as it is; the count takes its normalization form C.
QList<TextLink> LinksIn(QStringView text);

/// The service's weighted length of `text`, as the service's text library counts it. The text is taken
/// in normalization form C; each link weighs LinkWeight; each emoji sequence of the library's emoji set
/// (modifiers, zero-width-joiner sequences, flags, keycaps, variation selectors) weighs 2; every other
/// code point in U+0000 to U+10FF, U+2000 to U+200D, U+2010 to U+201F or U+2032 to U+2037 weighs 1 and
/// every other one 2 (so does an unpaired surrogate). `holdsLink`, when given, is set to whether the
/// text holds a link.
int WeightedLength(QStringView text, bool *holdsLink = nullptr);

/// The longest prefix of `text` that weighs at most `limit` and ends where the count can end: never
/// inside a grapheme cluster, an emoji sequence or a link of the whole text (a link that does not fit is
/// left out whole). Where a prefix, cut off from what follows it, weighs more than its part of the whole
/// (a host that is a link only at the end of the text), the cut goes back further.
QString CutToWeight(const QString &text, int limit = WeightedLimit);
