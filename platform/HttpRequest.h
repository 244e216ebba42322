#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// The request side of the exchange, as a pure function, so that what goes on the wire can be checked
// without a connection.
namespace Vaziv::Http {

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
/// "User-Agent", "Host", "Content-Length" and the extra line, in this order, each ending in CR LF and left
/// out when its value is empty, then the empty line. Nothing else is sent: no Connection, Accept-Encoding,
/// Accept-Language, Pragma or Cookie line. Returns a null array when a value holds a CR, an LF or a NUL,
/// which would let it start a header line of its own.
QByteArray requestHeader(const RequestValues &values);

} // namespace Vaziv::Http
