/*
 * Creates, checks and describes folders meant for the current user alone. makeFolderForUserAlone()
 * creates missing parents, then creates the last folder or checks one that is already there.
 * checkFolderOfUser() runs the same type and owner checks but changes nothing. userFolderError()
 * turns their codes into a message.
 */
#include "UserFolder.h"

#include <QDir>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace Vaziv {

int makeFolderForUserAlone(const QByteArray &folder)
{
    struct stat status = {};
    // Starting at index 1 skips the root's own slash, so "/a/b/c" visits the parents "/a" and then
    // "/a/b".
    for (qsizetype slash = folder.indexOf('/', 1); slash != -1; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray parent = folder.left(slash);
        // A parent that exists is kept whatever its owner or mode; EEXIST covers one made between
        // the stat and the mkdir.
        if (stat(parent.constData(), &status) != 0 && mkdir(parent.constData(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    if (mkdir(folder.constData(), 0700) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    if (stat(folder.constData(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    // Whoever owns the folder decides what lies in it, and may swap a file for a link between any two steps.
    if (status.st_uid != geteuid())
        return EPERM;
    // The mode is changed only when group or other bits are set; for example, 0755 becomes 0700.
    if ((status.st_mode & 077) != 0 && chmod(folder.constData(), 0700) != 0)
        return errno;
    return 0;
}

int checkFolderOfUser(const QByteArray &folder)
{
    struct stat status = {};
    // Any stat failure, not only a missing path, counts as 0 here.
    if (stat(folder.constData(), &status) != 0)
        return 0;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    return status.st_uid == geteuid() ? 0 : EPERM;
}

QString userFolderError(const QString &folder, int error)
{
    const QString shown = QDir::toNativeSeparators(folder);
    switch (error) {
    case EPERM:
        return QStringLiteral("The folder \"%1\" is not used: it belongs to another user.").arg(shown);
    case ENOTDIR:
        return QStringLiteral("The folder \"%1\" is not used: it is not a folder.").arg(shown);
    // Any other errno gets the system's own text for it.
    default:
        return QStringLiteral("Cannot create the folder \"%1\". %2")
            .arg(shown, QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace Vaziv
