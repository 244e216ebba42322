/*
 * Turns the text of a shortcut setting into a KeyChord, and writes a chord back out both in the
 * portal's trigger notation and in Qt's readable form. parseShortcutSetting rewrites Super and
 * Logo to Meta and lets QKeySequence read the result. It then refuses, in order: text it cannot
 * read, more than one key press, a modifier outside the four allowed, a key that keyName cannot
 * name, a key needing Ctrl, Alt or Meta without one, and Ctrl+Alt with F1 to F12. keyName supplies
 * the keysym for an X grab and the xkbcommon name that portalTrigger writes.
 */
#include "KeyChord.h"

#include <QKeySequence>
#include <QRegularExpression>

namespace Vaziv {
namespace {

struct KeyName
{
    Qt::Key key;
    quint32 keysym;
    const char *name;
    // When false, parseShortcutSetting refuses the key unless Ctrl, Alt or Meta comes with it;
    // Shift alone is not enough.
    bool mayStandAlone;
};

// The keys beyond letters, digits and F1 to F35, with their X keysyms and xkbcommon names
// (xkbcommon-keysyms.h without its XKB_KEY_ prefix).
constexpr KeyName namedKeys[] = {
    {Qt::Key_Space, 0x0020, "space", false},
    {Qt::Key_Apostrophe, 0x0027, "apostrophe", false},
    {Qt::Key_Comma, 0x002c, "comma", false},
    {Qt::Key_Minus, 0x002d, "minus", false},
    {Qt::Key_Period, 0x002e, "period", false},
    {Qt::Key_Slash, 0x002f, "slash", false},
    {Qt::Key_Semicolon, 0x003b, "semicolon", false},
    {Qt::Key_Equal, 0x003d, "equal", false},
    {Qt::Key_BracketLeft, 0x005b, "bracketleft", false},
    {Qt::Key_Backslash, 0x005c, "backslash", false},
    {Qt::Key_BracketRight, 0x005d, "bracketright", false},
    {Qt::Key_QuoteLeft, 0x0060, "grave", false},
    {Qt::Key_Backspace, 0xff08, "BackSpace", false},
    {Qt::Key_Tab, 0xff09, "Tab", false},
    {Qt::Key_Return, 0xff0d, "Return", false},
    {Qt::Key_Enter, 0xff8d, "KP_Enter", false},
    {Qt::Key_Escape, 0xff1b, "Escape", false},
    {Qt::Key_Home, 0xff50, "Home", false},
    {Qt::Key_Left, 0xff51, "Left", false},
    {Qt::Key_Up, 0xff52, "Up", false},
    {Qt::Key_Right, 0xff53, "Right", false},
    {Qt::Key_Down, 0xff54, "Down", false},
    {Qt::Key_PageUp, 0xff55, "Prior", false},
    {Qt::Key_PageDown, 0xff56, "Next", false},
    {Qt::Key_End, 0xff57, "End", false},
    {Qt::Key_Insert, 0xff63, "Insert", false},
    {Qt::Key_Delete, 0xffff, "Delete", false},
    {Qt::Key_Print, 0xff61, "Print", true},
    {Qt::Key_Pause, 0xff13, "Pause", true},
    {Qt::Key_ScrollLock, 0xff14, "Scroll_Lock", true},
    {Qt::Key_Menu, 0xff67, "Menu", true},
};

// A combination holding any other modifier, such as Qt's keypad modifier, is refused by
// parseShortcutSetting.
constexpr Qt::KeyboardModifiers chordModifiers =
    Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier;

struct Named
{
    quint32 keysym;
    QString name;
    bool mayStandAlone;
};

// Letters, digits and F1 to F35 are worked out by arithmetic, and every other key is looked up in
// namedKeys; nullopt means the key cannot be a global shortcut.
std::optional<Named> keyName(Qt::Key key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // Qt codes letters as their upper-case characters, and the keysym is the lower-case one:
        // Qt::Key_V gives u'a' + 21 = 'v', so keysym 0x76 and name "v".
        const char16_t lower = char16_t(u'a' + (key - Qt::Key_A));
        return Named{quint32(lower), QString(QChar(lower)), false};
    }
    // Qt's digit keys have the same values as the characters '0' to '9', which are also their
    // keysyms, so the key's value serves as both.
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return Named{quint32(key), QString(QChar(char16_t(key))), false};
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        // For example Qt::Key_F9 gives n = 9, keysym 0xffbe + 8 = 0xffc6 and the name "F9".
        const int n = key - Qt::Key_F1 + 1;
        // XK_F1 is 0xffbe, and the rest follow it in order.
        return Named{quint32(0xffbe + n - 1), QStringLiteral("F%1").arg(n), true};
    }
    for (const KeyName &k : namedKeys)
        if (k.key == key)
            return Named{k.keysym, QString::fromLatin1(k.name), k.mayStandAlone};
    return std::nullopt;
}

} // namespace

