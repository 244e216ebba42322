#include "PrivateFile.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <dirent.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace Vaziv {

namespace {

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

} // namespace

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

PrivateFile::PrivateFile(const QByteArray &path, qint64 maxBytes)
    : maxSize(maxBytes)
{
    fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        systemError = errno;
        if (systemError == ENOENT || systemError == ENOTDIR) {
            fileState = State::Missing;
        } else if (systemError == ELOOP) {
            fileState = State::Link;
            systemError = 0;
            struct stat target = {};
            danglingLink = stat(path.constData(), &target) != 0 && errno == ENOENT;
        } else {
            fileState = State::Failed;
        }
        return;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        systemError = errno;
        fileState = State::Failed;
        return;
    }
    fileSize = status.st_size;
    fileMode = status.st_mode & 07777;
    if (S_ISDIR(status.st_mode))
        fileState = State::Folder;
    else if (!S_ISREG(status.st_mode))
        fileState = State::NotRegular;
    else if (status.st_uid != geteuid())
        fileState = State::OtherOwner;
    else if (status.st_size > maxBytes)
        fileState = State::TooLarge;
    else
        fileState = State::Open;
}

PrivateFile::~PrivateFile()
{
    if (fd >= 0)
        ::close(fd);
}

std::optional<QByteArray> PrivateFile::readAll()
{
    if (fileState != State::Open)
        return std::nullopt;
    // One byte more than allowed tells a file that grew since it was opened.
    QByteArray bytes(maxSize + 1, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            systemError = errno;
            fileState = State::Failed;
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += n;
    }
    if (done > maxSize) {
        fileState = State::TooLarge;
        return std::nullopt;
    }
    bytes.truncate(done);
    return bytes;
}

bool PrivateFile::readExactly(unsigned char *out, qsizetype size)
{
    if (fileState != State::Open)
        return false;
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            systemError = errno;
            fileState = State::Failed;
            return false;
        }
        if (n == 0)
            return false;
        done += n;
    }
    return true;
}

QString PrivateFile::reason() const
{
    switch (fileState) {
    case State::Open:
        return {};
    case State::Missing:
        return systemErrorText(ENOENT);
    case State::Link:
        return QStringLiteral("It is a symbolic link, which is not followed.");
    case State::Folder:
    case State::NotRegular:
        return QStringLiteral("It is not a regular file.");
    case State::OtherOwner:
        return QStringLiteral("It belongs to another user.");
    case State::TooLarge:
        return maxSize % 1024 == 0 ? QStringLiteral("It is larger than %1 KiB.").arg(maxSize / 1024)
                                   : QStringLiteral("It is larger than %1 bytes.").arg(maxSize);
    case State::Failed:
        break;
    }
    return systemErrorText(systemError);
}

namespace {

// Whether `rest`, what follows ".NAME-" in a temporary's name, is "PID-XXXXXX" of a process that no longer
// runs, or the older "XXXXXX" without a process, left more than an hour ago. A temporary of a copy of the
// program still writing is never taken from under it.
bool abandoned(QByteArrayView rest, const struct stat &status)
{
    constexpr qsizetype suffix = 6; // what mkstemp() fills in
    if (rest.size() == suffix)
        return status.st_mtime < std::time(nullptr) - 3600;
    if (rest.size() < suffix + 2 || rest.at(rest.size() - suffix - 1) != '-')
        return false;
    const QByteArrayView digits = rest.first(rest.size() - suffix - 1);
    bool ok = false;
    const qlonglong pid = digits.toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || digits.front() == '0')
        return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// A save cut short by SIGKILL or a power loss leaves its temporary beside the file; the next save of the
// same file removes those of ours, regular files of the user's own, and nothing else.
void removeLeftoversOf(const QByteArray &folder, QByteArrayView name)
{
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const QByteArray prefix = "." + name.toByteArray() + "-";
    while (const dirent *entry = readdir(dir)) {
        const QByteArrayView entryName(entry->d_name);
        if (!entryName.startsWith(prefix))
            continue;
        struct stat status = {};
        if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid())
            continue;
        if (abandoned(entryName.sliced(prefix.size()), status))
            unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

} // namespace

void PrivateFile::removeLeftovers(const QByteArray &path)
{
    removeLeftoversOf(folderOf(path), QByteArrayView(path).sliced(path.lastIndexOf('/') + 1));
}

PrivateFile::WriteResult PrivateFile::write(const QByteArray &path, QByteArrayView bytes, Replace replace)
{
    const QByteArray folder = folderOf(path);
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    removeLeftoversOf(folder, name);
    // The process's number in the name tells a leftover of a copy that died from a save under way.
    QByteArray temporary = folder + "/." + name + "-" + QByteArray::number(qint64(getpid())) + "-XXXXXX";
    const int out = mkstemp(temporary.data()); // mode 0600 from its first byte
    if (out < 0)
        return {Step::Create, errno};
    WriteResult result;
    if (fchmod(out, 0600) != 0)
        result = {Step::Create, errno};
    else if (!writeAll(out, bytes.data(), bytes.size()) || fsync(out) != 0)
        result = {Step::Write, errno != 0 ? errno : EIO};
    if (::close(out) != 0 && result)
        result = {Step::Write, errno};
    if (!result) {
        unlink(temporary.constData());
        return result;
    }
    if (replace == Replace::IfAbsent) {
        // link() refuses to replace anything, a link to nothing included.
        if (link(temporary.constData(), path.constData()) != 0) {
            if (errno == EEXIST)
                result = {Step::Rename, EEXIST};
            else if (rename(temporary.constData(), path.constData()) != 0) // a file system without links
                result = {Step::Rename, errno};
        }
        unlink(temporary.constData());
    } else if (rename(temporary.constData(), path.constData()) != 0) {
        // rename() replaces a link in its place; it never writes through one.
        result = {Step::Rename, errno};
        unlink(temporary.constData());
    }
    if (!result)
        return result;
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return result;
}

} // namespace Vaziv
