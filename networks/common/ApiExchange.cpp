#include "ApiExchange.h"

#include "VazivVersion.h"

#include <QBuffer>
#include <QHostAddress>
#include <QJsonDocument>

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

std::optional<QJsonObject> jsonObjectOf(QByteArrayView body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &error);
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
    abort();
    const quint64 current = ++generation;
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
        // Reported like any other ending, from the event loop, so that a caller never hears of it inside
        // start().
        release();
        pendingFailure = true;
        ApiReply reply;
        reply.error = THttpCli::Error::InvalidUrl;
        reply.errorString = QString::fromUtf8(e.what());
        QMetaObject::invokeMethod(
            this,
            [this, current, reply] {
                if (current != generation)
                    return;
                pendingFailure = false;
                Q_EMIT finished(reply);
            },
            Qt::QueuedConnection);
    }
}

void ApiExchange::ended(THttpCli *sender, THttpCli::Error error)
{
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
        if (!value.isNull())
            reply.headers.insert(name, value);
    }
    release();
    Q_EMIT finished(reply);
}

void ApiExchange::abort()
{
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
    http->disconnect(this);
    http->Abort();
    // This may run inside the exchange's own signal, so it goes on a later turn of the loop.
    http->deleteLater();
}

} // namespace Vaziv::Networks
