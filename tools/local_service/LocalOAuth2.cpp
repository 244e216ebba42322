/*
 * A local OAuth 2.0 authorization server for one app and one user, covering the authorization
 * page, the token endpoint, revocation and a users/me lookup. handle() checks the method and
 * dispatches by path. authorize() validates the query and parks it as a pending consent under a
 * random id; the page's answer turns that into a one-use code; token() trades the code, a refresh
 * token or OAuth 1.0a credentials for a bearer pair through issue(), which ends any pair held
 * before. The shared maps are pending, codes, accessTokens and refreshTokens; keep() and restore()
 * copy the tokens to and from a LoginsFile, and checkBearer() lets other endpoints accept the
 * access tokens. Until setClient() gives a non-empty id, every login and token request is refused
 * and keep() and restore() do nothing.
 */
#include "LocalOAuth2.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

using LocalServiceHttp::Params;
using LocalServiceHttp::sameBytes;
using namespace Qt::StringLiterals;

namespace {

// The four paths this object answers; serves() and handle() compare request paths against them
// exactly.
const QByteArray AuthorizePath = "/i/oauth2/authorize";
const QByteArray TokenPath = "/2/oauth2/token";
const QByteArray RevokePath = "/2/oauth2/revoke";
const QByteArray UsersMePath = "/2/users/me";
// Cap on consent pages awaiting an answer; when it is reached, all of them are dropped at once.
constexpr qsizetype MaxPending = 256;

// Base64url without padding of `bytes` random bytes from the system generator: 24 bytes give 32
// characters, 32 give 43 and 48 give 64.
QString randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Gives the last value under `name` and, through `count`, how often the name occurs; an absent
// name gives a null string and a count of 0, which is how repeated parameters are found.
QString valueOf(const Params &params, QStringView name, int *count = nullptr)
{
    QString value;
    int n = 0;
    for (const auto &[k, v] : params)
        if (k == name) {
            value = v;
            ++n;
        }
    if (count)
        *count = n;
    return value;
}

// RFC 8252 section 7.3: a loopback redirect at any port; this service serves only the path /callback.
bool isLoopbackRedirect(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == u"http" && url.host() == u"127.0.0.1" && url.port() > 0 &&
           url.path() == u"/callback" && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
}

// 43 ASCII letters, digits, '-' or '_' is the length and alphabet of an unpadded base64url SHA-256
// digest (32 bytes), the only S256 challenge shape taken.
bool isChallenge(const QString &challenge)
{
    if (challenge.size() != 43)
        return false;
    for (const QChar c : challenge)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'-' && c != u'_')
            return false;
    return true;
}

// Escapes text for use both inside HTML elements and inside double-quoted attributes.
QByteArray htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().replace(u'"', u"&quot;"_s).toUtf8();
}

} // namespace

// `oauth1` may be empty; token exchange is then always refused.
LocalOAuth2::LocalOAuth2(std::function<qint64()> clock, OAuth1Check oauth1, QObject *parent)
    : QObject(parent)
    , now(std::move(clock))
    , oauth1Valid(std::move(oauth1))
{}

void LocalOAuth2::setClient(const QString &id, const QString &secret)
{
    appId = id;
    appSecret = secret;
}

void LocalOAuth2::setUser(const QString &name, const QString &id)
{
    screenName = name;
    userId = id;
}

bool LocalOAuth2::serves(QByteArrayView path)
{
    return path == AuthorizePath || path == TokenPath || path == RevokePath || path == UsersMePath;
}

// Expects a path that serves() accepts: anything other than the first three paths is answered as
// users/me.
LocalOAuth2::Reply LocalOAuth2::handle(const Request &request)
{
    // Authorize and users/me take GET, token and revoke take POST; a wrong method gets 405 with an
    // Allow header naming the right one.
    const QByteArray wanted = request.path == AuthorizePath || request.path == UsersMePath ? "GET" : "POST";
    if (request.method != wanted) {
        Reply reply = oauthError(405, "invalid_request", "method not allowed here");
        reply.extraHeaders.append("Allow: " + wanted);
        return reply;
    }
    if (request.path == AuthorizePath)
        return authorize(request);
    if (request.path == TokenPath)
        return token(request);
    if (request.path == RevokePath)
        return revoke(request);
    return usersMe(request);
}

