#include "PortalShortcut_p.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <optional>

Q_LOGGING_CATEGORY(lcPortal, "vaziv.shortcut.portal", QtWarningMsg)

namespace Vaziv::PortalDetail {

// One element of the portal's a(sa{sv}): a shortcut's id and its properties.
struct Entry
{
    QString id;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const Entry &entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Entry &entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace Vaziv::PortalDetail

Q_DECLARE_METATYPE(Vaziv::PortalDetail::Entry)

namespace Vaziv {
namespace {

using PortalDetail::Entry;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
// The one shortcut, by the id the desktop keeps its key under between runs.
const QString shortcutId = QStringLiteral("show-bar");

// The portal's Request answers.
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;

// Whoever owns the portal's name answers, and any client of the session bus may own it where no portal runs:
// nothing it sends is read before its type is known, and nothing of it is kept beyond what a real portal
// sends. Real activation tokens are a few dozen characters, triggers a few words.
constexpr qsizetype longestToken = 512;
constexpr qsizetype longestTrigger = 200;
constexpr qsizetype longestPath = 1024;
// Activations closer together than this are one press: the bar is forward already, and a flood of them
// costs nothing but the check.
constexpr qint64 activationGapMs = 250;

bool isObjectPath(const QString &path)
{
    static const QRegularExpression grammar(QStringLiteral("\\A/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?\\z"));
    return path.size() <= longestPath && grammar.match(path).hasMatch();
}

// The session's handle is documented as a string, though it is an object path; take either, and nothing
// else. Empty when it is neither, or no valid path.
QString objectPathOf(const QVariant &value)
{
    QString path;
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        path = value.value<QDBusObjectPath>().path();
    else if (value.metaType() == QMetaType::fromType<QString>())
        path = value.toString();
    return isObjectPath(path) ? path : QString();
}

// A string in a map of variants, or empty when the value is another type or longer than `longest`.
QString stringIn(const QVariantMap &map, const QString &key, qsizetype longest)
{
    const QVariant value = map.value(key);
    if (value.metaType() != QMetaType::fromType<QString>())
        return {};
    QString text = value.toString();
    return text.size() <= longest ? text : QString();
}

// The shortcuts a BindShortcuts answer grants, when they are the portal's a(sa{sv}); nullopt otherwise.
std::optional<QList<Entry>> grantedShortcuts(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sa{sv})"))
        return std::nullopt;
    return qdbus_cast<QList<Entry>>(argument);
}

} // namespace

PortalShortcut::PortalShortcut(QObject *parent)
    : QObject(parent)
    , connectionName(QStringLiteral("vaziv-global-shortcut-%1").arg(quintptr(this), 0, 16))
    , bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
{
    qDBusRegisterMetaType<Entry>();
    qDBusRegisterMetaType<QList<Entry>>();
}

PortalShortcut::~PortalShortcut()
{
    // The session ends with the connection.
    QDBusConnection::disconnectFromBus(connectionName);
}

void PortalShortcut::start(const KeyChord &wanted, const QString &window)
{
    chord = wanted;
    parentWindow = window;
    if (!bus.isConnected()) {
        step = Step::Over;
        const QString why = QStringLiteral("There is no session bus: %1").arg(bus.lastError().message());
        QMetaObject::invokeMethod(
            this, [this, why] { Q_EMIT unavailable(why); }, Qt::QueuedConnection);
        return;
    }
    // Unsandboxed programs name their application id to the portal themselves, before any portal call; a
    // portal without the registry, or one that knows the id otherwise, refuses, which changes nothing.
    step = Step::Registering;
    call(QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"),
         {QStringLiteral("org.vaziv.Vaziv"), QVariantMap()}, &PortalShortcut::registered);
}

void PortalShortcut::call(const QString &interface, const QString &method, const QVariantList &arguments,
                          void (PortalShortcut::*answered)(QDBusPendingCallWatcher *))
{
    QDBusMessage message = QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    message.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, answered](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (step != Step::Over)
            (this->*answered)(w);
    });
}

void PortalShortcut::registered(QDBusPendingCallWatcher *)
{
    step = Step::AskingVersion;
    call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
         {shortcutsInterface, QStringLiteral("version")}, &PortalShortcut::versionAnswered);
}

void PortalShortcut::versionAnswered(QDBusPendingCallWatcher *watcher)
{
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError()) {
        end();
        Q_EMIT unavailable(QStringLiteral("The desktop offers no GlobalShortcuts portal (%1).")
                               .arg(reply.error().message()));
        return;
    }
    qCInfo(lcPortal) << "GlobalShortcuts portal, version" << reply.value().variant().toUInt();
    createSession();
}

