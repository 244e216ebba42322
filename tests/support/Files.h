#pragma once

#include <QByteArray>
#include <QString>

// Files as the tests see them: their bytes and mode bits, read and written without the program's code.
namespace TestSupport {

/// The bytes of the file at `path`; empty when it cannot be read.
QByteArray fileBytes(const QString &path);

/// The permission bits of `path` itself, a symbolic link not followed (0600 and the like); -1 when
/// nothing is there.
int fileMode(const QString &path);

/// Writes `bytes` to `path`, replacing what was there; false when that fails.
bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace TestSupport
