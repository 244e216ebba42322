/*
 * Builds the bytes of an outgoing HTTP request. requestBytes passes an OutgoingRequest through
 * requestValues to requestHeader and appends the body. requestHeader writes the header lines in a
 * fixed order, and any unusable value makes the whole result a null array.
 */
#include "HttpRequest.h"

namespace Vaziv::Http {

QByteArray requestTarget(const QUrl &url)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    return target;
}

QByteArray hostValue(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal contains colons, so it is bracketed to keep a port suffix readable.
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    const int port = url.port(defaultPort);
    // Only a port other than the scheme's default is written, so https on 8443 gives "h:8443".
    if (port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

QUrl redirectTarget(const QUrl &current, const QByteArray &location)
{
    return current.resolved(QUrl::fromEncoded(location));
}

QByteArray requestHeader(const RequestValues &values)
{
    QByteArray header;
    bool unsafe = false;
    const auto line = [&](const char *name, const QByteArray &value) {
        // An empty value drops its whole line, as with an empty Referer. A Content-Length of 0 is
        // still written, since "0" is not empty.
        if (value.isEmpty())
            return;
        // A CR, LF or NUL in any value could start a new line, so the whole header is refused at
        // the end.
        if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
            unsafe = true;
        header += name;
        header += value;
        header += "\r\n";
    };
    const bool post = values.method == "POST";

    line("", values.method + ' ' + requestTarget(values.url) + " HTTP/" + values.version.toUtf8());
    line("Accept: ", values.accept.toUtf8());
    line("Referer: ", values.referer.toUtf8());
    if (post)
        line("Content-Type: ", values.contentType.toUtf8());
    line("User-Agent: ", values.agent.toUtf8());
    line("Host: ", hostValue(values.url));
    if (post)
        line("Content-Length: ", QByteArray::number(values.contentLength));
    line("", values.extraLine.toUtf8());
    for (const QString &more : values.moreLines)
        line("", more.toUtf8());
    header += "\r\n";
    // The result is null, not just empty, so requestBytes can tell refusal apart with isNull.
    return unsafe ? QByteArray() : header;
}

RequestValues requestValues(const OutgoingRequest &request)
{
    RequestValues values;
    values.method = request.method;
    values.url = QUrl(request.url);
    values.version = defaultVersion();
    values.accept = request.accept;
    values.referer = request.referer;
    values.contentType = request.contentType;
    values.agent = defaultAgent();
    values.extraLine = request.authorization;
    values.contentLength = request.body.size();
    return values;
}

QByteArray requestBytes(const OutgoingRequest &request)
{
    const QByteArray header = requestHeader(requestValues(request));
    return header.isNull() ? QByteArray() : header + request.body;
}

} // namespace Vaziv::Http
