/*
 * Holds Mastodon's REST interface as pure functions. They check the server address the user typed,
 * read instance, app, token, account, status and media replies, build the form-encoded and query
 * bodies for registration, authorization, token and status requests, and make PKCE verifiers and
 * challenges. Each reader goes through jsonObjectOf and textOf, where a missing or non-string
 * field reads as empty, so readers refuse empty values and bound lengths. The only shared state is
 * two static regular expressions.
 */
#include "MastodonApi.h"

#include "ApiExchange.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace Vaziv::Mastodon {
namespace {

QString textOf(const QJsonObject &o, QLatin1StringView key)
{
    const QJsonValue v = o.value(key);
    // A number, null or object stored under the key reads as empty, so a wrongly typed field is
    // treated the same as a missing one.
    return v.isString() ? v.toString() : QString();
}

// A limit of sense: a whole number from 1 up to a million.
std::optional<int> limitOf(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Negative, fractional or too-large values are refused: 500.5 and 2000000 give nullopt. 0
    // passes here, so callers that need a positive value check for it themselves.
    if (d < 0 || d > 1000000 || d != double(qint64(d)))
        return std::nullopt;
    return int(d);
}

QByteArray formPair(const QByteArray &name, const QString &value)
{
    // Both name and value are percent-encoded, so "media_ids[]" goes out as "media_ids%5B%5D" and
    // a space becomes "%20".
    return QUrl::toPercentEncoding(QString::fromLatin1(name)) + '=' + QUrl::toPercentEncoding(value);
}

QByteArray base64Url(QByteArrayView bytes)
{
    // Unpadded base64url: 32 bytes give 43 characters.
    return bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Printable text for a tool tip: no controls, at most a few hundred characters.
QString tidy(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            out += c == u'\n' || c == u'\t' || c == u'\r' ? QChar(u' ') : QChar();
        else
            out += c;
        if (out.size() >= 300) {
            out += QChar(0x2026);
            break;
        }
    }
    out.remove(QChar());
    // simplified() collapses runs of spaces and trims both ends.
    return out.simplified();
}

} // namespace

std::optional<QUrl> serverAddress(const QString &input, QString *why)
{
    const auto refuse = [why](const QString &reason) -> std::optional<QUrl> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    QString text = input.trimmed();
    // "@me@example.social" names the server after its last "@".
    if (text.startsWith(u'@') && text.count(u'@') == 2)
        text = text.mid(text.lastIndexOf(u'@') + 1);
    if (text.isEmpty())
        return refuse(QStringLiteral("No server is given."));
    for (const QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return refuse(QStringLiteral("A server's name holds no blanks."));
    if (!text.contains(QLatin1StringView("://")))
        text.prepend(QLatin1StringView("https://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("\"%1\" does not name a server.").arg(input.trimmed()));
    const QString scheme = url.scheme();
    if (scheme != QLatin1StringView("https") && scheme != QLatin1StringView("http"))
        return refuse(QStringLiteral("A server is reached by https."));
    // Only a bare host, optionally with a port, is taken; "/" alone counts as no path.
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1StringView("/")) ||
        url.hasQuery() || url.hasFragment())
        return refuse(QStringLiteral("Give the server's name alone, such as mastodon.social."));
    if (scheme == QLatin1StringView("http") && !Vaziv::Networks::isLoopbackHost(url.host()))
        return refuse(QStringLiteral("A server is reached by https: over plain http the login would travel "
                                     "in the clear."));
    QUrl base;
    base.setScheme(scheme);
    base.setHost(url.host());
    const int defaultPort = scheme == QLatin1StringView("https") ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort)
        base.setPort(url.port());
    return base;
}

bool Instance::atLeast(int major, int minor) const
{
    // The first two numbers: "4.3.0", "4.2.10+glitch", "2.7.2 (compatible; Pleroma 2.5.0)".
    qsizetype i = 0;
    const auto number = [&]() -> int {
        int n = 0;
        const qsizetype start = i;
        // Reads at most six ASCII digits from position i and stops at the first non-digit, so a
        // non-ASCII digit or a seventh digit ends the number.
        while (i < version.size() && version[i].isDigit() && version[i].unicode() < 0x80 && i - start < 6)
            n = n * 10 + (version[i++].unicode() - u'0');
        return i == start ? -1 : n;
    };
    const int a = number();
    // A version that does not start with a digit, such as "v4.3", never counts as new enough.
    if (a < 0)
        return false;
    int b = 0;
    if (i < version.size() && version[i] == u'.') {
        ++i;
        // A missing or unreadable minor number counts as 0. For example, "4.2.10+glitch" gives
        // 4.2, so atLeast(4, 3) is false, while "4" gives 4.0.
        b = qMax(number(), 0);
    }
    return a > major || (a == major && b >= minor);
}

