#include "LoginsFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LoginsFile {
namespace {

constexpr qsizetype MaxField = 200;

bool isField(QByteArrayView field)
{
    if (field.isEmpty() || field.size() > MaxField)
        return false;
    for (const char c : field) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

QString failure(const char *what, const QString &path, const QString &why)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1StringView(what), path, why);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

std::optional<QList<Login>> parse(const QByteArray &bytes)
{
    QList<Login> logins;
    if (bytes.isEmpty())
        return logins;
    if (!bytes.endsWith('\n'))
        return std::nullopt;
    for (const QByteArray &line : bytes.chopped(1).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || !isField(fields[0]) || !isField(fields[1]) || !isField(fields[2]))
            return std::nullopt;
        logins.append(
            {QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2])});
    }
    return logins;
}

QByteArray format(const QList<Login> &logins)
{
    QByteArray bytes;
    for (const Login &l : logins)
        bytes += l.consumerKey.toLatin1() + ' ' + l.token.toLatin1() + ' ' + l.secret.toLatin1() + '\n';
    return bytes;
}

std::optional<QList<Login>> read(const QString &path, QString *error)
{
    // Opened once without following a link, and checked on that descriptor: what the path named a moment
    // earlier does not count.
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return QList<Login>();
        *error = failure("Cannot open", path,
                         errno == ELOOP ? QStringLiteral("it is a symbolic link, which is not followed")
                                        : systemError(errno));
        return std::nullopt;
    }
    std::optional<QList<Login>> logins;
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        *error = failure("Cannot open", path, systemError(errno));
    } else if (!S_ISREG(status.st_mode)) {
        *error = failure("Cannot open", path, QStringLiteral("it is not a regular file"));
    } else if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        // Others who may read it could sign as any of its logins; others who may write it could plant one.
        *error = failure("Cannot use", path,
                         QStringLiteral("it must belong to you and be readable and writable by you alone "
                                        "(chmod 600)"));
    } else {
        QByteArray bytes(MaxBytes + 1, Qt::Uninitialized);
        qsizetype done = 0;
        int readError = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = errno;
            if (n <= 0)
                break;
            done += n;
        }
        if (readError != 0)
            *error = failure("Cannot read", path, systemError(readError));
        else if (done > MaxBytes)
            *error = failure("Cannot use", path, QStringLiteral("it is larger than 1 MiB"));
        else if (!(logins = parse(bytes.left(done))))
            *error = failure("Cannot use", path,
                             QStringLiteral("it does not hold one login per line; remove it to start anew"));
    }
    close(fd);
    return logins;
}

bool write(const QString &path, const QList<Login> &logins, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    QByteArray temporary = name + ".XXXXXX";
    const int fd = mkstemp(temporary.data()); // mode 0600
    if (fd < 0) {
        *error = failure("Cannot write", path, systemError(errno));
        return false;
    }
    const QByteArray bytes = format(logins);
    qsizetype done = 0;
    int writeError = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    if (writeError == 0 && fsync(fd) != 0)
        writeError = errno;
    if (close(fd) != 0 && writeError == 0)
        writeError = errno;
    // The rename replaces whatever stands at the path, a link included, and never writes through it.
    if (writeError == 0 && rename(temporary.constData(), name.constData()) != 0)
        writeError = errno;
    if (writeError != 0) {
        unlink(temporary.constData());
        *error = failure("Cannot write", path, systemError(writeError));
        return false;
    }
    if (const int dirFd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace LoginsFile
