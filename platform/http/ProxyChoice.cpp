#include "ProxyChoice.h"

#include <QHostAddress>

namespace Vaziv::Http {

namespace {

// The first of the variables `lower` and its upper-case form that is set and not empty.
QString variable(const QProcessEnvironment &env, const QString &lower, QString *name)
{
    for (const QString &candidate : {lower, lower.toUpper()}) {
        const QString value = env.value(candidate).trimmed();
        if (!value.isEmpty()) {
            *name = candidate;
            return value;
        }
    }
    return {};
}

bool alwaysDirect(const QString &host)
{
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// `host` without a trailing dot, in lower case, without the brackets of an IPv6 address.
QString plainHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.sliced(1, host.size() - 2);
    while (host.endsWith(u'.'))
        host.chop(1);
    return host;
}

} // namespace

QString ProxyChoice::peer() const
{
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

QByteArray ProxyChoice::basicCredentials() const
{
    return "Basic " + (user + u':' + password).toUtf8().toBase64();
}

bool bypassesProxy(const QString &host, const QString &list)
{
    const QString name = plainHost(host);
    const QHostAddress address(name);
    for (QString entry : list.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == QLatin1String("*"))
            return true;
        // "[::1]:8080" and "name:8080": the port does not narrow the match.
        if (entry.startsWith(u'[')) {
            entry = entry.sliced(0, entry.indexOf(u']') + 1);
        } else if (entry.count(u':') == 1) {
            entry.truncate(entry.indexOf(u':'));
        }
        entry = plainHost(entry);
        while (entry.startsWith(u'.'))
            entry.remove(0, 1);
        if (entry.isEmpty())
            continue;
        const QHostAddress entryAddress(entry);
        if (!entryAddress.isNull() || !address.isNull()) {
            if (!entryAddress.isNull() && entryAddress == address)
                return true;
            continue;
        }
        if (name == entry || name.endsWith(u'.' + entry))
            return true;
    }
    return false;
}

ProxyChoice chooseProxy(const QUrl &url, const QProcessEnvironment &env)
{
    ProxyChoice choice;
    const QString host = plainHost(url.host());
    if (host.isEmpty() || alwaysDirect(host))
        return choice;
    QString name;
    QString value;
    if (url.scheme() == QLatin1String("https"))
        value = variable(env, QStringLiteral("https_proxy"), &name);
    else if (url.scheme() == QLatin1String("http"))
        value = variable(env, QStringLiteral("http_proxy"), &name);
    else
        return choice;
    if (value.isEmpty())
        value = variable(env, QStringLiteral("all_proxy"), &name);
    if (value.isEmpty())
        return choice;
    QString exempt;
    const QString noProxy = variable(env, QStringLiteral("no_proxy"), &exempt);
    if (bypassesProxy(host, noProxy))
        return choice;

    choice.setting = name;
    if (!value.contains(QLatin1String("://")))
        value.prepend(QLatin1String("http://"));
    // The credentials end at the last "@": a password often holds a "/", "#" or "?" that its writer left
    // unencoded, and read by the URL rules the address would end there, putting the password's first part
    // in the place of the host and port, which every reason and log line names.
    const qsizetype authority = value.indexOf(QLatin1String("://")) + 3;
    const qsizetype at = value.lastIndexOf(u'@');
    QString userInfo;
    if (at >= authority) {
        userInfo = value.sliced(authority, at - authority);
        value.remove(authority, at + 1 - authority);
    }
    const QUrl proxy(value, QUrl::StrictMode);
    if (!proxy.isValid()) {
        choice.unusable = "it is not a valid address";
        return choice;
    }
    if (proxy.scheme().toLower() != QLatin1String("http")) {
        choice.unusable = "only http:// proxies are supported";
        return choice;
    }
    choice.host = plainHost(proxy.host());
    if (choice.host.isEmpty()) {
        choice.unusable = "it names no host";
        return choice;
    }
    const int port = proxy.port(1080);
    if (port <= 0 || port > 65535) {
        choice.unusable = "it names no usable port";
        return choice;
    }
    choice.port = quint16(port);
    choice.credentials = !userInfo.isEmpty();
    const qsizetype colon = userInfo.indexOf(u':');
    choice.user = QUrl::fromPercentEncoding(userInfo.left(colon).toUtf8());
    if (colon >= 0)
        choice.password = QUrl::fromPercentEncoding(userInfo.sliced(colon + 1).toUtf8());
    return choice;
}

} // namespace Vaziv::Http
