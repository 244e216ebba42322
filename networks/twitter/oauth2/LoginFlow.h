#pragma once

#include "CallbackListener.h"
#include "OAuth2Session.h"

#include <QObject>
#include <QString>

namespace Vaziv::OAuth2 {

/// One OAuth 2.0 login in the browser, from the key button to a kept pair: a fresh verifier and state,
/// the listener on the redirect port, the browser sent to the authorize page, the code exchanged at once,
/// the account named. Where the listener cannot take the port (or the browser runs elsewhere), the user
/// pastes the address the browser was sent back to, and it is read and checked as the callback would be.
/// A login in progress is replaced by a new start(); nothing is kept from one that fails.
class LoginFlow : public QObject
{
    Q_OBJECT
public:
    LoginFlow(OAuth2Session *session, QString webBase, QString clientId, quint16 port,
              QObject *parent = nullptr);

    void start();
    void cancel();
    bool waiting() const { return active; }
    /// Whether the login waits for the address to be pasted (the listener could not start, or the user may
    /// paste rather than wait).
    bool takesPastedAddress() const { return active && !exchanging; }
    /// Reads a pasted address; false when it is not this login's answer (problem() then says why), true
    /// when its code is being exchanged.
    bool acceptPasted(const QString &text);
    QString problem() const { return lastProblem; }
    /// The address the browser was sent to, for the user to open by hand.
    QString authorizeAddress() const { return address; }

Q_SIGNALS:
    /// The browser has been sent to the authorize page; `listening` is false when only a pasted address
    /// can end the login (`why` says why).
    void waitingForBrowser(bool listening, const QString &why);
    /// A callback that was not this login's was refused; the login goes on waiting.
    void callbackRefused(const QString &reason);
    /// The pair is kept; `notice` names a permission the login lacks, or is empty.
    void loggedIn(const QString &username, const QString &notice);
    void failed(const QString &reason);

private:
    void exchange(const QString &code);

    OAuth2Session *session;
    CallbackListener listener;
    QString webBase;
    QString clientId;
    quint16 port;
    QString verifier;
    QString state;
    QString redirect;
    QString address;
    QString lastProblem;
    bool active = false;
    bool exchanging = false;
    QMetaObject::Connection sessionDone;
};

} // namespace Vaziv::OAuth2
