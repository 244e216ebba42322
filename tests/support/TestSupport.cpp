#include "TestSupport.h"

#include <QRegularExpression>

namespace TestSupport {

QList<QPair<QString, QString>> authorizationParams(const QString &line)
{
    QList<QPair<QString, QString>> params;
    static const QRegularExpression pair(QStringLiteral("([a-z_]+)=\"([^\"]*)\""));
    for (auto it = pair.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        params.append({m.captured(1), m.captured(2)});
    }
    return params;
}

QString authorizationParam(const QString &line, const QString &name)
{
    for (const auto &p : authorizationParams(line))
        if (p.first == name)
            return p.second;
    return {};
}

} // namespace TestSupport