// Builds an RFC 6749 style JSON error; `reason` carries "error: description", and a 401 also gets
// the WWW-Authenticate challenge.
LocalOAuth2::Reply LocalOAuth2::oauthError(int status, const char *error, const char *description)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = QJsonDocument(QJsonObject{{u"error"_s, QString::fromLatin1(error)},
                                           {u"error_description"_s, QString::fromUtf8(description)}})
                     .toJson(QJsonDocument::Compact);
    reply.reason = QByteArray(error) + ": " + description;
    if (status == 401)
        reply.extraHeaders.append("WWW-Authenticate: Bearer realm=\"local\"");
    return reply;
}

// The address goes into Location as given, so callers append the query and percent-encode the
// state themselves.
LocalOAuth2::Reply LocalOAuth2::redirectTo(const QString &address)
{
    Reply reply;
    reply.status = 302;
    reply.body = "Redirecting to the application.\r\n";
    reply.extraHeaders.append("Location: " + address.toUtf8());
    return reply;
}

// Serves two kinds of request: a first visit with the client's parameters, and the page's own
// answer carrying `consent` and `decision`.
LocalOAuth2::Reply LocalOAuth2::authorize(const Request &request)
{
    Reply page;
    page.contentType = "text/html; charset=utf-8";
    page.extraHeaders = {"Content-Security-Policy: default-src 'none'; form-action 'self'",
                         "X-Frame-Options: DENY", "X-Content-Type-Options: nosniff"};
    const auto errorPage = [&page](int status, const char *why) {
        page.status = status;
        page.reason = why;
        page.body =
            "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Login refused</title>"
            "</head>\r\n<body><h1>Login refused</h1>\r\n<p>" +
            QByteArray(why) + ".</p></body></html>\r\n";
        return page;
    };
    const auto query = LocalServiceHttp::parseForm(request.query);
    if (!query)
        return errorPage(400, "the address is malformed");
    // Each parameter name is counted over the whole query; any name given twice refuses the
    // request.
    for (const auto &[name, value] : *query) {
        int n = 0;
        valueOf(*query, name, &n);
        if (n > 1)
            return errorPage(400, "a parameter is repeated");
    }
    const QString consent = valueOf(*query, u"consent");
    const QString decision = valueOf(*query, u"decision");
    // The pending entry is erased before the decision is read, so a reload or second click finds
    // nothing and gets the expired page.
    if (!consent.isEmpty()) {
        // The page's own answer: only the id it showed counts, once.
        const auto it = pending.constFind(consent);
        if (it == pending.cend())
            return errorPage(400, "this page has expired or been answered already; start the login again");
        const Pending p = *it;
        pending.erase(it);
        QUrl back(p.redirect);
        const QByteArray state = QUrl::toPercentEncoding(p.state);
        // Any decision other than exactly "allow", including none, is a denial sent back to the
        // client with its state.
        if (decision != u"allow")
            return redirectTo(p.redirect + u"?error=access_denied&state="_s + QString::fromLatin1(state));
        // A 43-character code valid until now() plus codeLifetime, bound to the redirect, scope
        // and challenge it was asked with.
        const QString code = randomToken(32);
        codes.insert(code, Code{p.redirect, p.scope, p.challenge, now() + codeLifetime});
        return redirectTo(p.redirect + u"?state="_s + QString::fromLatin1(state) + u"&code="_s + code);
    }

    const QString clientId = valueOf(*query, u"client_id");
    const QString redirect = valueOf(*query, u"redirect_uri");
    // RFC 6749 section 4.1.2.1: with an unknown client or address, nothing is sent back to that address.
    if (appId.isEmpty() || !sameBytes(clientId.toUtf8(), appId.toUtf8()))
        return errorPage(400, "the application (client_id) is unknown");
    if (!isLoopbackRedirect(redirect))
        return errorPage(400, "the callback address (redirect_uri) is not the registered loopback address");
    const QString state = valueOf(*query, u"state");
    const auto back = [&](const char *error) {
        return redirectTo(redirect + u"?error="_s + QString::fromLatin1(error) + u"&state="_s +
                          QString::fromLatin1(QUrl::toPercentEncoding(state)));
    };
    // Only response_type=code with a non-empty state is taken, and only S256 PKCE; "plain" or a
    // missing challenge is refused.
    if (valueOf(*query, u"response_type") != u"code" || state.isEmpty())
        return back("invalid_request");
    if (valueOf(*query, u"code_challenge_method") != u"S256" ||
        !isChallenge(valueOf(*query, u"code_challenge")))
        return back("invalid_request");
    // An unknown scope refuses the whole request, a known one outside allowedScopes is dropped
    // silently and duplicates count once. Example: "tweet.read tweet.write tweet.read" with only
    // tweet.read allowed grants "tweet.read"; granted may end up empty.
    const QStringList scopes = valueOf(*query, u"scope").split(u' ', Qt::SkipEmptyParts);
    if (scopes.isEmpty())
        return back("invalid_scope");
    QStringList granted;
    for (const QString &scope : scopes) {
        static const QStringList known{u"tweet.read"_s,  u"tweet.write"_s,    u"users.read"_s,
                                       u"media.write"_s, u"offline.access"_s, u"follows.read"_s,
                                       u"like.read"_s};
        if (!known.contains(scope))
            return back("invalid_scope");
        // An app with read permission only is granted what it may have, as the service does.
        if (allowedScopes.contains(scope) && !granted.contains(scope))
            granted.append(scope);
    }
    if (pending.size() >= MaxPending)
        pending.clear();
    // The 32-character id is the only link between this page and its answer.
    const QString id = randomToken(24);
    pending.insert(id, Pending{redirect, granted.join(u' '), state, valueOf(*query, u"code_challenge")});
    // The allow link is built from the request's Host header and emitted, so the consent can be
    // given by following it without the page.
    const QString host = QString::fromLatin1(request.header("host"));
    const QString allow =
        u"http://"_s + host + QString::fromLatin1(AuthorizePath) + u"?consent="_s + id + u"&decision=allow"_s;
    Q_EMIT authorizeShown(allow);
    // The form submits back to this same path by GET, with the id hidden and the decision carried
    // by the button pressed.
    page.body =
        "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Authorize the application</title></head>\r\n<body><h1>Authorize the application</h1>\r\n"
        "<p>Signed in as " +
        htmlEscaped(screenName) + ". The application asks for: " + htmlEscaped(granted.join(u", ")) +
        ".</p>\r\n<form method=\"get\" action=\"" + AuthorizePath +
        "\">\r\n<input type=\"hidden\" name=\"consent\" value=\"" + id.toLatin1() +
        "\">\r\n<button type=\"submit\" name=\"decision\" value=\"allow\">Authorize</button>\r\n"
        "<button type=\"submit\" name=\"decision\" value=\"deny\">Cancel</button>\r\n</form>\r\n"
        "</body></html>\r\n";
    return page;
}

