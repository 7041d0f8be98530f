#!/usr/bin/python3
"""A keyring daemon on the session bus that refuses everything, as a locked keyring whose prompt
the person keeps dismissing does.

Usage: refusing_keyring.py <calls file>
Each method call to it is answered with an error and written to the calls file as one line,
"<interface>.<method> <object path>", before the answer goes out. Ends when killed.
"""
import sys

from gi.repository import Gio, GLib

calls = open(sys.argv[1], "a", buffering=1)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


# Every call, to any object and interface, whatever it asks: no object table to keep in step with
# what the client library tries first.
def refuse(connection, message, incoming):
    if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
        return message
    if message.get_destination() not in ("org.freedesktop.secrets", connection.get_unique_name()):
        return message
    calls.write(f"{message.get_interface()}.{message.get_member()} {message.get_path()}\n")
    reply = message.new_method_error_literal("org.freedesktop.DBus.Error.AccessDenied",
                                             "the keyring is locked")
    connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
    return None


bus.add_filter(refuse)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, None,
                               None)
GLib.MainLoop().run()
