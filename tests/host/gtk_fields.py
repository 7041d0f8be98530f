#!/usr/bin/python3
# A GTK window with a text field, a password field and a button, driven by lines on stdin:
#   focus entry|password|button   caret N   select A B   long
# Each command is answered with "ok" once done; "ready" is printed when the window is shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Campi di prova")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
entry = Gtk.Entry()
entry.set_text("ciao mondo")
entry.set_placeholder_text("Cerca")
password = Gtk.Entry()
password.set_visibility(False)
password.set_text("segreto1")
button = Gtk.Button(label="OK")
for widget in (entry, password, button):
    box.add(widget)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
widgets = {"entry": entry, "password": password, "button": button}


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[0] == "focus":
        widgets[words[1]].grab_focus()
    elif words[0] == "caret":
        entry.set_position(int(words[1]))
    elif words[0] == "select":
        entry.select_region(int(words[1]), int(words[2]))
    elif words[0] == "long":
        entry.set_text("".join(chr(ord("a") + i % 26) for i in range(5000)))
        entry.grab_focus()
        entry.set_position(3000)
    print("ok", flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
print("ready", flush=True)
Gtk.main()
