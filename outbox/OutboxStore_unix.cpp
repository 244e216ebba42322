#include "OutboxStore.h"

#include "AppData.h"
#include "UserFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaziv::Outbox {
namespace {

// Temporary files of the writer: ".tmp-<pid>-<n>-<target name>". The pid tells a writer that ended
// before its rename from one still at work in another copy of the program.
const QString TempPrefix = QStringLiteral(".tmp-");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class Fd
{
public:
    explicit Fd(int fd = -1)
        : fd(fd)
    {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

bool writeAll(int fd, const QByteArray &bytes, int *error)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing without an error is a full disk by another name.
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

struct FileBytes
{
    std::optional<QByteArray> bytes;
    QString problem; ///< why the file cannot be what the writer wrote
    int error = 0;   ///< a failure to read it at all, which says nothing of the file itself
};

// Opened once without following a link or blocking on a pipe, and judged by that very descriptor.
FileBytes readFile(int folderFd, const QByteArray &name)
{
    const int fd =
        ::openat(folderFd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            return {{}, QStringLiteral("it is a symbolic link"), 0};
        return {{}, {}, errno};
    }
    Fd file(fd);
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return {{}, {}, errno};
    if (!S_ISREG(status.st_mode))
        return {{}, QStringLiteral("it is not a regular file"), 0};
    if (status.st_uid != geteuid())
        return {{}, QStringLiteral("it belongs to another user"), 0};
    if (status.st_size > MaxFileBytes)
        return {{}, QStringLiteral("it is larger than 1 MiB"), 0};
    // One byte more than allowed tells a file that grew since fstat().
    QByteArray bytes(MaxFileBytes + 1, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {{}, {}, errno};
        if (n == 0)
            break;
        done += n;
    }
    if (done > MaxFileBytes)
        return {{}, QStringLiteral("it is larger than 1 MiB"), 0};
    bytes.truncate(done);
    return {bytes, {}, 0};
}

// A name no file has, beside the damaged one: renameat2() with RENAME_NOREPLACE never takes another's.
bool setAside(int folderFd, const QString &name, QString *newName)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
    for (int n = 0; n < 100; ++n) {
        const QString candidate =
            name + QStringLiteral(".damaged-") + stamp + (n ? QStringLiteral("-%1").arg(n) : QString());
        if (::renameat2(folderFd, QFile::encodeName(name).constData(), folderFd,
                        QFile::encodeName(candidate).constData(), RENAME_NOREPLACE) == 0) {
            *newName = candidate;
            ::fsync(folderFd);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

QString defaultFolder()
{
    const QString state = userStateHome();
    return state.isEmpty() ? QString() : state + QStringLiteral("/Vaziv");
}

Store::Store(const QString &folder)
    : folderPath(QDir::cleanPath(folder))
{}

int Store::openFolder(bool create)
{
    const QString shown = QDir::toNativeSeparators(folderPath);
    if (folderPath.isEmpty()) {
        lastError = QStringLiteral("There is no home folder to keep unsent texts in.");
        return -1;
    }
    const QByteArray path = QFile::encodeName(folderPath);
    if (create) {
        if (const int error = makeFolderForUserAlone(path); error != 0) {
            lastError = userFolderError(folderPath, error);
            return -1;
        }
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        lastError = error == ELOOP || error == ENOTDIR
                        ? QStringLiteral("The folder \"%1\" is not used: it is a symbolic link.").arg(shown)
                        : QStringLiteral("Cannot open the folder \"%1\". %2").arg(shown, systemError(error));
        errno = error;
        return -1;
    }
    // Checked on the descriptor every file is reached through, whatever the path named a moment ago.
    struct stat status = {};
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        ::close(fd);
        lastError = userFolderError(folderPath, EPERM);
        errno = EPERM;
        return -1;
    }
    return fd;
}

Loaded Store::load(bool setAsideDamaged)
{
    Loaded loaded;
    const int folderFd = openFolder(setAsideDamaged);
    if (folderFd < 0) {
        if (setAsideDamaged || errno != ENOENT) {
            loaded.problems.append(lastError);
            loaded.folderUsable = false;
        }
        return loaded;
    }
    Fd folder(folderFd);
    DIR *dir = ::fdopendir(::dup(folderFd));
    if (!dir) {
        loaded.problems.append(QStringLiteral("Cannot read the folder \"%1\". %2")
                                   .arg(QDir::toNativeSeparators(folderPath), systemError(errno)));
        return loaded;
    }
    QStringList names;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == DraftFileName || !entryIdOfFileName(name).isEmpty())
            names.append(name);
    }
    ::closedir(dir);
    names.sort();

    bool overLimit = false;
    for (const QString &name : std::as_const(names)) {
        const bool isDraft = name == DraftFileName;
        if (!isDraft && loaded.entries.size() >= MaxEntries) {
            overLimit = true;
            continue;
        }
        const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
        const FileBytes file = readFile(folderFd, QFile::encodeName(name));
        if (file.error != 0) {
            loaded.problems.append(
                QStringLiteral("Cannot read \"%1\". %2").arg(path, systemError(file.error)));
            continue;
        }
        QString problem = file.problem;
        bool used = false;
        if (file.bytes && isDraft) {
            if (auto draft = decodeDraft(*file.bytes, &problem)) {
                loaded.draft = std::move(draft);
                used = true;
            }
        } else if (file.bytes) {
            if (auto entry = decodeEntry(*file.bytes, &problem)) {
                used = entry->id == entryIdOfFileName(name);
                if (used)
                    loaded.entries.append(std::move(*entry));
                else
                    problem = QStringLiteral("it names another entry than its file name");
            }
        }
        if (used || !setAsideDamaged)
            continue;
        QString newName;
        if (setAside(folderFd, name, &newName))
            loaded.problems.append(
                QStringLiteral("The file \"%1\" was set aside as \"%2\": %3.").arg(path, newName, problem));
        else
            loaded.problems.append(
                QStringLiteral("The file \"%1\" is not used (%2) and cannot be set aside. %3")
                    .arg(path, problem, systemError(errno)));
    }
    if (overLimit)
        loaded.problems.append(QStringLiteral("The folder \"%1\" holds more than %2 unsent texts; only the "
                                              "first %2 are read.")
                                   .arg(QDir::toNativeSeparators(folderPath))
                                   .arg(MaxEntries));
    std::stable_sort(loaded.entries.begin(), loaded.entries.end(), [](const Entry &a, const Entry &b) {
        return a.written != b.written ? a.written < b.written : a.id < b.id;
    });
    return loaded;
}

bool Store::writeDraft(const Draft &draft)
{
    if (draft.text.isEmpty())
        return removeFile(DraftFileName);
    return writeFile(DraftFileName, encodeDraft(draft));
}

bool Store::writeEntry(const Entry &entry)
{
    return writeFile(entryFileName(entry.id), encodeEntry(entry));
}

bool Store::removeEntry(const QString &id)
{
    return removeFile(entryFileName(id));
}

bool Store::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
    if (bytes.size() > MaxFileBytes) {
        lastError = QStringLiteral("Cannot write \"%1\": the text is too long to keep.").arg(path);
        return false;
    }
    const int folderFd = openFolder(true);
    if (folderFd < 0)
        return false;
    Fd folder(folderFd);
    if (!leftoversRemoved)
        removeLeftovers(folderFd);

    const QByteArray temp = QFile::encodeName(TempPrefix + QString::number(::getpid()) + u'-' +
                                              QString::number(++tempCounter) + u'-' + name);
    const auto failed = [&](int error) {
        ::unlinkat(folderFd, temp.constData(), 0);
        lastError = QStringLiteral("Cannot write \"%1\". %2").arg(path, systemError(error));
        return false;
    };
    const int fd =
        ::openat(folderFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        lastError = QStringLiteral("Cannot write \"%1\". %2").arg(path, systemError(error));
        return false;
    }
    Fd file(fd);
    int error = 0;
    // The mode is the file's from its first byte, whatever the umask left of it.
    if (::fchmod(fd, 0600) != 0)
        return failed(errno);
    if (!writeAll(fd, bytes, &error))
        return failed(error);
    if (::fsync(fd) != 0)
        return failed(errno);
    if (::close(file.release()) != 0)
        return failed(errno);
    // rename() replaces a link that stands there instead of writing where it points.
    if (::renameat(folderFd, temp.constData(), folderFd, QFile::encodeName(name).constData()) != 0)
        return failed(errno);
    // The rename itself is on disk only once the folder is.
    if (::fsync(folderFd) != 0) {
        lastError = QStringLiteral("Cannot write \"%1\". %2").arg(path, systemError(errno));
        return false;
    }
    lastError.clear();
    return true;
}

bool Store::removeFile(const QString &name)
{
    const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
    const int folderFd = openFolder(true);
    if (folderFd < 0)
        return false;
    Fd folder(folderFd);
    if (::unlinkat(folderFd, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT) {
        lastError = QStringLiteral("Cannot remove \"%1\". %2").arg(path, systemError(errno));
        return false;
    }
    if (::fsync(folderFd) != 0) {
        lastError = QStringLiteral("Cannot remove \"%1\". %2").arg(path, systemError(errno));
        return false;
    }
    lastError.clear();
    return true;
}

// Temporary files of writers that ended before their rename: ours from a failed clean-up, and those of
// processes that are gone. One of a copy still running is its own business.
void Store::removeLeftovers(int folderFd)
{
    leftoversRemoved = true;
    DIR *dir = ::fdopendir(::dup(folderFd));
    if (!dir)
        return;
    QList<QByteArray> stale;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (!name.startsWith(TempPrefix))
            continue;
        bool ok = false;
        const qsizetype dash = name.indexOf(u'-', TempPrefix.size());
        const long pid = name.mid(TempPrefix.size(), dash - TempPrefix.size()).toLong(&ok);
        if (!ok || dash < 0 || pid <= 0)
            continue;
        if (pid == ::getpid() || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))
            stale.append(e->d_name);
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(stale))
        ::unlinkat(folderFd, name.constData(), 0);
}

} // namespace Vaziv::Outbox
