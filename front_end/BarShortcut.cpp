/*
 * Registers the global shortcut that brings the bar forward, but only after the window has painted
 * once. TakeGlobalShortcut returns early on platforms other than X11 and Wayland, and otherwise
 * makes a FirstPaint filter on the window. On the first paint, that filter removes itself and
 * queues start() and its own deletion. start() reads the setting and reports a malformed one on
 * stderr. A setting with no chord leaves the shortcut off. Otherwise start() makes a
 * GlobalShortcut owned by the window, whose activations call bringForward.
 */
#include "BarShortcut.h"

#include "BarWindow.h"
#include "Config.h"
#include "GlobalShortcut.h"
#include "KeyChord.h"
#include "SettingsFile.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

void say(const QString &message)
{
    std::fputs(qPrintable(QStringLiteral("vaziv: ") + message + u'\n'), stderr);
}

void start(BarWindow *bar)
{
    QWidget *window = bar->widget();
    const QString setting = Vaziv::Config::globalShortcut();
    const Vaziv::ShortcutSetting wanted = Vaziv::parseShortcutSetting(setting);
    // The message names VAZIV_GLOBAL_SHORTCUT when that variable is set, and otherwise the
    // settings file's path.
    if (!wanted.problem.isEmpty()) {
        const QString where =
            qEnvironmentVariableIsEmpty("VAZIV_GLOBAL_SHORTCUT")
                ? QStringLiteral("GlobalShortcut in \"%1\"").arg(Vaziv::SettingsFile::path())
                : QStringLiteral("VAZIV_GLOBAL_SHORTCUT");
        say(QStringLiteral("No global shortcut: %1: %2.").arg(where, wanted.problem));
        return;
    }
    if (!wanted.chord)
        return; // switched off
    // Parented to the window, so the shortcut and its connections end with it.
    auto *shortcut = new Vaziv::GlobalShortcut(window);
    QObject::connect(shortcut, &Vaziv::GlobalShortcut::problem, window, &say);
    QObject::connect(shortcut, &Vaziv::GlobalShortcut::activated, window,
                     [bar](const QByteArray &token, quint32 time) { bar->bringForward(token, time); });
    shortcut->start(*wanted.chord, window->windowHandle());
}

// Waits for the window's first paint, then asks on a later turn of the loop, once that paint is done.
class FirstPaint final : public QObject
{
public:
    explicit FirstPaint(BarWindow *bar)
        : QObject(bar->widget())
        , bar(bar)
        , window(bar->widget())
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint) {
            window->removeEventFilter(this);
            // The filter is removed first, so later paints do nothing. The queued call lets
            // start() run only after this paint has finished.
            QMetaObject::invokeMethod(
                window,
                [b = bar, self = this] {
                    start(b);
                    self->deleteLater();
                },
                Qt::QueuedConnection);
        }
        // Returning false passes every event on to the window unchanged.
        return false;
    }

private:
    BarWindow *bar;
    QWidget *window;
};

} // namespace

void TakeGlobalShortcut(BarWindow *window)
{
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland")))
        return;
    // The window owns the filter as its parent, so nothing here keeps it.
    new FirstPaint(window);
}
