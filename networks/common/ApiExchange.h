#pragma once

#include "HttpCli.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// One request to another network's web interface (Mastodon's REST interface, Bluesky's XRPC), over the
// program's own exchange: HTTP/1.0, one connection per request, the same proxy and TLS rules as the service's
// requests. Header lines that carry credentials go with the first request only and are never logged.
namespace Vaziv::Networks {

struct ApiRequest
{
    QByteArray method = "GET"; ///< "GET" or "POST"
    QString url;               ///< absolute http or https address
    QStringList headers;       ///< whole header lines without line ends ("Authorization: Bearer ...")
    QString contentType;       ///< a POST's body type
    QByteArray body;           ///< a POST's body
    /// Whether a redirect is followed: only for requests that carry no credentials and change nothing.
    bool followRedirects = false;
    /// Reply header fields to keep for the caller (any case), such as "X-RateLimit-Reset".
    QList<QByteArray> keepHeaders;
};

struct ApiReply
{
    int status = 0;                                   ///< 0 when no status line was read
    QByteArray body;                                  ///< the whole body, when one arrived
    THttpCli::Error error = THttpCli::Error::NoError; ///< why no whole reply arrived
    QString errorString;                              ///< a readable reason for `error`
    bool requestWritten = false;                      ///< whether the peer may have seen the request
    QHash<QByteArray, QByteArray> headers;            ///< the kept fields, by the name asked for

    /// A whole reply arrived, whatever its status.
    bool answered() const { return error == THttpCli::Error::NoError && status != 0; }
};

/// The user agent of these requests: the program's name and version.
QString apiUserAgent();

/// Whether `host` is this machine ("localhost" or a loopback address): the one place a server is reached
/// over plain http, as a login would travel in the clear anywhere else.
bool isLoopbackHost(const QString &host);

/// Why `server` cannot be where an account's requests go, or empty when it can: https, or plain http to this
/// machine; no user name or password, path, query or fragment; a port from 1 to 65535 when one is given.
/// Checked at every use, since the accounts file may have been edited since the login.
QString serverProblem(const QUrl &server);

/// Whether a token can go in an Authorization header as it is: no quote, no control character.
bool fitsHeader(QStringView token);

/// The JSON object a reply's body holds; nullopt for anything else.
std::optional<QJsonObject> jsonObjectOf(QByteArrayView body);

/// One exchange at a time. finished() comes once per start(), always from a later turn of the event loop,
/// also when the request cannot start at all; never after abort() or a newer start().
class ApiExchange : public QObject
{
    Q_OBJECT
public:
    explicit ApiExchange(QObject *parent = nullptr);
    ~ApiExchange() override;

    void start(const ApiRequest &request);
    void abort();
    bool busy() const { return !exchange.isNull() || pendingFailure; }

    /// Milliseconds without progress, and in all, after which an exchange gives up.
    void setTimeouts(int idleMs, int deadlineMs)
    {
        idleTimeout = idleMs;
        deadline = deadlineMs;
    }

Q_SIGNALS:
    void finished(const Vaziv::Networks::ApiReply &reply);

private:
    void ended(THttpCli *sender, THttpCli::Error error);
    void fail(quint64 current, const QString &why);
    void release();

    QPointer<THttpCli> exchange;
    QList<QByteArray> keep;
    quint64 generation = 0;
    bool pendingFailure = false;
    int idleTimeout = 30000;
    int deadline = 120000;
};

} // namespace Vaziv::Networks
