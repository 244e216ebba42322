#pragma once

#include <QIcon>
#include <QPalette>
#include <QSize>

// The glyphs of the window's two buttons: symbolic shapes drawn as vectors at the size asked for, in the
// window-text colour of a palette, so that they stay sharp at any scale and readable on a dark theme.

enum class Glyph {
    Send, ///< a paper plane, 16 x 16
    Key,  ///< a key, 16 x 13
};

/// The size the glyph is designed for, in device-independent pixels.
QSize glyphSize(Glyph glyph);

/// The glyph as an icon in `palette`'s window-text colour, its disabled colour for the disabled mode. Every
/// pixmap is drawn anew at the device pixels asked for, never scaled from another.
QIcon glyphIcon(Glyph glyph, const QPalette &palette);

/// `wanted` where it stands at least 4.5:1 against `window` (WCAG 2, level AA, for text of this size);
/// otherwise lightened on a dark window or darkened on a light one until it does.
QColor legibleOn(const QColor &wanted, const QColor &window);

/// The relative luminance of an sRGB colour, as WCAG 2 defines it: 0 for black, 1 for white.
double luminance(const QColor &c);
/// The contrast of two colours, as WCAG 2 defines it: from 1 (the same) to 21 (black on white).
double contrast(const QColor &a, const QColor &b);
