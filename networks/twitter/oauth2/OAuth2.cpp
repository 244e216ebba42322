/*
 * Holds the protocol's steps that keep no state between calls, shared by the listener, the login
 * flow and the session. These are: the random verifier and state with the verifier's challenge;
 * the authorize address; the reading of a callback query from an HTTP request head or a pasted
 * address; the bodies of the token-endpoint requests; and the reading of token replies and granted
 * scopes into messages for the user. Callers carry the verifier, state and redirect from one step
 * to the next.
 */
#include "OAuth2.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTimeZone>
#include <QUrlQuery>

namespace Vaziv::OAuth2 {
namespace {

// Base64url without padding, so the values sit in a query with no escaping.
constexpr auto Base64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// A token larger than this is no token the service issues; it would only bloat the store and the headers.
constexpr qsizetype MaxTokenChars = 4096;

// Random bytes from the system generator, written as base64url: 48 bytes give 64 characters and 32
// give 43.
QString randomBase64Url(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toBase64(Base64Url));
}

// Compares every byte of the shorter text wherever the first difference lies, so the time taken
// does not show how much of a state matched. A length difference alone sets diff, as with "ab"
// against "abc".
bool sameText(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    unsigned char diff = x.size() == y.size() ? 0 : 1;
    const qsizetype n = qMin(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

QByteArray encoded(const QString &value)
{
    // RFC 3986's unreserved characters stand for themselves, everything else is %XX: as in form data,
    // and never "+" for a space, which some servers read literally.
    return QUrl::toPercentEncoding(value);
}

// Joins name=value pairs with "&", encoding the values but writing the names as given: a = "x y"
// and b = "z" give "a=x%20y&b=z".
QByteArray form(std::initializer_list<std::pair<const char *, QString>> fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += name;
        body += '=';
        body += encoded(value);
    }
    return body;
}

Http::OutgoingRequest tokenEndpointRequest(const QString &url, const Client &client, QByteArray body)
{
    Http::OutgoingRequest request;
    request.method = "POST";
    request.url = url;
    request.accept = QStringLiteral("application/json");
    request.contentType = Http::formContentType();
    // A confidential client authenticates with a Basic header and a public one with its id in the
    // body. form() always yields at least one field here, so the leading "&" follows it.
    if (client.confidential()) {
        // RFC 6749 section 2.3.1: the id and secret are form-encoded before they are joined for Basic.
        const QByteArray pair = encoded(client.id) + ':' + encoded(client.secret);
        // authorization carries the whole header line, name included, as bearerLine() does.
        request.authorization =
            QStringLiteral("Authorization: Basic ") + QString::fromLatin1(pair.toBase64());
    } else {
        body += "&client_id=" + encoded(client.id);
    }
    request.body = std::move(body);
    return request;
}

// Accepts 1 to 4096 characters, each a visible ASCII character from 0x21 to 0x7E. Having no space,
// control character or line break, a token cannot spill out of a header line.
bool printableToken(const QString &token)
{
    if (token.isEmpty() || token.size() > MaxTokenChars)
        return false;
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    return true;
}

} // namespace

QString redirectUri(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1/callback").arg(port);
}

QString newVerifier()
{
    // 48 bytes make 64 characters, within the 43 to 128 that isVerifier() allows.
    return randomBase64Url(48);
}

// Checks the verifier's form: 43 to 128 characters, each a letter, a digit, "-", ".", "_" or "~".
bool isVerifier(QStringView verifier)
{
    if (verifier.size() < 43 || verifier.size() > 128)
        return false;
    for (const QChar c : verifier) {
        const char16_t u = c.unicode();
        const bool unreserved = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                                (u >= u'0' && u <= u'9') || u == u'-' || u == u'.' || u == u'_' || u == u'~';
        if (!unreserved)
            return false;
    }
    return true;
}

// SHA-256 of the verifier's ASCII bytes in base64url without padding, so the 32 bytes become 43
// characters.
QString challengeOf(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256).toBase64(Base64Url));
}

QString newState()
{
    return randomBase64Url(32);
}

QUrl authorizeUrl(const QString &webBase, const QString &clientId, const QString &redirect,
                  const QString &state, const QString &challenge)
{
    // form() percent-encodes the redirect, scope and other values, so the strict parse below
    // receives a valid query.
    const QByteArray query = form({{"response_type", QStringLiteral("code")},
                                   {"client_id", clientId},
                                   {"redirect_uri", redirect},
                                   {"scope", QString::fromLatin1(RequestedScopes)},
                                   {"state", state},
                                   {"code_challenge", challenge},
                                   {"code_challenge_method", QStringLiteral("S256")}});
    return QUrl::fromEncoded(webBase.toUtf8() + "/i/oauth2/authorize?" + query, QUrl::StrictMode);
}

