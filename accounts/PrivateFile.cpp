#include "PrivateFile.h"

#include "UserFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaziv::Accounts {
namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString fileError(const char *what, const QString &path, const QString &reason)
{
    return QStringLiteral("%1 \"%2\". %3")
        .arg(QLatin1StringView(what), QDir::toNativeSeparators(path), reason);
}

} // namespace

PrivateRead readPrivateFile(const QString &path, qint64 maxBytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return {};
        if (error == ELOOP) {
            struct stat target = {};
            if (stat(name.constData(), &target) != 0 && errno == ENOENT)
                return {};
            return {{},
                    fileError("Cannot open file", path,
                              QStringLiteral("It is a symbolic link, which is not followed."))};
        }
        return {{}, fileError("Cannot open file", path, systemError(error))};
    }
    PrivateRead result;
    struct stat status = {};
    const QString tooLarge = QStringLiteral("It is larger than %1 KiB.").arg(maxBytes / 1024);
    if (fstat(fd, &status) != 0) {
        result.error = fileError("Cannot open file", path, systemError(errno));
    } else if (S_ISDIR(status.st_mode)) {
        // no file
    } else if (!S_ISREG(status.st_mode)) {
        result.error = fileError("Cannot open file", path, QStringLiteral("It is not a regular file."));
    } else if (status.st_uid != geteuid()) {
        result.error = fileError("Cannot open file", path, QStringLiteral("It belongs to another user."));
    } else if (status.st_size > maxBytes) {
        result.error = fileError("Cannot open file", path, tooLarge);
    } else {
        // One byte more than allowed tells a file that grew since fstat().
        QByteArray bytes(maxBytes + 1, Qt::Uninitialized);
        qsizetype done = 0;
        int error = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            if (n <= 0)
                break;
            done += n;
        }
        if (error != 0)
            result.error = fileError("Cannot read file", path, systemError(error));
        else if (done > maxBytes)
            result.error = fileError("Cannot open file", path, tooLarge);
        else
            result.bytes = bytes.left(done);
    }
    close(fd);
    return result;
}

QString writePrivateFile(const QString &path, const QByteArray &bytes)
{
    const QString folder = QFileInfo(path).path();
    if (const int error = makeFolderForUserAlone(QFile::encodeName(QDir::cleanPath(folder))); error != 0)
        return userFolderError(QDir::cleanPath(folder), error);
    // QSaveFile writes to the target of a link: one planted here would have the write replace a file
    // elsewhere. The link itself is replaced instead.
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode) && unlink(name.constData()) != 0)
        return fileError("Cannot replace file", path, systemError(errno));
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) shows in write()'s count rather than being lost at
    // commit().
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fileError("Cannot create file", path, file.errorString());
    // Before the first byte, so that no version of the file is ever readable by others.
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fileError("Cannot protect file", path, why);
    }
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString why = file.errorString();
            file.cancelWriting();
            return fileError("Cannot write file", path, why);
        }
        done += written;
    }
    if (!file.commit())
        return fileError("Cannot write file", path, file.errorString());
    // The rename is on the disk only once the folder is.
    const int dir = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

} // namespace Vaziv::Accounts
