#!/usr/bin/python3
"""A GlobalShortcuts portal stand-in on the session bus, for tests of the global shortcut.

It serves as much of org.freedesktop.portal.Desktop as a program asks for to bind a global shortcut: the
application registry's Register, the GlobalShortcuts version property, CreateSession and BindShortcuts, each
answered as the portal does, through the Response signal of an org.freedesktop.portal.Request object whose
path follows the portal's naming rule. BindShortcuts grants every shortcut asked for, as a user confirming
the desktop's dialog would, and gives the preferred trigger back as its description.

A control object, /org/vaziv/PortalStandIn (interface org.vaziv.PortalStandIn), lets a test steer it:
  SetBindResponse(u response)  the response BindShortcuts answers with from now on: 0 grants, 1 is the
                               user's "no", 2 a failure
  Bound() -> (s, a(sa{sv}))    the application id that was registered, and the shortcuts last asked for
  Activate(s id) -> b          emits Activated for that shortcut of the last session; false without one
  SetMalformed(s what)         answers wrongly from now on, as a hostile owner of the portal's name may:
                               "shortcuts-a(ss)" or "shortcuts-string" for BindShortcuts' shortcuts,
                               "session-int" for CreateSession's session handle; "" answers rightly again
  Flood(u count, u bytes) -> b emits Activated for "show-bar" count times, each with an activation token of
                               that many bytes
It takes the name org.freedesktop.portal.Desktop once it is ready.
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL_PATH = "/org/freedesktop/portal/desktop"
CONTROL_PATH = "/org/vaziv/PortalStandIn"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
  <interface name="org.vaziv.PortalStandIn">
    <method name="SetBindResponse"><arg direction="in" type="u" name="response"/></method>
    <method name="Bound">
      <arg direction="out" type="s" name="app_id"/><arg direction="out" type="a(sa{sv})" name="shortcuts"/>
    </method>
    <method name="Activate">
      <arg direction="in" type="s" name="id"/><arg direction="out" type="b" name="emitted"/>
    </method>
    <method name="SetMalformed"><arg direction="in" type="s" name="what"/></method>
    <method name="Flood">
      <arg direction="in" type="u" name="count"/><arg direction="in" type="u" name="bytes"/>
      <arg direction="out" type="b" name="emitted"/>
    </method>
  </interface>
</node>
""")


def request_path(sender, token):
    return f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{token}"


class StandIn:
    def __init__(self, bus):
        self.bus = bus
        self.app_id = ""
        self.registered = set()
        self.shortcuts = []
        self.bind_response = 0
        self.malformed = ""
        self.session = None  # (owner, path)
        for path, name in ((PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts"),
                           (PORTAL_PATH, "org.freedesktop.host.portal.Registry"),
                           (CONTROL_PATH, "org.vaziv.PortalStandIn")):
            bus.register_object(path, INTERFACES.lookup_interface(name), self.on_call, self.on_get, None)

    def on_get(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def respond(self, sender, path, response, results):
        # The answer comes after the method's reply, as the portal's does.
        def emit():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return GLib.SOURCE_REMOVE
        GLib.idle_add(emit)

    def on_call(self, bus, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        if method == "Register":
            # Once per connection, and before any other call on it, as the portal has it.
            if sender in self.registered:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "registered already")
                return
            self.registered.add(sender)
            self.app_id = args[0]
            invocation.return_value(None)
        elif method == "CreateSession":
            options = args[0]
            handle = request_path(sender, options.get("handle_token", "t"))
            session = f"{PORTAL_PATH}/session/{sender[1:].replace('.', '_')}/" \
                      f"{options.get('session_handle_token', 's')}"
            self.session = (sender, session)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            session_handle = GLib.Variant("i", 7) if self.malformed == "session-int" else GLib.Variant("s", session)
            self.respond(sender, handle, 0, {"session_handle": session_handle})
        elif method == "BindShortcuts":
            session, shortcuts, _, options = args
            self.shortcuts = shortcuts
            handle = request_path(sender, options.get("handle_token", "t"))
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            granted = [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                              "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
                       for sid, props in shortcuts] if self.bind_response == 0 else []
            if self.malformed == "shortcuts-a(ss)":
                answer = GLib.Variant("a(ss)", [(sid, "x") for sid, _ in shortcuts])
            elif self.malformed == "shortcuts-string":
                answer = GLib.Variant("s", "show-bar")
            else:
                answer = GLib.Variant("a(sa{sv})", granted)
            self.respond(sender, handle, self.bind_response, {"shortcuts": answer})
        elif method == "SetBindResponse":
            self.bind_response = args[0]
            invocation.return_value(None)
        elif method == "SetMalformed":
            self.malformed = args[0]
            invocation.return_value(None)
        elif method == "Flood":
            if not self.session:
                invocation.return_value(GLib.Variant("(b)", (False,)))
                return
            owner, session = self.session
            token = GLib.Variant("s", "t" * args[1])
            for _ in range(args[0]):
                self.bus.emit_signal(owner, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                     GLib.Variant("(osta{sv})", (session, "show-bar", 0,
                                                                 {"activation_token": token})))
            invocation.return_value(GLib.Variant("(b)", (True,)))
        elif method == "Bound":
            shortcuts = [(sid, {k: GLib.Variant("s", v) for k, v in props.items()})
                         for sid, props in self.shortcuts]
            invocation.return_value(GLib.Variant("(sa(sa{sv}))", (self.app_id, shortcuts)))
        elif method == "Activate":
            if not self.session:
                invocation.return_value(GLib.Variant("(b)", (False,)))
                return
            owner, session = self.session
            self.bus.emit_signal(owner, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                 GLib.Variant("(osta{sv})", (session, args[0], 0, {})))
            invocation.return_value(GLib.Variant("(b)", (True,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("portal-stand-in: no session bus")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    StandIn(bus)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
