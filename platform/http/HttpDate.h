#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The date of an HTTP header line (RFC 9110 section 5.6.7): what the service's clock said when it
// answered, which the client compares with its own.
namespace Vaziv::Http {

/// `secs` since 1970-01-01 00:00:00 UTC as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
QByteArray httpDate(qint64 secs);

/// The seconds since 1970 of an IMF-fixdate, or nullopt when `value` is not one. The obsolete forms of
/// RFC 850 and asctime are not read: a peer that sends them gets no clock correction.
std::optional<qint64> parseHttpDate(QByteArrayView value);

} // namespace Vaziv::Http
