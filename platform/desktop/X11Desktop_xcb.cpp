#include "X11Desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Vaziv::X11 {
namespace {

// X keysyms (X11/keysymdef.h) of the keys whose modifier bits the server's mapping decides.
constexpr xcb_keysym_t XK_Num_Lock = 0xff7f;
constexpr xcb_keysym_t XK_Scroll_Lock = 0xff14;
constexpr xcb_keysym_t XK_Alt_L = 0xffe9;
constexpr xcb_keysym_t XK_Alt_R = 0xffea;
constexpr xcb_keysym_t XK_Super_L = 0xffeb;
constexpr xcb_keysym_t XK_Super_R = 0xffec;

constexpr quint16 allModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                 XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 |
                                 XCB_MOD_MASK_5;

template<typename T> struct FreeReply
{
    void operator()(T *p) const { std::free(p); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

xcb_connection_t *connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The modifier bits that the keyboard's mapping gives Alt, Super, Num Lock and Scroll Lock.
struct ModifierBits
{
    quint16 alt = 0;
    quint16 super = 0;
    quint16 numLock = 0;
    quint16 scrollLock = 0;
};

ModifierBits modifierBits(xcb_connection_t *c, xcb_key_symbols_t *symbols)
{
    ModifierBits bits;
    const Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (mapping) {
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                if (code == 0)
                    continue;
                for (int column = 0; column < 4; ++column) {
                    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, code, column);
                    const quint16 bit = quint16(1u << modifier);
                    if (sym == XK_Alt_L || sym == XK_Alt_R)
                        bits.alt |= bit;
                    else if (sym == XK_Super_L || sym == XK_Super_R)
                        bits.super |= bit;
                    else if (sym == XK_Num_Lock)
                        bits.numLock |= bit;
                    else if (sym == XK_Scroll_Lock)
                        bits.scrollLock |= bit;
                }
            }
        }
    }
    // The usual places, where a keyboard's mapping says nothing.
    if (!bits.alt)
        bits.alt = XCB_MOD_MASK_1;
    if (!bits.super)
        bits.super = XCB_MOD_MASK_4;
    return bits;
}

} // namespace

KeyGrab::KeyGrab(std::function<void(quint32 time)> pressed)
    : pressed(std::move(pressed))
{}

KeyGrab::~KeyGrab()
{
    release();
}

