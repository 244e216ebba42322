#include "FileLock.h"

#include <QLockFile>

namespace Vaziv {

FileLock::FileLock(const QString &filePath)
    : guarded(filePath)
    , file(std::make_unique<QLockFile>(filePath + QStringLiteral(".lock")))
{
    // A holder that ended is found by its process id; a live one is never taken over on a guess of time.
    file->setStaleLockTime(0);
}

FileLock::~FileLock() = default;

bool FileLock::lock(int timeoutMs, QString *why)
{
    if (file->isLocked())
        return true;
    if (file->tryLock(timeoutMs))
        return true;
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
    if (file->isLocked())
        file->unlock();
}

bool FileLock::isLocked() const
{
    return file->isLocked();
}

} // namespace Vaziv