ShortcutSetting parseShortcutSetting(const QString &text)
{
    const QString trimmed = text.trimmed();
    // After trimming, "none" in any case gives no chord and an empty problem, meaning switched
    // off. Empty text is not "none": it falls through and is refused below as an unknown key.
    if (trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return {};
    // Qt reads Meta for the key desktops call Super or Logo.
    static const QRegularExpression superName(QStringLiteral("\\b(super|logo)\\+"),
                                              QRegularExpression::CaseInsensitiveOption);
    QString portable = trimmed;
    portable.replace(superName, QStringLiteral("Meta+"));
    const QKeySequence sequence = QKeySequence::fromString(portable, QKeySequence::PortableText);
    // Each refusal quotes the trimmed text the user wrote, not the rewritten one, followed by the
    // reason.
    const auto refused = [&](const QString &why) {
        return ShortcutSetting{std::nullopt, QStringLiteral("\"%1\" %2").arg(trimmed, why)};
    };
    // Qt gives Qt::Key_unknown for a key name it cannot read, for example a misspelt one.
    if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown)
        return refused(QStringLiteral("is not a key Vaziv knows; write it as Ctrl+Alt+Shift+V, or none"));
    // For example "Ctrl+A, Ctrl+B" reads as two presses.
    if (sequence.count() > 1)
        return refused(QStringLiteral("names more than one key press; a shortcut is one key with its "
                                      "modifiers"));
    const QKeyCombination combination = sequence[0];
    if (combination.keyboardModifiers() & ~chordModifiers)
        return refused(QStringLiteral("has a modifier other than Ctrl, Alt, Shift and Meta"));
    const std::optional<Named> name = keyName(combination.key());
    if (!name)
        return refused(QStringLiteral("is not a key a global shortcut can take"));
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    // Shift does not count here: Shift+V is refused, while Shift+F9 is taken because function keys
    // may stand alone.
    if (!name->mayStandAlone && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return refused(QStringLiteral("needs Ctrl, Alt or Meta with it, or every program would lose that "
                                      "key"));
    // The X server and the Linux console switch to a text console on these, before any program sees them.
    if ((modifiers & Qt::ControlModifier) && (modifiers & Qt::AltModifier) &&
        combination.key() >= Qt::Key_F1 && combination.key() <= Qt::Key_F12)
        return refused(QStringLiteral("switches to a text console; choose another key"));
    // A chord with an empty problem.
    return {KeyChord{modifiers, combination.key(), name->keysym, name->name}, {}};
}

// The modifiers always come in the order CTRL, ALT, SHIFT, LOGO, whatever order the setting used,
// followed by the keysym name: Shift+Ctrl+V gives "CTRL+SHIFT+v". Meta is written as LOGO.
QString portalTrigger(const KeyChord &chord)
{
    QString trigger;
    if (chord.modifiers & Qt::ControlModifier)
        trigger += QLatin1String("CTRL+");
    if (chord.modifiers & Qt::AltModifier)
        trigger += QLatin1String("ALT+");
    if (chord.modifiers & Qt::ShiftModifier)
        trigger += QLatin1String("SHIFT+");
    if (chord.modifiers & Qt::MetaModifier)
        trigger += QLatin1String("LOGO+");
    return trigger + chord.keysymName;
}

QString chordText(const KeyChord &chord)
{
    // Goes through QKeySequence again, so the text is Qt's own spelling rather than the user's:
    // "super+v" shows as "Meta+V".
    return QKeySequence(QKeyCombination(chord.modifiers, chord.key)).toString(QKeySequence::PortableText);
}

} // namespace Vaziv
