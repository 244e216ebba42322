#include "BarInstance.h"

#include "AccountsStore.h"
#include "BarWindow.h"
#include "LocalChannel.h"
#include "Post.h"
#include "PostFlow.h"

#include "PostText.h"
#include <QWidget>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace Vaziv {
namespace {

// Posts from outside that may wait for their turn in the bar; more are refused rather than kept unbounded.
constexpr int MaximumWaiting = 16;
// A connection that has not said what it wants by then is dropped.
constexpr int RequestTimeoutMs = 10000;
// How often a post from outside looks whether the bar's own post has ended.
constexpr int RetryMs = 500;
// How long a start waits for the running bar to come forward, and for the lock beside its socket.
constexpr int RaiseTimeoutMs = 10000;

void say(const QString &message)
{
    std::fputs(qPrintable(QStringLiteral("vaziv: ") + message + u'\n'), stderr);
}

QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

BarInstance::BarInstance(const QString &socketPath, QObject *parent)
    : QObject(parent)
    , path(socketPath)
{
    retry.setInterval(RetryMs);
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &BarInstance::sendNext);
}

BarInstance::~BarInstance()
{
    for (const Pending &p : std::as_const(pending))
        reply(p.socket, line({{QStringLiteral("refused"), QStringLiteral("The bar was closed before the post "
                                                                         "went out; it was not sent.")}}));
}

std::optional<int> BarInstance::claim(const QByteArray &activationId)
{
    if (path.isEmpty())
        return std::nullopt; // no display to share
    if (const QString problem = LocalChannel::makeFolder(); !problem.isEmpty()) {
        say(problem + QStringLiteral(" Another start may open a second bar."));
        return std::nullopt;
    }
    // Under the lock no other start can be between its look for a bar and its listening.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(RaiseTimeoutMs)) {
        say(QStringLiteral("The lock \"%1\" stays taken; starting without it, so another start may open a "
                           "second bar.")
                .arg(lock.fileName()));
        return std::nullopt;
    }
    const QByteArray raise = raiseRequest(activationId);
    for (int attempt = 0;; ++attempt) {
        const LocalChannel::Answer answer = LocalChannel::ask(path, raise, RaiseTimeoutMs);
        if (answer.status == LocalChannel::Answer::Answered)
            return 0;
        if (answer.status == LocalChannel::Answer::OtherUser) {
            say(answer.error);
            return 1;
        }
        if (answer.status == LocalChannel::Answer::NoAnswer) {
            // A bar on its way out closes without an answer: the next look finds none.
            if (!answer.timedOut && attempt < 20) {
                QThread::msleep(50);
                continue;
            }
            say(silentBarMessage(answer));
            return 1;
        }
        if (!answer.error.isEmpty())
            say(answer.error);
        break;
    }
    // Nobody answers: a socket still there was left by a bar that ended without removing it.
    QLocalServer::removeServer(path);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(path))
        say(QStringLiteral("Cannot listen on \"%1\": %2. Another start may open a second bar.")
                .arg(path, server.errorString()));
    return std::nullopt;
}

void BarInstance::serve(BarWindow *bar)
{
    window = bar;
    windowAlive = bar->widget();
    connect(&server, &QLocalServer::newConnection, this, &BarInstance::accept);
    // The window's own posts come first: a post from outside waits for the one in flight.
    connect(bar->posts(), &PostFlow::postEnded, this, &BarInstance::sendNext, Qt::QueuedConnection);
}

void BarInstance::accept()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!LocalChannel::peerIsCurrentUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        QTimer::singleShot(RequestTimeoutMs, socket, [socket] {
            if (!socket->property("vazivRequest").toBool())
                socket->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
    }
}

void BarInstance::readRequest(QLocalSocket *socket)
{
    if (socket->property("vazivRequest").toBool())
        return; // one request per connection; anything after it is ignored
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > LocalChannel::MaximumLine) {
            socket->setProperty("vazivRequest", true);
            reply(socket, line({{QStringLiteral("refused"), QStringLiteral("The request is too long.")}}));
        }
        return;
    }
    socket->setProperty("vazivRequest", true);
    handle(socket, socket->readLine(LocalChannel::MaximumLine + 2).trimmed());
}

