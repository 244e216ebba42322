#pragma once

#include <QString>

#include <functional>

namespace Vaziv {

/// Asks the desktop to show `address` in the user's default browser and returns at once. The address
/// is handed over exactly as the caller built it; whether a browser opens is not reported.
void shellOpen(const QString &address);

/// Replaces the desktop's opener, so that tests (and the offscreen platform, where nothing opens) can
/// see the addresses handed over. An empty handler restores the desktop's opener.
void setShellOpenHandler(std::function<void(const QString &address)> handler);

} // namespace Vaziv
