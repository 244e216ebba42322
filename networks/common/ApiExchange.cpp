/*
 * Runs one HTTP request over a THttpCli and turns how it ends into an ApiReply. start aborts any
 * earlier exchange and raises generation; a queued start failure carries the generation it was
 * made under and is dropped if abort or a newer start came in between. ended copies status, body
 * and kept headers before release drops and deletes the client. release disconnects first, so
 * nothing more from that client reaches ended. pendingFailure keeps busy() true from a failed
 * start until its queued finished is sent.
 */
#include "ApiExchange.h"

#include "VazivVersion.h"

#include <QBuffer>
#include <QHostAddress>
#include <QJsonDocument>

#include <algorithm>

namespace Vaziv::Networks {

QString apiUserAgent()
{
    return QStringLiteral("Vaziv/") + QLatin1StringView(Vaziv::Version);
}

bool isLoopbackHost(const QString &host)
{
    if (host == QLatin1StringView("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString serverProblem(const QUrl &server)
{
    if (!server.isValid() || server.host().isEmpty())
        return QStringLiteral("it is no server address");
    const QString scheme = server.scheme();
    if (scheme != QLatin1StringView("https") && scheme != QLatin1StringView("http"))
        return QStringLiteral("a server is reached by https");
    if (scheme == QLatin1StringView("http") && !isLoopbackHost(server.host()))
        return QStringLiteral("over plain http the login would travel in the clear");
    if (!server.userInfo().isEmpty())
        return QStringLiteral("it holds a user name or password");
    if ((!server.path().isEmpty() && server.path() != QLatin1StringView("/")) || server.hasQuery() ||
        server.hasFragment())
        return QStringLiteral("it holds more than the server's name");
    // QUrl takes no port over 65535; 0 is none either.
    if (server.port() == 0)
        return QStringLiteral("its port is no port");
    return {};
}

bool fitsHeader(QStringView token)
{
    // Below 0x20 covers CR, LF and tab, which could start a new header line; Other_Control also
    // catches 0x80 to 0x9f.
    for (const QChar c : token)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'"' || c.category() == QChar::Other_Control)
            return false;
    return true;
}

std::optional<QJsonObject> jsonObjectOf(QByteArrayView body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &error);
    // A body that does not parse, an empty one included, and a top-level array or scalar all give
    // nullopt.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

ApiExchange::ApiExchange(QObject *parent)
    : QObject(parent)
{}

ApiExchange::~ApiExchange()
{
    release();
}

void ApiExchange::start(const ApiRequest &request)
{
    // Aborting first means the previous request's finished, a queued failure included, never
    // arrives.
    abort();
    const quint64 current = ++generation;
    // Credentials go over https, or to this machine, and to the host named alone: whatever the caller built.
    const QUrl target(request.url);
    const bool credentials =
        std::any_of(request.headers.cbegin(), request.headers.cend(), [](const QString &h) {
            return h.startsWith(QLatin1StringView("Authorization:"), Qt::CaseInsensitive);
        });
    if (credentials && (!target.isValid() || !target.userInfo().isEmpty() ||
                        (target.scheme() != QLatin1StringView("https") &&
                         !(target.scheme() == QLatin1StringView("http") && isLoopbackHost(target.host()))))) {
        fail(current, QStringLiteral("A login goes over https only."));
        return;
    }
    // Parented to this object and held in a QPointer, so exchange becomes null if the client is
    // destroyed.
    auto *http = new THttpCli(this);
    exchange = http;
    keep = request.keepHeaders;
    http->URL = request.url;
    http->ExtraHeaders = request.headers;
    http->Accept = QStringLiteral("application/json");
    http->Agent = apiUserAgent();
    http->FollowRelocation = request.followRedirects;
    http->Timeout = idleTimeout;
    http->Deadline = deadline;
    // The reply is collected in memory, in a buffer owned by the client, and is deleted with it.
    auto *received = new QBuffer(http);
    received->open(QIODevice::ReadWrite);
    http->RcvdStream = received;
    const bool post = request.method == "POST";
    if (post) {
        auto *sent = new QBuffer(http);
        sent->setData(request.body);
        sent->open(QIODevice::ReadOnly);
        http->SendStream = sent;
        http->ContentTypePost = request.contentType;
    }
    connect(http, &THttpCli::OnRequestDone, this, &ApiExchange::ended);
    try {
        if (post)
            http->PostASync();
        else
            http->GetASync();
    } catch (const std::exception &e) {
        // The client is dropped before the failure is queued, so busy() stays true only through
        // pendingFailure.
        release();
        fail(current, QString::fromUtf8(e.what()));
    }
}

// Reported like any other ending, from the event loop, so that a caller never hears of it inside start().
void ApiExchange::fail(quint64 current, const QString &why)
{
    pendingFailure = true;
    ApiReply reply;
    // Each start-time failure is reported as InvalidUrl with status 0, so answered() is false for
    // it.
    reply.error = THttpCli::Error::InvalidUrl;
    reply.errorString = why;
    QMetaObject::invokeMethod(
        this,
        [this, current, reply] {
            // An abort or a newer start has raised generation since this was queued, so this
            // failure is stale.
            if (current != generation)
                return;
            pendingFailure = false;
            Q_EMIT finished(reply);
        },
        Qt::QueuedConnection);
}

void ApiExchange::ended(THttpCli *sender, THttpCli::Error error)
{
    // An ending from a client that is no longer the current one is ignored.
    if (sender != exchange)
        return;
    ApiReply reply;
    reply.status = sender->StatusCode();
    reply.error = error;
    reply.errorString = sender->errorString();
    reply.requestWritten = sender->requestWritten();
    if (error == THttpCli::Error::NoError)
        reply.body = static_cast<QBuffer *>(sender->RcvdStream)->data();
    for (const QByteArray &name : std::as_const(keep)) {
        const QByteArray value = sender->ReplyHeader(name);
        // A null value means the field was absent, while an empty one is kept; the key is the name
        // as the caller gave it.
        if (!value.isNull())
            reply.headers.insert(name, value);
    }
    // The reply is fully copied before the client is released, and it is released before the emit,
    // so a slot may call start at once.
    release();
    Q_EMIT finished(reply);
}

void ApiExchange::abort()
{
    // Raising the generation invalidates a failure already queued.
    ++generation;
    pendingFailure = false;
    release();
}

void ApiExchange::release()
{
    THttpCli *http = exchange.data();
    exchange.clear();
    if (!http)
        return;
    // Disconnecting before Abort keeps anything Abort triggers from reaching ended.
    http->disconnect(this);
    http->Abort();
    // This may run inside the exchange's own signal, so it goes on a later turn of the loop.
    http->deleteLater();
}

} // namespace Vaziv::Networks
