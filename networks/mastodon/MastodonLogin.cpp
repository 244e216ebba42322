/*
 * Adds a Mastodon account through a chain of requests on one exchange. Each reply is sent, by the
 * current step, to the handler that reads it and starts the next request. start() clears all state
 * and fetches the instance document. instanceRead() then reuses a kept registration or registers
 * anew, and hands the authorization page to the caller. submitCode() resumes the chain, first
 * opening a kept sealed secret when needed, then gets the token and verifies it. Every path ends
 * in verified() or fail(), which emit the collected result once and leave the member empty.
 */
#include "MastodonLogin.h"

#include "Config.h"
#include "DataProtection.h"

#include <QLoggingCategory>

#include <algorithm>

// Steps and hosts only: the code, the client secret and the token never reach a log.
Q_LOGGING_CATEGORY(lcMastodonLogin, "vaziv.mastodon.login", QtInfoMsg)

using Vaziv::Networks::ApiReply;
using Vaziv::Networks::ApiRequest;

namespace Vaziv::Mastodon {

MastodonLogin::MastodonLogin(QObject *parent)
    : QObject(parent)
    , exchange(this)
{
    // Every reply goes through replied(). A request is started only after the previous reply was
    // read, so step always names the one in flight.
    connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, &MastodonLogin::replied);
}

void MastodonLogin::start(const QUrl &server, const std::optional<KnownApp> &knownApp, bool force)
{
    // abort() raises generation and stops the exchange, so a reply or an opened secret from an
    // earlier login cannot reach this one.
    abort();
    // Everything from an earlier login is cleared before the first request goes out, including the
    // secret, the verifier and the code.
    result = {};
    result.server = server;
    known = knownApp;
    forceLogin = force;
    app = {};
    verifier.clear();
    code.clear();
    qCInfo(lcMastodonLogin).noquote() << "adding an account at" << host();
    // step must be set before the request, since replied() chooses its reader by it. Clearing
    // instanceRedirected grants one redirect per start().
    step = Step::InstanceV2;
    instanceRedirected = false;
    getInstance(QStringLiteral("/api/v2/instance"));
}

void MastodonLogin::getInstance(const QString &path)
{
    QUrl url = result.server;
    url.setPath(path);
    getInstance(url);
}

void MastodonLogin::getInstance(const QUrl &url)
{
    ApiRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    // The address actually asked. After a redirect it is no longer the server's root, and a
    // relative Location must resolve against it.
    instanceAddress = url;
    // Redirects are judged here: one, to the server's own address over https.
    request.followRedirects = false;
    request.keepHeaders = {"Location"};
    exchange.start(request);
}

void MastodonLogin::submitCode(const QString &typed)
{
    // A code at any other step is ignored, for example a second one or one after fail().
    if (step != Step::WaitingForCode)
        return;
    code = typed.trimmed();
    if (!looksLikeCode(code))
        return fail(QStringLiteral("That is not a code from the authorization page of %1.").arg(host()));
    // A kept registration fills app with its client id only, so its secret is still sealed in
    // known. A fresh registration drops known in instanceRead().
    if (app.clientSecret.isEmpty() && known) {
        // The registration kept from an earlier login: its secret is opened only now, without waiting on
        // the keyring in this turn of the loop.
        step = Step::OpeningSecret;
        // The callback compares this generation to tell whether abort() or a new start() came in
        // the meantime. The step check drops it if the login has moved on.
        const quint64 current = generation;
        Vaziv::unprotectDataLater(
            known->sealedSecret, this, [this, current](const Vaziv::Unprotected &opened) {
                if (current != generation || step != Step::OpeningSecret)
                    return;
                if (!opened.plain)
                    return fail(QStringLiteral("The registration of Vaziv at %1 cannot be opened: %2")
                                    .arg(host(), opened.errorString));
                app.clientSecret = QString::fromUtf8(*opened.plain);
                requestToken();
            });
        return;
    }
    requestToken();
}

void MastodonLogin::abort()
{
    // Callbacks holding the old generation are ignored from now on. No finished() is emitted.
    ++generation;
    exchange.abort();
    step = Step::Idle;
}

QString MastodonLogin::host() const
{
    // A port appears only when the address names one: a server on port 8443 reads as its host
    // followed by ":8443".
    return result.server.host() +
           (result.server.port() != -1 ? u':' + QString::number(result.server.port()) : QString());
}

