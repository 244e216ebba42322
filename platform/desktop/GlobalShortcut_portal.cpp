#include "PortalShortcut_p.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QRandomGenerator>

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

QString objectPathOf(const QVariant &value)
{
    // The session's handle is documented as a string, though it is an object path; take either.
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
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
    const QList<Entry> shortcuts = qdbus_cast<QList<Entry>>(results.value(QStringLiteral("shortcuts")));
    for (const Entry &entry : shortcuts) {
        if (entry.id == shortcutId) {
            step = Step::Bound;
            Q_EMIT bound(entry.properties.value(QStringLiteral("trigger_description")).toString());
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
    Q_EMIT activated(options.value(QStringLiteral("activation_token")).toString().toUtf8());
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
