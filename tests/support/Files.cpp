/*
 * Reads and writes test files with plain QFile and lstat, independent of the program's own code.
 */
#include "Files.h"

#include <QFile>

#include <sys/stat.h>

namespace TestSupport {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int fileMode(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Keeps the permission, setuid, setgid and sticky bits, e.g. a regular file's 0100600 gives
    // 0600.
    return int(status.st_mode & 07777);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace TestSupport