QString PortalShortcut::newToken()
{
    return QStringLiteral("vaziv%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

void PortalShortcut::watchRequest(const QString &path)
{
    if (!requestPath.isEmpty())
        bus.disconnect(portalService, requestPath, requestInterface, QStringLiteral("Response"), this,
                       SLOT(requestAnswered(uint, QVariantMap)));
    requestPath = path;
    bus.connect(portalService, requestPath, requestInterface, QStringLiteral("Response"), this,
                SLOT(requestAnswered(uint, QVariantMap)));
}

// The portal names the request object after our connection and the token we choose, so that its answer is
// followed before the call that starts it returns: it may come at once.
void PortalShortcut::createSession()
{
    step = Step::CreatingSession;
    const QString token = newToken();
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    watchRequest(portalPath + QStringLiteral("/request/") + sender + u'/' + token);
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("session_handle_token"), newToken()}};
    call(shortcutsInterface, QStringLiteral("CreateSession"), {options}, &PortalShortcut::requestStarted);
}

void PortalShortcut::bindShortcut()
{
    step = Step::Binding;
    const QString token = newToken();
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    watchRequest(portalPath + QStringLiteral("/request/") + sender + u'/' + token);
    const QList<Entry> shortcuts{
        {shortcutId,
         {{QStringLiteral("description"), QStringLiteral("Bring the Vaziv bar forward")},
          {QStringLiteral("preferred_trigger"), portalTrigger(chord)}}}};
    call(shortcutsInterface, QStringLiteral("BindShortcuts"),
         {QVariant::fromValue(QDBusObjectPath(sessionPath)), QVariant::fromValue(shortcuts), parentWindow,
          QVariantMap{{QStringLiteral("handle_token"), token}}},
         &PortalShortcut::requestStarted);
}

void PortalShortcut::requestStarted(QDBusPendingCallWatcher *watcher)
{
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError()) {
        end();
        Q_EMIT unavailable(
            QStringLiteral("The GlobalShortcuts portal failed: %1").arg(reply.error().message()));
        return;
    }
    // Portals older than the naming rule choose the path themselves.
    if (reply.value().path() != requestPath)
        watchRequest(reply.value().path());
}

void PortalShortcut::requestAnswered(uint response, const QVariantMap &results)
{
    if (step == Step::CreatingSession) {
        if (response != responseSuccess) {
            end();
            Q_EMIT unavailable(QStringLiteral("The GlobalShortcuts portal gave no session."));
            return;
        }
        sessionPath = objectPathOf(results.value(QStringLiteral("session_handle")));
        if (sessionPath.isEmpty()) {
            end();
            Q_EMIT unavailable(QStringLiteral("The GlobalShortcuts portal gave no session."));
            return;
        }
        bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                    SLOT(shortcutActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bindShortcut();
        return;
    }
    if (step != Step::Binding)
        return;
    if (response == responseCancelled) {
        end();
        Q_EMIT declined(QStringLiteral("It was turned down in the desktop's dialog."));
        return;
    }
    if (response != responseSuccess) {
        end();
        Q_EMIT unavailable(QStringLiteral("The GlobalShortcuts portal could not bind it."));
        return;
    }
    const std::optional<QList<Entry>> shortcuts =
        grantedShortcuts(results.value(QStringLiteral("shortcuts")));
    if (!shortcuts) {
        end();
        Q_EMIT unavailable(QStringLiteral("The GlobalShortcuts portal gave a malformed answer."));
        return;
    }
    for (const Entry &entry : *shortcuts) {
        if (entry.id == shortcutId) {
            step = Step::Bound;
            Q_EMIT bound(stringIn(entry.properties, QStringLiteral("trigger_description"), longestTrigger));
            return;
        }
    }
    end();
    Q_EMIT declined(QStringLiteral("The desktop did not bind it."));
}

void PortalShortcut::shortcutActivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                       const QVariantMap &options)
{
    if (step != Step::Bound || session.path() != sessionPath || id != shortcutId)
        return;
    if (lastActivation.isValid() && lastActivation.elapsed() < activationGapMs)
        return;
    lastActivation.start();
    // A token that is no real one is left out; the press still counts.
    Q_EMIT activated(stringIn(options, QStringLiteral("activation_token"), longestToken).toUtf8());
}

void PortalShortcut::end()
{
    step = Step::Over;
    if (!requestPath.isEmpty())
        bus.disconnect(portalService, requestPath, requestInterface, QStringLiteral("Response"), this,
                       SLOT(requestAnswered(uint, QVariantMap)));
    requestPath.clear();
}

} // namespace Vaziv
