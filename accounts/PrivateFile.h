#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Files that hold logins: read and written for the user alone. A file counts only when it is a regular file
// of the user's own, no larger than the caller allows, opened once without following a link and checked on
// that very descriptor. A write goes to a temporary file made for the user alone, is flushed to the disk and
// renamed over the old file, so a reader sees the old file or the new one, never a part; a link standing in
// the file's place is replaced, never followed.
namespace Vaziv::Accounts {

struct PrivateRead
{
    std::optional<QByteArray> bytes; ///< the file's bytes; nullopt when there is no file or on error
    QString error;                   ///< why the file that is there cannot be used; empty when none is there
};

/// Reads the file at `path`. No file (or a link to nothing, or a folder) is no error.
PrivateRead readPrivateFile(const QString &path, qint64 maxBytes);

/// Writes `bytes` as the whole file at `path`, in a folder made for the user alone. On failure the old file
/// stays whole and a reason naming the file, never its content, is returned; empty on success.
QString writePrivateFile(const QString &path, const QByteArray &bytes);

} // namespace Vaziv::Accounts
