/*
 * Drives one browser login over CallbackListener and OAuth2Session. start() makes a fresh verifier
 * and state, starts the listener and opens the authorize address. A code from the listener or from
 * acceptPasted() then goes to exchange(), which asks the session for tokens. active marks a login
 * in progress and exchanging marks the token request within it. sessionDone holds the one
 * connection to the session's finished signal, and cancel() resets all three.
 */
#include "LoginFlow.h"

#include "ShellOpen.h"

#include <cstdio>

namespace Vaziv::OAuth2 {

LoginFlow::LoginFlow(OAuth2Session *session, QString webBase, QString clientId, quint16 port, QObject *parent)
    : QObject(parent)
    , session(session)
    , webBase(std::move(webBase))
    , clientId(std::move(clientId))
    , port(port)
{
    connect(&listener, &CallbackListener::codeReceived, this, &LoginFlow::exchange);
    connect(&listener, &CallbackListener::callbackRefused, this, &LoginFlow::callbackRefused);
    // A refusal from the browser ends the login; the listener has already closed.
    connect(&listener, &CallbackListener::loginRefused, this, [this](const QString &reason) {
        active = false;
        Q_EMIT failed(reason);
    });
    connect(&listener, &CallbackListener::timedOut, this, [this] {
        active = false;
        Q_EMIT failed(
            QStringLiteral("The browser did not come back within 5 minutes; log in again (Ctrl+L)."));
    });
}

void LoginFlow::start()
{
    // cancel() runs first, so a login still waiting or exchanging is dropped before the new
    // login's values replace its own.
    cancel();
    // Fresh for every login: an earlier login's verifier or state must open nothing.
    verifier = newVerifier();
    state = newState();
    redirect = redirectUri(port);
    address =
        authorizeUrl(webBase, clientId, redirect, state, challengeOf(verifier)).toString(QUrl::FullyEncoded);
    active = true;
    // A port that cannot be had does not stop the login: it stays active and waits for a pasted
    // address.
    const bool listening = listener.start(port, state);
    // Without a browser the address is still at hand, in the terminal that started the program; its state
    // opens nothing but this login's own callback.
    const QByteArray line = QStringLiteral("vaziv: to log in, open %1\n").arg(address).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    shellOpen(address);
    Q_EMIT waitingForBrowser(listening, listening ? QString() : listener.errorString());
}

void LoginFlow::cancel()
{
    listener.stop();
    // The session is aborted only during an exchange; disconnecting sessionDone keeps its finished
    // signal from reporting a login that was dropped.
    if (exchanging)
        session->abort();
    disconnect(sessionDone);
    active = false;
    exchanging = false;
}

bool LoginFlow::acceptPasted(const QString &text)
{
    if (!takesPastedAddress())
        return false;
    const Callback callback = readPastedAddress(text, redirect, state);
    if (callback.kind == Callback::Kind::Code) {
        // The listener stops so that a later browser callback cannot start a second exchange.
        listener.stop();
        exchange(callback.code);
        return true;
    }
    lastProblem = callbackProblem(callback);
    // A wrong state or a malformed address leaves the login waiting; only a refusal or an error
    // ends it.
    if (callback.kind == Callback::Kind::Denied || callback.kind == Callback::Kind::Error) {
        cancel();
        Q_EMIT failed(lastProblem);
    }
    return false;
}

void LoginFlow::exchange(const QString &code)
{
    exchanging = true;
    disconnect(sessionDone);
    sessionDone = connect(session, &OAuth2Session::finished, this, [this](const Outcome &outcome) {
        // Disconnecting at once makes each exchange report exactly one outcome.
        disconnect(sessionDone);
        active = false;
        exchanging = false;
        if (outcome.ok)
            Q_EMIT loggedIn(session->tokens().username, outcome.problem);
        else
            Q_EMIT failed(outcome.reply.error == u"invalid_grant"
                              ? QStringLiteral("The service refused the login's code (it may have expired or "
                                               "been used already): log in again (Ctrl+L).")
                              : outcome.problem);
    });
    session->exchangeCode(code, redirect, verifier);
}

} // namespace Vaziv::OAuth2
