#!/usr/bin/python3
"""A Secret Service stand-in on the session bus, for tests of a keyring that is slow to answer.

It serves as much of org.freedesktop.Secret.Service as libsecret asks for when a key is looked up or stored:
the service's properties, OpenSession with the "plain" algorithm, SearchItems, GetSecrets, ReadAlias, the
default collection's Locked property and its CreateItem. Secrets live in memory only.

A control object, /org/vaziv/StandIn (interface org.vaziv.SecretServiceStandIn), lets a test make it slow or
locked after it has stored what it needs:
  SetDelay(u milliseconds)  every later call of the Secret Service is answered only after this long
  SetLocked(b locked)       the collection counts as locked: its items are found, but only as locked ones
  Answered() -> (u, u)      how many Secret Service calls, and how many GetSecrets calls among them, have
                            been answered since the last SetDelay
It takes the name org.freedesktop.secrets (or $SECRET_SERVICE_BUS_NAME) once it is ready.
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION_PATH = SERVICE_PATH + "/collection/login"
CONTROL_PATH = "/org/vaziv/StandIn"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s" name="algorithm"/><arg direction="in" type="v" name="input"/>
      <arg direction="out" type="v" name="output"/><arg direction="out" type="o" name="result"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}" name="attributes"/>
      <arg direction="out" type="ao" name="unlocked"/><arg direction="out" type="ao" name="locked"/>
    </method>
    <method name="GetSecrets">
      <arg direction="in" type="ao" name="items"/><arg direction="in" type="o" name="session"/>
      <arg direction="out" type="a{o(oayays)}" name="secrets"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s" name="name"/><arg direction="out" type="o" name="collection"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg direction="in" type="a{sv}" name="properties"/><arg direction="in" type="(oayays)" name="secret"/>
      <arg direction="in" type="b" name="replace"/>
      <arg direction="out" type="o" name="item"/><arg direction="out" type="o" name="prompt"/>
    </method>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.vaziv.SecretServiceStandIn">
    <method name="SetDelay"><arg direction="in" type="u" name="milliseconds"/></method>
    <method name="SetLocked"><arg direction="in" type="b" name="locked"/></method>
    <method name="Answered">
      <arg direction="out" type="u" name="calls"/><arg direction="out" type="u" name="secrets"/>
    </method>
  </interface>
</node>
""")


class StandIn:
    def __init__(self, bus):
        self.bus = bus
        self.delay_ms = 0
        self.locked = False
        self.answered = 0
        self.secrets_sent = 0
        self.sessions = 0
        self.items = {}  # path -> (attributes, secret bytes, content type)
        # Properties are routed to on_call (no property handlers), so that they are delayed like the rest.
        for path, name in ((SERVICE_PATH, "org.freedesktop.Secret.Service"),
                           (COLLECTION_PATH, "org.freedesktop.Secret.Collection"),
                           (CONTROL_PATH, "org.vaziv.SecretServiceStandIn")):
            bus.register_object(path, INTERFACES.lookup_interface(name), self.on_call, None, None)

    def on_call(self, bus, sender, path, interface, method, parameters, invocation):
        if interface == "org.vaziv.SecretServiceStandIn":
            return self.control(method, parameters, invocation)
        try:
            reply = self.answer(path, interface, method, parameters)
        except GLib.Error as error:
            invocation.return_gerror(error)
            return
        except KeyError as error:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", str(error))
            return

        def send():
            self.answered += 1
            if method == "GetSecrets":
                self.secrets_sent += 1
            invocation.return_value(reply)
            return GLib.SOURCE_REMOVE

        if self.delay_ms:
            GLib.timeout_add(self.delay_ms, send)
        else:
            send()

    def control(self, method, parameters, invocation):
        if method == "SetDelay":
            self.delay_ms = parameters.unpack()[0]
            self.answered = 0
            self.secrets_sent = 0
            invocation.return_value(None)
        elif method == "SetLocked":
            self.locked = parameters.unpack()[0]
            invocation.return_value(None)
        else:
            invocation.return_value(GLib.Variant("(uu)", (self.answered, self.secrets_sent)))

    def properties(self, path):
        if path == SERVICE_PATH:
            return {"Collections": GLib.Variant("ao", [COLLECTION_PATH])}
        if path == COLLECTION_PATH:
            return {"Locked": GLib.Variant("b", self.locked)}
        raise KeyError(path)

    def answer(self, path, interface, method, parameters):
        args = parameters.unpack()
        if interface == "org.freedesktop.DBus.Properties":
            values = self.properties(path)
            if method == "GetAll":
                return GLib.Variant("(a{sv})", (values,))
            if method == "Get":
                return GLib.Variant("(v)", (values[args[1]],))
            raise KeyError(method)
        if method == "OpenSession":
            if args[0] != "plain":
                raise GLib.Error.new_literal(Gio.dbus_error_quark(), "only plain",
                                             Gio.DBusError.NOT_SUPPORTED)
            self.sessions += 1
            return GLib.Variant("(vo)", (GLib.Variant("s", ""), f"{SERVICE_PATH}/session/{self.sessions}"))
        if method == "SearchItems":
            wanted = args[0]
            found = [p for p, (attributes, _, _) in self.items.items()
                     if all(attributes.get(k) == v for k, v in wanted.items())]
            return GLib.Variant("(aoao)", ([], found) if self.locked else (found, []))
        if method == "GetSecrets":
            items, session = args
            secrets = {p: (session, b"", self.items[p][1], self.items[p][2])
                       for p in items if p in self.items and not self.locked}
            return GLib.Variant("(a{o(oayays)})", (secrets,))
        if method == "ReadAlias":
            return GLib.Variant("(o)", (COLLECTION_PATH if args[0] == "default" else "/",))
        if method == "CreateItem":
            properties, secret, _ = args
            attributes = properties.get("org.freedesktop.Secret.Item.Attributes", {})
            item = f"{COLLECTION_PATH}/{len(self.items) + 1}"
            self.items[item] = (attributes, bytes(secret[2]), secret[3])
            return GLib.Variant("(oo)", (item, "/"))
        raise KeyError(method)


def main():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if not address:
        sys.exit("secret-service-stand-in: no session bus")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    StandIn(bus)
    name = os.environ.get("SECRET_SERVICE_BUS_NAME") or "org.freedesktop.secrets"
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
