#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class THttpCli;

/// The kind of the last request issued.
enum TwitterRequests { trDummy, trRequestToken, trRequestAccess, trTwit };

/// RFC 3986 percent-encoding over UTF-8, as OAuth 1.0 prescribes (RFC 5849 section 3.6): the unreserved
/// characters A-Z, a-z, 0-9, "-", ".", "_", "~" stand for themselves, every other byte becomes "%XX" with
/// upper-case hexadecimal digits. A space is %20, never "+". An unpaired surrogate is encoded as U+FFFD.
QString PercentEncode(const QString &text);

/// Whole seconds since 1970-01-01 00:00:00 UTC, truncated. 64 bits wide, so it stays right after 2038.
qint64 UnixTimeUTC();

/// The OAuth 1.0 client for the service, in the out-of-band flow with a PIN. Operations take their inputs
/// from the public fields and leave their results there; requests return once their exchange has started,
/// and every request ends in exactly one OnReqDone, with LastReq and LastHttpStatus telling the outcome.
/// That completion comes from the event loop, except for a request whose exchange cannot start at all:
/// it completes inside the request operation, before that returns, so a handler must expect to run there.
/// A handler may start the next request; it must not destroy the client itself (deleteLater() it).
class TwitterCli : public QObject
{
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TwitterCli *Sender)>;

protected:
    TNotifyEvent FOnReqDone;

public:
    QString ConsumerKey;
    QString ConsumerSecret;
    QString OAuthToken;
    QString OAuthTokenSecret;
    QString AccessToken;
    QString AccessTokenSecret;
    QString AccessUserID;
    QString AccessScreenName;
    QString URLRequestToken;
    QString URLRequestAccess;
    QString URLTwit;
    QString SignBase;
    QString TStamp;
    QString Nonce;
    QString Signature;
    QByteArray Postvars;
    THttpCli *HTTPClient = nullptr; ///< the exchange in flight, a child of this client; none while idle
    QString RefURL;
    QStringList ResultStrings;
    TwitterRequests LastReq = trDummy;
    qint32 LastHttpStatus = 0;
    QString AccessPIN;
    QString SendStatus;
    /// The OAuth 2.0 access token of the login, when it has one: under version 2 every request then
    /// carries "Authorization: Bearer" with it in place of the OAuth 1.0a signature. Empty otherwise.
    QString BearerToken;

    /// A client for the application with consumer key `CKey` and secret `CSecret`, with the endpoints of
    /// the configured API base.
    TwitterCli(const QString &CKey, const QString &CSecret, QObject *parent = nullptr);
    /// Aborts an exchange still in flight, without a completion.
    ~TwitterCli() override;

    TNotifyEvent OnReqDone() const { return FOnReqDone; }
    void setOnReqDone(TNotifyEvent handler) { FOnReqDone = std::move(handler); }

    // Signing: each fills its field.
    void GetNonce();
    void GetTimeStamp();
    /// Fresh nonce and timestamp, then the signature base string of the request LastReq names.
    void GenerateBaseURL(const QString &Method, const QString &url);
    /// HMAC-SHA1 of SignBase under the encoded consumer secret, "&", the encoded token secret.
    void BuildSignature();

    // The requests of the out-of-band flow: each builds its request below, then startExchange().
    void RequestToken();
    void RequestAccess();
    /// Under version 2 `mediaIds` (uploaded with Vaziv::Media::MediaUploader) go with the post; a post
    /// without them is byte for byte what it was before pictures.
    void SendTwit(const QString &twit, const QStringList &mediaIds = {});

    // Building a request, without any I/O: each does what its request operation does before the exchange
    // starts (LastReq set, fields emptied or filled, a fresh nonce and timestamp, signed, Postvars filled)
    // and returns the whole request as the exchange sends it (Vaziv::Http::requestBytes gives its bytes).
    Vaziv::Http::OutgoingRequest buildRequestToken();
    Vaziv::Http::OutgoingRequest buildRequestAccess();
    Vaziv::Http::OutgoingRequest buildSendTwit(const QString &twit, const QStringList &mediaIds = {});

    /// Hands `request` to a new exchange in HTTPClient and returns once it has started; LastReq must name
    /// it (the build functions set it), as the completion reads its reply by that. An exchange still in
    /// flight is dropped first, without a completion. When the exchange cannot start, the request
    /// completes before this returns: ResultStrings holds "ERROR " and the reason, OnReqDone fires.
    void startExchange(const Vaziv::Http::OutgoingRequest &request);
    /// Ends the request in flight without a completion; nothing when idle.
    void abort();
    /// Whether any byte of the last request reached the connection: after a completion without a reply
    /// (LastHttpStatus 0), true means the service may have acted on it, false that it never saw it.
    bool requestWritten() const { return lastRequestWritten; }
    /// Opens the authorization page for OAuthToken in the browser. No request, no completion.
    void RequestPIN();
    /// Installs access credentials kept from an earlier run. No request, no completion.
    void SetStoredLogin(const QString &AToken, const QString &ATokenSecret);

    // Readers of the two token replies, by position; a reply without its gate string sets LastHttpStatus
    // to 0. Both are called by the completion, and only on status 200.
    void ParseTokenandTokenSecret(const QString &rawResult);
    void ParseAccessData(const QString &rawResult);

    /// The Authorization header line of the request last signed, as the exchange sends it (no line end).
    QString authorizationLine() const;

    /// The text of ResultStrings: each line followed by CR LF.
    QString resultText() const;

    /// The service's interface this client speaks, from VAZIV_API_VERSION at construction: 1, the
    /// classic one, or 2, today's (token requests by POST, the post as JSON to "/2/tweets").
    int apiVersion() const { return version; }
    /// Whether the last request succeeded: status 200, or under version 2 a post's 201 with data.id.
    bool succeeded() const;
    /// Why the last request failed, readable and fit for a tool tip and the log: the service's own
    /// message where it sent one, the time until which it limits posting, or the exchange's reason, with
    /// the HTTP status where there is one. Never a secret, never the post's text; empty after success.
    QString errorString() const { return failureReason; }
    /// Seconds added to the clock for timestamps: learnt from a service that refused a timestamp and
    /// whose clock differs from ours by more than 300 s; kept for the client's life.
    qint64 clockCorrection() const { return clockCorrectionSecs; }
    /// Takes a correction learnt by another request signed with this login (a picture's upload).
    void learnClockCorrection(qint64 secs) { clockCorrectionSecs = secs; }

    /// Milliseconds without progress after which an exchange gives up (30 s unless changed).
    int exchangeTimeout() const { return exchangeTimeoutMs; }
    void setExchangeTimeout(int ms) { exchangeTimeoutMs = ms; }

    /// Milliseconds an exchange may take in all, however steadily bytes arrive (two minutes unless changed).
    int exchangeDeadline() const { return exchangeDeadlineMs; }
    void setExchangeDeadline(int ms) { exchangeDeadlineMs = ms; }

