/*
 * Implements OAuth 1.0 signing over a single HTTP exchange: a request token, a PIN authorization
 * opened in the browser, an access token, then status posts. Every request follows the same order:
 * set LastReq, then GenerateBaseURL fills the nonce, the timestamp and the signature base string,
 * BuildSignature signs it, and startExchange builds a THttpCli whose header comes from
 * authorizationLine. The exchange ends in HttpDocEnd (with a body) or exchangeEnded (without one).
 * Both record LastHttpStatus and ResultStrings, release the buffers, and call DoReqDone, which
 * calls FOnReqDone and then emits reqDone. Only one exchange exists at a time; starting another
 * drops the old one silently.
 */
#include "TwitterLib.h"

#include "Config.h"
#include "HttpCli.h"
#include "ReplyText.h"
#include "ShellOpen.h"

#include <QBuffer>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <new>

namespace {

// RFC 3986 section 2.3: ALPHA / DIGIT / "-" / "." / "_" / "~".
constexpr bool isUnreserved(unsigned char b)
{
    // The test works on UTF-8 bytes, so every byte of a non-ASCII character is escaped.
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

void appendByte(QString &out, unsigned char b)
{
    // Uppercase hex digits: the signature depends on the exact bytes, so %c3 and %C3 would sign
    // differently.
    static constexpr char hex[] = "0123456789ABCDEF";
    if (isUnreserved(b)) {
        out.append(QChar(b));
    } else {
        out.append(u'%');
        // For example, byte 0xC3 becomes "%C3" and a space becomes "%20".
        out.append(QChar(hex[b >> 4]));
        out.append(QChar(hex[b & 0xF]));
    }
}

QString takeBefore(const QString &t, QStringView marker)
{
    const qsizetype p = t.indexOf(marker);
    // Returns empty when the marker is absent; for example, "AAA&x" with marker "&x" gives "AAA".
    return p < 0 ? QString() : t.left(p);
}

void dropThroughEquals(QString &t)
{
    // Text without '=' is left as it is.
    if (const qsizetype p = t.indexOf(u'='); p >= 0)
        t.remove(0, p + 1);
}

} // namespace

QString PercentEncode(const QString &text)
{
    QString out;
    // Three characters per unit is only a first guess; non-ASCII units grow further.
    out.reserve(text.size() * 3);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t cp = text.at(i).unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            // A surrogate pair gives four bytes; for example, U+1F600 becomes F0 9F 98 80, which
            // is "%F0%9F%98%80".
            cp = QChar::surrogateToUcs4(char16_t(cp), text.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(cp)) {
            cp = QChar::ReplacementCharacter; // an unpaired half has no UTF-8 form of its own
        }
        if (cp < 0x80) {
            appendByte(out, static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            appendByte(out, static_cast<unsigned char>(0xC0 | (cp >> 6)));
            appendByte(out, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            appendByte(out, static_cast<unsigned char>(0xE0 | (cp >> 12)));
            appendByte(out, static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            appendByte(out, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            appendByte(out, static_cast<unsigned char>(0xF0 | (cp >> 18)));
            appendByte(out, static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            appendByte(out, static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            appendByte(out, static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

qint64 UnixTimeUTC()
{
    // Whole seconds, truncated: a timestamp ahead of the clock would be refused by the service.
    return QDateTime::currentSecsSinceEpoch();
}

TwitterCli::TwitterCli(const QString &CKey, const QString &CSecret, QObject *parent)
    : QObject(parent)
    , ConsumerKey(CKey)
    , ConsumerSecret(CSecret)
{
    // Every endpoint is built from the configured base, so the login and the posts go to the same
    // host.
    const QString api = Vaziv::Config::apiBase();
    URLRequestToken = api + QStringLiteral("/oauth/request_token");
    URLRequestAccess = api + QStringLiteral("/oauth/access_token");
    URLTwit = api + QStringLiteral("/1/statuses/update.xml");
}

TwitterCli::~TwitterCli()
{
    // Never inside one of the exchange's own signals: the client lets go of it before it calls out.
    if (HTTPClient) {
        // The client is disconnected first so that none of its signals reaches this object while
        // it is being destroyed.
        HTTPClient->disconnect(this);
        delete HTTPClient;
        HTTPClient = nullptr;
    }
    releaseStreams();
}

void TwitterCli::GetNonce()
{
    Nonce.clear();
    // Twenty random letters from A to Z; a fresh nonce goes with each request.
    Nonce.reserve(20);
    for (int i = 0; i < 20; ++i)
        Nonce.append(QChar(u'A' + QRandomGenerator::global()->bounded(26)));
}

void TwitterCli::GetTimeStamp()
{
    TStamp = QString::number(UnixTimeUTC());
}

void TwitterCli::GenerateBaseURL(const QString &Method, const QString &url)
{
    GetNonce();
    GetTimeStamp();

    // RFC 5849 section 3.4.1: the parameters sorted by name. The set is fixed, so the order is written out.
    QString params;
    // oauth_callback is part only of the login requests; the post's header at trTwit leaves it out
    // too, and the signed set must match the header.
    if (LastReq != trTwit)
        params += QStringLiteral("oauth_callback=oob&");
    params += QStringLiteral("oauth_consumer_key=") + ConsumerKey + u'&';
    params += QStringLiteral("oauth_nonce=") + Nonce + u'&';
    params += QStringLiteral("oauth_signature_method=HMAC-SHA1&");
    params += QStringLiteral("oauth_timestamp=") + TStamp + u'&';
    // During RequestToken, OAuthToken is empty, so the parameter is signed with an empty value.
    // For posts it equals AccessToken, which the post header sends.
    params += QStringLiteral("oauth_token=") + OAuthToken + u'&';
    // RequestToken and SendTwit clear AccessPIN, so only an access request carries the verifier.
    if (!AccessPIN.isEmpty())
        params += QStringLiteral("oauth_verifier=") + AccessPIN + u'&';
    params += QStringLiteral("oauth_version=1.0");

    // The parameter string is encoded as a whole, so its '&' becomes %26 and its '=' becomes %3D.
    SignBase = Method + u'&' + PercentEncode(url) + u'&' + PercentEncode(params);
    // The status value is already encoded once; "status" sorts after "oauth_version".
    if (!SendStatus.isEmpty())
        SignBase += QStringLiteral("%26status%3D") + PercentEncode(SendStatus);
}

void TwitterCli::BuildSignature()
{
    // RFC 5849 section 3.4.2. The key and base string are ASCII by construction, one byte per character.
    const QByteArray key =
        (PercentEncode(ConsumerSecret) + u'&' + PercentEncode(OAuthTokenSecret)).toLatin1();
    // With no token secret yet (a token request), the key is just the encoded consumer secret
    // followed by '&'.
    const QByteArray digest =
        QMessageAuthenticationCode::hash(SignBase.toLatin1(), key, QCryptographicHash::Sha1);
    // The Base64 signature is percent-encoded again when it goes into the header.
    Signature = QString::fromLatin1(digest.toBase64());
}

QString TwitterCli::authorizationLine() const
{
    const auto param = [](const char16_t *name, const QString &value) {
        return QString::fromUtf16(name) + QStringLiteral("=\"") + value + u'"';
    };
    const QString signature = PercentEncode(Signature);
    QString line = QStringLiteral("Authorization: OAuth ");
    // Each kind of request sends exactly the parameters its base string signed; the default case
    // serves trRequestToken.
    switch (LastReq) {
    case trTwit:
        line += param(u"oauth_consumer_key", ConsumerKey) + QStringLiteral(", ") +
                param(u"oauth_signature_method", QStringLiteral("HMAC-SHA1")) + QStringLiteral(", ") +
                param(u"oauth_timestamp", TStamp) + QStringLiteral(", ") + param(u"oauth_nonce", Nonce) +
                QStringLiteral(", ") + param(u"oauth_version", QStringLiteral("1.0")) + QStringLiteral(", ") +
                param(u"oauth_token", AccessToken) + QStringLiteral(",  ") +
                param(u"oauth_signature", signature);
        break;
    case trRequestAccess:
        line += param(u"oauth_nonce", Nonce) + QStringLiteral(", ") +
                param(u"oauth_callback", QStringLiteral("oob")) + QStringLiteral(", ") +
                param(u"oauth_token", OAuthToken) + QStringLiteral(", ") +
                param(u"oauth_verifier", AccessPIN) + QStringLiteral(", ") +
                param(u"oauth_signature_method", QStringLiteral("HMAC-SHA1")) + QStringLiteral(", ") +
                param(u"oauth_timestamp", TStamp) + QStringLiteral(", ") +
                param(u"oauth_consumer_key", ConsumerKey) + QStringLiteral(", ") +
                param(u"oauth_signature", signature) + QStringLiteral(", ") +
                param(u"oauth_version", QStringLiteral("1.0"));
        break;
    default:
        line += param(u"oauth_nonce", Nonce) + QStringLiteral(", ") +
                param(u"oauth_callback", QStringLiteral("oob")) + QStringLiteral(", ") +
                param(u"oauth_token", OAuthToken) + QStringLiteral(", ") +
                param(u"oauth_signature_method", QStringLiteral("HMAC-SHA1")) + QStringLiteral(", ") +
                param(u"oauth_timestamp", TStamp) + QStringLiteral(", ") +
                param(u"oauth_consumer_key", ConsumerKey) + QStringLiteral(", ") +
                param(u"oauth_signature", signature) + QStringLiteral(", ") +
                param(u"oauth_version", QStringLiteral("1.0"));
        break;
    }
    return line;
}

void TwitterCli::RequestToken()
{
    LastReq = trRequestToken;
    // All token material is cleared, so this request is signed with an empty token and an empty
    // token secret.
    OAuthToken.clear();
    OAuthTokenSecret.clear();
    AccessToken.clear();
    AccessTokenSecret.clear();
    AccessPIN.clear();
    GenerateBaseURL(QStringLiteral("GET"), URLRequestToken);
    BuildSignature();
    startExchange(QStringLiteral("GET"), URLRequestToken);
}

void TwitterCli::RequestAccess()
{
    LastReq = trRequestAccess;
    GenerateBaseURL(QStringLiteral("GET"), URLRequestAccess);
    BuildSignature();
    startExchange(QStringLiteral("GET"), URLRequestAccess);
}

void TwitterCli::SendTwit(const QString &twit)
{
    LastReq = trTwit;
    // Encoded once for the body and once more inside the base string; for example, "a b" is
    // "a%20b" in the body and "a%2520b" in the base.
    SendStatus = PercentEncode(twit);
    AccessPIN.clear();
    GenerateBaseURL(QStringLiteral("POST"), URLTwit);
    BuildSignature();
    // The once-encoded status is plain ASCII, so toLatin1 loses nothing.
    Postvars = "status=" + SendStatus.toLatin1();
    // Cleared after signing so that a later login request's base string carries no status.
    SendStatus.clear();
    startExchange(QStringLiteral("POST"), URLTwit);
}

void TwitterCli::RequestPIN()
{
    Vaziv::shellOpen(Vaziv::Config::webBase() + QStringLiteral("/oauth/authorize?oauth_token=") + OAuthToken);
}

void TwitterCli::SetStoredLogin(const QString &AToken, const QString &ATokenSecret)
{
    AccessToken = AToken;
    AccessTokenSecret = ATokenSecret;
    // A stored login makes the access pair the pair that signs the posts.
    OAuthToken = AccessToken;
    OAuthTokenSecret = AccessTokenSecret;
}

void TwitterCli::ParseTokenandTokenSecret(const QString &rawResult)
{
    // A reply without confirmation sets LastHttpStatus to 0 before DoReqDone, so listeners do not
    // take the 200 for a usable answer.
    if (!rawResult.contains(u"oauth_callback_confirmed=true")) {
        LastHttpStatus = 0;
        return;
    }
    try {
        QString t = rawResult;
        // Walked in order; "oauth_token=AAA&oauth_token_secret=BBB&oauth_callback_confirmed=true"
        // gives the token AAA and the secret BBB.
        dropThroughEquals(t);
        OAuthToken = takeBefore(t, u"&oauth_token_secret=");
        dropThroughEquals(t);
        OAuthTokenSecret = takeBefore(t, u"&oauth_callback_confirmed=true");
    } catch (const std::bad_alloc &) {
        // An allocation failure also leaves the status at 0.
        LastHttpStatus = 0;
    }
}

void TwitterCli::ParseAccessData(const QString &rawResult)
{
    if (!rawResult.contains(u"user_id")) {
        LastHttpStatus = 0;
        return;
    }
    try {
        QString t = rawResult;
        dropThroughEquals(t);
        AccessToken = takeBefore(t, u"&oauth_token_secret=");
        dropThroughEquals(t);
        AccessTokenSecret = takeBefore(t, u"&user_id=");
        dropThroughEquals(t);
        AccessUserID = takeBefore(t, u"&screen_name=");
        dropThroughEquals(t);
        // The screen name is everything left after its '='.
        AccessScreenName = t;
        // From here on, posts are signed with the access pair.
        OAuthToken = AccessToken;
        OAuthTokenSecret = AccessTokenSecret;
    } catch (const std::bad_alloc &) {
        LastHttpStatus = 0;
    }
}

QString TwitterCli::resultText() const
{
    QString text;
    for (const QString &line : ResultStrings)
        text += line + QStringLiteral("\r\n");
    return text;
}

void TwitterCli::DoReqDone()
{
    if (FOnReqDone)
        FOnReqDone(this);
    Q_EMIT reqDone(this);
}

void TwitterCli::startExchange(const QString &method, const QString &url)
{
    // One exchange at a time: an older one still in flight is dropped without a completion.
    abortExchange();

    HTTPClient = new THttpCli;
    connect(HTTPClient, &THttpCli::OnDocEnd, this, &TwitterCli::HttpDocEnd);
    connect(HTTPClient, &THttpCli::OnRequestDone, this, &TwitterCli::exchangeEnded);
    // The header uses the nonce, timestamp and signature just computed, so the calls must run as
    // GenerateBaseURL, BuildSignature, startExchange.
    HTTPClient->ExtraSendHeader = authorizationLine();
    HTTPClient->Reference = RefURL;
    // This object owns both buffers; releaseStreams frees them and clears the client's pointers to
    // them.
    receiveStream = new QBuffer;
    receiveStream->open(QIODevice::ReadWrite);
    HTTPClient->RcvdStream = receiveStream;
    // Only a post sends a body, the encoded "status=" form.
    if (LastReq == trTwit) {
        sendStream = new QBuffer;
        sendStream->open(QIODevice::ReadWrite);
        sendStream->write(Postvars);
        sendStream->seek(0);
        HTTPClient->SendStream = sendStream;
    }
    if (LastReq == trRequestToken)
        HTTPClient->Accept = QStringLiteral("*/*");
    HTTPClient->URL = url;
    HTTPClient->Timeout = exchangeTimeoutMs;
    // Cleared before starting, so no lines from an earlier request remain.
    ResultStrings.clear();

    // If starting throws, the request completes before the call returns; a TwitterAccount that set
    // posting first still receives the completion.
    try {
        if (method == QLatin1String("POST"))
            HTTPClient->PostASync();
        else
            HTTPClient->GetASync();
    } catch (const std::exception &e) {
        releaseStreams();
        ResultStrings = QStringList{QStringLiteral("ERROR ") + QString::fromUtf8(e.what())};
        // The status is read before the client is deleted.
        LastHttpStatus = HTTPClient->StatusCode();
        delete HTTPClient;
        HTTPClient = nullptr;
        DoReqDone();
    }
}

void TwitterCli::HttpDocEnd(THttpCli *)
{
    THttpCli *exchange = HTTPClient;
    if (!exchange)
        return;
    try {
        receiveStream->write("\0", 1);
        receiveStream->seek(0);
        ResultStrings = SplitLines(DecodeText(receiveStream->readAll()));
    } catch (const std::bad_alloc &) {
        ResultStrings.clear();
    }
    // This runs while HTTPClient is still set, so releaseStreams can clear the client's stream
    // pointers before the buffers are freed.
    releaseStreams();
    LastHttpStatus = exchange->StatusCode();

    // Released on a later turn of the loop: this runs inside the exchange's own signal.
    HTTPClient = nullptr;
    exchange->disconnect(this);
    exchange->deleteLater();

    // Parsing may set the status to 0 before DoReqDone reports it.
    if (LastReq == trRequestToken && LastHttpStatus == 200)
        ParseTokenandTokenSecret(resultText());
    if (LastReq == trRequestAccess && LastHttpStatus == 200)
        ParseAccessData(resultText());
    DoReqDone();
}

void TwitterCli::exchangeEnded(THttpCli *sender)
{
    // Only an exchange that ended without a body gets here; one with a body was let go in HttpDocEnd.
    THttpCli *exchange = HTTPClient;
    // A completion from a client that was dropped or replaced is ignored.
    if (!exchange || exchange != sender)
        return;
    releaseStreams();
    const int status = exchange->StatusCode();
    // A 200 without a body counts as 0, no readable answer; any other status, such as 503, is
    // kept.
    LastHttpStatus = status != 200 ? status : 0;
    ResultStrings = QStringList{QStringLiteral("ERROR ") + exchange->errorString()};
    HTTPClient = nullptr;
    exchange->disconnect(this);
    exchange->deleteLater();
    DoReqDone();
}

void TwitterCli::releaseStreams()
{
    // Clears the client's pointers first so that it never writes into freed buffers.
    if (HTTPClient) {
        HTTPClient->RcvdStream = nullptr;
        HTTPClient->SendStream = nullptr;
    }
    delete receiveStream;
    receiveStream = nullptr;
    delete sendStream;
    sendStream = nullptr;
}

void TwitterCli::abortExchange()
{
    if (!HTTPClient)
        return;
    THttpCli *old = HTTPClient;
    // Disconnected before Abort(), so no completion from the abort reaches HttpDocEnd or
    // exchangeEnded.
    old->disconnect(this);
    old->Abort();
    releaseStreams();
    HTTPClient = nullptr;
    // Deleted later because this may run inside one of the old client's own signals.
    old->deleteLater();
}