// Returns the refusal, or nothing when the client has authenticated.
std::optional<LocalOAuth2::Reply> LocalOAuth2::authenticate(const Request &request, const Params &form)
{
    if (appId.isEmpty())
        return oauthError(401, "invalid_client", "this service has no OAuth 2.0 app");
    const QByteArray authorization = request.header("authorization");
    if (!authorization.isNull()) {
        if (!authorization.startsWith("Basic "))
            return oauthError(401, "invalid_client", "unsupported client authentication");
        // Basic credentials are "id:secret" in base64, each half form-decoded as RFC 6749 section
        // 2.3.1 requires; a pair with no colon is refused.
        const QByteArray pair = QByteArray::fromBase64(authorization.sliced(6).trimmed());
        const qsizetype colon = pair.indexOf(':');
        const auto id = LocalServiceHttp::percentDecode(pair.first(qMax<qsizetype>(colon, 0)), true);
        const auto secret =
            LocalServiceHttp::percentDecode(colon < 0 ? QByteArray() : pair.sliced(colon + 1), true);
        if (colon < 0 || !id || !secret || appSecret.isEmpty() || !sameBytes(*id, appId.toUtf8()) ||
            !sameBytes(*secret, appSecret.toUtf8()))
            return oauthError(401, "invalid_client", "wrong client credentials");
        return std::nullopt;
    }
    // With a secret set, the client is confidential and must use Basic; without one it is public
    // and names itself by client_id in the form.
    if (!appSecret.isEmpty())
        return oauthError(401, "invalid_client", "a confidential client authenticates with HTTP Basic");
    if (!sameBytes(valueOf(form, u"client_id").toUtf8(), appId.toUtf8()))
        return oauthError(401, "invalid_client", "unknown client_id");
    return std::nullopt;
}

void LocalOAuth2::keep(LoginsFile::Contents *contents) const
{
    // A grant of no scope (an app allowed none) has no line to stand in; it lasts until the service stops.
    if (appId.isEmpty())
        return;
    for (auto it = accessTokens.cbegin(); it != accessTokens.cend(); ++it) {
        if (!it->scope.isEmpty())
            contents->oauth2Access.append({it.key(), appId, it->scope.split(u' '), it->expiresAt});
    }
    for (auto it = refreshTokens.cbegin(); it != refreshTokens.cend(); ++it) {
        if (!it->isEmpty())
            contents->oauth2Refresh.append({it.key(), appId, it->split(u' '), 0});
    }
}

