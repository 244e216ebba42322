#pragma once

#include <QByteArray>
#include <QString>

// A channel between the program's own processes of one user: a Unix socket in a folder only that user may
// enter, and a check of the process at the other end, so that neither side ever talks to someone else's.
namespace Vaziv::LocalChannel {

/// The folder for the user's sockets: "vaziv" in $XDG_RUNTIME_DIR when that holds an absolute path,
/// otherwise "vaziv-" and the user id in the system's temporary folder (the XDG rules ask for such a
/// stand-in where the session sets no runtime folder).
QString folder();

/// Creates folder() for the user alone, or checks the one that is there (ours, no access for others).
/// Empty when it can be used, otherwise a message saying why not.
QString makeFolder();

/// Whether the process at the other end of the connected Unix socket `descriptor` runs as this user.
bool peerIsCurrentUser(qintptr descriptor);

/// What came of asking a peer.
struct Answer
{
    enum Status {
        NoPeer,    ///< nothing listens there: no socket, or one left by a process that has ended
        Answered,  ///< `line` holds the peer's answer, without its line end
        NoAnswer,  ///< connected, but the peer closed the connection or was silent past the time allowed
        OtherUser, ///< the peer, the socket or its folder is another user's (or open to others), and
                   ///< was not told anything
    };
    Status status = NoPeer;
    QByteArray line;
    QString error;         ///< why, for NoAnswer and OtherUser (and a NoPeer other than the plain absence)
    bool timedOut = false; ///< NoAnswer: silent past the time allowed, rather than gone
    qint64 peerPid = 0;
    bool connected = false; ///< the connection was made, so the peer may have read the request
};

/// The most a request or an answer may hold.
inline constexpr qsizetype MaximumLine = 1024 * 1024;

/// How long a connection may take to be accepted, at most.
inline constexpr int ConnectTimeoutMs = 5000;

/// Checks that the socket at `path` and its folder are the user's own (the folder for the user alone),
/// connects to it within ConnectTimeoutMs (or `timeoutMs` when that is shorter), writes `request` and a line
/// end, and waits up to `timeoutMs` for one line back. Blocking, and without an event loop or an application
/// object, so it also serves a process that has no window and one that has not made its GUI yet.
Answer ask(const QString &path, const QByteArray &request, int timeoutMs);

} // namespace Vaziv::LocalChannel
