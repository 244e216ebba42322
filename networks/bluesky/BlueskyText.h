#pragma once

#include <QList>
#include <QString>

// The text of a Bluesky post as the network measures it, and the rich-text spans ("facets") that make its
// links, mentions and hashtags clickable. Pure functions, so they can be tested and fuzzed on any text.
namespace Vaziv::Bluesky {

/// What a post's text may hold: user-perceived characters, and the bytes of its UTF-8 form.
inline constexpr int MaxGraphemes = 300;
inline constexpr int MaxBytes = 3000;

/// User-perceived characters (extended grapheme clusters) of `text`.
int graphemeCount(const QString &text);
/// The bytes of `text` in UTF-8.
int utf8Length(QStringView text);

/// The length the window counts against MaxGraphemes: the characters, or a tenth of the bytes when that is
/// more, so that one number shows whichever limit comes first.
int countedLength(const QString &text);
/// The longest start of `text` that fits `limit` as countedLength() measures, cut between characters.
QString cutToCount(const QString &text, int limit);

/// One span of the text with its meaning, in UTF-8 byte offsets as the record takes them.
struct Facet
{
    enum class Kind { Link, Mention, Tag };
    Kind kind = Kind::Link;
    int byteStart = 0;
    int byteEnd = 0;
    QString value; ///< the link's address, the mention's handle (its DID once resolved), the tag without "#"
};

/// The links, mention candidates and hashtags of `text`, in order. A link without a scheme gets "https://";
/// a mention's handle is in lower case and still to be resolved to a DID.
QList<Facet> findFacets(const QString &text);

} // namespace Vaziv::Bluesky
