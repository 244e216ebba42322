#include "TokenStore.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Vaziv::OAuth2 {

RenewalLock::RenewalLock(QString path)
    : lockFile(std::move(path))
{}

RenewalLock::~RenewalLock()
{
    unlock();
}

bool RenewalLock::tryLock()
{
    if (fd >= 0)
        return true;
    const QByteArray name = QFile::encodeName(lockFile);
    // The file holds nothing; a link in its place is not followed, so it cannot have us create one elsewhere.
    const int opened = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0)
        return false;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        ::close(opened);
        return false;
    }
    fd = opened;
    return true;
}

void RenewalLock::unlock()
{
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

} // namespace Vaziv::OAuth2
