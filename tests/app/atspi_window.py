#!/usr/bin/python3
# Reads and drives a window of the program through the accessibility bus, as assistive software
# would, instead of reaching into the other process.
#   atspi_window.py dump <window title>            what is on show, one object a line:
#                                                  "<role>\t<name>"
#   atspi_window.py press <window title> <button>  presses the button (or switch, or tab); status
#                                                  1 when not found
#   atspi_window.py enabled <window title> <button> status 0 when that button is on show and can
#                                                  be pressed, else 1
# Nothing is printed, and the status is 1, while no window of that title is open.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


PRESSABLE = ("push button", "check box", "page tab")


def windows(title):
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        try:
            for i in range(app.get_child_count()):
                window = app.get_child_at_index(i)
                if window is not None and window.get_name() == title:
                    yield window
        except gi.repository.GLib.Error:
            continue


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    try:
        for i in range(node.get_child_count()):
            yield from walk(node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error:
        return


def main(argv):
    if len(argv) < 3 or argv[1] not in ("dump", "press", "enabled"):
        print(__doc__, file=sys.stderr)
        return 2
    found = False
    for window in windows(argv[2]):
        found = True
        for node in walk(window):
            try:
                role, name = node.get_role_name(), (node.get_name() or "").replace("\n", " ")
            except gi.repository.GLib.Error:
                continue
            if not node.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            if argv[1] == "dump":
                print(role + "\t" + name)
            elif role in PRESSABLE and name == argv[3]:
                if argv[1] == "enabled":
                    return 0 if node.get_state_set().contains(Atspi.StateType.SENSITIVE) else 1
                return 0 if node.get_action_iface().do_action(0) else 1
    return 0 if found and argv[1] == "dump" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
