#pragma once

#include "HttpReply.h"
#include "HttpRequest.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

class QIODevice;
class QUrl;

/// Raised by THttpCli::GetASync and THttpCli::PostASync when a request cannot be started.
class EHttpException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One asynchronous HTTP/1.0 exchange, driven by the event loop of the thread that created it: name
/// resolution, connecting (TLS with certificate and host-name verification for "https"), sending and
/// receiving never block. One connection per request, closed after the reply.
///
/// The proxy comes from the environment by the rules of chooseProxy in ProxyChoice.h alone; Qt's
/// application proxy never applies to the exchange's sockets. Through a proxy, the
/// exchange opens a tunnel with CONNECT, for https and http addresses alike, so that the origin gets the
/// very same request bytes and the proxy sees none of them; the proxy's credentials go on the CONNECT
/// request only. TLS sessions are kept per origin for the whole process and offered to the next
/// connection to the same origin, which the origin may resume; the certificate checks are the same.
///
/// Outcome: OnDocEnd once per reply body, then OnRequestDone once per exchange from a later turn of the
/// event loop. A body is whole when its Content-Length is met, at its last chunk, or at the close when it has
/// neither. An exchange that ends without a whole body (transport failure, a body cut short by the close or
/// a reset, bodiless reply, a redirect too many, a time-out, a body larger than MaxBody)
/// raises OnRequestDone alone, with error() telling why.
/// Destroying the object aborts the connection and raises nothing. It never releases the streams itself;
/// an owner that makes them its children has them go with it.
class THttpCli : public QObject
{
    Q_OBJECT
public:
    enum class Error {
        NoError,
        InvalidUrl,
        HostNotFound,
        ConnectionRefused,
        ConnectionLost,
        TlsFailed,
        MalformedReply,
        NoBody,
        TooManyRedirects,
        Timeout,
        ReplyTooLarge,
        ProxyFailed, ///< the proxy cannot be used or reached, or it refused the tunnel
    };
    Q_ENUM(Error)

    explicit THttpCli(QObject *parent = nullptr);
    ~THttpCli() override;

    // Request settings, read when the request starts.
    QString URL;              ///< its path and query become the request target
    QString ExtraSendHeader;  ///< one more header line, sent last, first request only
    QStringList ExtraHeaders; ///< further header lines after it, first request only
    QString Reference;        ///< value of "Referer: "; no such line when empty
    QString Accept = Vaziv::Http::defaultAccept();
    QString Agent = Vaziv::Http::defaultAgent();
    QString RequestVer = Vaziv::Http::defaultVersion();
    QString ContentTypePost = Vaziv::Http::formContentType();
    /// Whether a bodiless 301, 302, 303, 307 or 308 reply with a Location line is followed (never from https
    /// to http); a Location line on any other reply is no redirect.
    bool FollowRelocation = true;
    int LocationChangeMaxCount = 5;
    /// Milliseconds without progress after which the exchange gives up; 0 waits for ever.
    int Timeout = 30000;
    /// Milliseconds the whole exchange may take, redirects included, after which it gives up with
    /// Error::Timeout however steadily bytes arrive; 0 waits for ever.
    int Deadline = 120000;
    /// The largest body taken, in bytes; a larger one ends the exchange with Error::ReplyTooLarge.
    qint64 MaxBody = Vaziv::Http::MaxBodyBytes;

    QIODevice *RcvdStream = nullptr; ///< receives the reply body, chunked coding removed; not owned
    QIODevice *SendStream = nullptr; ///< a POST's body, sent from its position to its end; not owned

    /// The status of the last status line read; 0 until one has been read.
    int StatusCode() const;
    /// The value of the field `name` (any case) in the last reply head read, such as Date or
    /// x-rate-limit-reset; a null array when it has none or no head has been read.
    QByteArray ReplyHeader(QByteArrayView name) const;
    Error error() const;
    /// A readable reason for error(); empty while there is none.
    QString errorString() const;
    /// Whether any byte of the request (not of a proxy's CONNECT) has been written to the connection
    /// since the request started. An exchange that ends without a reply and without it was never seen by
    /// the origin; one that ends without a reply after it may have been acted on.
    bool requestWritten() const;

    /// Start the request as a GET or a POST and return at once. Throws EHttpException when the object is
    /// busy, a POST has no send stream, or the address cannot be used (scheme, host).
    void GetASync();
    void PostASync();

    /// Ends the exchange at once without raising anything.
    void Abort();

    /// Drops every TLS session kept for a later connection: the next one to each origin does a full
    /// handshake.
    static void forgetTlsSessions();

    /// Makes a connection to the origin of `url` ahead of a request, as a request to it would (the proxy's
    /// tunnel where one is set, TLS with the same checks), and holds it for `holdMs` from the last call for
    /// it. The next exchange to the same origin by the same route writes its request on it at once,
    /// instead of making its own; the request and its bytes are the same either way, one per connection.
    /// At most `count` per origin and route (one for each request that will go there at once, as two
    /// accounts on one server post together); nothing happens while as many are held or being made but the
    /// hold renewed. One that cannot be made, closes, or is not taken in time is let go without a word.
    static void prepareConnection(const QUrl &url, int holdMs = 30000, int count = 1);
    /// Lets go of every connection made ahead, and of those being made.
    static void dropPreparedConnections();
    /// How many connections made ahead are ready for a request.
    static int preparedConnections();

Q_SIGNALS:
    void OnDocEnd(THttpCli *sender);
    void OnRequestDone(THttpCli *sender, THttpCli::Error error);

private:
    static void prepareOne(const QUrl &url, const QString &route, int holdMs);

    class Private;
    std::unique_ptr<Private> d;
};
