/*
 * Turns raw bytes from a client into checked values: parseRequest frames one HTTP/1.x request, and
 * the other functions decode what it carries: query or form pairs, the parameters of an OAuth
 * Authorization header and the parts of a multipart/form-data body. No function keeps state, and
 * parseRequest reads from byte 0 on each call, so it can simply be run again on the grown buffer
 * while it answers Incomplete. A refusal comes back as a ParseStatus with a short reason or as
 * nullopt, never as a partial result. multipartBoundary takes a Content-Type value and yields the
 * boundary that parseMultipart needs to split the body.
 */
#include "LocalServiceHttp.h"

#include <QStringDecoder>
#include <algorithm>

namespace LocalServiceHttp {
namespace {

// RFC 9110 section 5.6.2: the characters of a token (method, header name, parameter name).
constexpr bool isTokenChar(char c)
{
    // Letters and digits, then the fifteen punctuation marks below; space, quotes, parentheses,
    // comma, slash, colon, semicolon and angle brackets are not token characters.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is not a token, so an empty method or header name is refused.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// The value of one hexadecimal digit in either case, or -1 for any other byte, which percentDecode
// treats as a malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Strict UTF-8: a status that is not UTF-8 cannot be echoed or signed as the client meant it. A leading
// byte-order mark is part of the text, not an encoding hint.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    // On an invalid sequence the whole text is refused instead of being returned with replacement
    // characters.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isOws(char c)
{
    return c == ' ' || c == '\t';
}

// Strips spaces and tabs from both ends only; inner blanks stay, so " a b\t" gives "a b".
QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && isOws(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isOws(v.back()))
        v.chop(1);
    return v;
}

ParseResult refuse(ParseStatus status, const char *reason)
{
    return {status, QByteArray(reason)};
}

} // namespace

// A linear scan with an exact, case-sensitive comparison, so `name` must be lower case as
// parseRequest stores it; with repeated lines the first wins.
QByteArray Request::header(QByteArrayView name) const
{
    for (const auto &h : headers)
        if (h.first == name)
            return h.second;
    return {};
}

ParseResult parseRequest(QByteArrayView data, Request &request, qsizetype maxBody)
{
    // Only CR LF ends a line (RFC 9112 section 2.2). A lone CR or LF is refused at once rather than
    // waited on, so a client that ends lines otherwise learns why instead of timing out.
    const qsizetype scanned = qMin(data.size(), MaxHeaderBytes);
    // Becomes the index just past the CR LF CR LF that ends the header, or stays -1 while none has
    // been seen.
    qsizetype headerEnd = -1;
    for (qsizetype i = 0; i < scanned; ++i) {
        const char c = data[i];
        if (c == '\n' && (i == 0 || data[i - 1] != '\r'))
            return refuse(ParseStatus::Malformed, "lines must end with CR LF");
        // A CR as the very last byte received is not judged yet, since its LF may still be on the
        // way.
        if (c == '\r' && i + 1 < data.size() && data[i + 1] != '\n')
            return refuse(ParseStatus::Malformed, "lines must end with CR LF");
        // The CR LF checks above guarantee that bytes i-3 to i are CR LF CR LF here. Example: for
        // "GET / HTTP/1.1\r\n\r\n" the final LF is at 17, so headerEnd is 18 and head below is the
        // 14 bytes of the request line.
        if (c == '\n' && i >= 3 && data[i - 2] == '\n') {
            headerEnd = i + 1;
            break;
        }
    }
    // Without a header end the request is refused once MaxHeaderBytes have arrived, and is
    // otherwise Incomplete, the default ParseResult.
    if (headerEnd < 0) {
        if (data.size() >= MaxHeaderBytes)
            return refuse(ParseStatus::HeaderTooLarge, "request header too large");
        return {};
    }

    // Filled locally and moved into `request` only on Complete, so refusals and Incomplete leave
    // the caller's object as it was.
    Request r;
    const QByteArrayView head = data.first(headerEnd - 4); // without the final CR LF CR LF
    qsizetype lineStart = 0;
    bool first = true;
    qsizetype contentLength = -1;
    // `<=` lets the last line, which has no CR LF inside head, be read; lineStart then passes
    // head.size() by 2 and the loop ends.
    while (lineStart <= head.size()) {
        qsizetype lineEnd = head.indexOf("\r\n", lineStart);
        if (lineEnd < 0)
            lineEnd = head.size();
        const QByteArrayView line = head.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        // Tab is the one control character let through; DEL counts as control.
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                return refuse(ParseStatus::Malformed, "control character in the request header");

        if (first) {
            first = false;
            const qsizetype sp1 = line.indexOf(' ');
            const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
            // Exactly two spaces separate method, target and version, so "GET  / HTTP/1.1" or a
            // third space is refused.
            if (sp1 < 0 || sp2 < 0 || line.indexOf(' ', sp2 + 1) >= 0)
                return refuse(ParseStatus::Malformed, "malformed request line");
            const QByteArrayView method = line.first(sp1);
            const QByteArrayView target = line.sliced(sp1 + 1, sp2 - sp1 - 1);
            const QByteArrayView version = line.sliced(sp2 + 1);
            if (!isToken(method))
                return refuse(ParseStatus::Malformed, "malformed method");
            // Only targets starting with "/" are accepted; "*" and absolute URLs are refused.
            if (target.isEmpty() || target.front() != '/')
                return refuse(ParseStatus::Malformed, "the request target must be a path");
            // Space, control bytes, DEL, any byte above 0x7E and '#' are refused inside the
            // target.
            for (char c : target)
                if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F ||
                    c == '#')
                    return refuse(ParseStatus::Malformed, "malformed request target");
            if (version != "HTTP/1.0" && version != "HTTP/1.1")
                return refuse(ParseStatus::Malformed, "unsupported HTTP version");
            r.method = method.toByteArray();
            r.version = version.toByteArray();
            // Splits at the first '?'; hasQuery tells "/a?" with its empty query apart from "/a".
            const qsizetype q = target.indexOf('?');
            r.path = (q < 0 ? target : target.first(q)).toByteArray();
            r.hasQuery = q >= 0;
            if (q >= 0)
                r.query = target.sliced(q + 1).toByteArray();
            continue;
        }

        if (line.isEmpty())
            break; // only at the very end, which `head` excludes
        // Folded lines are obsolete and a known way to smuggle headers past a proxy (RFC 9112 5.2).
        if (isOws(line.front()))
            return refuse(ParseStatus::Malformed, "folded header line");
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || !isToken(line.first(colon)))
            return refuse(ParseStatus::Malformed, "malformed header line");
        // Names are stored lower case, so header() and the checks below ignore the case the client
        // used.
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArray value = trimmed(line.sliced(colon + 1)).toByteArray();
        // Refusing Transfer-Encoding outright leaves Content-Length as the only way a body is
        // framed.
        if (name == "transfer-encoding")
            return refuse(ParseStatus::Malformed, "Transfer-Encoding is not supported");
        // Only these four names must appear at most once; other headers may repeat and are all
        // kept.
        if ((name == "content-length" || name == "host" || name == "authorization" ||
             name == "content-type") &&
            !r.header(name).isNull())
            return refuse(ParseStatus::Malformed, "repeated header line");
        if (name == "content-length") {
            if (value.isEmpty())
                return refuse(ParseStatus::Malformed, "malformed Content-Length");
            for (char c : value)
                if (c < '0' || c > '9')
                    return refuse(ParseStatus::Malformed, "malformed Content-Length");
            // More than 18 significant digits would not fit in 64 bits, and is far too large anyway.
            qsizetype firstDigit = 0;
            // Skips leading zeros but keeps at least one digit, so "000" counts as one digit and
            // "00042" as two.
            while (firstDigit < value.size() - 1 && value[firstDigit] == '0')
                ++firstDigit;
            // The pictures' endpoints take more than the caller's limit for the rest.
            const qsizetype bodyLimit = std::max(maxBody, maxBodyFor(r.path));
            // Example: "00000000000000000000123" has 3 significant digits and is read as 123,
            // while a 19-digit value is set past the limit without conversion and refused below.
            contentLength = value.size() - firstDigit > 18 ? bodyLimit + 1 : value.toLongLong();
            if (contentLength > bodyLimit)
                return refuse(ParseStatus::BodyTooLarge, "request body too large");
        }
        r.headers.append({name, value});
    }

    // Only POST and PUT need a length; any other method without one gets an empty body.
    if (contentLength < 0) {
        if (r.method == "POST" || r.method == "PUT")
            return refuse(ParseStatus::LengthRequired, "Content-Length required");
        contentLength = 0;
    }
    // Still Incomplete until the whole body has arrived; bytes after it are not read.
    if (data.size() - headerEnd < contentLength)
        return {};
    r.body = data.sliced(headerEnd, contentLength).toByteArray();
    request = std::move(r);
    return {ParseStatus::Complete, {}};
}

