#include "DataProtection_p.h"
#include "UserFolder.h"

#include "AppData.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaziv::Protection {
namespace {

constexpr char keyFileName[] = "protection-key";

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray keyFolderPath()
{
    const QString dataHome = userDataHome();
    return dataHome.isEmpty() ? QByteArray() : QFile::encodeName(dataHome + QStringLiteral("/Vaziv"));
}

enum class KeyFileState { Read, Missing, Unsafe, WrongSize, Failed };

struct KeyFileRead
{
    KeyFileState state = KeyFileState::Failed;
    int error = 0;
};

// A key file counts only when it is a regular file of ours that nobody else may read or change: a key that
// others could read is no secret, and one that others could change may be theirs.
KeyFileRead readKeyFile(const QByteArray &path, Key &key)
{
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return {KeyFileState::Missing, errno};
        if (errno == ELOOP)
            return {KeyFileState::Unsafe, errno};
        return {KeyFileState::Failed, errno};
    }
    KeyFileRead result;
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        result = {KeyFileState::Failed, errno};
    } else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        result = {KeyFileState::Unsafe, 0};
    } else if (status.st_size != off_t(key.bytes.size())) {
        result = {KeyFileState::WrongSize, 0};
    } else {
        size_t done = 0;
        while (done < key.bytes.size()) {
            const ssize_t n = read(fd, key.bytes.data() + done, key.bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        result = done == key.bytes.size() ? KeyFileRead{KeyFileState::Read, 0}
                                          : KeyFileRead{KeyFileState::WrongSize, 0};
    }
    close(fd);
    return result;
}

bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

enum class KeyFileWrite { Written, AlreadyThere, Failed };

// Writes a new key file in full under a temporary name and then puts it in place, so that nobody ever reads a
// part of it. A new file is linked in, which fails when another copy of the program got there first; an
// unusable one is replaced by renaming over it.
KeyFileWrite writeKeyFile(const QByteArray &folder, const QByteArray &path, const Key &key, bool replace,
                          int *error)
{
    QByteArray temporary = folder + "/.protection-key-XXXXXX";
    const int fd = mkstemp(temporary.data()); // mode 0600
    if (fd < 0) {
        *error = errno;
        return KeyFileWrite::Failed;
    }
    const bool written =
        fchmod(fd, 0600) == 0 && writeAll(fd, key.bytes.data(), key.bytes.size()) && fsync(fd) == 0;
    *error = written ? 0 : (errno != 0 ? errno : EIO);
    if (close(fd) != 0 && written)
        *error = errno;
    if (*error != 0) {
        unlink(temporary.constData());
        return KeyFileWrite::Failed;
    }
    KeyFileWrite outcome = KeyFileWrite::Written;
    if (!replace) {
        if (link(temporary.constData(), path.constData()) != 0) {
            if (errno == EEXIST) {
                outcome = KeyFileWrite::AlreadyThere;
            } else if (rename(temporary.constData(), path.constData()) != 0) { // a file system without links
                *error = errno;
                outcome = KeyFileWrite::Failed;
            }
        }
        unlink(temporary.constData());
    } else if (rename(temporary.constData(), path.constData()) != 0) {
        *error = errno;
        outcome = KeyFileWrite::Failed;
        unlink(temporary.constData());
    }
    if (outcome == KeyFileWrite::Written) {
        if (const int dirFd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return outcome;
}

QString keyFileDisplayPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

} // namespace

bool keyFileKeyForProtecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString,
                 QStringLiteral("No folder for the protection key: the home folder is unknown."));
        return false;
    }
    if (const int error = makeFolderForUserAlone(folder); error != 0) {
        setError(errorString, QStringLiteral("Cannot create the folder \"%1\". %2")
                                  .arg(keyFileDisplayPath(folder), systemError(error)));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const KeyFileRead read = readKeyFile(path, key);
        bool replace = false;
        switch (read.state) {
        case KeyFileState::Read:
            return true;
        case KeyFileState::Failed:
            setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(read.error)));
            return false;
        case KeyFileState::Missing:
            break;
        case KeyFileState::Unsafe:
        case KeyFileState::WrongSize:
            // Whatever it sealed cannot be opened safely any more, so a fresh key loses nothing.
            qCWarning(lcProtection) << "Replacing the protection key" << keyFileDisplayPath(path)
                                    << (read.state == KeyFileState::Unsafe
                                            ? "as it is not a file that only this user can read and change"
                                            : "as it is damaged");
            replace = true;
            break;
        }
        key = Key::random();
        int error = 0;
        switch (writeKeyFile(folder, path, key, replace, &error)) {
        case KeyFileWrite::Written:
            return true;
        case KeyFileWrite::AlreadyThere:
            continue; // another copy of the program made one just now: use that
        case KeyFileWrite::Failed:
            setError(errorString, QStringLiteral("Cannot write the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(error)));
            return false;
        }
    }
    setError(errorString,
             QStringLiteral("Cannot read the protection key \"%1\".").arg(keyFileDisplayPath(path)));
    return false;
}

bool keyFileKeyForUnprotecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString, QStringLiteral("No protection key: the home folder is unknown."));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    const KeyFileRead read = readKeyFile(path, key);
    switch (read.state) {
    case KeyFileState::Read:
        return true;
    case KeyFileState::Missing:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" does not exist.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Unsafe:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is not used: it is not a file that only "
                                "this user can read and change.")
                     .arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::WrongSize:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is damaged.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Failed:
        break;
    }
    setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                              .arg(keyFileDisplayPath(path), systemError(read.error)));
    return false;
}

} // namespace Vaziv::Protection
