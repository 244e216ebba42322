/*
 * Queries and drives the X server through a dedicated xcb connection, opened in the constructor on
 * $DISPLAY and closed in the destructor. Every other method sends a request and waits for its
 * reply, freeing each reply with free(), and needs isValid() to be true. windowsOf() and
 * stackingIndex() walk the root's direct children. showFocusedWindow() and grabKey() act as
 * another client would, and ungrabKeys() releases every key grab this connection holds on the
 * root.
 */
#include "X11Probe.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <cstring>

namespace TestSupport {

X11Probe::X11Probe()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    // A failed connection must still be freed; connection then stays null and isValid() returns
    // false.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    connection = c;
    // The first screen of the setup supplies the root window and the size that showFocusedWindow()
    // covers.
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    rootWindow = screen->root;
    width = screen->width_in_pixels;
    height = screen->height_in_pixels;
}

X11Probe::~X11Probe()
{
    if (connection)
        xcb_disconnect(connection);
}

quint32 X11Probe::atom(const char *name)
{
    // only_if_exists is 0, so the server creates the atom if it is absent; a missing reply gives
    // atom 0.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const quint32 atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

QList<quint32> X11Probe::windowsOf(qint64 pid)
{
    QList<quint32> found;
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, rootWindow), nullptr);
    if (!tree)
        return found;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    // Only direct children of the root are seen, so a client window inside a window-manager frame
    // is not found.
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            continue;
        xcb_get_property_reply_t *property = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        if (property && xcb_get_property_value_length(property) == 4 &&
            *static_cast<const quint32 *>(xcb_get_property_value(property)) == quint32(pid))
            found.append(children[i]);
        std::free(property);
    }
    std::free(tree);
    return found;
}

quint32 X11Probe::focus()
{
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const quint32 window = reply ? reply->focus : 0;
    std::free(reply);
    return window;
}

int X11Probe::stackingIndex(quint32 window)
{
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, rootWindow), nullptr);
    int index = -1;
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        // The server lists children bottom to top, so the index grows toward the front; a window
        // listed third has index 2. If the window is listed more than once, the last match is
        // kept.
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            if (children[i] == window)
                index = i;
    }
    std::free(tree);
    return index;
}

quint32 X11Probe::showFocusedWindow()
{
    const xcb_window_t window = xcb_generate_id(connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t values[] = {screen->white_pixel};
    // Creates a white window at the root's origin with the screen's full size.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, rootWindow, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(connection, window);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Focus reverts to the parent, the root, if this window goes away.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    ownWindows.append(window);
    // Waiting for this reply makes the server process the requests above before the method
    // returns.
    std::free(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // a round trip
    return window;
}

QByteArray X11Probe::textProperty(quint32 window, const char *name)
{
    xcb_get_property_reply_t *property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    QByteArray text;
    if (property)
        text = QByteArray(static_cast<const char *>(xcb_get_property_value(property)),
                          xcb_get_property_value_length(property));
    std::free(property);
    return text;
}

bool X11Probe::grabKey(quint32 keysym, quint16 modifiers)
{
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
    // The returned array lists every keycode that produces the keysym, ending with XCB_NO_SYMBOL.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
    // A keysym with no keycode counts as not granted.
    bool granted = codes && *codes != XCB_NO_SYMBOL;
    for (xcb_keycode_t *code = codes; code && *code != XCB_NO_SYMBOL; ++code) {
        xcb_generic_error_t *error =
            xcb_request_check(connection, xcb_grab_key_checked(connection, 1, rootWindow, modifiers, *code,
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        granted = granted && !error;
        std::free(error);
    }
    std::free(codes);
    xcb_key_symbols_free(symbols);
    return granted;
}

void X11Probe::ungrabKeys()
{
    // Covers any key with any modifiers, so every grab this connection made on the root is
    // released; the round trip after it makes sure the release has been processed.
    xcb_ungrab_key(connection, XCB_GRAB_ANY, rootWindow, XCB_MOD_MASK_ANY);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

} // namespace TestSupport
