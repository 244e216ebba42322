#include "BlueskyLogin.h"

#include <QDnsLookup>
#include <QLoggingCategory>

// Handles, servers and outcomes only: the password and the tokens never reach a log.
Q_LOGGING_CATEGORY(lcBlueskyLogin, "vaziv.bluesky.login", QtInfoMsg)

using Vaziv::Networks::ApiReply;
using Vaziv::Networks::ApiRequest;

namespace Vaziv::Bluesky {

namespace {
// How long the TXT lookup may take before the well-known address is tried instead.
constexpr int DnsTimeoutMs = 10000;
} // namespace

// VAZIV_PLC_DIRECTORY replaces the public directory when serverFrom accepts its value. A value it
// refuses is silently ignored.
QUrl plcDirectory()
{
    const QString set = qEnvironmentVariable("VAZIV_PLC_DIRECTORY");
    QString why;
    if (!set.isEmpty())
        if (const std::optional<QUrl> url = serverFrom(set, &why))
            return *url;
    return QUrl(QStringLiteral("https://plc.directory"));
}

BlueskyLogin::BlueskyLogin(QObject *parent)
    : QObject(parent)
    , exchange(this)
    , plc(plcDirectory())
{
    connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, &BlueskyLogin::replied);
    dnsTimer.setSingleShot(true);
    dnsTimer.setInterval(DnsTimeoutMs);
    // A timeout after the step has moved on does nothing. Otherwise the lookup is deleted, which
    // cuts its connection so no late finished() reaches dnsDone, and the well-known address is
    // tried.
    connect(&dnsTimer, &QTimer::timeout, this, [this] {
        if (step != Step::Dns)
            return;
        delete dns.data();
        getWellKnown();
    });
}

BlueskyLogin::~BlueskyLogin()
{
    abort();
}

void BlueskyLogin::start(const QString &h, const QString &pw, const std::optional<QUrl> &server)
{
    abort();
    QString why;
    // A handle that fails handleFrom is kept as typed rather than refused here.
    handle = handleFrom(h, &why).value_or(h);
    password = pw;
    result = {};
    resolvedDid.clear();
    if (server) {
        result.server = *server;
        step = Step::Session;
        const quint64 current = generation;
        // createSession is queued rather than called, so finished() never comes from inside
        // start(). The generation and step check drops the call when abort() or another start()
        // came in between.
        QMetaObject::invokeMethod(
            this,
            [this, current] {
                if (current == generation && step == Step::Session)
                    createSession();
            },
            Qt::QueuedConnection);
        return;
    }
    step = Step::Dns;
    lookUpDns();
}

void BlueskyLogin::abort()
{
    // Bumping generation voids a queued createSession. abort() emits nothing, so a caller that
    // aborts never gets finished().
    ++generation;
    exchange.abort();
    dnsTimer.stop();
    delete dns.data();
    password.clear();
    step = Step::Idle;
}

void BlueskyLogin::lookUpDns()
{
    // The TXT record sits under "_atproto." before the handle, as in _atproto.alice.bsky.social.
    dns = new QDnsLookup(QDnsLookup::TXT, QStringLiteral("_atproto.") + handle, this);
    connect(dns, &QDnsLookup::finished, this, &BlueskyLogin::dnsDone);
    dnsTimer.start();
    dns->lookup();
}

void BlueskyLogin::dnsDone()
{
    auto *lookup = qobject_cast<QDnsLookup *>(sender());
    // Only the current lookup is read, and only while DNS is still the step. A lookup replaced by
    // the timer or by a new start() is ignored.
    if (!lookup || lookup != dns || step != Step::Dns)
        return;
    dnsTimer.stop();
    std::optional<QString> did;
    if (lookup->error() == QDnsLookup::NoError) {
        for (const QDnsTextRecord &record : lookup->textRecords()) {
            // A TXT record may arrive as several strings, so they are joined before reading. A DID
            // split across them still reads.
            QByteArray joined;
            for (const QByteArray &part : record.values())
                joined += part;
            if (const std::optional<QString> found = didFromTxt(QString::fromUtf8(joined))) {
                // Two different DIDs for one handle name none of them.
                if (did && *did != *found) {
                    did.reset();
                    break;
                }
                did = found;
            }
        }
    }
    // deleteLater, not delete, since this runs inside the lookup's own signal.
    lookup->deleteLater();
    if (did) {
        qCDebug(lcBlueskyLogin).noquote() << "handle" << handle << "named by DNS";
        getDocument(*did, Step::Document);
        return;
    }
    // No DID from DNS, a failed lookup included, falls back to the well-known address.
    getWellKnown();
}

