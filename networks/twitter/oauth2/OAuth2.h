#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

// The service's OAuth 2.0 login as pure functions: the proof key (RFC 7636, S256 only), the authorize
// address, what the loopback callback (RFC 8252 section 7.3) carries, the token endpoint's requests for
// its three grants and the revocation, and the reading of its replies. No I/O here, so that every piece
// can be tested and fuzzed without a socket; OAuth2Session puts them together.
namespace Vaziv::OAuth2 {

/// What the bar asks for: to read and post, to name the account, to upload pictures, and a refresh token.
inline constexpr char RequestedScopes[] = "tweet.read tweet.write users.read media.write offline.access";
inline constexpr quint16 DefaultRedirectPort = 8472;
/// How long a login waits for its callback before the listener gives up.
inline constexpr int LoginWaitMs = 5 * 60 * 1000;
/// An access token counts as expired this many seconds before the service says it does, so that a
/// request started just before the end does not arrive after it.
inline constexpr qint64 ExpiryMarginSecs = 120;

/// The application as the token endpoint knows it: a public client has an id alone, a confidential one
/// a secret as well, and then proves both with HTTP Basic rather than the id in the body.
struct Client
{
    QString id;
    QString secret;
    bool confidential() const { return !secret.isEmpty(); }
};

/// "http://127.0.0.1:PORT/callback": the address to register in the developer portal.
QString redirectUri(quint16 port);

/// A fresh code verifier: 64 characters of base64url from 48 bytes of the system's random source.
QString newVerifier();
/// Whether `verifier` has the form RFC 7636 section 4.1 asks: 43 to 128 unreserved characters.
bool isVerifier(QStringView verifier);
/// BASE64URL(SHA-256(verifier)) without padding.
QString challengeOf(const QString &verifier);
/// A fresh state: 43 characters of base64url from 32 bytes (256 bits) of the system's random source.
QString newState();

/// WEB_BASE/i/oauth2/authorize with every parameter of the login, each value percent-encoded.
QUrl authorizeUrl(const QString &webBase, const QString &clientId, const QString &redirect,
                  const QString &state, const QString &challenge);

/// What a callback's query (or an address pasted from the browser) says.
struct Callback
{
    enum class Kind {
        Code,      ///< a code whose state matches
        Denied,    ///< the user refused: error=access_denied
        Error,     ///< another error the service sent back
        BadState,  ///< no state, or another login's: a forgery or a stale tab
        Malformed, ///< neither a code nor an error, a repeated parameter, bad encoding
    };
    Kind kind = Kind::Malformed;
    QString code;
    QString error;       ///< the service's error code, for Error and Denied
    QString description; ///< its error_description, if any
};
/// Reads the query of a callback; the state is compared in time that does not depend on the bytes.
Callback readCallbackQuery(QByteArrayView query, const QString &expectedState);
/// Reads an address the user pasted: it must be the redirect address itself (scheme, host, port, path),
/// then its query is read as a callback's. Blanks around it are ignored.
Callback readPastedAddress(const QString &text, const QString &redirect, const QString &expectedState);
/// What the listener makes of one request head the browser sent (the request line and headers up to the
/// empty line): status 200 for "GET /callback" with its query read as a callback; 400, 404 or 405 with the
/// page's text for anything else.
struct CallbackRequest
{
    int status = 400;
    QString page;
    Callback callback;
};
CallbackRequest readCallbackRequest(QByteArrayView head, const QString &expectedState);

/// A plain sentence for a callback that is not a code, fit for the page and the tool tip.
QString callbackProblem(const Callback &callback);

/// The token endpoint's answer.
struct TokenReply
{
    bool ok = false;
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0; ///< seconds; 0 when the reply named none
    QString scope;        ///< the scopes granted, separated by spaces
    int status = 0;       ///< the HTTP status; 0 when no reply came
    QString error;        ///< the OAuth error code ("invalid_grant"), empty on success
    QString description;  ///< the service's error_description, if any
};
/// Reads a token endpoint's reply: success is a 200 with a JSON object holding a bearer access token of
/// at most 4 KiB; anything else is an error with the code the reply named, or "invalid_response".
TokenReply parseTokenReply(int status, QByteArrayView body);

/// Whether a refused renewal or exchange is worth another try later (429, a 5xx, no reply at all).
bool isTransient(const TokenReply &reply);
/// A plain sentence for a failed token request, naming what the user can do; never a token.
QString tokenProblem(const TokenReply &reply);

/// The scopes of `needed` that `granted` lacks, in the order of `needed`.
QStringList missingScopes(const QString &granted, const QStringList &needed);
/// What a post needs: tweet.write, and media.write with pictures.
QStringList scopesForPost(bool pictures);
/// A plain sentence for a token that lacks `missing`, naming the app's permission to change.
QString scopeProblem(const QStringList &missing);

/// Seconds since 1970 from which the service refuses OAuth 1.0a: the end of 31 January 2027, UTC.
qint64 retirementTime();
/// Whether `now` (seconds since 1970) is past the retirement.
bool oauth1Retired(qint64 now);

// The requests, as the exchange sends them: form bodies to API_BASE/2/oauth2/token and /revoke.
Http::OutgoingRequest codeRequest(const QString &apiBase, const Client &client, const QString &code,
                                  const QString &redirect, const QString &verifier);
Http::OutgoingRequest refreshRequest(const QString &apiBase, const Client &client,
                                     const QString &refreshToken);
Http::OutgoingRequest exchangeRequest(const QString &apiBase, const Client &client,
                                      const QString &oauth1Token, const QString &oauth1Secret);
/// `hint` is "access_token" or "refresh_token".
Http::OutgoingRequest revokeRequest(const QString &apiBase, const Client &client, const QString &token,
                                    const QString &hint);
/// GET API_BASE/2/users/me with the access token.
Http::OutgoingRequest usersMeRequest(const QString &apiBase, const QString &accessToken);
/// The screen name of a /2/users/me reply, or empty.
QString usernameOf(QByteArrayView body);

/// "Authorization: Bearer TOKEN", the line every request of today's interface carries in place of the
/// OAuth 1.0a signature.
QString bearerLine(const QString &accessToken);

} // namespace Vaziv::OAuth2