std::optional<QByteArray> percentDecode(QByteArrayView text, bool plusIsSpace)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two more bytes must follow: a trailing "%4" or "%" returns nullopt, while "%41"
            // becomes "A".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // Any byte value can result, including NUL or bytes that are not UTF-8; parseForm and
            // parseOAuthAuthorization check the decoded bytes with strictUtf8 afterwards.
            out.append(char(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

std::optional<Params> parseForm(QByteArrayView text)
{
    Params params;
    if (text.isEmpty())
        return params;
    // Empty pairs from "a=1&&b=2" or a trailing "&" are skipped; repeated names are all kept in
    // order.
    for (const QByteArrayView pair : text.toByteArray().split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        // The split at "=" comes before decoding, so "%3D" stays inside a name. A pair without "="
        // is a name with an empty value ("flag" gives "flag" and ""), while "=x" is refused for
        // its empty name.
        const auto name = percentDecode(eq < 0 ? pair : pair.first(eq), true);
        const auto value = percentDecode(eq < 0 ? QByteArrayView() : pair.sliced(eq + 1), true);
        if (!name || !value || name->isEmpty())
            return std::nullopt;
        auto n = strictUtf8(*name);
        auto v = strictUtf8(*value);
        if (!n || !v)
            return std::nullopt;
        params.append({std::move(*n), std::move(*v)});
    }
    return params;
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    // Differences are OR-ed over every byte with no early exit, so the time depends only on the
    // length; a length mismatch returns at once.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool isOAuthScheme(QByteArrayView value)
{
    // The five letters in any case, then the end or a blank: "oauth realm" matches, "OAuthX" does
    // not.
    return value.size() >= 5 && value.first(5).compare("OAuth", Qt::CaseInsensitive) == 0 &&
           (value.size() == 5 || isOws(value[5]));
}

std::optional<Params> parseOAuthAuthorization(QByteArrayView value)
{
    if (!isOAuthScheme(value))
        return std::nullopt;
    Params params;
    qsizetype i = 5;
    const qsizetype n = value.size();
    const auto skipOws = [&] {
        while (i < n && isOws(value[i]))
            ++i;
    };
    // RFC 9110 section 11.2: auth-param = token BWS "=" BWS quoted-string, in a list where empty
    // elements are allowed. RFC 5849 requires the values quoted; being percent-encoded they never hold a
    // quote or a backslash, so a backslash is refused rather than unescaped.
    while (true) {
        skipOws();
        if (i >= n)
            break;
        // Empty list elements, as in OAuth , a="1",,b="2", are skipped, and "OAuth" alone gives an
        // empty list.
        if (value[i] == ',') {
            ++i;
            continue;
        }
        const qsizetype nameStart = i;
        while (i < n && isTokenChar(value[i]))
            ++i;
        if (i == nameStart)
            return std::nullopt;
        const QByteArrayView name = value.sliced(nameStart, i - nameStart);
        skipOws();
        if (i >= n || value[i] != '=')
            return std::nullopt;
        ++i;
        skipOws();
        if (i >= n || value[i] != '"')
            return std::nullopt;
        const qsizetype valueStart = ++i;
        // Also stops at a backslash, which the check below then refuses because it is not the
        // closing quote.
        while (i < n && value[i] != '"' && value[i] != '\\')
            ++i;
        if (i >= n || value[i] != '"')
            return std::nullopt;
        // With plusIsSpace false a "+" stays a plus: a value "a%20b+c" gives "a b+c".
        const auto decoded = percentDecode(value.sliced(valueStart, i - valueStart), false);
        ++i;
        if (!decoded)
            return std::nullopt;
        auto text = strictUtf8(*decoded);
        if (!text)
            return std::nullopt;
        params.append({QString::fromLatin1(name), std::move(*text)});
        skipOws();
        // After a value only a comma or the end may follow, so two pairs with no comma between
        // them are refused.
        if (i < n && value[i] != ',')
            return std::nullopt;
    }
    return params;
}

qsizetype maxBodyFor(QByteArrayView path)
{
    // An exact match or a sub-path: "/2/media/upload/x" gets MaxMediaBodyBytes, "/2/media/uploads"
    // gets MaxBodyBytes.
    return path == "/2/media/upload" || path.startsWith("/2/media/upload/") ? MaxMediaBodyBytes
                                                                            : MaxBodyBytes;
}

QByteArray multipartBoundary(QByteArrayView contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    // The media type is compared without regard to case, and a type with no parameters has no
    // boundary.
    if (semicolon < 0 ||
        trimmed(contentType.first(semicolon)).toByteArray().toLower() != "multipart/form-data")
        return QByteArray();
    QByteArrayView rest = contentType.sliced(semicolon + 1);
    while (!rest.isEmpty()) {
        const qsizetype next = rest.indexOf(';');
        const QByteArrayView param = trimmed(next < 0 ? rest : rest.first(next));
        rest = next < 0 ? QByteArrayView() : rest.sliced(next + 1);
        const qsizetype eq = param.indexOf('=');
        // Parameters other than boundary are skipped; the first boundary parameter decides,
        // whether valid or not.
        if (eq < 0 || trimmed(param.first(eq)).toByteArray().toLower() != "boundary")
            continue;
        QByteArrayView value = trimmed(param.sliced(eq + 1));
        // Quotes are removed only when both ends carry one; a value with one quote keeps it and is
        // then refused, since '"' is not in the allowed set.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.sliced(1, value.size() - 2);
        // RFC 2046 section 5.1.1: 1 to 70 characters of its set, not ending in a space.
        static constexpr QByteArrayView allowed = "'()+_,-./:=? ";
        if (value.isEmpty() || value.size() > 70 || value.back() == ' ')
            return QByteArray();
        for (char c : value)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  allowed.contains(c)))
                return QByteArray();
        return value.toByteArray();
    }
    return QByteArray();
}

namespace {

// The value of `param` in a Content-Disposition value such as: form-data; name="media"; filename="a.png".
// Quoted values end at the next quote; a backslash is not an escape here (browsers send none).
std::optional<QByteArray> dispositionParam(QByteArrayView value, QByteArrayView param, bool *found)
{
    *found = false;
    // Scanning starts after the first ';', which skips the disposition type such as form-data.
    qsizetype i = value.indexOf(';');
    while (i >= 0 && i < value.size()) {
        ++i;
        while (i < value.size() && isOws(value[i]))
            ++i;
        const qsizetype eq = value.indexOf('=', i);
        if (eq < 0)
            return std::nullopt;
        // The whole parameter name is compared in lower case, so asking for "name" never matches
        // "filename".
        const QByteArray name = trimmed(value.sliced(i, eq - i)).toByteArray().toLower();
        qsizetype at = eq + 1;
        while (at < value.size() && isOws(value[at]))
            ++at;
        QByteArrayView v;
        // A quoted value runs to the next quote, an unquoted one to the next ';' and is trimmed;
        // an unclosed quote or a parameter without '=' gives nullopt.
        if (at < value.size() && value[at] == '"') {
            const qsizetype close = value.indexOf('"', at + 1);
            if (close < 0)
                return std::nullopt;
            v = value.sliced(at + 1, close - at - 1);
            i = value.indexOf(';', close);
        } else {
            const qsizetype end = value.indexOf(';', at);
            v = trimmed(end < 0 ? value.sliced(at) : value.sliced(at, end - at));
            i = end;
        }
        if (name == param) {
            *found = true;
            return v.toByteArray();
        }
    }
    return QByteArray();
}

} // namespace

std::optional<QList<FormPart>> parseMultipart(QByteArrayView body, QByteArrayView boundary)
{
    if (boundary.isEmpty())
        return std::nullopt;
    // Example: boundary "b" with body "--b\r\nContent-Disposition: form-data;
    // name=\"x\"\r\n\r\nhi\r\n--b--" yields one part named x whose data is "hi".
    const QByteArray delimiter = "--" + boundary.toByteArray();
    // The body starts with the first delimiter (a preamble before it is allowed and ignored).
    qsizetype at = body.startsWith(delimiter) ? 0 : body.indexOf("\r\n" + delimiter);
    if (at < 0)
        return std::nullopt;
    // A delimiter found after a preamble is preceded by CR LF; stepping past it leaves at on the
    // delimiter itself, as when the body starts with one.
    if (at > 0)
        at += 2;
    const QByteArray next = "\r\n" + delimiter;
    QList<FormPart> parts;
    for (;;) {
        // at points at a delimiter here: the first one, or the one right after the CR LF that
        // ended the previous part.
        at += delimiter.size();
        if (body.sliced(at).startsWith("--"))
            return parts; // the closing delimiter; an epilogue after it is ignored
        if (!body.sliced(at).startsWith("\r\n"))
            return std::nullopt;
        at += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", at);
        const qsizetype partEnd = body.indexOf(next, at);
        // The part's header must end before the next delimiter; a part without one, or a body with
        // no further delimiter, is refused.
        if (headerEnd < 0 || partEnd < 0 || headerEnd > partEnd)
            return std::nullopt;
        FormPart part;
        bool disposition = false;
        const QByteArrayView head = body.sliced(at, headerEnd - at);
        for (qsizetype lineStart = 0; lineStart <= head.size();) {
            qsizetype lineEnd = head.indexOf("\r\n", lineStart);
            if (lineEnd < 0)
                lineEnd = head.size();
            const QByteArrayView line = head.sliced(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;
            const qsizetype colon = line.indexOf(':');
            // A header line without a colon or with an empty name is refused; names other than the
            // two below are ignored.
            if (colon <= 0)
                return std::nullopt;
            const QByteArray name = line.first(colon).toByteArray().toLower();
            const QByteArrayView value = trimmed(line.sliced(colon + 1));
            if (name == "content-disposition") {
                const qsizetype semicolon = value.indexOf(';');
                if (trimmed(semicolon < 0 ? value : value.first(semicolon)).toByteArray().toLower() !=
                    "form-data")
                    return std::nullopt;
                bool found = false;
                // dispositionParam resets `found` on each call, so the flag is reused for
                // "filename" below.
                const auto partName = dispositionParam(value, "name", &found);
                if (!partName || !found || partName->isEmpty())
                    return std::nullopt;
                part.name = *partName;
                const auto file = dispositionParam(value, "filename", &found);
                if (!file)
                    return std::nullopt;
                if (found)
                    part.filename = file->isNull() ? QByteArray("") : *file;
                disposition = true;
            } else if (name == "content-type") {
                part.contentType = value.toByteArray();
            }
        }
        if (!disposition)
            return std::nullopt;
        // The data lies between the blank line and the CR LF before the next delimiter; that CR LF
        // belongs to the delimiter and is left out.
        part.data = body.sliced(headerEnd + 4, partEnd - headerEnd - 4).toByteArray();
        parts.append(std::move(part));
        // Skipping that CR LF puts at on the next delimiter for the next round.
        at = partEnd + 2;
    }
}

} // namespace LocalServiceHttp