Callback readCallbackQuery(QByteArrayView query, const QString &expectedState)
{
    // Each early return below hands back result as constructed, with no code in it.
    Callback result;
    QHash<QString, QString> values;
    const QList<QByteArray> pairs = query.toByteArray().split('&');
    for (const QByteArray &pair : pairs) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        // A pair without "=" counts as a name with an empty value; empty pairs, as in "a=1&&b=2",
        // are skipped.
        const QByteArray rawName = eq < 0 ? pair : pair.first(eq);
        const QByteArray rawValue = eq < 0 ? QByteArray() : pair.sliced(eq + 1);
        // Form encoding: "+" is a space; a "%" must introduce two hexadecimal digits.
        const auto decode = [](QByteArray raw, bool *ok) {
            raw.replace('+', ' ');
            for (qsizetype i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' &&
                    (i + 2 >= raw.size() || !isxdigit(uchar(raw[i + 1])) || !isxdigit(uchar(raw[i + 2])))) {
                    *ok = false;
                    return QString();
                }
            }
            const QByteArray bytes = QByteArray::fromPercentEncoding(raw);
            const QString text = QString::fromUtf8(bytes);
            *ok = text.toUtf8() == bytes;
            return text;
        };
        bool ok = true;
        const QString name = decode(rawName, &ok);
        const QString value = ok ? decode(rawValue, &ok) : QString();
        if (!ok)
            return result;
        // A parameter given twice has no one meaning; which one a server would take is anyone's guess.
        if (values.contains(name))
            return result;
        values.insert(name, value);
    }
    const QString state = values.value(QStringLiteral("state"));
    // An error is read before any code, so a query that carries both is taken as an error.
    if (values.contains(QStringLiteral("error"))) {
        result.error = values.value(QStringLiteral("error"));
        result.description = values.value(QStringLiteral("error_description"));
        // Even a refusal must come from this login: another tab's must not end it.
        if (!values.contains(QStringLiteral("state")) || !sameText(state, expectedState)) {
            result.kind = Callback::Kind::BadState;
            return result;
        }
        result.kind = result.error == u"access_denied" ? Callback::Kind::Denied : Callback::Kind::Error;
        return result;
    }
    if (!values.contains(QStringLiteral("code")))
        return result;
    // The state is checked before the code is taken, so a code from another login never enters the
    // result.
    if (!values.contains(QStringLiteral("state")) || !sameText(state, expectedState)) {
        result.kind = Callback::Kind::BadState;
        return result;
    }
    result.code = values.value(QStringLiteral("code"));
    // A code that is not a printable token is cleared, so it is never exchanged.
    if (!printableToken(result.code)) {
        result.code.clear();
        return result;
    }
    result.kind = Callback::Kind::Code;
    return result;
}

Callback readPastedAddress(const QString &text, const QString &redirect, const QString &expectedState)
{
    // Only an address with the redirect's own scheme, host, port and path, and with a query, is
    // read; anything else yields an empty Callback.
    const QUrl pasted(text.trimmed(), QUrl::StrictMode);
    const QUrl expected(redirect);
    if (!pasted.isValid() || pasted.scheme() != expected.scheme() || pasted.host() != expected.host() ||
        pasted.port() != expected.port() || pasted.path() != expected.path() || !pasted.hasQuery())
        return {};
    // The query is taken back fully encoded, so it passes through the same decoding and checks as
    // one that reaches the listener.
    return readCallbackQuery(pasted.query(QUrl::FullyEncoded).toLatin1(), expectedState);
}

// Expects a head such as "GET /callback?code=x&state=y HTTP/1.1". The first line must split on
// single spaces into exactly three parts, so a doubled space fails.
CallbackRequest readCallbackRequest(QByteArrayView head, const QString &expectedState)
{
    CallbackRequest result;
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> parts = head.first(lineEnd < 0 ? head.size() : lineEnd).toByteArray().split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        result.page = QStringLiteral("This is not a request Vaziv understands.");
        return result;
    }
    const QByteArray &target = parts[1];
    const qsizetype question = target.indexOf('?');
    // The path is checked before the method, so a POST to another path gets 404 rather than 405;
    // "/callback/" counts as another path.
    if ((question < 0 ? target : target.first(question)) != "/callback") {
        result.status = 404;
        result.page = QStringLiteral("Vaziv answers only its login's callback here.");
        return result;
    }
    if (parts[0] != "GET") {
        result.status = 405;
        result.page = QStringLiteral("Vaziv takes its login's callback by GET only.");
        return result;
    }
    // 200 says only that the request was for the callback; whether it carries this login's answer
    // is in callback.kind.
    result.status = 200;
    result.callback =
        readCallbackQuery(question < 0 ? QByteArray() : target.sliced(question + 1), expectedState);
    return result;
}