void BlueskyLogin::getWellKnown()
{
    step = Step::WellKnown;
    ApiRequest request;
    request.url = QStringLiteral("https://%1/.well-known/atproto-did").arg(handle);
    exchange.start(request);
}

void BlueskyLogin::getDocument(const QString &did, Step next)
{
    step = next;
    // Only the handle's own resolution sets resolvedDid. sessionRead then holds the session to
    // that DID, and skips the later document check.
    if (next == Step::Document)
        resolvedDid = did;
    ApiRequest request;
    request.url = didDocumentAddress(did, plc).toString(QUrl::FullyEncoded);
    request.followRedirects = true;
    exchange.start(request);
}

void BlueskyLogin::createSession()
{
    step = Step::Session;
    ApiRequest request;
    request.method = "POST";
    request.url =
        xrpc(result.server, QStringLiteral("com.atproto.server.createSession")).toString(QUrl::FullyEncoded);
    request.contentType = QStringLiteral("application/json");
    request.body = createSessionBody(handle, password);
    request.keepHeaders = {"ratelimit-reset"};
    qCInfo(lcBlueskyLogin).noquote() << "session for" << handle << "at" << result.server.host();
    exchange.start(request);
}

void BlueskyLogin::replied(const ApiReply &reply)
{
    // Each reply is read by the step that sent its request. A reply that comes while Idle or in
    // Dns has no request behind it and is dropped.
    switch (step) {
    case Step::WellKnown:
        if (reply.answered() && reply.status == 200)
            if (const std::optional<QString> did = didFromWellKnown(reply.body))
                return getDocument(*did, Step::Document);
        // Any failure on the well-known address gives this one message, a body that names no
        // resolvable DID included.
        return fail(QStringLiteral("The handle %1 names no Bluesky account: neither its DNS nor "
                                   "https://%1/.well-known/atproto-did gives one. Check the handle, or give "
                                   "the account's server.")
                        .arg(handle));
    case Step::Document:
        return documentRead(reply);
    case Step::Session:
        return sessionRead(reply);
    case Step::SessionDocument:
        return sessionDocumentRead(reply);
    case Step::Idle:
    case Step::Dns:
        return;
    }
}

void BlueskyLogin::documentRead(const ApiReply &reply)
{
    const QString where = didDocumentAddress(resolvedDid, plc).host();
    if (!reply.answered() || reply.status != 200)
        return fail(QStringLiteral("The account of %1 cannot be looked up at %2: %3")
                        .arg(handle, where, refusal(reply, where)));
    const std::optional<DidDocument> doc = readDidDocument(reply.body);
    // The document's claims are checked before its server is used, in this order: its id, the
    // handle named back, a valid server, then plain http only when the document itself came from
    // this machine.
    if (!doc || doc->id != resolvedDid)
        return fail(QStringLiteral("%1 gave no usable account document for %2.").arg(where, handle));
    // The document must claim the handle back, or anyone's domain could point at another's account.
    if (!doc->handles.contains(handle))
        return fail(
            QStringLiteral("The account that %1 points to does not name %1 as its handle.").arg(handle));
    if (!doc->pds.isValid())
        return fail(QStringLiteral("The account document of %1 names no server.").arg(handle));
    if (const QString why = serverRefused(doc->pds, resolvedDid); !why.isEmpty())
        return fail(why);
    result.server = doc->pds;
    createSession();
}

// A document that came over https (from the directory, or a domain's own) never sends the account, its
// password and its tokens to plain http, where another user of this machine may listen: only one that came
// from this machine itself may.
QString BlueskyLogin::serverRefused(const QUrl &pds, const QString &did) const
{
    if (pds.scheme() != QLatin1StringView("http") ||
        didDocumentAddress(did, plc).scheme() == QLatin1StringView("http"))
        return {};
    return QStringLiteral("The account document of %1 names a server over plain http, where the login would "
                          "travel unprotected.")
        .arg(handle);
}

