#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <utility>

// The window's look beside the desktop's theme: its font, the link's colour and glow, and the input line's
// colours, each readable on the theme's window (WCAG 2's least contrast).
namespace BarLook {

/// The least contrast for text of the window's size (WCAG 2, level AA).
inline constexpr double MinContrast = 4.5;

} // namespace BarLook

/// Tahoma at 11 pixels (8 points at 96 dpi); fontconfig substitutes the desktop's sans-serif without it.
QFont windowFont();
/// The link's own blue where it stands out from the window of `palette`; on a theme where it would not (a
/// dark one), the theme's link colour, moved away from the window's where even that falls short.
QColor linkColor(const QPalette &palette);
/// The glow behind the link's text `linkText`, as on glass: light behind dark text, dark behind light.
QColor glowColor(const QColor &linkText);
/// The input line's colours on the window of `window`: its base the buttons', and the selected PIN prompt
/// as readable as the text around it.
QPalette inputLinePalette(const QPalette &window);

/// What is left in the input line after the user's first edit of the unchanged prompt `prompt`, which made
/// the line `edited`: only what the edit brought, at the span `at` (from, to) it was made at. An edit that
/// fits no span there (a drop somewhere else, a deletion) is told by what it left of the prompt's two ends.
QString promptEditResult(const QString &prompt, const QString &edited, std::pair<int, int> at);
