#include "TwitterLib.h"

#include "Config.h"
#include "HttpCli.h"
#include "HttpDate.h"
#include "PostText.h"
#include "ReplyText.h"
#include "ShellOpen.h"
#include "Utf8.h"

#include <QBuffer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <new>
#include <utility>

// What the client does on its own account (a request sent again for the clock), never a secret.
Q_LOGGING_CATEGORY(lcClient, "vaziv.client", QtInfoMsg)

namespace {

// RFC 3986 section 2.3: ALPHA / DIGIT / "-" / "." / "_" / "~".
constexpr bool isUnreserved(char16_t b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

constexpr std::array<bool, 128> unreservedAscii = [] {
    std::array<bool, 128> table{};
    for (char16_t b = 0; b < 128; ++b)
        table[b] = isUnreserved(b);
    return table;
}();

// Signing runs on every request, so the encoder works in two passes over the text: the exact length
// first, then the characters straight into a string of that size, with no growing or checking per byte.

// The length of PercentEncode(text).
qsizetype encodedLength(QStringView text)
{
    qsizetype length = 0;
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            length += unreservedAscii[c] ? 1 : 3;
        } else if (c < 0x800) {
            length += 6;
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            ++p;
            length += 12;
        } else {
            length += 9; // the rest of the plane, and an unpaired surrogate as U+FFFD
        }
    }
    return length;
}

// Writes PercentEncode(text) at `out`, which has room for encodedLength(text); returns the end.
char16_t *encodeInto(char16_t *out, QStringView text)
{
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    // Every byte of a multi-byte sequence is 0x80 or above, so it is always escaped.
    const auto escape = [&out](unsigned char b) {
        out[0] = u'%';
        out[1] = hex[b >> 4];
        out[2] = hex[b & 0xF];
        out += 3;
    };
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            const char16_t c = *p++;
            if (unreservedAscii[c])
                *out++ = c;
            else
                escape(static_cast<unsigned char>(c));
            continue;
        }
        // An unpaired half has no UTF-8 form of its own: it goes as U+FFFD.
        Vaziv::Utf8::encode(Vaziv::Utf8::nextCodePoint(p, end), escape);
    }
    return out;
}

// A part of a string put together from pieces: text taken as it is, or percent-encoded.
struct Piece
{
    QStringView text;
    bool encoded = false;
};

QString joined(std::initializer_list<Piece> pieces)
{
    qsizetype length = 0;
    for (const Piece &piece : pieces)
        length += piece.encoded ? encodedLength(piece.text) : piece.text.size();
    QString out(length, Qt::Uninitialized);
    char16_t *at = reinterpret_cast<char16_t *>(out.data());
    for (const Piece &piece : pieces) {
        if (piece.encoded) {
            at = encodeInto(at, piece.text);
        } else {
            std::copy(piece.text.utf16(), piece.text.utf16() + piece.text.size(), at);
            at += piece.text.size();
        }
    }
    return out;
}

QString takeBefore(const QString &t, QStringView marker)
{
    const qsizetype p = t.indexOf(marker);
    return p < 0 ? QString() : t.left(p);
}

void dropThroughEquals(QString &t)
{
    if (const qsizetype p = t.indexOf(u'='); p >= 0)
        t.remove(0, p + 1);
}

// A post that today's interface created: a JSON object whose data holds the new post's id.
bool holdsPostId(const QByteArray &body)
{
    const QJsonValue id = QJsonDocument::fromJson(body).object().value(u"data").toObject().value(u"id");
    return (id.isString() && !id.toString().isEmpty()) || id.isDouble();
}

// A message from outside made fit for one line of a tool tip and the log.
QString oneLine(const QString &text)
{
    QString line;
    for (const QChar c : text)
        line += c.category() == QChar::Other_Control ? QChar(u' ') : c;
    line = line.simplified();
    return line.size() > 200 ? line.left(199) + u'\u2026' : line;
}

