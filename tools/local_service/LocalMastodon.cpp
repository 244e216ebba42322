/*
 * Answers Mastodon API and OAuth requests from in-memory state, so that a client can register an
 * app, get an authorization code and token, post statuses and upload media without a network
 * server. handle routes each request by method and exact path to one handler, and the handlers
 * share the app, grant, token, media, posted-status and idempotency tables held by the object. A
 * token comes only from a code that authorize made and issueToken consumed, and every posting or
 * media route checks it through authorized first. Behaviour that differs between server versions
 * is chosen from serverVersion, and a few counters let a test force refusals, rate limits or cuts.
 */
#include "LocalMastodon.h"

#include "MastodonApi.h"
#include "MastodonText.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

using LocalServiceHttp::Params;
using LocalServiceHttp::Request;
using LocalServiceHttp::sameBytes;
using namespace Qt::StringLiterals;

namespace {

// Caps each table: apps and media are refused with 503 once full, grants and tokens are cleared
// entirely, and idempotency entries are pruned of expired ones.
constexpr qsizetype MaxEntries = 4096;
// Mastodon keeps an idempotency key for an hour.
constexpr qint64 IdempotencySecs = 3600;
// Five minutes, the span over which postsPerWindow is counted in postStatus.
constexpr qint64 RateWindowSecs = 5 * 60;

const QString OutOfBand = QString::fromLatin1(Vaziv::Mastodon::OutOfBand);

// 32 random bytes from the system generator, base64url-encoded without padding, which gives a
// 43-character key safe to put in URLs and form values unescaped.
QString randomKey()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The reason, when given, goes into the reply's status line; otherwise the reply keeps its default
// reason.
LocalServiceHttp::Reply json(int status, const QJsonObject &object, const char *reason = nullptr)
{
    LocalServiceHttp::Reply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (reason)
        reply.reason = reason;
    return reply;
}

// Mastodon's error shape: {"error": "..."}.
LocalServiceHttp::Reply error(int status, const char *message)
{
    // The message is used both as the JSON error text and as the status line's reason.
    return json(status, QJsonObject{{u"error"_s, QString::fromUtf8(message)}}, message);
}

// Doorkeeper's OAuth error shape.
LocalServiceHttp::Reply oauthError(int status, const char *code, const char *description)
{
    // The machine code is the reason phrase, and the readable text goes only into
    // error_description.
    return json(status,
                QJsonObject{{u"error"_s, QString::fromLatin1(code)},
                            {u"error_description"_s, QString::fromUtf8(description)}},
                code);
}

// Builds a small HTML page for the browser-facing authorize route; title and body are inserted as
// given, so callers pass markup and escape anything that needs it. The extra headers stop the page
// from loading any resource or being framed.
LocalServiceHttp::Reply page(int status, const QByteArray &title, const QByteArray &body)
{
    LocalServiceHttp::Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.extraHeaders = {"Content-Security-Policy: default-src 'none'", "X-Frame-Options: DENY",
                          "X-Content-Type-Options: nosniff"};
    // The title shows both in the tab and as the heading, and becomes the reason phrase for any
    // status other than 200.
    reply.body = "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                 "</title></head>\r\n<body><h1>" + title + "</h1>\r\n" + body + "\r\n</body></html>\r\n";
    if (status != 200)
        reply.reason = title;
    return reply;
}

QSet<QString> scopeSet(const QString &text)
{
    // Scopes are separated by spaces or by '+', since a form-encoded '+' may reach here undecoded;
    // "read write" and "read+write" both give {read, write}, and empty pieces are dropped.
    const QStringList list = text.split(QRegularExpression(QStringLiteral("[ +]")), Qt::SkipEmptyParts);
    return QSet<QString>(list.cbegin(), list.cend());
}

QJsonArray sorted(const QSet<QString> &set)
{
    // A set has no fixed order, so sorting keeps the JSON output the same from run to run.
    QStringList list(set.cbegin(), set.cend());
    list.sort();
    return QJsonArray::fromStringList(list);
}

// A request's parameters, from its query, a form body or a JSON object body (arrays give a value each).
std::optional<Params> paramsOf(const Request &request)
{
    // Query pairs come first, so when a name appears in both query and body, value() returns the
    // query's one.
    Params params;
    if (request.hasQuery) {
        const auto query = LocalServiceHttp::parseForm(request.query);
        if (!query)
            return std::nullopt;
        params += *query;
    }
    const QByteArray type = request.header("content-type").split(';').constFirst().trimmed().toLower();
    // An empty body yields the query alone whatever the content type; a body of any other type
    // than form or JSON is ignored, not refused.
    if (request.body.isEmpty())
        return params;
    if (type == "application/x-www-form-urlencoded") {
        const auto form = LocalServiceHttp::parseForm(request.body);
        if (!form)
            return std::nullopt;
        params += *form;
    } else if (type == "application/json") {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            return std::nullopt;
        const QJsonObject o = doc.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            // A JSON array becomes one pair per element under the same key, so
            // {"media_ids":["3","4"]} gives two media_ids pairs; a number such as 5 becomes the
            // text "5".
            const QJsonArray values = it.value().isArray() ? it.value().toArray() : QJsonArray{it.value()};
            for (const QJsonValue &v : values)
                params.append({it.key(), v.isString() ? v.toString() : v.toVariant().toString()});
        }
    }
    return params;
}

