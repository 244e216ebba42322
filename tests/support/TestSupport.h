#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace TestSupport {

/// The name="value" pairs of an "Authorization: OAuth ..." line, in the order they stand.
QList<QPair<QString, QString>> authorizationParams(const QString &line);

/// The value of `name` in an Authorization line, or a null string.
QString authorizationParam(const QString &line, const QString &name);

/// Reads the local service's authorization page at `address` as a browser would, without blocking the
/// event loop the service may run on, and returns the PIN it shows (empty when there is none).
QString fetchAuthorizationPin(const QString &address);

} // namespace TestSupport