// The service's own words in a refusal: the classic interface's <error> element, or the detail (else the
// title) of today's JSON problem.
QString serviceMessage(const QByteArray &body, int version)
{
    if (version == 2) {
        const QJsonObject problem = QJsonDocument::fromJson(body).object();
        const QString detail = problem.value(u"detail").toString();
        return oneLine(detail.isEmpty() ? problem.value(u"title").toString() : detail);
    }
    static const QRegularExpression error(QStringLiteral("<error>([^<]*)</error>"));
    QString text = error.match(QString::fromUtf8(body)).captured(1);
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&apos;"), QStringLiteral("'"))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return oneLine(text);
}

} // namespace

QString PercentEncode(const QString &text)
{
    QString out(encodedLength(text), Qt::Uninitialized);
    encodeInto(reinterpret_cast<char16_t *>(out.data()), text);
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
    const QString api = Vaziv::Config::apiBase();
    URLRequestToken = api + QStringLiteral("/oauth/request_token");
    URLRequestAccess = api + QStringLiteral("/oauth/access_token");
    version = Vaziv::Config::apiVersion();
    URLTwit = api + (version == 2 ? QStringLiteral("/2/tweets") : QStringLiteral("/1/statuses/update.xml"));
}

// An exchange still in flight is a child: it goes with this client, aborted, and raises nothing. Every
// ending lets go of its exchange before it calls out, so none is delivering a signal here.
TwitterCli::~TwitterCli() = default;

void TwitterCli::GetNonce()
{
    // Twenty draws taken in one call, each mapped to a letter exactly as bounded(26) maps it.
    quint32 draws[20];
    QRandomGenerator::global()->fillRange(draws);
    QString nonce(20, Qt::Uninitialized);
    QChar *letter = nonce.data();
    for (const quint32 draw : draws)
        *letter++ = QChar(u'A' + char16_t((quint64(draw) * 26) >> 32));
    Nonce = nonce;
}

void TwitterCli::GetTimeStamp()
{
    TStamp = QString::number(UnixTimeUTC() + clockCorrectionSecs);
}

void TwitterCli::GenerateBaseURL(const QString &Method, const QString &url)
{
    GetNonce();
    GetTimeStamp();

    // RFC 5849 section 3.4.1: the method, the encoded address and the encoded parameters, sorted by
    // name. The set is fixed, so the order is written out; the parameter string is encoded as a whole,
    // which makes each "=" %3D and each "&" %26 between the values.
    const bool callback = LastReq != trTwit;
    const bool verifier = !AccessPIN.isEmpty();
    // The status value is already encoded once; "status" sorts after "oauth_version".
    const bool status = !SendStatus.isEmpty();
    SignBase = joined({
        {Method},
        {u"&"},
        {url, true},
        {callback ? QStringView(u"&oauth_callback%3Doob%26oauth_consumer_key%3D")
                  : QStringView(u"&oauth_consumer_key%3D")},
        {ConsumerKey, true},
        {u"%26oauth_nonce%3D"},
        {Nonce, true},
        {u"%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D"},
        {TStamp, true},
        {u"%26oauth_token%3D"},
        {OAuthToken, true},
        {verifier ? QStringView(u"%26oauth_verifier%3D") : QStringView()},
        {verifier ? QStringView(AccessPIN) : QStringView(), true},
        {u"%26oauth_version%3D1.0"},
        {status ? QStringView(u"%26status%3D") : QStringView()},
        {status ? QStringView(SendStatus) : QStringView(), true},
    });
}

void TwitterCli::BuildSignature()
{
    // RFC 5849 section 3.4.2. The key and base string are ASCII by construction, one byte per character.
    // The key changes only with the secrets, so it is kept; one longer than SHA-1's block is replaced by
    // its hash once, as HMAC would do on every call (RFC 2104 section 2), which leaves the MAC the same.
    if (signingKey.isNull() || signingConsumerSecret != ConsumerSecret ||
        signingTokenSecret != OAuthTokenSecret) {
        signingConsumerSecret = ConsumerSecret;
        signingTokenSecret = OAuthTokenSecret;
        signingKey = joined({{ConsumerSecret, true}, {u"&"}, {OAuthTokenSecret, true}}).toLatin1();
        if (signingKey.size() > 64)
            signingKey = QCryptographicHash::hash(signingKey, QCryptographicHash::Sha1);
    }
    const QByteArray digest =
        QMessageAuthenticationCode::hash(SignBase.toLatin1(), signingKey, QCryptographicHash::Sha1);
    Signature = QString::fromLatin1(digest.toBase64());
}

