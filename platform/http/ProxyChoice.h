#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

// Which proxy an exchange goes through, read from the environment the way curl and Python read it, as a
// pure function of the address and the variables, so that every rule can be checked without a connection.
namespace Vaziv::Http {

/// The proxy in front of one address. An empty host means a direct connection.
struct ProxyChoice
{
    QString setting;  ///< the variable it came from ("https_proxy", "ALL_PROXY", ...); empty when direct
    QString host;     ///< the proxy's host name or address, without brackets
    quint16 port = 0; ///< the proxy's port; 1080 when its address names none, as curl assumes
    QString user;     ///< percent-decoded; empty without credentials
    QString password; ///< percent-decoded; never shown or logged
    bool credentials = false; ///< the address had a user part ("user@" or "user:password@")
    /// Set when the variable names a proxy that cannot be used (not an http:// proxy, no host, a bad
    /// port): the exchange then fails rather than going around the proxy the user asked for.
    const char *unusable = nullptr;

    bool direct() const { return setting.isEmpty(); }
    /// "host:port" (an IPv6 address in brackets), for messages and the log; never holds the credentials.
    QString peer() const;
    /// The value of a "Proxy-Authorization: " line: "Basic " and base64 of "user:password".
    QByteArray basicCredentials() const;
};

/// The proxy for `url` under `env`. "https" addresses use https_proxy, "http" addresses http_proxy, both
/// fall back to all_proxy; each name is read in lower case first, then in upper case, and an empty value
/// counts as unset. A proxy address may omit "http://" and its port. Loopback addresses, "localhost" and
/// names below ".localhost" never go through a proxy, nor do hosts matched by no_proxy (or NO_PROXY): a
/// comma-separated list of host names, each matching itself and every name below it (a leading dot is
/// ignored), IP addresses that must match exactly, or "*" for every host.
ProxyChoice chooseProxy(const QUrl &url, const QProcessEnvironment &env);

/// Whether the no_proxy list `list` holds `host`.
bool bypassesProxy(const QString &host, const QString &list);

} // namespace Vaziv::Http
