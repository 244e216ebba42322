#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

class TwitterCli;

namespace TestSupport {

/// A consumer pair of the service's shapes (22 and 43 letters and digits), for the tests that need one.
inline const QString ConsumerKey = QStringLiteral("AbCdEfGhIjKlMnOpQrStUv");
inline const QString ConsumerSecret = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789xyz");

/// Puts that pair into VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET, where the window reads its own.
void useConsumerPair();

/// A client with the consumer pair "ck"/"cs" and the stored login "at"/"ats", its endpoints on `base`
/// (VAZIV_API_BASE is set to it).
std::unique_ptr<TwitterCli> clientFor(const QString &base);

/// The name="value" pairs of an "Authorization: OAuth ..." line, in the order they stand.
QList<QPair<QString, QString>> authorizationParams(const QString &line);

/// The value of `name` in an Authorization line, or a null string.
QString authorizationParam(const QString &line, const QString &name);

/// Reads the local service's authorization page at `address` as a browser would, without blocking the
/// event loop the service may run on, and returns the PIN it shows (empty when there is none).
QString fetchAuthorizationPin(const QString &address);

/// Likewise for the local Mastodon side's authorization page: the code it shows (empty when there is none).
QString fetchAuthorizationCode(const QString &address);

} // namespace TestSupport
