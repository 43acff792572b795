"""A StatusNotifierWatcher on a private session bus that reads the tray over it.

Needs Debian's python3-gi (run under /usr/bin/python3).
"""
import threading
import time

from gi.repository import Gio, GLib

from desktop import SessionBus  # noqa: F401  (re-exported for the tests)

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    """Owns org.kde.StatusNotifierWatcher and keeps the registered items; reads their menus."""

    def __init__(self, bus_address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)
        self.connection.set_exit_on_close(False)
        self.items = {}  # bus name -> object path
        self.registered_at = {}
        self.lock = threading.Lock()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.connection.register_object("/StatusNotifierWatcher", info, self._call, self._property, None)
        self.connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                         self._name_owner_changed)
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                          None, Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:
            raise RuntimeError("could not own the watcher name")

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            object_path = service if service.startswith("/") else "/StatusNotifierItem"
            with self.lock:
                self.items[sender] = object_path
                self.registered_at[sender] = time.monotonic()
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items.items()])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _name_owner_changed(self, connection, sender, path, interface, signal, parameters):
        name, _old, new = parameters.unpack()
        if not new:
            with self.lock:
                self.items.pop(name, None)

    def item(self):
        with self.lock:
            return next(iter(self.items.items()), None)

    def wait_for_item(self, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            found = self.item()
            if found:
                return found
            time.sleep(0.01)
        return None

    def properties(self, item):
        name, path = item
        reply = self.connection.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                          Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu(self, item):
        """The rows a host shows: dicts with id, label, enabled, type and, for a check item, its
        toggle state (1 ticked, 0 not)."""
        name, _ = item
        menu_path = self.properties(item)["Menu"]
        reply = self.connection.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                          5000, None)
        _revision, (_root, _props, children) = reply.unpack()
        rows = []
        for child_id, props, _ in children:
            if not props.get("visible", True):
                continue  # a host does not show it
            rows.append({"id": child_id, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                         "type": props.get("type", "standard"),
                         "toggle": props.get("toggle-state")})
        return rows

    def click(self, item, label):
        """Chooses a row as a tray host would; does not wait for an answer ("Exit" sends none)."""
        name, _ = item
        menu_path = self.properties(item)["Menu"]
        row = next(r for r in self.menu(item) if r["label"] == label)
        self.connection.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                             GLib.Variant("(isvu)", (row["id"], "clicked", GLib.Variant("i", 0), 0)), None,
                             Gio.DBusCallFlags.NONE, 5000, None, None)

    def label_at(self, item, index):
        return self.menu(item)[index]["label"]

    def close(self):
        self.loop.quit()
        self.thread.join(timeout=5)
        self.connection.close_sync(None)
