/*
 * Works out the user's config, data and state folders by the XDG base-directory rules, and the
 * program's own folders inside them. Each program folder takes an absolute VAZIV_*_DIR variable
 * first, otherwise its XDG folder plus "/Vaziv". Each XDG folder takes its absolute XDG_*
 * variable, otherwise a fixed path under home, which is $HOME or the password database's entry. A
 * step that finds nothing returns empty, so callers never get a relative path.
 */
#include "AppData.h"

#include "Slashes.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Vaziv {
namespace {

// The XDG rules ignore relative paths in these variables: they would resolve against whatever the current
// folder happens to be.
QString absoluteFromEnvironment(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return value.startsWith(u'/') ? value : QString();
}

QString homeFolder()
{
    if (QString home = absoluteFromEnvironment("HOME"); !home.isEmpty())
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 even when no entry exists, leaving `found` null, so both are checked.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return QFile::decodeName(found->pw_dir);
    return {};
}

QString xdgFolder(const char *variable, const char *underHome)
{
    if (QString folder = absoluteFromEnvironment(variable); !folder.isEmpty())
        return withoutTrailingSlashes(folder);
    const QString home = homeFolder();
    if (home.isEmpty())
        return {};
    // With HOME=/home/u and XDG_CONFIG_HOME unset: "/home/u/.config".
    return withoutTrailingSlashes(home) + u'/' + QLatin1StringView(underHome);
}

QString ownFolder(const char *variable, const QString &home)
{
    if (QString folder = absoluteFromEnvironment(variable); !folder.isEmpty())
        return withoutTrailingSlashes(folder);
    // An override is the folder itself, with no "/Vaziv" added; without one, "/home/u/.config"
    // gives "/home/u/.config/Vaziv".
    return home.isEmpty() ? QString() : home + QStringLiteral("/Vaziv");
}

} // namespace

QString vazivConfigFolder()
{
    return ownFolder("VAZIV_CONFIG_DIR", userConfigHome());
}

QString vazivDataFolder()
{
    return ownFolder("VAZIV_DATA_DIR", userDataHome());
}

QString vazivStateFolder()
{
    return ownFolder("VAZIV_STATE_DIR", userStateHome());
}

QString userConfigHome()
{
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

QString userDataHome()
{
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

QString userStateHome()
{
    return xdgFolder("XDG_STATE_HOME", ".local/state");
}

} // namespace Vaziv
