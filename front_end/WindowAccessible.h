#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

// What assistive technology is told about the window and its labels: the status line is a status bar whose
// name is its text, the maker's address a link that can be pressed.

/// The property a label of the window carries to be described as the status line ("status") or the maker's
/// link ("link").
inline constexpr char AccessibleKind[] = "vazivAccessibleKind";

/// Qt's accessibility factory for the window and its labels; installed once, before the first label.
QAccessibleInterface *windowAccessibleFactory(const QString &className, QObject *object);