Q_SIGNALS:
    /// Raised with OnReqDone, for observers that prefer a signal (QSignalSpy in tests).
    void reqDone(TwitterCli *sender);

protected:
    /// The one place that raises OnReqDone.
    virtual void DoReqDone();

private:
    /// Signs for `method` and `url` and returns the request with its Authorization line, referrer and
    /// the default Accept value; the caller adds what its kind changes.
    Vaziv::Http::OutgoingRequest signedRequest(const QByteArray &method, const QString &url);
    /// Called as each request is issued: a request sent again for the clock is not sent a third time.
    void beginRequest();
    /// After a 401: when the reply's Date is more than 300 s from our clock, corrects the clock by the
    /// difference and sends the same request again, once; true when it did.
    bool resendForClock(THttpCli *exchange);
    /// Fills failureReason from the ended request and its reply body `raw`.
    void noteOutcome(THttpCli *exchange, const QByteArray &raw);
    void HttpDocEnd(THttpCli *Sender);
    void exchangeEnded(THttpCli *sender);
    /// The one way an exchange ends, whatever ended it: HTTPClient becomes none, nothing more of the
    /// exchange reaches this client, and the exchange goes with its streams on a later turn of the loop.
    void endExchange();

    int exchangeTimeoutMs = 30000;
    int exchangeDeadlineMs = 120000;
    int version = 1;
    QString failureReason;
    QString lastTwit; // the post in flight, to send it again should the clock need correcting
    QStringList lastMediaIds;
    qint64 clockCorrectionSecs = 0;
    bool resending = false;
    bool lastRequestWritten = false;
    bool mayResend = true;

    // The HMAC key of the secrets it was made from, kept between signatures.
    QString signingConsumerSecret;
    QString signingTokenSecret;
    QByteArray signingKey;
};
