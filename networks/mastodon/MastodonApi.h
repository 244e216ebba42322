#pragma once

#include "MastodonText.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// Mastodon's REST interface as pure functions: the requests' addresses and bodies, and readers of its JSON
// replies that never trust a field's presence or type. No I/O, so they can be tested and fuzzed on bytes.
namespace Vaziv::Mastodon {

/// The one redirect address an application without a web page of its own has: the authorization page then
/// shows the code for the user to copy.
inline constexpr char OutOfBand[] = "urn:ietf:wg:oauth:2.0:oob";

/// The server the user named ("example.social", "https://example.social/", "Example.Social:8443"), as the
/// base address of its interface: "https://" and the host in lower case, with a port only when one was named.
/// Plain "http" is taken only for an address on this machine (a local server for trying things out), since
/// the token would otherwise travel in the clear. nullopt with a reason fit for the user when it names no
/// server: a path, a query, a user name or password, blanks inside, an unusable host.
std::optional<QUrl> serverAddress(const QString &input, QString *why);

/// What the instance document (GET /api/v2/instance, or /api/v1/instance on servers before 4.0) tells.
/// The largest picture sent to a server that does not say what it takes (configuration.media_attachments
/// came with Mastodon 3.4): a cautious size, below what Mastodon servers have taken for years.
inline constexpr qint64 DefaultImageSizeLimit = 8 * 1024 * 1024;

struct Instance
{
    QString domain;  ///< the accounts' domain ("example.social"); may differ from the address's host
    QString version; ///< "4.3.0", "4.2.10+glitch", "2.7.2 (compatible; Pleroma 2.5.0)"
    CountRules rules;
    /// configuration.media_attachments.image_size_limit, in bytes.
    qint64 imageSizeLimit = DefaultImageSizeLimit;

    /// Whether the version is at least `major`.`minor` (read from its first two numbers).
    bool atLeast(int major, int minor) const;
    /// The scopes this program asks for: posting and media, and the account's name ("profile" from 4.3 on,
    /// "read:accounts" before).
    QString scopes() const;
    /// Whether the server takes PKCE (from 4.3 on, always with S256).
    bool offersPkce() const;
};

/// Reads an instance document; `v2` for the version 2 shape. nullopt when it is not one (no JSON object, no
/// version), which is how a server that is not Mastodon answers. A limit that is missing, not a whole number
/// or out of sense keeps Mastodon's default.
std::optional<Instance> readInstance(QByteArrayView body, bool v2);

/// The body of the app registration (POST /api/v1/apps), form-encoded.
QByteArray appRegistrationBody(const QString &scopes, const QString &website);

struct AppKeys
{
    QString clientId;
    QString clientSecret;
};
/// Reads the registration's reply: nullopt without a client_id and client_secret.
std::optional<AppKeys> readApp(QByteArrayView body);

/// A fresh PKCE code verifier (RFC 7636 section 4.1): 32 random bytes as base64url, 43 characters.
QByteArray makeCodeVerifier();
/// Its S256 challenge: base64url of its SHA-256, without padding.
QByteArray codeChallenge(QByteArrayView verifier);

/// The authorization page at `server` for `clientId` and `scopes`; with a PKCE challenge when one is given.
/// `forceLogin` has the server ask who logs in, for a second account on the same server.
QUrl authorizeAddress(const QUrl &server, const QString &clientId, const QString &scopes,
                      const QByteArray &challenge, bool forceLogin);

/// Whether `code` may be an authorization code, as typed back: 1 to 512 printable ASCII characters without
/// blanks (the page shows 43 letters, digits, "-" and "_").
bool looksLikeCode(const QString &code);

/// The body of the token request (POST /oauth/token), form-encoded; `verifier` empty without PKCE.
QByteArray tokenBody(const QString &code, const AppKeys &app, const QString &scopes,
                     const QByteArray &verifier);

/// The access token of a token reply; nullopt without one or when its type is not Bearer.
std::optional<QString> readAccessToken(QByteArrayView body);

/// The user name of an Account (GET /api/v1/accounts/verify_credentials); nullopt without a usable one.
std::optional<QString> readUserName(QByteArrayView body);

/// Whether `name` is written as a Mastodon user name is: letters, digits and "_", with single "." or "-"
/// between them, at most 64 characters.
bool isUserName(const QString &name);
/// Whether `domain` is written as a domain name is ("example.social", "localhost"; its labels of letters,
/// digits and inner "-", in ASCII form), with a port after ":" when it has one.
bool isDomainName(const QString &domain);

/// The body of a status (POST /api/v1/statuses), form-encoded, with the media already uploaded.
QByteArray statusBody(const QString &text, const QList<QString> &mediaIds = {});

/// The id of a created Status; nullopt without one.
std::optional<QString> readStatusId(QByteArrayView body);

/// The id of a MediaAttachment (POST /api/v2/media, GET /api/v1/media/:id); nullopt without one fit to stand
/// in a request's path (letters, digits, "-" and "_").
std::optional<QString> readMediaId(QByteArrayView body);

/// The server's own words in an error reply ({"error": ..., "error_description": ...}); empty when it sent
/// none. Control characters are dropped and the text is bounded, as it goes into a tool tip.
QString readError(QByteArrayView body);

/// The time X-RateLimit-Reset names (ISO 8601); invalid when it names none.
QDateTime rateLimitReset(QByteArrayView value);

/// The id of an account in the list, from its name "@user@domain".
QString accountId(const QString &name);

} // namespace Vaziv::Mastodon