QString TwitterCli::authorizationLine() const
{
    // Built in one piece, like the base string, since it is built for every request. Every value is
    // percent-encoded (RFC 5849 section 3.5.1), so that a token from a reply cannot close its quotes and add
    // parameters of its own; keys, nonces, stamps, PINs and tokens of the usual form are unchanged by it.
    switch (LastReq) {
    case trTwit:
        // The two spaces before oauth_signature are what the service's historical client sent; they are
        // kept so that this request stays byte for byte what the service has always seen from us.
        return joined({
            {u"Authorization: OAuth oauth_consumer_key=\""},
            {ConsumerKey, true},
            {u"\", oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\""},
            {TStamp, true},
            {u"\", oauth_nonce=\""},
            {Nonce, true},
            {u"\", oauth_version=\"1.0\", oauth_token=\""},
            {AccessToken, true},
            {u"\",  oauth_signature=\""},
            {Signature, true},
            {u"\""},
        });
    case trRequestAccess:
        return joined({
            {u"Authorization: OAuth oauth_nonce=\""},
            {Nonce, true},
            {u"\", oauth_callback=\"oob\", oauth_token=\""},
            {OAuthToken, true},
            {u"\", oauth_verifier=\""},
            {AccessPIN, true},
            {u"\", oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\""},
            {TStamp, true},
            {u"\", oauth_consumer_key=\""},
            {ConsumerKey, true},
            {u"\", oauth_signature=\""},
            {Signature, true},
            {u"\", oauth_version=\"1.0\""},
        });
    default:
        return joined({
            {u"Authorization: OAuth oauth_nonce=\""},
            {Nonce, true},
            {u"\", oauth_callback=\"oob\", oauth_token=\""},
            {OAuthToken, true},
            {u"\", oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\""},
            {TStamp, true},
            {u"\", oauth_consumer_key=\""},
            {ConsumerKey, true},
            {u"\", oauth_signature=\""},
            {Signature, true},
            {u"\", oauth_version=\"1.0\""},
        });
    }
}

Vaziv::Http::OutgoingRequest TwitterCli::signedRequest(const QByteArray &method, const QString &url)
{
    Vaziv::Http::OutgoingRequest request;
    if (version == 2 && !BearerToken.isEmpty()) {
        // The OAuth 2.0 login proves itself with its token alone; nothing is signed.
        request.authorization = QStringLiteral("Authorization: Bearer ") + BearerToken;
    } else {
        GenerateBaseURL(QString::fromLatin1(method), url);
        BuildSignature();
        request.authorization = authorizationLine();
    }
    request.method = method;
    request.url = url;
    request.referer = RefURL;
    request.accept = Vaziv::Http::defaultAccept();
    return request;
}

Vaziv::Http::OutgoingRequest TwitterCli::buildRequestToken()
{
    LastReq = trRequestToken;
    OAuthToken.clear();
    OAuthTokenSecret.clear();
    AccessToken.clear();
    AccessTokenSecret.clear();
    AccessPIN.clear();
    // Today's interface takes both token requests by POST, with an empty body, signed as such.
    Vaziv::Http::OutgoingRequest request = signedRequest(version == 2 ? "POST" : "GET", URLRequestToken);
    // The service's historical client asked for this one request with "*/*" and for the others with the
    // exchange's default; the service has always seen them so, and they stay so.
    request.accept = QStringLiteral("*/*");
    if (version == 2)
        request.contentType = Vaziv::Http::formContentType();
    return request;
}

