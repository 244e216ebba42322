#pragma once

#include <QString>
#include <Qt>

#include <optional>

// The key of a global shortcut: one key with its modifiers, as the settings name it and as the desktop's
// two ways of taking it (the GlobalShortcuts portal, an X11 key grab) want it. Pure, so it can be tested
// without a desktop.
namespace Vaziv {

struct KeyChord
{
    /// Of Ctrl, Alt, Shift and Meta (the Super or Windows key) only.
    Qt::KeyboardModifiers modifiers;
    Qt::Key key = Qt::Key_unknown;
    /// The X keysym of the key as it reads without Shift (XK_v for V), as a key grab looks it up.
    quint32 keysym = 0;
    /// Its name in xkbcommon's list ("v", "F9", "Return"), as freedesktop.org's shortcut notation names keys.
    QString keysymName;

    bool operator==(const KeyChord &) const = default;
};

/// What a GlobalShortcut setting asks for: a chord; none ("none": switched off); or, with `problem` saying
/// why, nothing it could be taken for.
struct ShortcutSetting
{
    std::optional<KeyChord> chord;
    QString problem;
};

/// The chord that `text` names in Qt's portable form, "Ctrl+Alt+Shift+V" (case does not matter; "Super"
/// and "Logo" are taken for Meta), or "none". A letter, digit, sign, space or a key that edits text needs
/// Ctrl, Alt or Meta with it, since otherwise it would be taken from every program; the function keys,
/// Print, Pause, Scroll Lock and Menu may stand alone. Ctrl+Alt with F1 to F12 is refused: it switches to a
/// text console.
ShortcutSetting parseShortcutSetting(const QString &text);

/// The chord as freedesktop.org's shortcut notation writes a trigger for the portal: "CTRL+ALT+SHIFT+v".
QString portalTrigger(const KeyChord &chord);

/// The chord as people read it: "Ctrl+Alt+Shift+V".
QString chordText(const KeyChord &chord);

} // namespace Vaziv