void MastodonLogin::get(const QString &path, bool followRedirects, const QString &bearer)
{
    ApiRequest request;
    QUrl url = result.server;
    url.setPath(path);
    request.url = url.toString(QUrl::FullyEncoded);
    request.followRedirects = followRedirects;
    if (!bearer.isEmpty())
        request.headers.append(QStringLiteral("Authorization: Bearer ") + bearer);
    exchange.start(request);
}

void MastodonLogin::post(const QString &path, const QByteArray &body)
{
    ApiRequest request;
    QUrl url = result.server;
    url.setPath(path);
    request.method = "POST";
    request.url = url.toString(QUrl::FullyEncoded);
    request.contentType = QStringLiteral("application/x-www-form-urlencoded");
    request.body = body;
    exchange.start(request);
}

void MastodonLogin::replied(const ApiReply &reply)
{
    switch (step) {
    case Step::InstanceV2:
        return instanceRead(reply, true);
    case Step::InstanceV1:
        return instanceRead(reply, false);
    case Step::Registering:
        return registered(reply);
    case Step::Token:
        return tokenRead(reply);
    case Step::Verify:
        return verified(reply);
    // No request is in flight in these steps, so a reply that arrives now belongs to nothing and
    // is dropped.
    case Step::Idle:
    case Step::WaitingForCode:
    case Step::OpeningSecret:
        return;
    }
}

QString MastodonLogin::refusal(const ApiReply &reply) const
{
    // With no HTTP answer, the exchange's own error is used. Otherwise the server's words are used
    // when readError finds any, or a plain refusal if not. Both end with the status, as in "host
    // says: … (HTTP status 422).".
    if (!reply.answered())
        return QStringLiteral("Cannot reach %1: %2.").arg(host(), reply.errorString);
    const QString words = readError(reply.body);
    return (words.isEmpty() ? QStringLiteral("%1 refused the request").arg(host())
                            : QStringLiteral("%1 says: %2").arg(host(), words)) +
           QStringLiteral(" (HTTP status %1).").arg(reply.status);
}

void MastodonLogin::instanceRead(const ApiReply &reply, bool v2)
{
    if (!reply.answered())
        return fail(refusal(reply));
    // Servers before 4.0 have only the first version of the document.
    if (v2 && reply.status == 404) {
        step = Step::InstanceV1;
        return getInstance(QStringLiteral("/api/v1/instance"));
    }
    if (reply.status == 301 || reply.status == 302 || reply.status == 303 || reply.status == 307 ||
        reply.status == 308) {
        // A server behind a front that moves its pages (a slash added, a path renamed) is followed once, on
        // its own host over https; anywhere else it could hand the login to another server.
        const QUrl next = instanceAddress.resolved(QUrl::fromEncoded(reply.headers.value("Location")));
        const int defaultPort = result.server.scheme() == QLatin1StringView("https") ? 443 : 80;
        const bool sameServer = next.isValid() && next.scheme() == QLatin1StringView("https") &&
                                next.userInfo().isEmpty() &&
                                next.host().compare(result.server.host(), Qt::CaseInsensitive) == 0 &&
                                next.port(443) == result.server.port(defaultPort);
        // A second redirect fails even when it points to the same server.
        if (instanceRedirected || !sameServer)
            return fail(QStringLiteral("%1 sends its description elsewhere (HTTP status %2); only one move "
                                       "on its own address over https is followed.")
                            .arg(host())
                            .arg(reply.status));
        instanceRedirected = true;
        return getInstance(next);
    }
    const std::optional<Instance> instance =
        reply.status == 200 ? readInstance(reply.body, v2) : std::nullopt;
    if (!instance)
        return fail(QStringLiteral("%1 does not answer as a Mastodon server does (HTTP status %2).")
                        .arg(host())
                        .arg(reply.status));
    result.instance = *instance;
    // An instance that names no domain falls back to the host it was reached at.
    if (result.instance.domain.isEmpty())
        result.instance.domain = result.server.host();
    // The domain names the account in the list and in every message: it is a domain name, or no login.
    // One in Unicode is kept in its ASCII form, as its address has it.
    if (std::any_of(result.instance.domain.cbegin(), result.instance.domain.cend(),
                    [](QChar c) { return c.unicode() > 0x7f; }))
        result.instance.domain = QString::fromLatin1(QUrl::toAce(result.instance.domain));
    if (!isDomainName(result.instance.domain))
        return fail(QStringLiteral("%1 gives its domain as something no domain name is.").arg(host()));
    qCInfo(lcMastodonLogin).noquote() << host() << "runs version" << instance->version;
    const QString scopes = result.instance.scopes();
    // A kept registration is reused only if it has a client id and was made for exactly the scopes
    // this server now needs. Its secret stays sealed until a code is submitted.
    if (known && known->scopes == scopes && !known->clientId.isEmpty()) {
        app.clientId = known->clientId;
        return askForCode();
    }
    // Registered once per server and kept, so that the server's list of the user's apps shows one Vaziv.
    known.reset();
    step = Step::Registering;
    post(QStringLiteral("/api/v1/apps"), appRegistrationBody(scopes, Vaziv::Config::makerUrl()));
}

