/*
 * Builds multipart/form-data bodies and picks boundaries that occur in none of their parts.
 * Callers are expected to pass the same parts' data to newBoundary and then the chosen boundary to
 * multipartBody.
 */
#include "Multipart.h"

#include <QRandomGenerator>

#include <algorithm>

namespace Vaziv::Networks {

QByteArray multipartBody(const QList<FormPart> &parts, const QByteArray &boundary)
{
    // The reserve is only an estimate: 8 covers the closing line's dashes and CR LF, and 120 per
    // part covers the fixed header text. Going over it only costs a reallocation.
    qsizetype size = boundary.size() + 8;
    for (const FormPart &part : parts)
        size += part.data.size() + part.name.size() + part.filename.size() + part.contentType.size() + 120;
    QByteArray body;
    body.reserve(size);
    for (const FormPart &part : parts) {
        body += "--" + boundary + "\r\n";
        // Names and filenames are written between the quotes as given, with no escaping.
        body += "Content-Disposition: form-data; name=\"" + part.name + '"';
        if (!part.filename.isEmpty())
            body += "; filename=\"" + part.filename + '"';
        body += "\r\n";
        if (!part.contentType.isEmpty())
            body += "Content-Type: " + part.contentType + "\r\n";
        body += "\r\n";
        body += part.data;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray newBoundary(const QList<QByteArrayView> &content)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Draws again until the boundary is found in no part; each round makes 40 picks from 62
    // characters.
    for (;;) {
        QByteArray boundary(40, Qt::Uninitialized);
        for (char &c : boundary)
            c = alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
        // RFC 2046 section 5.1.1: the boundary must not occur in the parts. 62^40 makes a clash a
        // matter of principle, but a picture is outside input.
        const bool clash = std::any_of(content.begin(), content.end(),
                                       [&](QByteArrayView part) { return part.contains(boundary); });
        if (!clash)
            return boundary;
    }
}

} // namespace Vaziv::Networks
