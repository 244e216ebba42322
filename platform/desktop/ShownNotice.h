#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QWindow>

namespace Vaziv {

/// Tells a measurement outside the process when the first window is on screen: with VAZIV_BENCH_SHOWN_FD
/// naming a file descriptor the process inherited, the line "shown" is written to it, and the descriptor
/// closed, right after the first window has been exposed and painted. Without the variable it does
/// nothing beyond reading it. Header-only, so that a bare reference program can be timed the same way.
class ShownNotice final : public QObject
{
public:
    /// Construct before the application object, so that the number cannot name a descriptor of its own.
    ShownNotice()
    {
        bool ok = false;
        const int fd = qEnvironmentVariableIntValue("VAZIV_BENCH_SHOWN_FD", &ok);
        if (ok && fd > 2)
            out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    }

    /// Starts watching for the first exposure of any window of `app`.
    void watch(QCoreApplication &app)
    {
        if (out.isOpen())
            app.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Expose || !watched->isWindowType() ||
            !static_cast<QWindow *>(watched)->isExposed())
            return false;
        QCoreApplication::instance()->removeEventFilter(this);
        // The window paints while it handles this event; a queued call runs once that is done.
        QMetaObject::invokeMethod(
            this,
            [this] {
                out.write("shown\n");
                out.close();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    QFile out;
};

} // namespace Vaziv
