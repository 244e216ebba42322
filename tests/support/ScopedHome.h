#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace TestSupport {

/// A throwaway home for a test: while it lives, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME
/// point into a fresh temporary folder (its "config", "data" and "state" folders are not made) and
/// VAZIV_CONFIG_DIR, VAZIV_DATA_DIR and VAZIV_STATE_DIR are unset; all get their earlier values back when it
/// goes. The user's real home is never reached.
class ScopedHome
{
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome &) = delete;
    ScopedHome &operator=(const ScopedHome &) = delete;

    bool isValid() const { return dir.isValid(); }
    QString path() const { return dir.path(); }
    QString configHome() const { return dir.path() + QStringLiteral("/config"); }
    QString dataHome() const { return dir.path() + QStringLiteral("/data"); }
    QString stateHome() const { return dir.path() + QStringLiteral("/state"); }
    /// The folder of the unsent texts in this home.
    QString outboxFolder() const { return stateHome() + QStringLiteral("/Vaziv"); }
    /// The program's settings folder in this home, and the credential file in it.
    QString settingsFolder() const { return configHome() + QStringLiteral("/Vaziv"); }
    QString settingsPath() const { return settingsFolder() + QStringLiteral("/twitsettings"); }
    /// Makes the settings folder if need be and writes `bytes` as the credential file; false when either
    /// fails.
    bool writeLogin(const QByteArray &bytes) const;

private:
    QTemporaryDir dir;
    QList<QPair<QByteArray, std::optional<QByteArray>>> saved;
};

/// Collects every message while it lives, the debug messages of the vaziv.* categories included, so that a
/// test can show that no secret reaches a log.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList messages() const;
    /// Whether any message holds `bytes`, as they stand or as their hexadecimal or base64 text.
    bool mentions(QByteArrayView bytes) const;
};

} // namespace TestSupport
