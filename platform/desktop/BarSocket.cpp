#include "BarSocket.h"

#include "LocalChannel.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>

namespace Vaziv {
namespace {

// How long a start waits for the running bar to come forward.
constexpr int RaiseTimeoutMs = 10000;

QString keyPart(QByteArrayView text)
{
    QString part;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-';
        part += plain ? QChar(char16_t(c)) : QChar(u'_');
    }
    return part;
}

} // namespace

QString displayKey(const QString &platform, const QByteArray &waylandDisplay, const QByteArray &display)
{
    // QT_QPA_PLATFORM may list several platforms ("wayland;xcb") and give options after a colon.
    const QString chosen = platform.section(u';', 0, 0).section(u':', 0, 0).trimmed().toLower();
    QString key;
    if (!chosen.isEmpty() && chosen != QLatin1String("xcb") && !chosen.startsWith(QLatin1String("wayland"))) {
        key = keyPart(chosen.toUtf8());
    } else if (!waylandDisplay.isEmpty()) {
        key = waylandDisplay.startsWith("wayland-") ? keyPart(waylandDisplay)
                                                    : QStringLiteral("wayland-") + keyPart(waylandDisplay);
    } else if (!display.isEmpty()) {
        // "host:display.screen": the screens of one display are one desktop; "unix" is the local host.
        const qsizetype colon = display.lastIndexOf(':');
        QByteArray host = colon < 0 ? QByteArray() : display.left(colon);
        const QByteArray number = (colon < 0 ? display : display.mid(colon + 1)).split('.').first();
        if (host == "unix")
            host.clear();
        key = QStringLiteral("x11-") + (host.isEmpty() ? QString() : keyPart(host) + u'-') + keyPart(number);
    }
    // A socket's path has room for about a hundred bytes: an unusual name goes in by its hash.
    if (key.size() > 48)
        key = QStringLiteral("h") +
              QString::fromLatin1(
                  QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
    return key;
}

QString barSocketPath(const QString &platform)
{
    const QString key = displayKey(platform, qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"));
    return key.isEmpty() ? QString() : LocalChannel::folder() + QStringLiteral("/bar-") + key;
}

QByteArray startupActivationId()
{
    QByteArray id = qgetenv("XDG_ACTIVATION_TOKEN");
    return id.isEmpty() ? qgetenv("DESKTOP_STARTUP_ID") : id;
}

QByteArray raiseRequest(const QByteArray &activationId)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("request"), QStringLiteral("raise")},
                                     {QStringLiteral("activation"), QString::fromUtf8(activationId)}})
        .toJson(QJsonDocument::Compact);
}

QString silentBarMessage(const LocalChannel::Answer &answer)
{
    const QString process =
        answer.peerPid > 0 ? QStringLiteral(" (process %1)").arg(answer.peerPid) : QString();
    return QStringLiteral(
               "A bar runs on this display%1 but does not answer. %2 End it and start Vaziv again.")
        .arg(process, answer.error);
}

QByteArray sendRequest(const QString &text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("request"), QStringLiteral("send")},
                                     {QStringLiteral("text"), text}})
        .toJson(QJsonDocument::Compact);
}

std::optional<SendReply> parseSendReply(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    SendReply reply;
    if (object.contains(QStringLiteral("refused"))) {
        reply.refused = object.value(QStringLiteral("refused")).toString();
        reply.textRefused = object.value(QStringLiteral("text")).toBool();
        return reply.refused.isEmpty() ? std::nullopt : std::optional(reply);
    }
    for (const QJsonValue &value : object.value(QStringLiteral("outcomes")).toArray()) {
        const QJsonObject o = value.toObject();
        reply.outcomes.append({o.value(QStringLiteral("account")).toString(),
                               o.value(QStringLiteral("sent")).toBool(),
                               o.value(QStringLiteral("reason")).toString()});
    }
    if (reply.outcomes.isEmpty())
        return std::nullopt;
    return reply;
}

std::optional<QByteArray> platformOnlyArguments(int argc, char **argv)
{
    QByteArray platform;
    for (int i = 1; i < argc; ++i) {
        // Qt takes its options with one dash or two.
        if ((std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) &&
            i + 1 < argc)
            platform = argv[++i];
        else
            return std::nullopt;
    }
    return platform;
}

std::optional<int> raiseRunningBar(const QString &platform, const QByteArray &activationId)
{
    const QString path = barSocketPath(platform);
    if (path.isEmpty())
        return std::nullopt;
    const LocalChannel::Answer answer = LocalChannel::ask(path, raiseRequest(activationId), RaiseTimeoutMs);
    if (answer.status == LocalChannel::Answer::Answered)
        return 0;
    if (answer.status == LocalChannel::Answer::NoAnswer && answer.timedOut) {
        std::fputs(qPrintable(QStringLiteral("vaziv: ") + silentBarMessage(answer) + u'\n'), stderr);
        return 1;
    }
    // No bar, one on its way out, or a socket that is not the user's own: the start goes on, and the GUI's
    // own look under the lock (BarInstance::claim) decides, and says what it finds.
    return std::nullopt;
}

} // namespace Vaziv
