#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The request side of the exchange, as a pure function, so that what goes on the wire can be checked
// without a connection.
namespace Vaziv::Http {

// The exchange's defaults. The service's historical client sent these exact values, and peers and logs
// that tell clients apart by them expect the same bytes, so they stay as they are however dated they look.
inline QString defaultAccept()
{
    return QStringLiteral("image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
}
inline QString defaultAgent()
{
    return QStringLiteral("Mozilla/4.0 (compatible; ICS)");
}
inline QString defaultVersion()
{
    return QStringLiteral("1.0");
}
inline QString formContentType()
{
    return QStringLiteral("application/x-www-form-urlencoded");
}

/// One request as its sender built it, before any connection: everything that differs from one request
/// to the next. The exchange adds only its version, user agent, Host and Content-Length lines.
struct OutgoingRequest
{
    QByteArray method;     ///< "GET" or "POST"
    QString url;           ///< the absolute http or https address
    QString authorization; ///< the whole header line with its name, no line end; empty for none
    QString referer;       ///< empty for no Referer line
    QString accept;        ///< empty for no Accept line
    QString contentType;   ///< the body's type; sent with a POST only
    QByteArray body;       ///< sent after the header, exactly these bytes; a GET has none
};

struct RequestValues
{
    QByteArray method; ///< "GET" or "POST"; only a POST carries Content-Type and Content-Length
    QUrl url;          ///< an absolute http or https address
    QString version;   ///< the x.y of " HTTP/x.y"
    QString accept;
    QString referer;
    QString contentType;
    QString agent;
    QString extraLine;        ///< one more header line without a line end, sent last; empty for none
    QStringList moreLines;    ///< further header lines without line ends, sent after extraLine
    qint64 contentLength = 0; ///< POST only: the number of body bytes that follow the header
};

/// The target of the request line: the path of `url` with its query, "/" when it has no path.
QByteArray requestTarget(const QUrl &url);

/// The value of the Host line: the host, with ":" and the port only when `url` names a port that is not
/// its scheme's default (80 for http, 443 for https). An IPv6 address is put in brackets.
QByteArray hostValue(const QUrl &url);

/// The address that the Location value `location` of a reply to a request for `current` leads to: a URI
/// reference resolved against the address of that request (RFC 9110 section 10.2.2). The result may still be
/// unusable (invalid, not http or https, no host); the caller checks it as it checks any address.
QUrl redirectTarget(const QUrl &current, const QByteArray &location);

/// The request header of an HTTP/1.0 exchange: the request line, then "Accept", "Referer", "Content-Type",
/// "User-Agent", "Host", "Content-Length", the extra line and the further lines, in this order, each ending
/// in CR LF and left out when its value is empty, then the empty line. Nothing else is sent: no Connection,
/// Accept-Encoding, Accept-Language, Pragma or Cookie line. Returns a null array when a value holds a CR, an
/// LF or a NUL, which would let it start a header line of its own.
QByteArray requestHeader(const RequestValues &values);

/// The header values the exchange sends for `request`: its own, with the default version and user agent.
RequestValues requestValues(const OutgoingRequest &request);

/// The exact bytes the exchange writes for `request` on its first connection: requestHeader() of
/// requestValues(), then the body. Null when a header value would break a line (see requestHeader).
QByteArray requestBytes(const OutgoingRequest &request);

} // namespace Vaziv::Http