// The first pair with this name wins; a missing name gives an empty string, which the callers
// treat as absent.
QString value(const Params &params, const QString &name)
{
    for (const auto &[n, v] : params)
        if (n == name)
            return v;
    return {};
}

// Collects every pair named either plain or with "[]", so both media_ids=3 and media_ids[]=3
// count.
QStringList values(const Params &params, const QString &name)
{
    QStringList out;
    for (const auto &[n, v] : params)
        if (n == name || n == name + u"[]"_s)
            out.append(v);
    return out;
}

// One part of a multipart/form-data body.
struct Part
{
    QByteArray name;
    QByteArray contentType;
    QByteArray data;
};

// Splits a multipart/form-data body into parts. The boundary comes from the content-type header,
// with quotes removed; each part runs from a delimiter line to the CRLF before the next delimiter,
// and the walk succeeds only on reaching the closing "--boundary--". Any other shape gives
// nullopt.
std::optional<QList<Part>> multipartParts(const Request &request)
{
    const QByteArray type = request.header("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (!type.trimmed().toLower().startsWith("multipart/form-data") || at < 0)
        return std::nullopt;
    // Nine is the length of "boundary=", so the boundary is what follows it up to the next ';'.
    QByteArray boundary = type.mid(at + 9).split(';').constFirst().trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
        boundary = boundary.mid(1, boundary.size() - 2);
    if (boundary.isEmpty())
        return std::nullopt;
    // Each delimiter in the body is the boundary prefixed by two dashes, as in "--abc" for
    // boundary abc.
    const QByteArray delimiter = "--" + boundary;
    QList<Part> parts;
    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // Two dashes right after the delimiter mark the closing one, so the parts gathered so far
        // are the result.
        if (body.mid(pos, 2) == "--")
            return parts;
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        // The part's data ends at the CRLF before the next delimiter; a header block that ends
        // past that point means the part is malformed.
        const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
        if (headEnd < 0 || next < 0 || headEnd > next)
            return std::nullopt;
        Part part;
        // Header lines are split on '\n' and trimmed, which also removes the '\r' of each CRLF;
        // unknown headers are skipped.
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const QByteArray lower = l.toLower();
            if (lower.startsWith("content-disposition:")) {
                const QRegularExpression re(QStringLiteral("name=\"([^\"]*)\""));
                const auto m = re.match(QString::fromLatin1(l));
                if (m.hasMatch())
                    part.name = m.captured(1).toLatin1();
            } else if (lower.startsWith("content-type:")) {
                // Thirteen is the length of "content-type:"; the value is lower-cased so
                // uploadMedia can compare it against its list directly.
                part.contentType = l.mid(13).trimmed().toLower();
            }
        }
        // Four skips the blank line after the headers; the length stops short of the CRLF that
        // precedes the next delimiter.
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        // Plus two skips that CRLF, so the next loop turn starts right on the delimiter.
        pos = next + 2;
    }
    // Reached only when the body has no opening delimiter at all.
    return std::nullopt;
}

