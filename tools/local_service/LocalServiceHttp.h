#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// Reading what a client sends to the local service: the HTTP request framing, form data and the
// parameters of an OAuth Authorization header. Pure functions over bytes, so they can be tested and
// fuzzed without a socket.
namespace LocalServiceHttp {

/// Largest request header accepted, request line and terminating empty line included.
inline constexpr qsizetype MaxHeaderBytes = 16 * 1024;
/// Largest request body accepted. A status update of 140 characters is at most a few kilobytes.
inline constexpr qsizetype MaxBodyBytes = 64 * 1024;
/// Largest body of an upload to /2/media/upload and below: a picture of 5 MB (or a segment of an
/// animated GIF) with its form around it.
inline constexpr qsizetype MaxMediaBodyBytes = 5'000'000 + 64 * 1024;

/// The largest body accepted for a request to `path`.
qsizetype maxBodyFor(QByteArrayView path);

/// One part of a multipart/form-data body (RFC 7578).
struct FormPart
{
    QByteArray name;
    QByteArray filename; ///< null when the part names none
    QByteArray contentType;
    QByteArray data;
};

/// The boundary of a "multipart/form-data; boundary=..." Content-Type value (quoted or not), or a null
/// array when the type is another or names no valid boundary (RFC 2046 section 5.1.1).
QByteArray multipartBoundary(QByteArrayView contentType);

/// The parts of a multipart/form-data body between `boundary` lines: each with a Content-Disposition of
/// form-data and a name. nullopt when the body is malformed (no closing boundary, a part without its
/// header or name, a line not ended by CR LF).
std::optional<QList<FormPart>> parseMultipart(QByteArrayView body, QByteArrayView boundary);

struct Request
{
    QByteArray method;
    QByteArray path;  ///< the request target up to "?"
    QByteArray query; ///< after "?", without it
    bool hasQuery = false;
    QByteArray version;                           ///< "HTTP/1.0" or "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; ///< names in lower case, values without outer blanks
    QByteArray body;

    /// The value of the first header line named `name` (lower case), or a null array when absent.
    QByteArray header(QByteArrayView name) const;
};

enum class ParseStatus {
    Complete,       ///< the request and its whole body are there
    Incomplete,     ///< nothing wrong so far; more bytes are needed
    Malformed,      ///< 400
    HeaderTooLarge, ///< 431
    BodyTooLarge,   ///< 413
    LengthRequired, ///< 411: a POST without Content-Length
};

struct ParseResult
{
    ParseStatus status = ParseStatus::Incomplete;
    /// Why a request is refused, a short text fit for the reply body; empty otherwise.
    QByteArray reason;
};

/// Reads one request from the bytes received so far. Only CR LF ends a line; line folding, a body in
/// chunked coding and any control character in the header are refused. On Complete, `request` holds the
/// request; bytes after its body are ignored. A body larger than `maxBody` is refused.
ParseResult parseRequest(QByteArrayView data, Request &request, qsizetype maxBody = MaxBodyBytes);

/// Strict percent-decoding (RFC 3986 section 2.1): nullopt on a "%" without two hexadecimal digits.
/// With `plusIsSpace`, "+" stands for a space, as in form data.
std::optional<QByteArray> percentDecode(QByteArrayView text, bool plusIsSpace);

using Params = QList<QPair<QString, QString>>;

/// One reply of the local service, before its framing.
struct Reply
{
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    QList<QByteArray> extraHeaders;
    QByteArray reason;   ///< why it was refused, one of the service's own texts, for the log
    bool posted = false; ///< it answers a post that was made
};

/// Compares in time that depends on the lengths only, so that a secret cannot be found byte by byte from how
/// fast it is refused.
bool sameBytes(QByteArrayView a, QByteArrayView b);

/// The name=value pairs of application/x-www-form-urlencoded data or of a query, decoded, in order.
/// nullopt when a name or value is badly encoded or not UTF-8.
std::optional<Params> parseForm(QByteArrayView text);

/// The parameters of an "OAuth" Authorization header value (RFC 5849 section 3.5.1): comma-separated
/// name="value" pairs, each value percent-decoded. nullopt when the scheme is another or the list is
/// malformed.
std::optional<Params> parseOAuthAuthorization(QByteArrayView value);

/// Whether `value` starts with the "OAuth" scheme name.
bool isOAuthScheme(QByteArrayView value);

} // namespace LocalServiceHttp