Vaziv::Http::OutgoingRequest TwitterCli::buildRequestAccess()
{
    LastReq = trRequestAccess;
    Vaziv::Http::OutgoingRequest request = signedRequest(version == 2 ? "POST" : "GET", URLRequestAccess);
    if (version == 2)
        request.contentType = Vaziv::Http::formContentType();
    return request;
}

Vaziv::Http::OutgoingRequest TwitterCli::buildSendTwit(const QString &twit, const QStringList &mediaIds)
{
    LastReq = trTwit;
    if (version == 2) {
        // A JSON body is not form data, so it is not signed (RFC 5849 section 3.4.1.3.1): the base string
        // holds the OAuth parameters alone.
        SendStatus.clear();
        AccessPIN.clear();
        Vaziv::Http::OutgoingRequest request = signedRequest("POST", URLTwit);
        Postvars = "{\"text\":" + JsonString(twit);
        if (!mediaIds.isEmpty()) {
            Postvars += ",\"media\":{\"media_ids\":[";
            for (qsizetype i = 0; i < mediaIds.size(); ++i)
                Postvars += (i ? "," : "") + JsonString(mediaIds[i]);
            Postvars += "]}";
        }
        Postvars += '}';
        request.contentType = QStringLiteral("application/json");
        request.body = Postvars;
        return request;
    }
    SendStatus = PercentEncode(twit);
    // A PIN left from the login would otherwise enter the status update's base string as a verifier.
    AccessPIN.clear();
    Vaziv::Http::OutgoingRequest request = signedRequest("POST", URLTwit);
    Postvars = "status=" + SendStatus.toLatin1();
    SendStatus.clear();
    request.contentType = Vaziv::Http::formContentType();
    request.body = Postvars;
    return request;
}

void TwitterCli::RequestToken()
{
    beginRequest();
    startExchange(buildRequestToken());
}

void TwitterCli::RequestAccess()
{
    beginRequest();
    startExchange(buildRequestAccess());
}

void TwitterCli::SendTwit(const QString &twit, const QStringList &mediaIds)
{
    beginRequest();
    lastTwit = twit;
    lastMediaIds = mediaIds;
    startExchange(buildSendTwit(twit, mediaIds));
}

void TwitterCli::RequestPIN()
{
    // The token came from a reply: as a query value it can add nothing to the address ("&", "#") and
    // takes nothing of it away.
    Vaziv::shellOpen(Vaziv::Config::webBase() + QStringLiteral("/oauth/authorize?oauth_token=") +
                     PercentEncode(OAuthToken));
}

void TwitterCli::SetStoredLogin(const QString &AToken, const QString &ATokenSecret)
{
    AccessToken = AToken;
    AccessTokenSecret = ATokenSecret;
    OAuthToken = AccessToken;
    OAuthTokenSecret = AccessTokenSecret;
}

void TwitterCli::ParseTokenandTokenSecret(const QString &rawResult)
{
    if (!rawResult.contains(u"oauth_callback_confirmed=true")) {
        LastHttpStatus = 0;
        return;
    }
    // Running out of memory on a huge reply reads as a reply that cannot be read, never as a crash.
    try {
        QString t = rawResult;
        dropThroughEquals(t);
        OAuthToken = takeBefore(t, u"&oauth_token_secret=");
        dropThroughEquals(t);
        OAuthTokenSecret = takeBefore(t, u"&oauth_callback_confirmed=true");
    } catch (const std::bad_alloc &) {
        LastHttpStatus = 0;
    }
}