QString callbackProblem(const Callback &callback)
{
    switch (callback.kind) {
    case Callback::Kind::Code:
        return {};
    case Callback::Kind::Denied:
        return QStringLiteral("The login was not allowed in the browser; nothing was kept.");
    case Callback::Kind::Error:
        // The service's error name is cut to 64 characters for the page.
        return QStringLiteral("The service refused the login (%1); nothing was kept.")
            .arg(callback.error.left(64));
    case Callback::Kind::BadState:
        return QStringLiteral(
            "This answer does not belong to the login Vaziv started (its state does not match); "
            "it was refused.");
    case Callback::Kind::Malformed:
        break;
    }
    return QStringLiteral("This is not the answer of a login: it carries no code.");
}

// A body that is not a JSON object yields an empty object, so every field reads as empty.
TokenReply parseTokenReply(int status, QByteArrayView body)
{
    TokenReply reply;
    reply.status = status;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &parseError);
    const QJsonObject object = doc.object();
    if (status != 200) {
        reply.error = object.value(u"error").toString();
        reply.description = object.value(u"error_description").toString().left(300);
        // A missing or over-long error name is replaced by one chosen from the status: 429 gives
        // rate_limited, 500 or above gives temporarily_unavailable, and any other gives
        // invalid_response.
        if (reply.error.isEmpty() || reply.error.size() > 64)
            reply.error = status == 429   ? QStringLiteral("rate_limited")
                          : status >= 500 ? QStringLiteral("temporarily_unavailable")
                                          : QStringLiteral("invalid_response");
        return reply;
    }
    reply.accessToken = object.value(u"access_token").toString();
    reply.refreshToken = object.value(u"refresh_token").toString();
    reply.scope = object.value(u"scope").toString().simplified();
    const QJsonValue expires = object.value(u"expires_in");
    // A non-numeric expires_in reads as -1. A present value must lie between 0 and ten years
    // (315,360,000 seconds).
    const double seconds = expires.toDouble(-1);
    const bool bearer = object.value(u"token_type").toString().compare(u"bearer", Qt::CaseInsensitive) == 0;
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() || !bearer ||
        !printableToken(reply.accessToken) ||
        (!reply.refreshToken.isEmpty() && !printableToken(reply.refreshToken)) ||
        (!expires.isUndefined() && (seconds < 0 || seconds > 10 * 365 * 86400.0))) {
        // A fresh reply is returned, so no token from a reply that failed a check is passed on.
        TokenReply bad;
        bad.status = status;
        bad.error = QStringLiteral("invalid_response");
        return bad;
    }
    // An absent expires_in gives 0; a value of 7200 gives 7200.
    reply.expiresIn = expires.isUndefined() ? 0 : qint64(seconds);
    reply.ok = true;
    return reply;
}

bool isTransient(const TokenReply &reply)
{
    // Status 0, 429 or 500 and above, or the matching error names, mark a failure worth retrying
    // later.
    return !reply.ok && (reply.status == 0 || reply.status == 429 || reply.status >= 500 ||
                         reply.error == u"rate_limited" || reply.error == u"temporarily_unavailable");
}

QString tokenProblem(const TokenReply &reply)
{
    if (reply.ok)
        return {};
    const QString &e = reply.error;
    // The service's own error names are tried before the status, and status 0 is tried before the
    // rate limit.
    if (e == u"invalid_grant")
        return QStringLiteral(
            "The service no longer accepts this login (it may have been used on another machine or "
            "revoked): log in again (Ctrl+L).");
    if (e == u"invalid_client" || e == u"unauthorized_client")
        return QStringLiteral(
            "The service does not accept the application: OAuth 2.0 may not be enabled on the app, "
            "or the Client ID (or secret) under \"Application keys...\" is wrong.");
    if (e == u"invalid_scope")
        return QStringLiteral("The app may not ask for the permissions Vaziv needs: give it read and write "
                              "permission in the developer portal.");
    if (reply.status == 0)
        return QStringLiteral("The service could not be reached to renew the login; try again later.");
    if (e == u"rate_limited" || reply.status == 429)
        return QStringLiteral("The service limits logins just now; try again in a few minutes.");
    if (e == u"temporarily_unavailable" || reply.status >= 500)
        return QStringLiteral("The service cannot renew the login just now (HTTP %1); try again later.")
            .arg(reply.status);
    if (e == u"invalid_response")
        return QStringLiteral("The service's answer to the login is not one Vaziv understands (HTTP %1).")
            .arg(reply.status);
    return QStringLiteral("The service refused the login (%1, HTTP %2).").arg(e).arg(reply.status);
}

