#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// The body of a multipart/form-data request (RFC 7578), as the networks' uploads send pictures.
namespace Vaziv::Networks {

/// A part of a multipart/form-data body (RFC 7578).
struct FormPart
{
    QByteArray name;
    QByteArray data;
    QByteArray filename;    ///< empty for a plain field
    QByteArray contentType; ///< empty for a plain field
};

/// The body of `parts` between `boundary` lines, each part with its Content-Disposition (and Content-Type
/// for a file), CR LF line ends throughout, the closing boundary last.
QByteArray multipartBody(const QList<FormPart> &parts, const QByteArray &boundary);
/// A boundary of 40 random letters and digits that occurs nowhere in `content`.
QByteArray newBoundary(const QList<QByteArrayView> &content);

} // namespace Vaziv::Networks