void TwitterCli::ParseAccessData(const QString &rawResult)
{
    if (!rawResult.contains(u"user_id")) {
        LastHttpStatus = 0;
        return;
    }
    // As above: out of memory is a reply that cannot be read.
    try {
        QString t = rawResult;
        dropThroughEquals(t);
        QString token = takeBefore(t, u"&oauth_token_secret=");
        dropThroughEquals(t);
        QString tokenSecret = takeBefore(t, u"&user_id=");
        // A reply that names a user but yields no token or no secret is no login: one that cannot sign
        // anything must never be kept.
        if (token.isEmpty() || tokenSecret.isEmpty()) {
            LastHttpStatus = 0;
            return;
        }
        dropThroughEquals(t);
        AccessUserID = takeBefore(t, u"&screen_name=");
        dropThroughEquals(t);
        AccessScreenName = t;
        AccessToken = std::move(token);
        AccessTokenSecret = std::move(tokenSecret);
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

void TwitterCli::startExchange(const Vaziv::Http::OutgoingRequest &request)
{
    // One exchange at a time: an older one still in flight is dropped without a completion.
    endExchange();

    // The client owns the exchange while it is in flight, and the exchange owns its two streams.
    auto *exchange = new THttpCli(this);
    HTTPClient = exchange;
    connect(exchange, &THttpCli::OnDocEnd, this, &TwitterCli::HttpDocEnd);
    connect(exchange, &THttpCli::OnRequestDone, this, &TwitterCli::exchangeEnded);
    exchange->ExtraSendHeader = request.authorization;
    exchange->Reference = request.referer;
    auto *received = new QBuffer(exchange);
    received->open(QIODevice::ReadWrite);
    exchange->RcvdStream = received;
    const bool post = request.method == "POST";
    if (post) {
        auto *sent = new QBuffer(exchange);
        sent->setData(request.body);
        sent->open(QIODevice::ReadOnly);
        exchange->SendStream = sent;
        exchange->ContentTypePost = request.contentType;
    }
    exchange->Accept = request.accept;
    exchange->URL = request.url;
    exchange->Timeout = exchangeTimeoutMs;
    exchange->Deadline = exchangeDeadlineMs;
    // The Authorization line goes with the first request only, so no redirect target can answer a signed
    // request: a redirect completes it with its own status.
    exchange->FollowRelocation = false;
    ResultStrings.clear();
    lastRequestWritten = false;

    try {
        if (post)
            exchange->PostASync();
        else
            exchange->GetASync();
    } catch (const std::exception &e) {
        // Completed here, inside the request operation: the caller learns at once that nothing was sent.
        const int status = exchange->StatusCode();
        endExchange();
        ResultStrings = QStringList{QStringLiteral("ERROR ") + QString::fromUtf8(e.what())};
        LastHttpStatus = status;
        failureReason = QString::fromUtf8(e.what());
        DoReqDone();
    }
}

void TwitterCli::HttpDocEnd(THttpCli *)
{
    THttpCli *exchange = HTTPClient;
    if (!exchange)
        return;
    auto *received = static_cast<QBuffer *>(exchange->RcvdStream);
    const QByteArray raw = received->data();
    // A reply of any size the exchange allows must still complete, exactly once: running out of memory
    // while reading it leaves no lines rather than an exception thrown into the event loop.
    try {
        // Replies have always been read with a NUL after the body: it ends the text there, and it
        // completes the last code unit of a UTF-16 body of odd length, which would otherwise be dropped.
        received->write("\0", 1);
        received->seek(0);
        ResultStrings = SplitLines(DecodeText(received->readAll()));
    } catch (const std::bad_alloc &) {
        ResultStrings.clear();
    }
    LastHttpStatus = exchange->StatusCode();
    lastRequestWritten = exchange->requestWritten();
    endExchange();

    if (resendForClock(exchange))
        return;
    if (LastReq == trRequestToken && LastHttpStatus == 200)
        ParseTokenandTokenSecret(resultText());
    if (LastReq == trRequestAccess && LastHttpStatus == 200)
        ParseAccessData(resultText());
    if (LastReq == trTwit && version == 2 && LastHttpStatus == 201 && !holdsPostId(raw))
        LastHttpStatus = 0;
    noteOutcome(exchange, raw);
    DoReqDone();
}

void TwitterCli::exchangeEnded(THttpCli *sender)
{
    // Only an exchange that ended without a body gets here; one with a body has ended in HttpDocEnd.
    THttpCli *exchange = HTTPClient;
    if (!exchange || exchange != sender)
        return;
    const int status = exchange->StatusCode();
    const QString reason = exchange->errorString();
    lastRequestWritten = exchange->requestWritten();
    endExchange();
    LastHttpStatus = status != 200 ? status : 0;
    ResultStrings = QStringList{QStringLiteral("ERROR ") + reason};
    if (resendForClock(exchange))
        return;
    noteOutcome(exchange, {});
    DoReqDone();
}

bool TwitterCli::succeeded() const
{
    return LastHttpStatus == (LastReq == trTwit && version == 2 ? 201 : 200);
}

void TwitterCli::beginRequest()
{
    mayResend = !resending;
    failureReason.clear();
}

bool TwitterCli::resendForClock(THttpCli *exchange)
{
    // A Bearer token carries no timestamp: a 401 means the token, never the clock.
    if (LastHttpStatus != 401 || !mayResend || (version == 2 && !BearerToken.isEmpty()))
        return false;
    const auto date = Vaziv::Http::parseHttpDate(exchange->ReplyHeader("Date"));
    if (!date)
        return false;
    // A timestamp the service refused, from a clock far from its own: every client of this service meets
    // it where the clock drifts, and going by the service's clock is all that mends it.
    const qint64 skew = *date - (UnixTimeUTC() + clockCorrectionSecs);
    if (qAbs(skew) <= 300)
        return false;
    clockCorrectionSecs += skew;
    qCInfo(lcClient, "the service's clock is %lld s from ours; the request goes again by its clock",
           static_cast<long long>(skew));
    resending = true;
    switch (LastReq) {
    case trRequestToken:
        RequestToken();
        break;
    case trRequestAccess:
        RequestAccess();
        break;
    case trTwit:
        SendTwit(lastTwit, lastMediaIds);
        break;
    case trDummy:
        break;
    }
    resending = false;
    return true;
}

void TwitterCli::noteOutcome(THttpCli *exchange, const QByteArray &raw)
{
    failureReason.clear();
    if (succeeded())
        return;
    const int status = exchange->StatusCode();
    QString reason;
    bool ok = false;
    const qint64 reset = exchange->ReplyHeader("x-rate-limit-reset").toLongLong(&ok);
    if (status == 402) {
        // The service sells posting by the post: without credit every post is refused until some is bought,
        // whatever else went wrong with the reply.
        reason = QStringLiteral("the account has no credit left for posting");
        if (const QString said = serviceMessage(raw, version); !said.isEmpty())
            reason += QStringLiteral("; the service says: ") + said;
    } else if (exchange->error() != THttpCli::Error::NoError) {
        reason = exchange->errorString();
    } else if (status == 429 && ok) {
        // The reset is the service's time; ours may differ by the correction learnt.
        const QDateTime until = QDateTime::fromSecsSinceEpoch(reset - clockCorrectionSecs);
        reason = QStringLiteral("the service limits posting until %1")
                     .arg(QLocale().toString(until, QLocale::ShortFormat));
    } else {
        reason = serviceMessage(raw, version);
        if (reason.isEmpty())
            reason = status == 200 || status == 201 ? QStringLiteral("the service's reply could not be read")
                     : status >= 500                ? QStringLiteral("the service failed")
                                                    : QStringLiteral("the service refused the request");
        else
            reason = QStringLiteral("the service says: ") + reason;
    }
    if (status != 0)
        reason += QStringLiteral(" (HTTP status %1)").arg(status);
    failureReason = reason;
}

void TwitterCli::abort()
{
    endExchange();
}

void TwitterCli::endExchange()
{
    THttpCli *exchange = std::exchange(HTTPClient, nullptr);
    if (!exchange)
        return;
    exchange->disconnect(this);
    exchange->Abort();
    // This may run inside one of the exchange's own signals, so it is released on a later turn of the
    // loop (or with this client, should that go first).
    exchange->deleteLater();
}
