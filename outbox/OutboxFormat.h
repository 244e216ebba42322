#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>

#include <optional>

// The outbox's files, one JSON object each, UTF-8 without a byte-order mark. Pure functions, so that the
// reader of what lies on disk can be tested and fuzzed without a folder.
//
// "unsent-<id>.json", one per text that was typed and not confirmed (a text kept for the Up key, a post
// from the moment it is sent until the service confirms it or the user discards it):
//   {"format": "vaziv-unsent", "version": 1, "id": "<16 hex digits>", "text": "...",
//    "created": "<ISO 8601 UTC>", "written": "<ISO 8601 UTC>",
//    "accounts": [{"account": "twitter", "state": "refused", "httpStatus": 402, "reason": "..."}],
//    "images": [{"file": "image-<BLAKE2b-256>", "type": "image/png", "alt": "...", "width": 640, "height":
//    480,
//                "animated": false}]}
// "card", a link's card made for the post (for the networks whose clients make it), only in version 2:
//   {"uri": "https://...", "title": "...", "description": "...", "thumb": {a picture, as in "images"}}
// "thumb" left out when the page had no picture.
// "accounts" is empty for a text that was never sent. "images", the pictures that go with the post, only
// in version 2, which is written only for an entry that has them, so that an earlier Vaziv sets such a file
// aside rather than sends the text without its pictures. Each picture is a file of its own beside the
// entries, named by the BLAKE2b-256 hash of its bytes (a third of SHA-256's time here): a post sent again or
// kept twice shares one copy. "state" is one of "sending" (the request may be on its way), "sent", "notSent",
// "refused", "mayHavePosted"; "httpStatus" and "reason" may be left out.
//
// "draft.json", the input line's text, and the pictures in the bar ("images", as above, in version 2):
//   {"format": "vaziv-draft", "version": 1, "text": "...", "written": "<ISO 8601 UTC>", "origin": {...}}
// "origin", when present, is the unsent entry the text came back from (an object of the shape above,
// without "format" and "version"), so that what is known of it (that it may have been posted) outlives
// a restart.
//
// Read strictly: anything else (another shape, an unknown key or value, text that is not UTF-8, more than
// MaxFileBytes) is no entry at all.
namespace Vaziv::Outbox {

/// The most bytes one file may hold; a text that needs more is not kept on disk.
inline constexpr qsizetype MaxFileBytes = 1024 * 1024;
/// The most unsent entries read from the folder, and kept in it.
inline constexpr int MaxEntries = 1000;
/// The most bytes of entries read at a start, all together: a folder of full ones would take gigabytes. Those
/// past it stay on disk, unread, until the ones before have gone.
inline constexpr qsizetype MaxLoadedBytes = 32 * 1024 * 1024;
/// The most bytes of one picture's file: an animated GIF may have 15 MB.
inline constexpr qsizetype MaxImageBytes = 16 * 1024 * 1024;
/// The most pictures one entry carries.
inline constexpr int MaxImages = 4;

/// Where one account stands with a post.
enum class State { Sending, Sent, NotSent, Refused, MayHavePosted };

/// What the user is told of an unsent text: never seen by the service, refused by it (its reason), or
/// perhaps posted (the request went out and no answer came).
enum class Kind { NotSent, Refused, MayHavePosted };

struct AccountState
{
    QString account; ///< "twitter" for the service's login
    State state = State::Sending;
    int httpStatus = 0; ///< the reply's status when one was read
    QString reason;     ///< plain text, for the tool tip and the list

    friend bool operator==(const AccountState &, const AccountState &) = default;
};

/// A picture kept with an entry: its bytes are in the folder's file `file`.
struct ImageRef
{
    QString file; ///< imageFileName() of its bytes
    QByteArray mimeType;
    QString altText;
    QSize size;
    bool animated = false;

    friend bool operator==(const ImageRef &, const ImageRef &) = default;
};

/// A link's card kept with an entry: its picture, when it has one, is a file like the pictures'.
struct CardRef
{
    QString uri;
    QString title;
    QString description;
    std::optional<ImageRef> thumb;
    friend bool operator==(const CardRef &, const CardRef &) = default;
};

struct Entry
{
    QString id; ///< 16 lower-case hexadecimal digits, also in the file's name
    QString text;
    QDateTime created; ///< when the text was first kept or sent, UTC
    QDateTime written; ///< when the text was last kept, sent or answered, UTC; the Up key's order
    QList<AccountState> accounts;
    QList<ImageRef> images;
    /// The card of the post's link, made before it went, so that a resend posts the same one.
    std::optional<CardRef> card = {};

    /// The most cautious word for the accounts that have not confirmed it: a post that may have been
    /// posted anywhere is "may have been posted"; one still sending counts so too, since a file found in
    /// that state is one whose program ended before the answer.
    Kind kind() const;
    /// The reason of the account that decides kind(); empty when there is none.
    QString reason() const;
    /// Whether any account is still sending it.
    bool sending() const;

    friend bool operator==(const Entry &, const Entry &) = default;
};

struct Draft
{
    QString text; ///< empty only when there are pictures
    QDateTime written;
    std::optional<Entry> origin;
    /// The pictures in the bar beside the line, not yet sent.
    QList<ImageRef> images = {};

    friend bool operator==(const Draft &, const Draft &) = default;
};

/// A fresh entry id: 16 random lower-case hexadecimal digits.
QString newEntryId();
/// Whether `id` has the shape of an entry id.
bool isEntryId(QStringView id);
/// The file name of the entry `id`: "unsent-" + id + ".json".
QString entryFileName(const QString &id);
/// The id in an entry's file name, or a null string when `name` is no entry's.
QString entryIdOfFileName(QStringView name);
/// The file name of a picture with these bytes: "image-" and the BLAKE2b-256 hash of them in hexadecimal.
QString imageFileName(QByteArrayView bytes);
/// Whether `name` has the shape of a picture's file name.
bool isImageFileName(QStringView name);
inline const QString DraftFileName = QStringLiteral("draft.json");

QString stateName(State state);
std::optional<State> stateFromName(QStringView name);

QByteArray encodeEntry(const Entry &entry);
QByteArray encodeDraft(const Draft &draft);

/// The entry the bytes hold, or nullopt with a reason in `why`.
std::optional<Entry> decodeEntry(QByteArrayView bytes, QString *why = nullptr);
std::optional<Draft> decodeDraft(QByteArrayView bytes, QString *why = nullptr);

} // namespace Vaziv::Outbox