QStringList missingScopes(const QString &granted, const QStringList &needed)
{
    // Scopes match only as exact words: granted "tweet.read tweet.write" against tweet.write and
    // media.write leaves media.write missing.
    const QStringList have = granted.split(u' ', Qt::SkipEmptyParts);
    QStringList missing;
    for (const QString &scope : needed)
        if (!have.contains(scope))
            missing.append(scope);
    return missing;
}

QStringList scopesForPost(bool pictures)
{
    QStringList needed{QStringLiteral("tweet.write")};
    if (pictures)
        needed.append(QStringLiteral("media.write"));
    return needed;
}

QString scopeProblem(const QStringList &missing)
{
    if (missing.isEmpty())
        return {};
    // A missing tweet.write is named first, because the login then cannot post at all.
    if (missing.contains(u"tweet.write"))
        return QStringLiteral(
            "The login may read but not post (it lacks tweet.write): give the app read and write "
            "permission in the developer portal, then log in again (Ctrl+L).");
    if (missing.contains(u"media.write"))
        return QStringLiteral(
            "The login may not upload pictures (it lacks media.write): log in again (Ctrl+L) and "
            "allow it, or post without pictures.");
    return QStringLiteral("The login lacks %1: log in again (Ctrl+L).").arg(missing.join(u", "));
}

// A fixed instant in UTC; oauth1Retired() counts that instant itself as reached.
qint64 retirementTime()
{
    return QDateTime(QDate(2027, 2, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
}

bool oauth1Retired(qint64 now)
{
    return now >= retirementTime();
}

Http::OutgoingRequest codeRequest(const QString &apiBase, const Client &client, const QString &code,
                                  const QString &redirect, const QString &verifier)
{
    return tokenEndpointRequest(apiBase + QStringLiteral("/2/oauth2/token"), client,
                                form({{"grant_type", QStringLiteral("authorization_code")},
                                      {"code", code},
                                      {"redirect_uri", redirect},
                                      {"code_verifier", verifier}}));
}

Http::OutgoingRequest refreshRequest(const QString &apiBase, const Client &client,
                                     const QString &refreshToken)
{
    return tokenEndpointRequest(
        apiBase + QStringLiteral("/2/oauth2/token"), client,
        form({{"grant_type", QStringLiteral("refresh_token")}, {"refresh_token", refreshToken}}));
}

Http::OutgoingRequest exchangeRequest(const QString &apiBase, const Client &client,
                                      const QString &oauth1Token, const QString &oauth1Secret)
{
    // Trades an OAuth 1 token and its secret for OAuth 2.0 tokens through the token-exchange
    // grant, at the same endpoint as the other grants.
    return tokenEndpointRequest(
        apiBase + QStringLiteral("/2/oauth2/token"), client,
        form({{"grant_type", QStringLiteral("urn:ietf:params:oauth:grant-type:token-exchange")},
              {"subject_token", oauth1Token},
              {"subject_token_type", QStringLiteral("urn:x:params:oauth:token-type:oauth1_token")},
              {"oauth_token_secret", oauth1Secret}}));
}

Http::OutgoingRequest revokeRequest(const QString &apiBase, const Client &client, const QString &token,
                                    const QString &hint)
{
    return tokenEndpointRequest(apiBase + QStringLiteral("/2/oauth2/revoke"), client,
                                form({{"token", token}, {"token_type_hint", hint}}));
}

Http::OutgoingRequest usersMeRequest(const QString &apiBase, const QString &accessToken)
{
    Http::OutgoingRequest request;
    request.method = "GET";
    request.url = apiBase + QStringLiteral("/2/users/me");
    request.accept = QStringLiteral("application/json");
    request.authorization = bearerLine(accessToken);
    return request;
}

QString usernameOf(QByteArrayView body)
{
    // Malformed JSON or a missing data object gives an empty name, which is refused below.
    const QJsonObject data = QJsonDocument::fromJson(body.toByteArray()).object().value(u"data").toObject();
    const QString name = data.value(u"username").toString();
    // A screen name is at most 15 letters, digits and underscores; anything else is not shown.
    if (name.isEmpty() || name.size() > 50)
        return {};
    // Letters and digits of any script, and "_", pass; any other character refuses the whole name.
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() || c == u'_'))
            return {};
    return name;
}

QString bearerLine(const QString &accessToken)
{
    return QStringLiteral("Authorization: Bearer ") + accessToken;
}

} // namespace Vaziv::OAuth2
