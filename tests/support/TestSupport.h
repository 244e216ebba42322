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

} // namespace TestSupport
