#pragma once

#include <functional>

class QObject;

namespace Vaziv {

/// Runs `handler` on the GUI thread's event loop when the process receives SIGTERM, SIGINT or SIGHUP (a
/// session ending, a package tool stopping the program, Ctrl+C in a terminal), so that the program closes
/// its window and ends as it does when the user closes it, instead of being cut off. The handler runs once
/// for each signal that arrives while `context` lives.
void onTerminationSignal(QObject *context, std::function<void()> handler);

} // namespace Vaziv
