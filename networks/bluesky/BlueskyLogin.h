#pragma once

#include "ApiExchange.h"
#include "BlueskyApi.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <optional>

class QDnsLookup;

namespace Vaziv::Bluesky {

/// The PLC directory that did:plc documents come from: VAZIV_PLC_DIRECTORY when it is set (a local one for
/// trying things out), https://plc.directory otherwise.
QUrl plcDirectory();

struct LoginResult
{
    bool ok = false;
    QString reason; ///< why not, fit for the status line's tool tip; never a secret
    QUrl server;    ///< the account's own server (its PDS)
    QString did;
    QString handle;
    QString accessJwt;  ///< in the clear: seal it at once, log it never
    QString refreshJwt; ///< likewise
};

/// Adding a Bluesky account with an app password, one step after the other:
///  1. without a server named: the handle's DID from the DNS TXT record "_atproto.HANDLE", or else from
///     https://HANDLE/.well-known/atproto-did; its DID document (the PLC directory's, or the domain's
///     did.json for did:web), which must name the handle back; its #atproto_pds service is the server;
///  2. com.atproto.server.createSession there with the handle and the app password, once;
///  3. with a server named, the session's DID document, from the directory or its domain (never the one
///     the session gives), must name the handle back; it names the server the account lives on, which may
///     differ from the one named (an entryway such as bsky.social).
/// The account is the handle asked for and the DID it leads to, never the server's word alone; a document
/// that came over https never moves the account to plain http.
/// The password is held only until the session is made. finished() comes once per start(), from the event
/// loop, unless abort() comes first. Nothing is kept anywhere by this class.
class BlueskyLogin : public QObject
{
    Q_OBJECT
public:
    explicit BlueskyLogin(QObject *parent = nullptr);
    ~BlueskyLogin() override;

    /// Begins with `handle` (see handleFrom()) and its app password, at `server` when one is named.
    void start(const QString &handle, const QString &password, const std::optional<QUrl> &server);
    void abort();
    bool busy() const { return step != Step::Idle; }

    void setPlcDirectory(const QUrl &directory) { plc = directory; }
    void setTimeouts(int idleMs, int deadlineMs) { exchange.setTimeouts(idleMs, deadlineMs); }

Q_SIGNALS:
    void finished(const Vaziv::Bluesky::LoginResult &result);

private:
    enum class Step { Idle, Dns, WellKnown, Document, Session, SessionDocument };

    void lookUpDns();
    void dnsDone();
    void getWellKnown();
    void getDocument(const QString &did, Step next);
    void createSession();
    void replied(const Vaziv::Networks::ApiReply &reply);
    void documentRead(const Vaziv::Networks::ApiReply &reply);
    void sessionRead(const Vaziv::Networks::ApiReply &reply);
    void sessionDocumentRead(const Vaziv::Networks::ApiReply &reply);
    void succeed();
    void fail(const QString &reason);
    QString refusal(const Vaziv::Networks::ApiReply &reply, const QString &host) const;
    QString serverRefused(const QUrl &pds, const QString &did) const;

    Vaziv::Networks::ApiExchange exchange;
    QPointer<QDnsLookup> dns;
    QTimer dnsTimer;
    Step step = Step::Idle;
    QUrl plc;
    QString handle;
    QString password;
    QString resolvedDid;
    LoginResult result;
    quint64 generation = 0;
};

} // namespace Vaziv::Bluesky
