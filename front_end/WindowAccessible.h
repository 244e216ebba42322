#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

// What assistive technology is told about the window and its labels: the status line is a status bar whose
// name is its text, the maker's address a link that can be pressed.

/// The property the window carries to be described as the program's window ("window"), and a label of it
/// as the status line ("status") or the maker's link ("link"). A press on the link by assistive technology
/// comes as the label's linkActivated().
inline constexpr char AccessibleKind[] = "vazivAccessibleKind";

/// Qt's accessibility factory for the window and its labels; installed once, before the first label.
QAccessibleInterface *windowAccessibleFactory(const QString &className, QObject *object);
