#!/usr/bin/python3
"""A desktop portal on the session bus that knows only the colour scheme.

Usage: fake_portal.py <scheme>   (0 no preference, 1 dark, 2 light)
Read answers the scheme; each line "<scheme>" on standard input changes it and emits
SettingChanged. Ends when standard input closes.
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
NS, KEY = "org.freedesktop.appearance", "color-scheme"

scheme = int(sys.argv[1])
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "Read" and tuple(params) == (NS, KEY):
        # Read wraps the value in one more variant than SettingChanged.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "unknown setting")


bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)


def line(channel, _condition):
    global scheme
    text = channel.readline()
    if not text:
        loop.quit()
        return False
    scheme = int(text)
    bus.emit_signal(None, PATH, IFACE, "SettingChanged",
                    GLib.Variant("(ssv)", (NS, KEY, GLib.Variant("u", scheme))))
    bus.flush_sync(None)
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, line)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                               Gio.BusNameOwnerFlags.NONE, None, None)
loop.run()
