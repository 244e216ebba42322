#pragma once

class BarWindow;

/// Takes the global shortcut that brings `window` forward (the setting GlobalShortcut, Config.h) once the
/// window has painted for the first time, so that the desktop's portal or the X server is asked only
/// after the bar is on screen. Only on the desktop's own platforms (X11, Wayland). A setting that names no
/// key, or a key that cannot be had, is said once on stderr and the bar runs on without it.
void TakeGlobalShortcut(BarWindow *window);
