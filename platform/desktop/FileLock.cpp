#include "FileLock.h"

#include <QHash>
#include <QLockFile>
#include <QMutex>

#include <memory>

namespace Vaziv {

namespace {

// The locks this process holds, by the path they guard, with how many holders share each.
struct Held
{
    std::shared_ptr<QLockFile> file;
    int holders = 0;
};

QMutex heldMutex;

QHash<QString, Held> &heldLocks()
{
    static QHash<QString, Held> held;
    return held;
}

} // namespace

FileLock::FileLock(const QString &filePath)
    : guarded(filePath)
{}

FileLock::~FileLock()
{
    unlock();
}

bool FileLock::lock(int timeoutMs, QString *why)
{
    if (locked)
        return true;
    QMutexLocker guard(&heldMutex);
    QHash<QString, Held> &held = heldLocks();
    if (const auto it = held.find(guarded); it != held.end()) {
        ++it->holders;
        locked = true;
        return true;
    }
    auto file = std::make_shared<QLockFile>(guarded + QStringLiteral(".lock"));
    // A holder that ended is found by its process id; a live one is never taken over on a guess of time.
    file->setStaleLockTime(0);
    if (file->tryLock(timeoutMs)) {
        held.insert(guarded, Held{std::move(file), 1});
        locked = true;
        return true;
    }
    if (why) {
        switch (file->error()) {
        case QLockFile::LockFailedError:
            *why = QStringLiteral("Another Vaziv holds \"%1\" for longer than it should.").arg(guarded);
            break;
        case QLockFile::PermissionError:
            *why =
                QStringLiteral("The lock of \"%1\" cannot be made: the folder is not writable.").arg(guarded);
            break;
        case QLockFile::NoError:
        case QLockFile::UnknownError:
            *why = QStringLiteral("The lock of \"%1\" cannot be made.").arg(guarded);
            break;
        }
    }
    return false;
}

void FileLock::unlock()
{
    if (!locked)
        return;
    locked = false;
    QMutexLocker guard(&heldMutex);
    QHash<QString, Held> &held = heldLocks();
    const auto it = held.find(guarded);
    if (it == held.end() || --it->holders > 0)
        return;
    it->file->unlock();
    held.erase(it);
}

bool FileLock::isLocked() const
{
    return locked;
}

} // namespace Vaziv
