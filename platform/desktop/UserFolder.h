#pragma once

#include <QByteArray>
#include <QString>

// A folder that only the current user may enter, for files that hold or guard a login.
namespace Vaziv {

/// Creates `folder`, and any missing parents, for the user alone (mode 0700), as the XDG rules ask; or checks
/// one that exists: it must be a folder owned by the user, and group and other bits are cleared. Returns 0,
/// or the errno of the step that failed: ENOTDIR when the path is not a folder, EPERM when the folder
/// belongs to another user.
int makeFolderForUserAlone(const QByteArray &folder);

/// Checks `folder` without changing anything: 0 when it is a folder of the user's own or is not there,
/// ENOTDIR when the path is no folder, EPERM when the folder belongs to another user.
int checkFolderOfUser(const QByteArray &folder);

/// A message for the user naming `folder` and why makeFolderForUserAlone() refused it with `error`.
QString userFolderError(const QString &folder, int error);

} // namespace Vaziv
