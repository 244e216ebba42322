#include "ShellOpen.h"

#include <QDesktopServices>
#include <QUrl>

namespace Vaziv {
namespace {

std::function<void(const QString &)> &handlerSlot()
{
    static std::function<void(const QString &)> handler;
    return handler;
}

} // namespace

void shellOpen(const QString &address)
{
    if (const auto &handler = handlerSlot()) {
        handler(address);
        return;
    }
    // Tolerant parsing keeps the address as built; xdg-open receives it encoded only where a URL must be.
    QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
}

void setShellOpenHandler(std::function<void(const QString &address)> handler)
{
    handlerSlot() = std::move(handler);
}

} // namespace Vaziv