QString isoTime(qint64 secs)
{
    // Seconds since the epoch, printed in UTC with milliseconds, for example 0 gives
    // 1970-01-01T00:00:00.000Z.
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

// The clock supplies the current time in seconds; every timestamp, the idempotency hour and the
// rate window read it, so a test can move time by hand.
LocalMastodon::LocalMastodon(std::function<qint64()> clock, QObject *parent)
    : QObject(parent)
    , clock(std::move(clock))
{}

// Routes by method and exact path only; anything not matched, including a known path with the
// wrong method, answers 404 in Mastodon's error shape.
LocalMastodon::Reply LocalMastodon::handle(const Request &request)
{
    const QByteArray &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // A bare version description, built only to compare serverVersion with atLeast.
    const Vaziv::Mastodon::Instance version{QString(), serverVersion, {}};
    // The v2 instance document exists from 4.0 on, so an older configured version answers 404 and
    // makes a client fall back to v1.
    if (get && path == "/api/v2/instance")
        return version.atLeast(4, 0) ? instance(true) : error(404, "Record not found");
    if (get && path == "/api/v1/instance")
        return instance(false);
    if (post && path == "/api/v1/apps")
        return registerApp(request);
    if (get && path == "/oauth/authorize")
        return authorize(request);
    if (post && path == "/oauth/token")
        return issueToken(request);
    if (get && path == "/api/v1/accounts/verify_credentials") {
        Reply refused;
        // From 4.3 on "profile" reads the account's own name; "read:accounts" always.
        const Token *token = authorized(request, QStringLiteral("read:accounts"), &refused);
        // A 403 means the token is valid but lacks read:accounts; only then, and only from 4.3, is
        // profile tried as the alternative scope. A 401 is returned unchanged.
        if (!token && refused.status == 403 && version.atLeast(4, 3))
            token = authorized(request, QStringLiteral("profile"), &refused);
        return token ? verifyCredentials(*token) : refused;
    }
    if (post && path == "/api/v1/statuses") {
        Reply refused;
        QString tokenText;
        // The token's text is handed on because postStatus keys its idempotency records by token
        // and key together.
        return authorized(request, QStringLiteral("write:statuses"), &refused, &tokenText)
                   ? postStatus(request, tokenText)
                   : refused;
    }
    if (post && path == "/api/v2/media") {
        Reply refused;
        return authorized(request, QStringLiteral("write:media"), &refused) ? uploadMedia(request) : refused;
    }
    if (get && path.startsWith("/api/v1/media/")) {
        Reply refused;
        return authorized(request, QStringLiteral("write:media"), &refused)
                   ? mediaState(QString::fromLatin1(path.mid(14)))
                   : refused;
    }
    return error(404, "Record not found");
}

// Only the listed scopes are accepted, and "profile" only when the configured version is at least
// 4.3, matching the gate in handle.
bool LocalMastodon::scopeKnown(const QString &scope) const
{
    static const QSet<QString> known{
        u"read"_s,          u"write"_s,          u"follow"_s,           u"push"_s,
        u"read:accounts"_s, u"read:statuses"_s,  u"read:follows"_s,     u"write:statuses"_s,
        u"write:media"_s,   u"write:accounts"_s, u"write:favourites"_s, u"write:follows"_s};
    if (scope == u"profile")
        return Vaziv::Mastodon::Instance{QString(), serverVersion, {}}.atLeast(4, 3);
    return known.contains(scope);
}

LocalMastodon::Reply LocalMastodon::instance(bool v2)
{
    // max_characters is the same statusLimit that postStatus enforces, so a client reading it gets
    // the limit that will really be applied.
    const QJsonObject statuses{{u"max_characters"_s, statusLimit},
                               {u"max_media_attachments"_s, 4},
                               {u"characters_reserved_per_url"_s, 23}};
    const QJsonObject mediaLimits{{u"supported_mime_types"_s, QJsonArray{u"image/jpeg"_s, u"image/png"_s,
                                                                         u"image/gif"_s, u"image/webp"_s}},
                                  {u"image_size_limit"_s, 16777216},
                                  {u"image_matrix_limit"_s, 33177600},
                                  {u"description_limit"_s, 1500}};
    QJsonObject configuration{{u"statuses"_s, statuses}, {u"media_attachments"_s, mediaLimits}};
    QJsonObject document{{u"title"_s, u"Vaziv's local Mastodon"_s},
                         {u"version"_s, serverVersion},
                         {u"source_url"_s, u"https://github.com/mastodon/mastodon"_s},
                         {u"description"_s, u"A local stand-in for trying Vaziv out offline."_s},
                         {u"languages"_s, QJsonArray{u"en"_s}},
                         {u"configuration"_s, configuration}};
    // The two versions differ in shape: v2 names the host "domain" and describes registrations as
    // an object, v1 uses "uri" and a plain boolean.
    if (v2) {
        document.insert(u"domain"_s, serverDomain);
        document.insert(u"registrations"_s,
                        QJsonObject{{u"enabled"_s, false}, {u"approval_required"_s, false}});
    } else {
        document.insert(u"uri"_s, serverDomain);
        document.insert(u"registrations"_s, false);
    }
    return json(200, document);
}

// Registers an app after validating name, redirect URIs and scopes in that order, stopping at the
// first failure with a 422.
LocalMastodon::Reply LocalMastodon::registerApp(const Request &request)
{
    const std::optional<Params> params = paramsOf(request);
    if (!params)
        return error(400, "Malformed request body");
    const QString name = value(*params, u"client_name"_s);
    if (name.trimmed().isEmpty())
        return error(422, "Validation failed: Application name can't be blank");
    QStringList redirects;
    for (const QString &v : values(*params, u"redirect_uris"_s))
        redirects += v.split(u'\n', Qt::SkipEmptyParts);
    if (redirects.isEmpty())
        return error(422, "Validation failed: Redirect URI can't be blank");
    for (const QString &r : std::as_const(redirects))
        if (r != OutOfBand && QUrl(r, QUrl::StrictMode).scheme().isEmpty())
            return error(422, "Validation failed: Redirect URI must be an absolute URI.");
    QString scopeText = value(*params, u"scopes"_s);
    // A missing scopes parameter means "read", as it does when authorizing.
    if (scopeText.isEmpty())
        scopeText = u"read"_s;
    const QSet<QString> scopes = scopeSet(scopeText);
    for (const QString &s : scopes)
        if (!scopeKnown(s))
            return error(422, "Validation failed: Scopes are invalid");
    if (apps.size() >= MaxEntries)
        return error(503, "Too many apps");
    // The client id is a random key used as the table key, while the "id" returned below is only
    // the app's position count.
    App app{randomKey(), redirects, scopes, name, value(*params, u"website"_s)};
    const QString id = randomKey();
    apps.insert(id, app);
    return json(200,
                QJsonObject{{u"id"_s, QString::number(apps.size())},
                            {u"name"_s, app.name},
                            {u"website"_s, app.website.isEmpty() ? QJsonValue() : QJsonValue(app.website)},
                            {u"scopes"_s, sorted(scopes)},
                            {u"redirect_uri"_s, redirects.join(u'\n')},
                            {u"redirect_uris"_s, QJsonArray::fromStringList(redirects)},
                            {u"client_id"_s, id},
                            {u"client_secret"_s, app.secret},
                            {u"client_secret_expires_at"_s, 0}});
}

// Serves the browser step of OAuth: it checks client, response type, redirect URI and scope, then
// stores a grant under a new code and shows that code on a page.
LocalMastodon::Reply LocalMastodon::authorize(const Request &request)
{
    const auto query = LocalServiceHttp::parseForm(request.query);
    if (!query)
        return page(400, "Malformed request", "<p>The address is malformed.</p>");
    const auto it = apps.constFind(value(*query, u"client_id"_s));
    if (it == apps.cend())
        return page(401, "Unknown application", "<p>Client authentication failed due to unknown client.</p>");
    if (value(*query, u"response_type"_s) != u"code")
        return page(400, "Unsupported response type",
                    "<p>The authorization server does not support this "
                    "response type.</p>");
    // The redirect URI must be exactly one of those registered for the app; there is no prefix or
    // normalised match.
    if (!it->redirectUris.contains(value(*query, u"redirect_uri"_s)))
        return page(400, "Invalid redirect URI", "<p>The redirect URI included is not valid.</p>");
    QString scopeText = value(*query, u"scope"_s);
    if (scopeText.isEmpty())
        scopeText = u"read"_s;
    const QSet<QString> scopes = scopeSet(scopeText);
    // The requested scopes must be a subset of those the app registered; asking for write when the
    // app has only read fails.
    if (!it->scopes.contains(scopes))
        return page(400, "Invalid scope", "<p>The requested scope is invalid, unknown, or malformed.</p>");
    Grant grant{it.key(), scopes, {}};
    // PKCE came with 4.3; older servers ignore its parameters.
    if (Vaziv::Mastodon::Instance{QString(), serverVersion, {}}.atLeast(4, 3)) {
        grant.challenge = value(*query, u"code_challenge"_s);
        // Only S256 is accepted when a challenge is given; a missing challenge leaves the grant
        // without one, so issueToken then asks for no verifier.
        if (!grant.challenge.isEmpty() && value(*query, u"code_challenge_method"_s) != u"S256")
            return page(400, "Invalid code challenge method",
                        "<p>The code challenge method must be S256.</p>");
    }
    // Once full, every outstanding code is dropped rather than refusing new ones, so a code shown
    // earlier may stop working.
    if (grants.size() >= MaxEntries)
        grants.clear();
    // A non-empty codeOverride replaces the random code, so a test can know the code in advance;
    // the same code then overwrites any earlier grant under it.
    const QString code = codeOverride.isEmpty() ? randomKey() : codeOverride;
    grants.insert(code, grant);
    // The code is also emitted, so something outside the browser can read it without scraping the
    // page.
    Q_EMIT codeShown(code);
    return page(200, "Authorization code",
                "<p>Signed in as " + user.toUtf8() +
                    ". Vaziv asks to post for you.</p>\r\n"
                    "<p>Copy this authorization code and paste it into the application:</p>\r\n"
                    "<p><code id=\"code\">" +
                    code.toLatin1() + "</code></p>");
}

// Exchanges a code for a bearer token. Client id and secret are checked first with 401, the grant
// type next, then the code, redirect URI and any PKCE verifier, each failure on the grant giving
// the same invalid_grant text.
LocalMastodon::Reply LocalMastodon::issueToken(const Request &request)
{
    const std::optional<Params> params = paramsOf(request);
    if (!params)
        return oauthError(400, "invalid_request", "The request is malformed.");
    const auto app = apps.constFind(value(*params, u"client_id"_s));
    if (app == apps.cend() || !sameBytes(app->secret.toUtf8(), value(*params, u"client_secret"_s).toUtf8()))
        return oauthError(401, "invalid_client",
                          "Client authentication failed due to unknown client, no client authentication "
                          "included, or unsupported authentication method.");
    if (value(*params, u"grant_type"_s) != u"authorization_code")
        return oauthError(400, "unsupported_grant_type",
                          "The authorization grant type is not supported by the authorization server.");
    const char *invalidGrant =
        "The provided authorization grant is invalid, expired, revoked, does not match the "
        "redirection URI used in the authorization request, or was issued to another "
        "client.";
    // A code serves one attempt, right or wrong.
    const Grant grant = grants.take(value(*params, u"code"_s));
    // A code that was never issued gives a default grant whose empty clientId matches no app key,
    // so it fails here with the others.
    if (grant.clientId != app.key() || !app->redirectUris.contains(value(*params, u"redirect_uri"_s)))
        return oauthError(400, "invalid_grant", invalidGrant);
    if (!grant.challenge.isEmpty()) {
        const QByteArray verifier = value(*params, u"code_verifier"_s).toLatin1();
        // The verifier is hashed with codeChallenge and compared to the challenge saved at
        // authorize time.
        if (verifier.isEmpty() ||
            !sameBytes(Vaziv::Mastodon::codeChallenge(verifier), grant.challenge.toLatin1()))
            return oauthError(400, "invalid_grant", invalidGrant);
    }
    // As with grants, a full table is emptied, which invalidates every token issued so far.
    if (tokens.size() >= MaxEntries)
        tokens.clear();
    const QString token = randomKey();
    tokens.insert(token, Token{app.key(), grant.scopes});
    return json(200,
                QJsonObject{{u"access_token"_s, token},
                            {u"token_type"_s, u"Bearer"_s},
                            {u"scope"_s, QStringList(grant.scopes.cbegin(), grant.scopes.cend()).join(u' ')},
                            {u"created_at"_s, clock()}});
}

// Looks up the bearer token and checks one scope. On refusal it fills refused and returns null; on
// success it returns a pointer into the token table, which stays usable only until that table
// changes.
const LocalMastodon::Token *LocalMastodon::authorized(const Request &request, const QString &scope,
                                                      Reply *refused, QString *tokenText) const
{
    const QByteArray line = request.header("authorization");
    // The scheme word is matched without regard to case, and the header must be longer than
    // "Bearer " itself; anything else leaves the token empty.
    const QByteArray token =
        line.size() > 7 && line.first(7).toLower() == "bearer " ? line.mid(7).trimmed() : QByteArray();
    const auto it = tokens.constFind(QString::fromLatin1(token));
    if (token.isEmpty() || it == tokens.cend()) {
        *refused = error(401, "The access token is invalid");
        return nullptr;
    }
    // "write" holds every "write:..." scope, "read" every "read:...".
    const QString parent = scope.section(u':', 0, 0);
    // For example, a token holding "write" passes a check for "write:media", while a colon-free
    // scope such as "profile" must be held exactly.
    if (!it->scopes.contains(scope) && !(scope.contains(u':') && it->scopes.contains(parent))) {
        *refused = error(403, "This action is outside the authorized scopes");
        return nullptr;
    }
    if (tokenText)
        *tokenText = it.key();
    return &*it;
}

// The single account every status belongs to; statuses_count follows the number of statuses posted
// so far.
QJsonObject LocalMastodon::account() const
{
    return QJsonObject{{u"id"_s, u"1"_s},
                       {u"username"_s, user},
                       {u"acct"_s, user},
                       {u"display_name"_s, u"Local User"_s},
                       {u"locked"_s, false},
                       {u"bot"_s, false},
                       {u"created_at"_s, u"2024-01-01T00:00:00.000Z"_s},
                       {u"note"_s, QString()},
                       {u"url"_s, u"http://"_s + serverDomain + u"/@"_s + user},
                       {u"followers_count"_s, 0},
                       {u"following_count"_s, 0},
                       {u"statuses_count"_s, qsizetype(made.size())}};
}

LocalMastodon::Reply LocalMastodon::verifyCredentials(const Token &)
{
    return json(200, account());
}

// Posts a status. Checks run in this order: idempotent repeat, body, empty text, length,
// visibility, reply target, media, rate limit; only after all of them pass is an id spent and the
// status stored.
LocalMastodon::Reply LocalMastodon::postStatus(const Request &request, const QString &token)
{
    const QString key = QString::fromUtf8(request.header("idempotency-key"));
    // A newline cannot occur in a token, so joining with it keeps the pair unambiguous: the same
    // key under two tokens makes two entries.
    const QString remembered = token + u'\n' + key;
    const qint64 at = clock();
    if (!key.isEmpty()) {
        const auto it = posted.constFind(remembered);
        // A repeat within the hour gets the first answer, and makes nothing.
        if (it != posted.cend() && it->at > at - IdempotencySecs)
            return it->reply;
    }
    const std::optional<Params> params = paramsOf(request);
    if (!params)
        return error(400, "Malformed request body");
    const QString text = value(*params, u"status"_s);
    const QStringList mediaIds = values(*params, u"media_ids"_s);
    if (text.trimmed().isEmpty() && mediaIds.isEmpty())
        return error(422, "Validation failed: Text can't be blank");
    // The length is counted by countedLength, not by QString size, so the limit compares the same
    // measure a Mastodon server uses.
    if (Vaziv::Mastodon::countedLength(text) > statusLimit) {
        const QByteArray message =
            "Validation failed: Text character limit of " + QByteArray::number(statusLimit) + " exceeded";
        Reply reply = error(422, message.constData());
        // The status line gets a fixed phrase, while the body keeps the message with the number.
        reply.reason = "Text character limit exceeded";
        return reply;
    }
    // An empty or missing visibility falls back to the account's default.
    const QString visibility =
        value(*params, u"visibility"_s).isEmpty() ? accountVisibility : value(*params, u"visibility"_s);
    static const QStringList visibilities{u"public"_s, u"unlisted"_s, u"private"_s, u"direct"_s};
    if (!visibilities.contains(visibility))
        return error(422, "Validation failed: Visibility is not included in the list");
    const QString inReplyTo = value(*params, u"in_reply_to_id"_s);
    const auto parent =
        std::find_if(made.cbegin(), made.cend(), [&](const Status &s) { return s.id == inReplyTo; });
    // While parentMisses is above zero, each reply attempt fails with 404 even when the parent
    // exists, and uses up one miss; posts that reply to nothing are unaffected.
    if (!inReplyTo.isEmpty() && (parent == made.cend() || parentMisses > 0)) {
        if (parentMisses > 0)
            --parentMisses;
        return error(404, "The post you are trying to reply to does not appear to exist.");
    }
    QJsonArray attachments;
    for (const QString &id : mediaIds) {
        const auto it = media.constFind(id);
        if (it == media.cend())
            return error(422, "Validation failed: Media attachments are invalid");
        // Media must have been seen as processed by mediaState before it can be attached; a fresh
        // upload attached straight away is refused.
        if (!it->processed)
            return error(422,
                         "Cannot attach files that have not finished processing. Try again in a moment!");
        attachments.append(mediaJson(id, *it));
    }
    if (postsPerWindow > 0) {
        // The window restarts at the first post at least five minutes after the last start. For
        // example, with postsPerWindow 2 and a window started at 1000, posts at 1000 and 1010
        // pass, one at 1020 gets 429 with a reset of 1300, and one at 1300 starts a new window.
        if (at >= windowStart + RateWindowSecs) {
            windowStart = at;
            postsInWindow = 0;
        }
        if (postsInWindow >= postsPerWindow) {
            Reply reply = error(429, "Too many requests");
            reply.extraHeaders = {"X-RateLimit-Limit: " + QByteArray::number(postsPerWindow),
                                  "X-RateLimit-Remaining: 0",
                                  "X-RateLimit-Reset: " + isoTime(windowStart + RateWindowSecs).toLatin1()};
            return reply;
        }
        // Only posts that get past the limit are counted; refused ones do not extend the window.
        ++postsInWindow;
    }
    // Statuses and media draw ids from the same counter, so an id never names both.
    const QString id = QString::number(++lastId);
    // The text is HTML-escaped before line breaks become <br />, so the inserted tags are the only
    // markup in the content.
    QString content = text.toHtmlEscaped();
    content.replace(u'\n', u"<br />"_s);
    const QJsonObject status{
        {u"id"_s, id},
        {u"created_at"_s, isoTime(at)},
        {u"visibility"_s, visibility},
        {u"in_reply_to_id"_s, inReplyTo.isEmpty() ? QJsonValue() : QJsonValue(inReplyTo)},
        {u"in_reply_to_account_id"_s, inReplyTo.isEmpty() ? QJsonValue() : QJsonValue(u"1"_s)},
        {u"uri"_s, u"http://"_s + serverDomain + u"/users/"_s + user + u"/statuses/"_s + id},
        {u"url"_s, u"http://"_s + serverDomain + u"/@"_s + user + u'/' + id},
        {u"content"_s, u"<p>"_s + content + u"</p>"_s},
        {u"account"_s, account()},
        {u"media_attachments"_s, attachments},
        {u"application"_s, QJsonObject{{u"name"_s, u"Vaziv"_s}}}};
    made.append(Status{id, text, mediaIds, key, inReplyTo, visibility});
    const Reply reply = json(200, status);
    if (!key.isEmpty()) {
        // When the table is full, entries older than the hour are removed first; if it is still
        // full, this reply is simply not remembered.
        if (posted.size() >= MaxEntries)
            posted.removeIf([at](const auto &entry) { return entry.value().at <= at - IdempotencySecs; });
        if (posted.size() < MaxEntries)
            posted.insert(remembered, Remembered{reply, at});
    }
    Q_EMIT statusPosted(u'@' + user + u'@' + serverDomain, text, id);
    // Each successful post while cutsLeft is above zero uses one up and sets cutPending.
    if (cutsLeft > 0) {
        --cutsLeft;
        cutPending = true;
    }
    return reply;
}

// Follows in-reply-to links from id towards the root and returns them root first, so 3 replying to
// 2 replying to 1 gives [1, 2, 3]. The walk stops at an empty link, at an id not among posted
// statuses, or at an id already in the chain.
QStringList LocalMastodon::threadOf(const QString &id) const
{
    QStringList chain;
    for (QString at = id; !at.isEmpty() && !chain.contains(at);) {
        const auto it = std::find_if(made.cbegin(), made.cend(), [&](const Status &s) { return s.id == at; });
        if (it == made.cend())
            break;
        chain.prepend(at);
        at = it->inReplyToId;
    }
    return chain;
}

QJsonObject LocalMastodon::mediaJson(const QString &id, const Media &m) const
{
    const QString url = u"http://"_s + serverDomain + u"/media/"_s + id;
    // A GIF is reported as "gifv"; the full URL stays null until the media counts as processed,
    // while the preview URL is always given.
    return QJsonObject{{u"id"_s, id},
                       {u"type"_s, m.mimeType.startsWith("image/gif") ? u"gifv"_s : u"image"_s},
                       {u"url"_s, m.processed ? QJsonValue(url) : QJsonValue()},
                       {u"preview_url"_s, url + u"/small"_s},
                       {u"remote_url"_s, QJsonValue()},
                       {u"description"_s, m.description.isEmpty() ? QJsonValue() : QJsonValue(m.description)},
                       {u"blurhash"_s, QJsonValue()}};
}

// Reads the "file" and "description" parts; when a name repeats, the later part wins. Type, size
// of description and table room are checked before an id is spent.
LocalMastodon::Reply LocalMastodon::uploadMedia(const Request &request)
{
    const std::optional<QList<Part>> parts = multipartParts(request);
    if (!parts)
        return error(422, "Validation failed: File can't be blank");
    Media m;
    QByteArray file;
    for (const Part &p : *parts) {
        if (p.name == "file") {
            file = p.data;
            m.mimeType = p.contentType;
        } else if (p.name == "description") {
            m.description = QString::fromUtf8(p.data);
        }
    }
    static const QList<QByteArray> supported{"image/jpeg", "image/png", "image/gif", "image/webp"};
    if (file.isEmpty())
        return error(422, "Validation failed: File can't be blank");
    // The type comes from the part's own header, not from its bytes, and must match one of the
    // four listed exactly.
    if (!supported.contains(m.mimeType))
        return error(422, "Validation failed: File content type is invalid");
    if (m.description.size() > 1500)
        return error(422, "Validation failed: Description is too long (maximum is 1500 characters)");
    if (media.size() >= MaxEntries)
        return error(503, "Too many media");
    const QString id = QString::number(++lastId);
    m.bytes = file;
    media.insert(id, m);
    // Large files are processed after the answer, as Mastodon does: 202 until a look finds them done.
    return json(202, mediaJson(id, m));
}

// The first look at unprocessed media marks it processed but still answers 206 with the old state,
// built from a copy, so the URL is null; the next look answers 200 with the URL. A client thus
// polls at least twice after an upload.
LocalMastodon::Reply LocalMastodon::mediaState(const QString &id)
{
    const auto it = media.find(id);
    if (it == media.end())
        return error(404, "Record not found");
    if (!it->processed) {
        it->processed = true;
        Media pending = *it;
        pending.processed = false;
        return json(206, mediaJson(id, pending));
    }
    return json(200, mediaJson(id, *it));
}