void BlueskyLogin::sessionRead(const ApiReply &reply)
{
    // The password is cleared as soon as createSession answers, whatever the answer, so it is
    // never sent twice.
    password.clear();
    const QString host = result.server.host();
    if (!reply.answered() || reply.status != 200) {
        // A 401 always counts as a refused login. A 400 counts only when its error is
        // AuthenticationRequired or InvalidRequest. Other 400s and other statuses fall through to
        // the general message.
        if (reply.answered() && (reply.status == 401 || reply.status == 400)) {
            const XrpcError e = readError(reply.body);
            if (e.error == QLatin1StringView("AuthenticationRequired") ||
                e.error == QLatin1StringView("InvalidRequest") || reply.status == 401)
                return fail(QStringLiteral("%1 refused the handle or the app password%2. Use an app password "
                                           "made in Bluesky's settings, never the account's own password.")
                                .arg(host, e.message.isEmpty() ? QString()
                                                               : QStringLiteral(" (") + e.message + u')'));
        }
        return fail(QStringLiteral("No session at %1: %2").arg(host, refusal(reply, host)));
    }
    const std::optional<Session> session = readSession(reply.body);
    if (!session)
        return fail(QStringLiteral("%1 answered with no usable session; is it a Bluesky server?").arg(host));
    // The account is the one asked for: its handle as typed, and the DID that handle led to, or that the
    // DID's own document confirms below; never what the server says alone.
    if ((!resolvedDid.isEmpty() && session->did != resolvedDid) ||
        (!session->handle.isEmpty() && session->handle != handle))
        return fail(QStringLiteral("%1 gave a session for another account than %2.").arg(host, handle));
    result.did = session->did;
    result.handle = handle;
    result.accessJwt = session->accessJwt;
    result.refreshJwt = session->refreshJwt;
    if (!resolvedDid.isEmpty())
        return succeed(); // the server came from the account's own document
    getDocument(session->did, Step::SessionDocument);
}

// With a server named, the session's DID is checked in its own document, from the directory or its domain:
// it names the handle back, and the server the account lives on.
void BlueskyLogin::sessionDocumentRead(const ApiReply &reply)
{
    const QString where = didDocumentAddress(result.did, plc).host();
    if (!reply.answered() || reply.status != 200)
        return fail(QStringLiteral("The account of %1 cannot be looked up at %2: %3")
                        .arg(handle, where, refusal(reply, where)));
    const std::optional<DidDocument> doc = readDidDocument(reply.body);
    if (!doc || doc->id != result.did)
        return fail(QStringLiteral("%1 gave no usable account document for %2.").arg(where, handle));
    if (!doc->handles.contains(handle))
        return fail(QStringLiteral("The account that %1 gave a session for does not name %2 as its handle.")
                        .arg(result.server.host(), handle));
    if (!doc->pds.isValid())
        return fail(QStringLiteral("The account document of %1 names no server.").arg(handle));
    // A server of this machine's own, named by the user, may be the one the document names over http.
    if (doc->pds != result.server)
        if (const QString why = serverRefused(doc->pds, result.did); !why.isEmpty())
            return fail(why);
    result.server = doc->pds;
    succeed();
}

void BlueskyLogin::succeed()
{
    step = Step::Idle;
    result.ok = true;
    qCInfo(lcBlueskyLogin).noquote() << "logged in" << result.handle << "at" << result.server.host();
    // result is copied and cleared before the signal, so a slot that calls start() again begins
    // from an empty result.
    const LoginResult done = result;
    result = {};
    Q_EMIT finished(done);
}

void BlueskyLogin::fail(const QString &reason)
{
    step = Step::Idle;
    password.clear();
    LoginResult done;
    // Only the server is kept from the failed attempt, so the caller can still show where the
    // login went.
    done.server = result.server;
    done.reason = reason;
    result = {};
    qCInfo(lcBlueskyLogin).noquote() << "login of" << handle << "failed:" << reason;
    Q_EMIT finished(done);
}

QString BlueskyLogin::refusal(const ApiReply &reply, const QString &host) const
{
    // The order of preference is the server's message, then its error name, then "it refused",
    // followed by the status. Example: a 500 with an empty body gives "it refused (HTTP status
    // 500)." A 429 ignores the body.
    if (!reply.answered())
        return QStringLiteral("%1 cannot be reached (%2).").arg(host, reply.errorString);
    const XrpcError e = readError(reply.body);
    if (reply.status == 429)
        return QStringLiteral("it limits logins for now (HTTP status 429).");
    return (e.message.isEmpty() ? (e.error.isEmpty() ? QStringLiteral("it refused") : e.error) : e.message) +
           QStringLiteral(" (HTTP status %1).").arg(reply.status);
}

} // namespace Vaziv::Bluesky
