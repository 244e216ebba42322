#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace Vaziv {

/// A file that only its user may use: the login, the settings, the protection key.
///
/// Reading opens the path once, without following a link and without blocking on a pipe, and judges the
/// file by fstat() of that very descriptor, so that whatever the path named a moment earlier or names a
/// moment later does not count: only a regular file of the user's own, no larger than allowed, is read.
///
/// write() puts a whole new file in place the way SQLite and QSaveFile do: written under a temporary name
/// in the same folder, for the user alone from its first byte, synced, renamed over the old one, and the
/// folder synced, so that a reader sees the old file or the new one, never a part, even after a crash.
/// A link in its place is replaced, never followed: one planted there must not have us write elsewhere.
class PrivateFile
{
public:
    enum class State {
        Open,       ///< a regular file of the user's own, no larger than allowed: it can be read
        Missing,    ///< nothing there (error() is ENOENT, or ENOTDIR for a path through a file)
        Link,       ///< a symbolic link, which is not followed; linkToNothing() tells one that leads nowhere
        Folder,     ///< a folder
        NotRegular, ///< a pipe, a device or a socket
        OtherOwner, ///< a regular file of another user's
        TooLarge,   ///< larger than allowed
        Failed,     ///< the system refused; error() says why
    };

    /// Opens the file at `path` for reading and checks it, allowing at most `maxBytes`.
    PrivateFile(const QByteArray &path, qint64 maxBytes);
    ~PrivateFile();
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    State state() const { return fileState; }
    /// The system's error number when state() is Failed (also after a read that failed) or Missing.
    int error() const { return systemError; }
    /// The file's size when it was opened.
    qint64 size() const { return fileSize; }
    /// For Link: whether the link leads nowhere, which counts as no file for a reader.
    bool linkToNothing() const { return danglingLink; }
    /// Whether the group or others have any permission on it.
    bool othersMayAccess() const { return (fileMode & 077) != 0; }

    /// The whole file; nullopt when a read fails (state() becomes Failed) or it has grown past the limit
    /// since it was opened (state() becomes TooLarge).
    std::optional<QByteArray> readAll();
    /// Reads exactly `size` bytes into `out`, so that a key goes straight where it is kept; false when
    /// the file holds fewer or a read fails.
    bool readExactly(unsigned char *out, qsizetype size);

    /// A plain reason for a state other than Open, fit to follow the file's name in a message: "It is a
    /// symbolic link, which is not followed.", the system's text for Failed, and so on.
    QString reason() const;

    enum class Replace { Always, IfAbsent };
    /// Which step of write() failed.
    enum class Step { None, Create, Write, Rename };
    struct WriteResult
    {
        Step failed = Step::None;
        int error = 0; ///< the system's error number; EEXIST for IfAbsent when a file is there
        explicit operator bool() const { return failed == Step::None; }
    };
    /// Writes `bytes` as the whole file at `path`, mode 0600, atomically as above. With IfAbsent the new
    /// file is put in place only when nothing is there yet (another copy of the program may have been
    /// first), and the result is Rename with EEXIST otherwise.
    static WriteResult write(const QByteArray &path, QByteArrayView bytes, Replace replace = Replace::Always);
    /// Removes what saves of `path` that a killed process cut short left beside it, as write() does first;
    /// for a file that may never be written again.
    static void removeLeftovers(const QByteArray &path);

private:
    int fd = -1;
    State fileState = State::Failed;
    int systemError = 0;
    qint64 fileSize = 0;
    qint64 maxSize = 0;
    unsigned fileMode = 0;
    bool danglingLink = false;
};

/// The system's text for the error number `error`.
QString systemErrorText(int error);

} // namespace Vaziv