QString Instance::scopes() const
{
    return atLeast(4, 3) ? QStringLiteral("write:statuses write:media profile")
                         : QStringLiteral("write:statuses write:media read:accounts");
}

bool Instance::offersPkce() const
{
    return atLeast(4, 3);
}

std::optional<Instance> readInstance(QByteArrayView body, bool v2)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return std::nullopt;
    Instance instance;
    instance.version = textOf(*root, QLatin1StringView("version"));
    // A body without a version string is taken as not coming from a Mastodon server at all.
    if (instance.version.isEmpty())
        return std::nullopt;
    // The v2 document names the domain under "domain" and v1 under "uri"; it is lower-cased either
    // way.
    instance.domain = textOf(*root, QLatin1StringView(v2 ? "domain" : "uri")).toLower();
    const QJsonObject statuses = root->value(QLatin1StringView("configuration"))
                                     .toObject()
                                     .value(QLatin1StringView("statuses"))
                                     .toObject();
    // The v2 configuration value wins; max_toot_chars is consulted only when that is missing, out
    // of range or 0.
    if (const auto max = limitOf(statuses.value(QLatin1StringView("max_characters"))); max && *max > 0)
        instance.rules.maxCharacters = *max;
    else if (const auto toot = limitOf(root->value(QLatin1StringView("max_toot_chars"))); toot && *toot > 0)
        instance.rules.maxCharacters = *toot; // servers that said so before 3.4
    if (const auto url = limitOf(statuses.value(QLatin1StringView("characters_reserved_per_url"))); url)
        instance.rules.charactersReservedPerUrl = *url;
    // Bytes; a limit under 64 KiB or over 1 GiB is no sense a server means.
    const QJsonValue images = root->value(QLatin1StringView("configuration"))
                                  .toObject()
                                  .value(QLatin1StringView("media_attachments"))
                                  .toObject()
                                  .value(QLatin1StringView("image_size_limit"));
    // The same whole-number test as limitOf, but bounded from 64 KiB to 1 GiB; any other value
    // keeps DefaultImageSizeLimit.
    if (images.isDouble() && images.toDouble() >= 65536 && images.toDouble() <= double(1 << 30) &&
        images.toDouble() == double(qint64(images.toDouble())))
        instance.imageSizeLimit = qint64(images.toDouble());
    return instance;
}

QByteArray appRegistrationBody(const QString &scopes, const QString &website)
{
    // Registers with the out-of-band redirect, so the authorization page shows the code for the
    // user to copy back.
    QByteArray body = formPair("client_name", QStringLiteral("Vaziv")) + '&' +
                      formPair("redirect_uris", QLatin1StringView(OutOfBand)) + '&' +
                      formPair("scopes", scopes);
    if (!website.isEmpty())
        body += '&' + formPair("website", website);
    return body;
}

std::optional<AppKeys> readApp(QByteArrayView body)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return std::nullopt;
    AppKeys keys{textOf(*root, QLatin1StringView("client_id")),
                 textOf(*root, QLatin1StringView("client_secret"))};
    if (keys.clientId.isEmpty() || keys.clientSecret.isEmpty())
        return std::nullopt;
    return keys;
}

QByteArray makeCodeVerifier()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // The 32 bytes come from the system's secure generator; base64Url turns them into a
    // 43-character verifier.
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return base64Url(bytes);
}

