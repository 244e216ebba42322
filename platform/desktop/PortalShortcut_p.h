#pragma once

#include "KeyChord.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusPendingCallWatcher;

namespace Vaziv {

/// The global shortcut through the desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts):
/// a session, the shortcut bound to it (the desktop may show its own dialog to confirm or change the key),
/// and its Activated signal. On a D-Bus connection of its own, so that the application id it registers
/// with the portal comes before any other portal call on that connection, as the portal requires.
/// Every call is asynchronous.
class PortalShortcut final : public QObject
{
    Q_OBJECT
public:
    explicit PortalShortcut(QObject *parent = nullptr);
    ~PortalShortcut() override;

    /// Asks the portal to bind `chord` as its preferred trigger. `parentWindow` identifies the window for
    /// the desktop's dialog ("x11:" and the id in hexadecimal), or is empty.
    void start(const KeyChord &chord, const QString &parentWindow);

Q_SIGNALS:
    /// No portal answers, or it failed in a way that says nothing of the user's choice: another way may
    /// be tried.
    void unavailable(const QString &why);
    /// The desktop bound the shortcut; `trigger` is how it says the key, when it says.
    void bound(const QString &trigger);
    /// The desktop or the user did not take the shortcut.
    void declined(const QString &why);
    /// The shortcut was pressed. `activationToken` is the portal's token for bringing a window forward,
    /// when it gives one.
    void activated(const QByteArray &activationToken);

private Q_SLOTS:
    void requestAnswered(uint response, const QVariantMap &results);
    void shortcutActivated(const QDBusObjectPath &session, const QString &shortcutId, qulonglong timestamp,
                           const QVariantMap &options);

private:
    enum class Step { Idle, Registering, AskingVersion, CreatingSession, Binding, Bound, Over };

    void call(const QString &interface, const QString &method, const QVariantList &arguments,
              void (PortalShortcut::*answered)(QDBusPendingCallWatcher *));
    void registered(QDBusPendingCallWatcher *watcher);
    void versionAnswered(QDBusPendingCallWatcher *watcher);
    void requestStarted(QDBusPendingCallWatcher *watcher);
    /// Follows the Response of the request at `path`, and only that one.
    void watchRequest(const QString &path);
    QString newToken();
    void createSession();
    void bindShortcut();
    void end();

    QString connectionName;
    QDBusConnection bus;
    Step step = Step::Idle;
    KeyChord chord;
    QString parentWindow;
    QString requestPath;
    QString sessionPath;
    QElapsedTimer lastActivation;
};

} // namespace Vaziv
