/*
 * Unix side of the local channel: it picks and makes the socket folder, checks which user a peer
 * runs as, and asks a peer for one line. ask() fits the path into a sockaddr_un and lets
 * checkOwnership lstat the folder and the socket. It then makes a non-blocking connect bounded by
 * ConnectTimeoutMs and checks the peer's credentials. Finally it sends the request line and reads
 * up to a line end, with sending and reading under one deadline of timeoutMs. Each way out returns
 * an Answer whose status and error say where it stopped, and the Socket holder closes the
 * descriptor.
 */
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
#include <sys/stat.h>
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
    // Empty when unset; an empty or relative value fails the test below and falls back to the
    // temporary folder.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(u'/'))
        return withoutTrailingSlashes(runtime) + QStringLiteral("/vaziv");
    // For example, with no runtime folder, effective user 1000 and a temporary folder of /tmp, the
    // result is "/tmp/vaziv-1000".
    return withoutTrailingSlashes(QDir::tempPath()) + QStringLiteral("/vaziv-") + QString::number(geteuid());
}

QString makeFolder()
{
    const QString path = folder();
    // 0 means the folder can be used; any other error number goes, with the path, to
    // userFolderError for the message.
    const int error = makeFolderForUserAlone(QFile::encodeName(path));
    return error == 0 ? QString() : userFolderError(path, error);
}

bool peerIsCurrentUser(qintptr descriptor)
{
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A credential answer of the wrong size is treated like a failure, so the peer counts as not
    // this user.
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    // Used where SO_PEERCRED is not defined; the peer's effective uid is compared just as above.
    return getpeereid(int(descriptor), &uid, &gid) == 0 && uid == geteuid();
#endif
}

namespace {

// Whether the socket at `path` can be a peer of this user's own: its folder is the user's and no one
// else may enter it, and the socket in it is the user's. Nothing is said to a socket that fails, so that
// another user who planted the folder where the runtime folder is missing (/tmp, under cron) can neither
// hold a request up nor read one.
Answer checkOwnership(const QString &path, const QByteArray &name)
{
    // Starts as NoPeer, so a return with an empty error reports the plain absence.
    Answer answer;
    const qsizetype slash = name.lastIndexOf('/');
    // For example "/run/user/1000/vaziv/x" gives "/run/user/1000/vaziv"; a slash at position 0
    // gives "/".
    const QByteArray folderName = slash > 0 ? name.left(slash) : QByteArray("/");
    struct stat status = {};
    // lstat judges a link in the folder's place by itself; a link is not S_ISDIR, so it is refused
    // below.
    if (::lstat(folderName.constData(), &status) != 0) {
        if (errno != ENOENT)
            answer.error = systemError(errno);
        return answer; // no folder, so no bar
    }
    const QString shown = QFile::decodeName(folderName);
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        answer.status = Answer::OtherUser;
        answer.error =
            QStringLiteral("The folder \"%1\" is not a folder of this user's own; nothing in it was asked.")
                .arg(shown);
        return answer;
    }
    // Any permission bit for the group or others fails the check, even read alone.
    if ((status.st_mode & 077) != 0) {
        answer.status = Answer::OtherUser;
        answer.error =
            QStringLiteral("Other users may enter the folder \"%1\"; nothing in it was asked.").arg(shown);
        return answer;
    }
    if (::lstat(name.constData(), &status) != 0) {
        if (errno != ENOENT)
            answer.error = systemError(errno);
        return answer;
    }
    if (!S_ISSOCK(status.st_mode) || status.st_uid != geteuid()) {
        answer.status = Answer::OtherUser;
        answer.error =
            QStringLiteral("\"%1\" is not a socket of this user's own; it was not asked.").arg(path);
        return answer;
    }
    // Here Answered only means "passed"; ask() goes on only on that status and otherwise returns
    // this answer as it is.
    answer.status = Answer::Answered; // the caller goes on
    return answer;
}

} // namespace

