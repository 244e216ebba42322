#pragma once

#include "HttpRequest.h"

#include <QObject>
#include <QString>

#include <stdexcept>

class QIODevice;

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
/// Outcome: OnDocEnd once per reply body (complete, or cut by the close), then OnRequestDone once per
/// exchange from a later turn of the event loop. An exchange that ends without a body (transport failure,
/// bodiless reply, a redirect too many, a time-out, a body larger than Vaziv::Http::MaxBodyBytes) raises
/// OnRequestDone alone, with error() telling why.
/// Destroying the object aborts the connection and raises nothing; the streams are never released here.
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
    };
    Q_ENUM(Error)

    explicit THttpCli(QObject *parent = nullptr);
    ~THttpCli() override;

    // Request settings, read when the request starts.
    QString URL;             ///< its path and query become the request target
    QString ExtraSendHeader; ///< one more header line, sent last, first request only
    QString Reference;       ///< value of "Referer: "; no such line when empty
    QString Accept = Vaziv::Http::DefaultAccept.toString();
    QString Agent = Vaziv::Http::DefaultAgent.toString();
    QString RequestVer = Vaziv::Http::DefaultVersion.toString();
    QString ContentTypePost = Vaziv::Http::FormContentType.toString();
    bool FollowRelocation = true;
    int LocationChangeMaxCount = 5;
    /// Milliseconds without progress after which the exchange gives up; 0 waits for ever.
    int Timeout = 30000;

    QIODevice *RcvdStream = nullptr; ///< receives the reply body, chunked coding removed; not owned
    QIODevice *SendStream = nullptr; ///< a POST's body, sent from its position to its end; not owned

    /// The status of the last status line read; 0 until one has been read.
    int StatusCode() const { return statusCode; }
    Error error() const { return lastError; }
    /// A readable reason for error(); empty while there is none.
    QString errorString() const { return lastErrorString; }

    /// Start the request as a GET or a POST and return at once. Throws EHttpException when the object is
    /// busy, a POST has no send stream, or the address cannot be used (scheme, host).
    void GetASync();
    void PostASync();

    /// Ends the exchange at once without raising anything.
    void Abort();

Q_SIGNALS:
    void OnDocEnd(THttpCli *sender);
    void OnRequestDone(THttpCli *sender, THttpCli::Error error);

private:
    class Private;
    Private *d = nullptr;
    int statusCode = 0;
    Error lastError = Error::NoError;
    QString lastErrorString;
    friend class Private;
};