QByteArray codeChallenge(QByteArrayView verifier)
{
    return base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

QUrl authorizeAddress(const QUrl &server, const QString &clientId, const QString &scopes,
                      const QByteArray &challenge, bool forceLogin)
{
    QByteArray query = "response_type=code&" + formPair("client_id", clientId) + '&' +
                       formPair("redirect_uri", QLatin1StringView(OutOfBand)) + '&' +
                       formPair("scope", scopes);
    if (!challenge.isEmpty())
        query += "&code_challenge=" + challenge + "&code_challenge_method=S256";
    if (forceLogin)
        query += "&force_login=true";
    QUrl url = server;
    url.setPath(QStringLiteral("/oauth/authorize"));
    // StrictMode makes setQuery refuse malformed percent-encoding in the query instead of
    // repairing it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

bool looksLikeCode(const QString &code)
{
    if (code.isEmpty() || code.size() > 512)
        return false;
    for (const QChar c : code)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    return true;
}

QByteArray tokenBody(const QString &code, const AppKeys &app, const QString &scopes,
                     const QByteArray &verifier)
{
    QByteArray body =
        formPair("grant_type", QStringLiteral("authorization_code")) + '&' + formPair("code", code) + '&' +
        formPair("client_id", app.clientId) + '&' + formPair("client_secret", app.clientSecret) + '&' +
        formPair("redirect_uri", QLatin1StringView(OutOfBand)) + '&' + formPair("scope", scopes);
    if (!verifier.isEmpty())
        body += '&' + formPair("code_verifier", QString::fromLatin1(verifier));
    return body;
}

std::optional<QString> readAccessToken(QByteArrayView body)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return std::nullopt;
    const QString token = textOf(*root, QLatin1StringView("access_token"));
    const QString type = textOf(*root, QLatin1StringView("token_type"));
    // The token goes into a header line: anything but visible ASCII would break it or be refused there.
    if (token.isEmpty() || token.size() > 4096 ||
        (!type.isEmpty() && type.compare(QLatin1StringView("Bearer"), Qt::CaseInsensitive) != 0))
        return std::nullopt;
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return std::nullopt;
    return token;
}

std::optional<QString> readUserName(QByteArrayView body)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return std::nullopt;
    const QString name = textOf(*root, QLatin1StringView("username"));
    if (name.isEmpty() || name.size() > 256)
        return std::nullopt;
    for (const QChar c : name)
        if (c.isSpace() || c == u'@' || c.category() == QChar::Other_Control)
            return std::nullopt;
    return name;
}

bool isUserName(const QString &name)
{
    // Single "." or "-" only between runs: "a.b-c" matches, while "a..b", ".a" and "a-" do not.
    static const QRegularExpression grammar(QStringLiteral("\\A[A-Za-z0-9_]+([.-][A-Za-z0-9_]+)*\\z"));
    return name.size() <= 64 && grammar.match(name).hasMatch();
}

bool isDomainName(const QString &domain)
{
    static const QRegularExpression grammar(QStringLiteral(
        "\\A[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*(:[0-9]{1,5})?\\z"));
    return domain.size() <= 253 && grammar.match(domain).hasMatch();
}

QByteArray statusBody(const QString &text, const QList<QString> &mediaIds)
{
    // For example, text "hi" with ids "1" and "2" gives
    // "status=hi&media_ids%5B%5D=1&media_ids%5B%5D=2".
    QByteArray body = formPair("status", text);
    for (const QString &id : mediaIds)
        body += '&' + formPair("media_ids[]", id);
    return body;
}

std::optional<QString> readStatusId(QByteArrayView body)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return std::nullopt;
    const QString id = textOf(*root, QLatin1StringView("id"));
    // An id must be a string field: a numeric "id" reads as empty and is refused.
    if (id.isEmpty() || id.size() > 128)
        return std::nullopt;
    return id;
}

std::optional<QString> readMediaId(QByteArrayView body)
{
    const std::optional<QString> id = readStatusId(body);
    if (!id)
        return std::nullopt;
    // The id is later put into the path GET /api/v1/media/:id, so only ASCII letters, digits, "-"
    // and "_" are accepted.
    for (const QChar c : *id)
        if (!(c.isDigit() && c.unicode() < 0x80) && !(c >= u'a' && c <= u'z') && !(c >= u'A' && c <= u'Z') &&
            c != u'-' && c != u'_')
            return std::nullopt;
    return id;
}

QString readError(QByteArrayView body)
{
    const std::optional<QJsonObject> root = Vaziv::Networks::jsonObjectOf(body);
    if (!root)
        return {};
    const QString error = tidy(textOf(*root, QLatin1StringView("error")));
    const QString description = tidy(textOf(*root, QLatin1StringView("error_description")));
    // OAuth errors carry a code ("invalid_grant") and a sentence; the sentence is what a person reads.
    return description.isEmpty() ? error : description;
}

QDateTime rateLimitReset(QByteArrayView value)
{
    // Tries ISO 8601 with milliseconds first, then without them; the value is trimmed so
    // surrounding spaces do not spoil the parse.
    QDateTime at = QDateTime::fromString(QString::fromLatin1(value.trimmed()), Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(QString::fromLatin1(value.trimmed()), Qt::ISODate);
    return at;
}

QString accountId(const QString &name)
{
    return QStringLiteral("mastodon:") + name;
}

} // namespace Vaziv::Mastodon