void MastodonLogin::registered(const ApiReply &reply)
{
    if (!reply.answered() || reply.status != 200)
        return fail(refusal(reply));
    const std::optional<AppKeys> keys = readApp(reply.body);
    if (!keys)
        return fail(QStringLiteral("%1's answer to the registration of Vaziv cannot be read.").arg(host()));
    app = *keys;
    // The caller keeps the registration and its scopes for the next account at this server; fail()
    // removes newApp again.
    result.newApp = *keys;
    result.appScopes = result.instance.scopes();
    askForCode();
}

void MastodonLogin::askForCode()
{
    // A verifier is made and stored only when the server offers PKCE. Otherwise both it and the
    // challenge stay empty.
    const QByteArray challenge =
        result.instance.offersPkce() ? codeChallenge(verifier = makeCodeVerifier()) : QByteArray();
    // The step is set before the emit, so a submitCode() called directly from a slot of codeNeeded
    // is accepted.
    step = Step::WaitingForCode;
    Q_EMIT codeNeeded(
        authorizeAddress(result.server, app.clientId, result.instance.scopes(), challenge, forceLogin));
}

void MastodonLogin::requestToken()
{
    step = Step::Token;
    post(QStringLiteral("/oauth/token"), tokenBody(code, app, result.instance.scopes(), verifier));
    // The code serves once; nothing keeps it longer than its request.
    code.clear();
}

void MastodonLogin::tokenRead(const ApiReply &reply)
{
    if (!reply.answered())
        return fail(refusal(reply));
    if (reply.status != 200) {
        // A registration the server no longer knows (servers before 4.3 forget unused ones).
        if (reply.status == 401 && !result.newApp)
            result.appStale = true;
        const QString words = readError(reply.body);
        return fail(QStringLiteral("The code was not accepted by %1%2 (HTTP status %3).")
                        .arg(host(), words.isEmpty() ? QString() : QStringLiteral(": ") + words)
                        .arg(reply.status));
    }
    const std::optional<QString> token = readAccessToken(reply.body);
    if (!token)
        return fail(QStringLiteral("%1's answer to the code cannot be read.").arg(host()));
    result.token = *token;
    // Redirects are not followed here, so a 3xx answer fails in verified().
    step = Step::Verify;
    get(QStringLiteral("/api/v1/accounts/verify_credentials"), false, *token);
}

void MastodonLogin::verified(const ApiReply &reply)
{
    if (!reply.answered() || reply.status != 200)
        return fail(refusal(reply));
    const std::optional<QString> user = readUserName(reply.body);
    if (!user)
        return fail(QStringLiteral("%1 did not name the account.").arg(host()));
    if (!isUserName(*user))
        return fail(
            QStringLiteral("%1 names the account with something no Mastodon user name is.").arg(host()));
    // For example, the user name "user" at domain "domain" becomes "@user@domain".
    result.name = u'@' + *user + u'@' + result.instance.domain;
    result.ok = true;
    step = Step::Idle;
    qCInfo(lcMastodonLogin).noquote() << "added" << result.name;
    // The result is moved out, so the token no longer sits in the member once it has been handed
    // on.
    const LoginResult done = std::exchange(result, LoginResult{});
    Q_EMIT finished(done);
}

void MastodonLogin::fail(const QString &reason)
{
    qCInfo(lcMastodonLogin).noquote() << "the account was not added:" << reason;
    step = Step::Idle;
    LoginResult done = std::exchange(result, LoginResult{});
    // Nothing of a failed login is handed on but what must be forgotten.
    done.ok = false;
    done.reason = reason;
    done.token.clear();
    done.newApp.reset();
    Q_EMIT finished(done);
}

} // namespace Vaziv::Mastodon