void LocalOAuth2::restore(const LoginsFile::Contents &contents)
{
    if (appId.isEmpty())
        return;
    // One live grant per user and app, as issue() keeps it: the last lines of this client stand.
    for (const LoginsFile::OAuth2Token &t : contents.oauth2Access) {
        // Lines of other client ids are skipped; restoring emits no keptChanged.
        if (t.clientId == appId) {
            accessTokens.clear();
            accessTokens.insert(t.token, Access{t.scopes.join(u' '), t.expiresAt});
        }
    }
    for (const LoginsFile::OAuth2Token &t : contents.oauth2Refresh) {
        if (t.clientId == appId) {
            refreshTokens.clear();
            refreshTokens.insert(t.token, t.scopes.join(u' '));
        }
    }
}

// The access token lasts accessSeconds; a refresh token comes only when the scope holds
// offline.access and carries the same scope.
LocalOAuth2::Reply LocalOAuth2::issue(const QString &scope, const char *grant)
{
    // One live grant per user and app: whatever pair was held before ends now.
    accessTokens.clear();
    refreshTokens.clear();
    const QString access = randomToken(48);
    accessTokens.insert(access, Access{scope, now() + accessSeconds});
    QJsonObject answer{{u"token_type"_s, u"bearer"_s},
                       {u"expires_in"_s, accessSeconds},
                       {u"access_token"_s, access},
                       {u"scope"_s, scope}};
    if (scope.split(u' ').contains(u"offline.access"_s)) {
        const QString refresh = randomToken(48);
        refreshTokens.insert(refresh, scope);
        answer.insert(u"refresh_token"_s, refresh);
    }
    // Counts every grant issued and emits keptChanged so the new pair can be saved.
    ++issued;
    Q_EMIT tokenIssued(QString::fromLatin1(grant));
    Q_EMIT keptChanged();
    Reply reply;
    reply.contentType = "application/json; charset=utf-8";
    reply.extraHeaders.append("Pragma: no-cache");
    reply.body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    return reply;
}

LocalOAuth2::Reply LocalOAuth2::token(const Request &request)
{
    // Parameters and case of the content type are ignored: "Application/X-WWW-Form-Urlencoded;
    // charset=UTF-8" passes.
    if (request.header("content-type").split(';').constFirst().trimmed().toLower() !=
        "application/x-www-form-urlencoded")
        return oauthError(400, "invalid_request", "the body must be form data");
    const auto form = LocalServiceHttp::parseForm(request.body);
    if (!form)
        return oauthError(400, "invalid_request", "malformed form body");
    for (const auto &[name, value] : *form) {
        int n = 0;
        valueOf(*form, name, &n);
        if (n > 1)
            return oauthError(400, "invalid_request", "a parameter is repeated");
    }
    // The client is authenticated before grant_type is looked at, so an unauthenticated caller
    // learns nothing about codes or tokens.
    if (auto refused = authenticate(request, *form))
        return *refused;
    const QString grant = valueOf(*form, u"grant_type");
    if (grant == u"authorization_code") {
        const QString code = valueOf(*form, u"code");
        // Single-use: a code is gone at its first use, right or wrong.
        const auto it = codes.constFind(code);
        if (code.isEmpty() || it == codes.cend())
            return oauthError(400, "invalid_grant", "unknown or used authorization code");
        const Code entry = *it;
        codes.erase(it);
        // Expiry is inclusive: a code used at exactly its expiresAt second is already refused.
        if (now() >= entry.expiresAt)
            return oauthError(400, "invalid_grant", "the authorization code has expired");
        if (valueOf(*form, u"redirect_uri") != entry.redirect)
            return oauthError(400, "invalid_grant", "redirect_uri is not the one the code was given for");
        const QString verifier = valueOf(*form, u"code_verifier");
        // S256 check of RFC 7636: the SHA-256 of the verifier in base64url without padding must
        // equal the stored challenge, and the verifier must be 43 to 128 characters.
        const QByteArray challenge =
            QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (verifier.size() < 43 || verifier.size() > 128 ||
            !sameBytes(challenge, entry.challenge.toLatin1()))
            return oauthError(400, "invalid_grant", "the code_verifier does not match the challenge");
        return issue(entry.scope, "authorization_code");
    }
    // The old refresh token is not removed here, but issue() clears every refresh token, so each
    // refresh rotates it and the same scope is carried on.
    if (grant == u"refresh_token") {
        const QString refresh = valueOf(*form, u"refresh_token");
        const auto it = refreshTokens.constFind(refresh);
        if (refresh.isEmpty() || it == refreshTokens.cend())
            return oauthError(400, "invalid_grant", "unknown, used or revoked refresh token");
        const QString scope = *it;
        return issue(scope, "refresh_token");
    }
    // Trades a valid OAuth 1.0a token and secret for a grant of every allowed scope, with no
    // consent page.
    if (grant == u"urn:ietf:params:oauth:grant-type:token-exchange") {
        if (valueOf(*form, u"subject_token_type") != u"urn:x:params:oauth:token-type:oauth1_token")
            return oauthError(400, "invalid_request", "unsupported subject_token_type");
        if (!oauth1Valid ||
            !oauth1Valid(valueOf(*form, u"subject_token"), valueOf(*form, u"oauth_token_secret")))
            return oauthError(400, "invalid_grant", "the OAuth 1.0a token or its secret is unknown");
        QStringList granted;
        for (const QString &scope : allowedScopes)
            granted.append(scope);
        return issue(granted.join(u' '), "token-exchange");
    }
    return oauthError(400, "unsupported_grant_type", "unsupported grant_type");
}

