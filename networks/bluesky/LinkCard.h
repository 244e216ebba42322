#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

// A link's card on Bluesky: what a web page says about itself (Open Graph's og:title, og:description and
// og:image, or its <title> and description), read with libxml2's HTML parser from the bytes of its head.
// Pure functions over bytes, so they can be tested, fuzzed and measured without a connection.
namespace Vaziv::Bluesky {

/// The most of a page that is read: its head is expected well inside it.
inline constexpr qint64 MaxPageBytes = 1 << 20;
/// The largest picture a card's image may be before it is prepared.
inline constexpr qint64 MaxCardImageBytes = 5 << 20;
/// A card's title and description at most, in graphemes, as Bluesky's own app cuts them.
inline constexpr int MaxCardTitle = 300;
inline constexpr int MaxCardDescription = 1000;

/// What a page's head says about it. Title and description are trimmed, their runs of white space made one
/// space, and cut between graphemes; the image is absolute, http or https, or empty.
struct PageMetadata
{
    QString title;
    QString description;
    QUrl image;

    bool empty() const { return title.isEmpty() && description.isEmpty() && image.isEmpty(); }
};

/// Reads `html`, the page fetched from `pageUrl` (its final address, after redirects), as far as the end of
/// its head. `charset` is the one the reply's Content-Type named; empty lets the page's own declaration (a
/// byte-order mark, <meta charset>) decide. Never throws; garbage gives an empty result.
PageMetadata readPageMetadata(QByteArrayView html, const QUrl &pageUrl, QByteArrayView charset = {});

/// Where the head of `html` ends: the offset just after its "</head>" (or at the "<body" that opens the
/// body), -1 when neither is in it yet. A page is read no further than this.
qsizetype headEnd(QByteArrayView html);

/// The charset a Content-Type value names ("text/html; charset=ISO-8859-1"), in lower case; empty when none,
/// or when it is no charset's name.
QByteArray charsetOf(QByteArrayView contentType);

/// The link of `text` whose card a post carries: its first, as Bluesky marks links, or an address written
/// with "http://" or "https://" that comes before (one naming this machine or an address, which a post's
/// links leave as text). Empty when it has none.
QString firstLink(const QString &text);

/// `text` trimmed, with every run of white space one space, cut after `maxGraphemes` graphemes.
QString foldText(const QString &text, int maxGraphemes);

} // namespace Vaziv::Bluesky