Answer ask(const QString &path, const QByteArray &request, int timeoutMs)
{
    Answer answer;
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the name and a terminating zero, hence >=; the zeroed address leaves that
    // zero in place after the memcpy.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) {
        answer.error = QStringLiteral("The socket's path is too long: %1").arg(path);
        return answer;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (Answer owned = checkOwnership(path, name); owned.status != Answer::Answered)
        return owned;

    Socket socket;
    // Non-blocking so that the connect below cannot wait without bound.
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket.fd < 0) {
        answer.error = systemError(errno);
        return answer;
    }
    // A listener whose queue is full makes a connect wait until it takes one off; that wait is bounded too.
    const QDeadlineTimer connectDeadline(qMin(timeoutMs, ConnectTimeoutMs));
    for (;;) {
        if (::connect(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        // On Linux a non-blocking connect to a Unix socket whose queue is full fails with EAGAIN;
        // it is retried every 5 ms until the deadline.
        if (error == EAGAIN || error == EINTR) {
            if (connectDeadline.hasExpired()) {
                answer.status = Answer::NoAnswer;
                answer.timedOut = true;
                answer.error = QStringLiteral("It did not take the connection within %1 seconds.")
                                   .arg(qMax(1, qMin(timeoutMs, ConnectTimeoutMs) / 1000));
                return answer;
            }
            ::usleep(5000);
            continue;
        }
        if (error == EINPROGRESS) {
            pollfd entry{socket.fd, POLLOUT, 0};
            int soError = 0;
            socklen_t length = sizeof soError;
            // Waits for writability for the rest of the connect deadline; SO_ERROR then tells
            // whether the connection was made.
            if (::poll(&entry, 1, int(qMax<qint64>(0, connectDeadline.remainingTime()))) > 0 &&
                ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0)
                break;
            answer.status = Answer::NoAnswer;
            // soError stays 0 when poll gave up without a socket error, and that case counts as a
            // timeout.
            answer.timedOut = soError == 0;
            answer.error = soError == 0 ? QStringLiteral("It did not take the connection in time.")
                                        : systemError(soError);
            return answer;
        }
        // No socket, or one whose process has gone (refused): nobody is there.
        if (error != ENOENT && error != ECONNREFUSED)
            answer.error = systemError(error);
        return answer;
    }
    // From here on every return reports connected, OtherUser included.
    answer.connected = true;
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The pid is recorded only to be reported; the user check below is separate.
    if (getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        answer.peerPid = credentials.pid;
#endif
    if (!peerIsCurrentUser(socket.fd)) {
        answer.status = Answer::OtherUser;
        answer.error = QStringLiteral("The socket %1 belongs to a process of another user.").arg(path);
        return answer;
    }

    // The status of every failure from here on; only a full line turns it into Answered.
    answer.status = Answer::NoAnswer;
    // One deadline covers both sending and receiving, counted from the connection.
    const QDeadlineTimer deadline(timeoutMs);
    const auto wait = [&](short events) {
        for (;;) {
            pollfd entry{socket.fd, events, 0};
            // A timeoutMs below zero makes the deadline endless, and its remaining time -1 then
            // makes poll wait without end. The cap keeps a long wait within an int.
            const int ready = ::poll(&entry, 1, int(qMin<qint64>(deadline.remainingTime(), 1 << 30)));
            if (ready > 0)
                return true;
            if (ready == 0) {
                answer.timedOut = true;
                answer.error = QStringLiteral("It did not answer within %1 seconds.").arg(timeoutMs / 1000);
                return false;
            }
            // EINTR polls again with whatever time remains.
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
        // A short send moves on by what was sent, and the loop waits again for the rest.
        if (n > 0)
            written += n;
    }

    QByteArray in;
    char buffer[4096];
    for (;;) {
        if (const qsizetype end = in.indexOf('\n'); end >= 0) {
            answer.status = Answer::Answered;
            // Anything after the first line end is dropped.
            answer.line = in.left(end);
            return answer;
        }
        // Checked before each read, so the buffer may grow up to one read past MaximumLine before
        // the answer is refused.
        if (in.size() > MaximumLine) {
            answer.error = QStringLiteral("Its answer is too long.");
            return answer;
        }
        if (!wait(POLLIN))
            return answer;
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A return of 0 is the end of the stream: the peer closed without a line end.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            answer.error = QStringLiteral("It closed the connection without an answer.");
            return answer;
        }
        if (n > 0)
            in.append(buffer, n);
    }
}

} // namespace Vaziv::LocalChannel