// Unlike token(), no content type is checked before the form is parsed.
LocalOAuth2::Reply LocalOAuth2::revoke(const Request &request)
{
    const auto form = LocalServiceHttp::parseForm(request.body);
    if (!form)
        return oauthError(400, "invalid_request", "malformed form body");
    if (auto refused = authenticate(request, *form))
        return *refused;
    const QString token = valueOf(*form, u"token");
    // RFC 7009 section 2.2: an unknown token is answered like a known one.
    bool ended = false;
    // Revoking a refresh token ends its whole grant, access tokens included; revoking an access
    // token leaves the refresh token usable.
    if (refreshTokens.remove(token) > 0) {
        accessTokens.clear(); // the grant ends with its refresh token
        ended = true;
    }
    // remove() is written first so it runs even when `ended` is already true.
    ended = accessTokens.remove(token) || ended;
    if (ended)
        Q_EMIT keptChanged();
    Reply reply;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = R"({"revoked":true})";
    return reply;
}

// Only the scheme prefix is checked; checkBearer() reads the token itself.
bool LocalOAuth2::carriesBearer(const Request &request)
{
    return request.header("authorization").startsWith("Bearer ");
}

// Requires carriesBearer() to be true first, since the header is sliced after its 7-byte "Bearer "
// prefix. Expired tokens stay in the map and are refused at each use; a null `scope` skips the
// scope check. On success the caller gets "oauth2:" followed by the user id.
std::optional<QString> LocalOAuth2::checkBearer(const Request &request, const char *scope, Reply *refusal)
{
    const QString token = QString::fromLatin1(request.header("authorization").sliced(7).trimmed());
    const auto it = accessTokens.constFind(token);
    if (token.isEmpty() || it == accessTokens.cend()) {
        *refusal = oauthError(401, "invalid_token", "unknown or revoked access token");
        return std::nullopt;
    }
    if (now() >= it->expiresAt) {
        *refusal = oauthError(401, "invalid_token", "the access token has expired");
        return std::nullopt;
    }
    if (scope && !it->scope.split(u' ').contains(QString::fromLatin1(scope))) {
        *refusal =
            oauthError(403, "insufficient_scope", "the access token lacks the scope this request needs");
        return std::nullopt;
    }
    Q_EMIT bearerAccepted(request.method, request.path);
    return u"oauth2:"_s + userId;
}

LocalOAuth2::Reply LocalOAuth2::usersMe(const Request &request)
{
    if (!carriesBearer(request))
        return oauthError(401, "invalid_token", "a Bearer token is required");
    Reply refused;
    // users/me needs the users.read scope; a token without it gets 403 insufficient_scope.
    if (!checkBearer(request, "users.read", &refused))
        return refused;
    Reply reply;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = QJsonDocument(QJsonObject{{u"data"_s, QJsonObject{{u"id"_s, userId},
                                                                   {u"name"_s, u"Local User"_s},
                                                                   {u"username"_s, screenName}}}})
                     .toJson(QJsonDocument::Compact);
    return reply;
}
