#include "HttpDate.h"

#include <QDateTime>
#include <QLocale>

namespace Vaziv::Http {

QByteArray httpDate(qint64 secs)
{
    // The C locale: day and month names in English whatever the user's language.
    return QLocale::c()
        .toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC), u"ddd, dd MMM yyyy HH:mm:ss 'GMT'")
        .toLatin1();
}

std::optional<qint64> parseHttpDate(QByteArrayView value)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT". Date and time are read apart and joined in UTC, so that no local
    // time zone (and none of its gaps) takes part.
    const QString text = QString::fromLatin1(value.trimmed());
    if (text.size() != 29 || text.mid(3, 2) != u", " || text.at(16) != u' ' || text.mid(25) != u" GMT")
        return std::nullopt;
    const QLocale c = QLocale::c();
    const QDate date = c.toDate(text.mid(5, 11), QStringLiteral("dd MMM yyyy"));
    const QTime time = QTime::fromString(text.mid(17, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid() ||
        c.dayName(date.dayOfWeek(), QLocale::ShortFormat) != text.left(3))
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
}

} // namespace Vaziv::Http
