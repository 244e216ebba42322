#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The file in which the local service keeps the logins it issued, so that a login saved by the program
// still works after the service has been restarted. One line per login: the consumer key it was issued to,
// the access token and its secret, separated by single spaces and ended by LF. The Mastodon side's apps and
// tokens have lines of their own: "mastodon-app" with the client id, its secret, its scopes (joined by ",")
// and its redirect addresses (each percent-encoded, joined by ","); "mastodon-token" with the token, its
// client id and its scopes. The OAuth 2.0 side's grants have two more: "oauth2-access" with the access
// token, its client id, its scopes (joined by ",") and the second since the epoch at which it ends;
// "oauth2-refresh" with the refresh token, its client id and its scopes. The secrets stand in the clear, as a
// service must keep them to check signatures, so the file is for the user alone: it is read only as a regular
// file of the user's own that nobody else may read or change, never through a link, and written anew in full
// (a temporary file, renamed over the old one) with mode 0600.
namespace LoginsFile {

struct Login
{
    QString consumerKey;
    QString token;
    QString secret;
    friend bool operator==(const Login &, const Login &) = default;
};

struct MastodonApp
{
    QString clientId;
    QString secret;
    QStringList scopes;
    QStringList redirectUris;
    friend bool operator==(const MastodonApp &, const MastodonApp &) = default;
};

struct MastodonToken
{
    QString token;
    QString clientId;
    QStringList scopes;
    friend bool operator==(const MastodonToken &, const MastodonToken &) = default;
};

struct OAuth2Token
{
    QString token;
    QString clientId;
    QStringList scopes;
    qint64 expiresAt = 0; // access tokens only
    friend bool operator==(const OAuth2Token &, const OAuth2Token &) = default;
};

/// Everything the file keeps, in the order of its lines within each kind.
struct Contents
{
    QList<Login> logins;
    QList<MastodonApp> mastodonApps;
    QList<MastodonToken> mastodonTokens;
    QList<OAuth2Token> oauth2Access;
    QList<OAuth2Token> oauth2Refresh;
    friend bool operator==(const Contents &, const Contents &) = default;
};

/// The largest file read: far more than the service keeps.
inline constexpr qsizetype MaxBytes = 1024 * 1024;

/// Pure: what `bytes` hold, or nullopt when a line is none of those above, a key, token, id or secret is not
/// of letters, digits, "-" and "_" (at most 200 each), or the text does not end with a line end.
std::optional<Contents> parse(const QByteArray &bytes);
/// Pure: the file's bytes for `contents`: the logins first, then the Mastodon apps and its tokens, then the
/// OAuth 2.0 access tokens and the refresh tokens.
QByteArray format(const Contents &contents);

/// What the file at `path` holds: nothing when there is no file; nullopt, with a reason naming the file in
/// `error`, when it is not a regular file of the user's alone, is larger than MaxBytes or does not parse.
std::optional<Contents> read(const QString &path, QString *error);
/// Writes `contents` to `path` as described above; false, with a reason naming the file, when that fails
/// (the old file then stays as it was).
bool write(const QString &path, const Contents &contents, QString *error);

} // namespace LoginsFile