QString KeyGrab::grab(const KeyChord &chord)
{
    release();
    xcb_connection_t *c = connection();
    if (!c)
        return QStringLiteral("The desktop is not an X11 one.");
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return QStringLiteral("The keyboard's mapping cannot be read.");
    if (xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, chord.keysym)) {
        for (xcb_keycode_t *code = codes; *code != XCB_NO_SYMBOL; ++code)
            if (!keycodes.contains(*code))
                keycodes.append(*code);
        std::free(codes);
    }
    const ModifierBits bits = modifierBits(c, symbols);
    xcb_key_symbols_free(symbols);
    if (keycodes.isEmpty())
        return QStringLiteral("No key of this keyboard gives %1.").arg(chordText(chord));

    modifiers = 0;
    if (chord.modifiers & Qt::ShiftModifier)
        modifiers |= XCB_MOD_MASK_SHIFT;
    if (chord.modifiers & Qt::ControlModifier)
        modifiers |= XCB_MOD_MASK_CONTROL;
    if (chord.modifiers & Qt::AltModifier)
        modifiers |= bits.alt;
    if (chord.modifiers & Qt::MetaModifier)
        modifiers |= bits.super;
    // A passive grab matches the modifier state exactly, so the chord is grabbed once for every state of the
    // lock keys, or Caps Lock or Num Lock on would switch the shortcut off.
    ignored = quint16((XCB_MOD_MASK_LOCK | bits.numLock | bits.scrollLock) & ~modifiers);
    variants.clear();
    for (quint16 subset = ignored;; subset = quint16((subset - 1) & ignored)) {
        variants.append(subset);
        if (subset == 0)
            break;
    }

    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
        roots.append(it.data->root);
    QList<xcb_void_cookie_t> cookies;
    for (const quint32 root : std::as_const(roots))
        for (const quint8 code : std::as_const(keycodes))
            for (const quint16 variant : std::as_const(variants))
                cookies.append(xcb_grab_key_checked(c, 0, root, quint16(modifiers | variant), code,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    for (const xcb_void_cookie_t cookie : std::as_const(cookies)) {
        if (xcb_generic_error_t *error = xcb_request_check(c, cookie)) {
            taken = true;
            std::free(error);
        }
    }
    if (taken) {
        release();
        return QStringLiteral("Another program holds %1.").arg(chordText(chord));
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    filtering = true;
    return {};
}

void KeyGrab::release()
{
    if (filtering) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        filtering = false;
    }
    if (xcb_connection_t *c = roots.isEmpty() ? nullptr : connection()) {
        for (const quint32 root : std::as_const(roots))
            for (const quint8 code : std::as_const(keycodes))
                for (const quint16 variant : std::as_const(variants))
                    xcb_ungrab_key(c, code, root, quint16(modifiers | variant));
        xcb_flush(c);
    }
    roots.clear();
    keycodes.clear();
    variants.clear();
}

bool KeyGrab::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    // A grab without owner events reports its keys on the grab window, the root, where Qt has no window.
    const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
    if (!roots.contains(key->event) || !keycodes.contains(key->detail) ||
        (key->state & allModifiers & ~ignored) != modifiers)
        return false;
    if (type == XCB_KEY_PRESS && pressed)
        pressed(key->time);
    return true;
}

void activate(QWindow *window, const QByteArray &startupId, quint32 time)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const xcb_window_t id = xcb_window_t(window->winId());
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    if (!geometry)
        return;
    const xcb_window_t root = geometry->root;

    if (!startupId.isEmpty()) {
        // The id ends in "_TIME" and the launch's time, which counts as the user's.
        if (const qsizetype at = startupId.lastIndexOf("_TIME"); at >= 0 && time == 0)
            time = startupId.mid(at + 5).toUInt();
        // The window manager matches the window to the launch, and the launcher stops waiting for it: the
        // start that asked ends without a window of its own ("remove" of the startup notification rules).
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_STARTUP_ID"), atom(c, "UTF8_STRING"),
                            8, uint32_t(startupId.size()), startupId.constData());
        QByteArray remove = "remove: ID=";
        for (const char ch : startupId) {
            if (ch == ' ' || ch == '"' || ch == '\\')
                remove += '\\';
            remove += ch;
        }
        remove += '\0';
        const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
        const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
        for (qsizetype at = 0; at < remove.size(); at += 20) {
            xcb_client_message_event_t chunk{};
            chunk.response_type = XCB_CLIENT_MESSAGE;
            chunk.format = 8;
            chunk.window = id;
            chunk.type = at == 0 ? begin : more;
            std::memcpy(chunk.data.data8, remove.constData() + at,
                        size_t(qMin<qsizetype>(20, remove.size() - at)));
            xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                           reinterpret_cast<const char *>(&chunk));
        }
    }

    const xcb_atom_t supportingCheck = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const Reply<xcb_get_property_reply_t> check(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, supportingCheck, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (check && xcb_get_property_value_length(check.get()) > 0) {
        // EWMH: source 1 is an application acting on the user's time; 2, as a pager or task bar does, when
        // the request came from the user but no time of theirs is known (a start from a terminal).
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = id;
        request.type = atom(c, "_NET_ACTIVE_WINDOW");
        request.data.data32[0] = time ? 1 : 2;
        request.data.data32[1] = time;
        request.data.data32[2] = XCB_NONE;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&request));
    } else {
        // No window manager: nobody else would move the focus. The current time, since the focus request
        // of a time older than the last focus change is ignored by the server.
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    }
    xcb_flush(c);
}

} // namespace Vaziv::X11
