#pragma once

#include <QString>

namespace Vaziv {

/// The lock of a file that several of the program's processes write (the bar, `vaziv --send` without one):
/// a writer takes it, reads the file again, merges its own change into what it finds and writes, so that no
/// writer puts back what another has changed meanwhile. It is a file beside the one it guards (its name and
/// ".lock"), in the same folder; one left behind by a process that has ended is taken over at once.
///
/// Within one process the lock is shared: a writer that comes while another of the same process holds it
/// (a session's renewal waiting on its server) goes ahead rather than waiting on itself, which is sound
/// since each holder reads the file again before it writes; the file is let go when the last lets go.
class FileLock
{
public:
    /// The lock of the file at `filePath`; not taken yet.
    explicit FileLock(const QString &filePath);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    /// Takes it, waiting at most `timeoutMs` for another holder. False with a reason fit for the user
    /// otherwise.
    bool lock(int timeoutMs, QString *why = nullptr);
    void unlock();
    bool isLocked() const;

    /// How long a writer waits by default: longer than any holder keeps it (a renewal over the network
    /// included), short enough that a stuck one is noticed.
    static constexpr int DefaultWaitMs = 20000;

private:
    QString guarded;
    bool locked = false;
};

} // namespace Vaziv