void BarInstance::handle(QLocalSocket *socket, const QByteArray &bytes)
{
    const QJsonObject request = QJsonDocument::fromJson(bytes).object();
    const QString kind = request.value(QStringLiteral("request")).toString();
    if (kind == QLatin1String("raise")) {
        if (windowAlive)
            window->bringForward(request.value(QStringLiteral("activation")).toString().toUtf8());
        reply(socket, line({{QStringLiteral("raised"), true}}));
    } else if (kind == QLatin1String("send")) {
        const QString text = request.value(QStringLiteral("text")).toString();
        // JSON's escapes can carry what no text read from outside may hold: a NUL, half a surrogate pair.
        QString problem =
            text.contains(QChar(u'\0')) || !QStringView(text).isValidUtf16()
                ? QStringLiteral("The text holds a NUL or half of a UTF-16 pair; nothing was sent.")
                : QString();
        if (problem.isEmpty() && windowAlive)
            problem = window->posts()->outsideTextProblem(text);
        if (!problem.isEmpty())
            reply(socket, line({{QStringLiteral("refused"), problem}, {QStringLiteral("text"), true}}));
        else
            queueSend(socket, text);
    } else {
        reply(socket,
              line({{QStringLiteral("refused"), QStringLiteral("The bar does not know this request.")}}));
    }
}

void BarInstance::queueSend(QLocalSocket *socket, const QString &text)
{
    if (pending.size() >= MaximumWaiting) {
        reply(socket, line({{QStringLiteral("refused"),
                             QStringLiteral("%1 posts wait in the bar already; try again later.")
                                 .arg(pending.size())}}));
        return;
    }
    pending.append({socket, text});
    sendNext();
}

void BarInstance::sendNext()
{
    while (!sending && windowAlive && !pending.isEmpty()) {
        if (window->posts()->inFlight()) {
            // Most posts end in postEnded(); a look now and then also catches one that ends otherwise (its
            // pictures refused before the text went out).
            if (!retry.isActive())
                retry.start();
            return;
        }
        const Pending next = pending.takeFirst();
        if (!next.socket)
            continue; // whoever asked has gone, and would never hear how it went
        sending = true;
        const QPointer<BarInstance> self(this);
        const QPointer<QLocalSocket> socket = next.socket;
        const QPointer<QWidget> alive = windowAlive;
        BarWindow *bar = window;
        const QStringList order = window->posts()->targets();
        window->posts()->sendFromOutside(next.text, [self, socket, alive, bar,
                                                     order](QList<Posting::Result> results,
                                                            const QString &refused) {
            // Said in the order of the user's list, not in the order the networks answered.
            std::stable_sort(results.begin(), results.end(), [&](const auto &x, const auto &y) {
                return order.indexOf(x.account) < order.indexOf(y.account);
            });
            if (!refused.isEmpty()) {
                reply(socket, line({{QStringLiteral("refused"), refused}}));
            } else {
                QJsonArray outcomes;
                for (const Posting::Result &r : results) {
                    QString reason = r.reason;
                    if (r.outcome == Posting::Outcome::MayHavePosted &&
                        !reason.contains(QLatin1String("may have been")))
                        reason += QStringLiteral(" It may have been posted.");
                    const QString name =
                        alive && bar->accounts() ? bar->accounts()->nameOf(r.account) : r.account;
                    outcomes.append(QJsonObject{{QStringLiteral("account"), name},
                                                {QStringLiteral("sent"), r.outcome == Posting::Outcome::Sent},
                                                {QStringLiteral("reason"), reason.trimmed()}});
                }
                reply(socket, line({{QStringLiteral("outcomes"), outcomes}}));
            }
            if (self) {
                self->sending = false;
                QMetaObject::invokeMethod(self, &BarInstance::sendNext, Qt::QueuedConnection);
            }
        });
    }
}

void BarInstance::reply(QLocalSocket *socket, const QByteArray &bytes)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    socket->write(bytes + '\n');
    socket->flush();
    socket->disconnectFromServer();
}

} // namespace Vaziv
