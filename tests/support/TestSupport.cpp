/*
 * Helpers shared by the tests. They set up the environment and a client for a local server, and
 * split an OAuth Authorization line into its parameters. They also read a local authorization page
 * over a raw socket, keeping the event loop running, and pick the PIN or code out of it.
 */
#include "TestSupport.h"

#include "TwitterLib.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

namespace TestSupport {

void useConsumerPair()
{
    qputenv("VAZIV_CONSUMER_KEY", ConsumerKey.toLatin1());
    qputenv("VAZIV_CONSUMER_SECRET", ConsumerSecret.toLatin1());
}

std::unique_ptr<TwitterCli> clientFor(const QString &base)
{
    // The variable is set before the client is made. Because it lives in the process environment,
    // it also holds for clients made later until it is changed.
    qputenv("VAZIV_API_BASE", base.toUtf8());
    auto cli = std::make_unique<TwitterCli>(QStringLiteral("ck"), QStringLiteral("cs"));
    cli->SetStoredLogin(QStringLiteral("at"), QStringLiteral("ats"));
    return cli;
}

QList<QPair<QString, QString>> authorizationParams(const QString &line)
{
    QList<QPair<QString, QString>> params;
    // Names are lowercase letters and underscores, and values run to the next quote; values are
    // returned as written, not percent-decoded. For example, oauth_nonce="ab", oauth_version="1.0"
    // yields (oauth_nonce, ab) then (oauth_version, 1.0).
    static const QRegularExpression pair(QStringLiteral("([a-z_]+)=\"([^\"]*)\""));
    for (auto it = pair.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        params.append({m.captured(1), m.captured(2)});
    }
    return params;
}

QString authorizationParam(const QString &line, const QString &name)
{
    // The first pair with that name wins.
    for (const auto &p : authorizationParams(line))
        if (p.first == name)
            return p.second;
    return {};
}

namespace {

// The body of the page at `address`, read as a browser would, without blocking the event loop the
// service may run on.
QString fetchPage(const QString &address)
{
    const QUrl url(address);
    QTcpSocket socket;
    QByteArray reply;
    bool done = false;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] {
        // HTTP/1.0 makes the server close after its reply, and that close ends the wait below; the
        // '?' is added even when the query is empty.
        socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1() + '?' +
                     url.query(QUrl::FullyEncoded).toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { reply += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { done = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&] { done = true; });
    socket.connectToHost(url.host(), quint16(url.port(80)));
    // qWait() runs the event loop, so a service on this thread can answer; after 5 seconds
    // whatever has arrived is used.
    for (QDeadlineTimer deadline(5000); !done && !deadline.hasExpired();)
        QTest::qWait(10);
    // Picks up bytes that arrived together with the close.
    reply += socket.readAll();
    return QString::fromUtf8(reply);
}

} // namespace

QString fetchAuthorizationPin(const QString &address)
{
    // Searches the whole reply, headers included, for the digits after id="pin">, allowing
    // whitespace before them.
    const auto m = QRegularExpression(QStringLiteral("id=\"pin\">\\s*([0-9]+)")).match(fetchPage(address));
    return m.hasMatch() ? m.captured(1) : QString();
}

QString fetchAuthorizationCode(const QString &address)
{
    const auto m =
        QRegularExpression(QStringLiteral("id=\"code\">\\s*([A-Za-z0-9_-]+)")).match(fetchPage(address));
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace TestSupport
