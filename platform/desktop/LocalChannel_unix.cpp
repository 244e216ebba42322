#include "LocalChannel.h"

#include "Slashes.h"
#include "UserFolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vaziv::LocalChannel {
namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The descriptor is closed on every way out.
struct Socket
{
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

QString folder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(u'/'))
        return withoutTrailingSlashes(runtime) + QStringLiteral("/vaziv");
    return withoutTrailingSlashes(QDir::tempPath()) + QStringLiteral("/vaziv-") + QString::number(geteuid());
}

QString makeFolder()
{
    const QString path = folder();
    const int error = makeFolderForUserAlone(QFile::encodeName(path));
    return error == 0 ? QString() : userFolderError(path, error);
}

bool peerIsCurrentUser(qintptr descriptor)
{
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return getpeereid(int(descriptor), &uid, &gid) == 0 && uid == geteuid();
#endif
}

Answer ask(const QString &path, const QByteArray &request, int timeoutMs)
{
    Answer answer;
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) {
        answer.error = QStringLiteral("The socket's path is too long: %1").arg(path);
        return answer;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));

    Socket socket;
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) {
        answer.error = systemError(errno);
        return answer;
    }
    if (::connect(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // No socket, or one whose process has gone (refused): nobody is there.
        const int error = errno;
        if (error != ENOENT && error != ECONNREFUSED)
            answer.error = systemError(error);
        return answer;
    }
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        answer.peerPid = credentials.pid;
#endif
    if (!peerIsCurrentUser(socket.fd)) {
        answer.status = Answer::OtherUser;
        answer.error = QStringLiteral("The socket %1 belongs to a process of another user.").arg(path);
        return answer;
    }

    answer.status = Answer::NoAnswer;
    const QDeadlineTimer deadline(timeoutMs);
    const auto wait = [&](short events) {
        for (;;) {
            pollfd entry{socket.fd, events, 0};
            const int ready = ::poll(&entry, 1, int(qMin<qint64>(deadline.remainingTime(), 1 << 30)));
            if (ready > 0)
                return true;
            if (ready == 0) {
                answer.timedOut = true;
                answer.error = QStringLiteral("It did not answer within %1 seconds.").arg(timeoutMs / 1000);
                return false;
            }
            if (errno != EINTR) {
                answer.error = systemError(errno);
                return false;
            }
        }
    };

    const QByteArray out = request + '\n';
    for (qsizetype written = 0; written < out.size();) {
        if (!wait(POLLOUT))
            return answer;
        const ssize_t n = ::send(socket.fd, out.constData() + written, size_t(out.size() - written),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            answer.error = QStringLiteral("It closed the connection.");
            return answer;
        }
        if (n > 0)
            written += n;
    }

    QByteArray in;
    char buffer[4096];
    for (;;) {
        if (const qsizetype end = in.indexOf('\n'); end >= 0) {
            answer.status = Answer::Answered;
            answer.line = in.left(end);
            return answer;
        }
        if (in.size() > MaximumLine) {
            answer.error = QStringLiteral("Its answer is too long.");
            return answer;
        }
        if (!wait(POLLIN))
            return answer;
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            answer.error = QStringLiteral("It closed the connection without an answer.");
            return answer;
        }
        if (n > 0)
            in.append(buffer, n);
    }
}

} // namespace Vaziv::LocalChannel
