#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Reading an HTTP/1.x reply from the bytes received so far, in the manner of picohttpparser: pure functions
// that answer "complete, with what was used", "needs more" or "malformed", and keep no state between calls.
// The caller appends what arrives and asks again. Nothing here touches a socket or an event loop, so the
// functions can be tested and fuzzed on plain byte arrays.
namespace Vaziv::Http {

enum class Parse { Complete, NeedMore, Malformed };

/// Limits against a hostile peer. A head (status line and header lines, the empty line included) larger
/// than MaxHeadBytes, with more than MaxHeadLines lines, or a status line longer than MaxStatusLineBytes is
/// malformed; so is a chunk-size line longer than MaxChunkLineBytes or a trailer larger than MaxTrailerBytes.
inline constexpr qsizetype MaxHeadBytes = 64 * 1024;
inline constexpr int MaxHeadLines = 10000;
inline constexpr qsizetype MaxStatusLineBytes = 8 * 1024;
inline constexpr qsizetype MaxChunkLineBytes = 4 * 1024;
inline constexpr qsizetype MaxTrailerBytes = 8 * 1024;
/// The largest reply body an exchange takes in. A reply of the service is a few kilobytes; a body that
/// announces more, or runs on past it, ends the exchange instead of filling the memory.
inline constexpr qint64 MaxBodyBytes = 1024 * 1024;

struct HeaderField
{
    QByteArray name;  ///< as sent; compare without regard to case
    QByteArray value; ///< leading and trailing blanks removed; a folded line joined with one space
};

struct ReplyHead
{
    int minorVersion = 0; ///< the x of "HTTP/1.x"
    int status = 0;       ///< three digits, 100 to 999
    QByteArray reason;
    QList<HeaderField> fields;

    /// The value of the first field called `name` (ASCII case-insensitive); a null array when absent.
    QByteArray field(QByteArrayView name) const;
    /// Every value of the fields called `name`, in order.
    QList<QByteArray> fieldValues(QByteArrayView name) const;
};

struct HeadResult
{
    Parse result = Parse::NeedMore;
    qsizetype used = 0;        ///< Complete: bytes of the head, through its empty line
    ReplyHead head;            ///< Complete: the parsed head
    const char *why = nullptr; ///< Malformed: a short readable reason that quotes nothing of the input
};

/// Reads a reply head (RFC 9112 sections 2 to 5) from the start of `bytes`. Lines may end in CR LF or in LF
/// alone. `previousSize` is the size of `bytes` at the previous call for the same reply (0 at the first):
/// the end of the head is only looked for in what is new, so feeding a head byte by byte stays linear.
/// Every strict prefix of a well-formed head needs more; a NUL, a control character, a bare CR, a bad
/// version, a bad status code, a field name with blanks or other non-token characters, or a head beyond
/// the limits is malformed.
HeadResult parseReplyHead(QByteArrayView bytes, qsizetype previousSize = 0);

/// How the body of a reply is delimited (RFC 9112 section 6.3).
enum class BodyKind {
    None,       ///< no body: Content-Length 0, a 1xx, 204 or 304 status, or the statuses below
    Length,     ///< exactly `length` bytes
    Chunked,    ///< chunked transfer coding; decode with decodeChunked
    UntilClose, ///< everything up to the close of the connection
};

struct Framing
{
    BodyKind kind = BodyKind::None;
    qint64 length = 0;         ///< Length only
    const char *why = nullptr; ///< set when the head's framing fields are unusable (the reply is malformed)
};

/// The framing of a reply with `head`. A Transfer-Encoding whose last coding is "chunked" wins over a
/// Content-Length; another Transfer-Encoding means the body runs until the close. Without either, the
/// statuses 301, 302, 401 and 407 and those below 200 have no body, as have 204 and 304 always.
/// Content-Length must be decimal digits; repeated values must agree.
Framing replyFraming(const ReplyHead &head);

struct ChunkResult
{
    Parse result = Parse::NeedMore;
    qsizetype used = 0; ///< bytes of the whole chunks read; Complete: through the end of the trailer
    QByteArray data;    ///< the data of those whole chunks, coding removed
    /// NeedMore: the data bytes of the chunk in progress that have already arrived, as a range of the
    /// input (offset, size); they belong to `data` of a later call and are only for a body cut short.
    qsizetype partialOffset = 0;
    qsizetype partialSize = 0;
    /// NeedMore: the last chunk has been read and only the rest of the trailer section is missing. The body
    /// is whole then; the trailer carries nothing for the body, and a peer need not send its end at once.
    bool lastChunkRead = false;
    const char *why = nullptr; ///< Malformed: a short readable reason
};

/// Decodes a chunked body (RFC 9112 section 7.1) from `bytes`, which must begin at a chunk-size line. The
/// caller drops `used` bytes and keeps `data` after every call, then asks again with the rest once more has
/// arrived, so every byte is decoded once. Chunk extensions are skipped and trailer fields are checked and
/// dropped. A chunk size that is not hexadecimal, that has more than 15 digits, or a chunk not followed by
/// its line end is malformed.
ChunkResult decodeChunked(QByteArrayView bytes);

} // namespace Vaziv::Http
