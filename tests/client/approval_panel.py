#!/usr/bin/python3
# Prints what the accessibility bus shows of the server's approval panel, one object a line:
# "<role>\t<name>\t<x>\t<y>\t<width>\t<height>" in screen coordinates; nothing while no panel
# is open. The test reads the panel's code and finds its buttons through this, as assistive
# software would, instead of reaching into the other process.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLES = {"Nuovo dispositivo", "Richiesta d'accesso"}


def walk(node, depth=0):
    if node is None or depth > 20:
        return
    try:
        extents = node.get_extents(Atspi.CoordType.SCREEN)
        print("\t".join([node.get_role_name(), (node.get_name() or "").replace("\n", " "),
                         str(extents.x), str(extents.y), str(extents.width),
                         str(extents.height)]))
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error:
        # The panel closed while it was being read: what was printed stands.
        return


def main():
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        try:
            windows = [app.get_child_at_index(i) for i in range(app.get_child_count())]
        except gi.repository.GLib.Error:
            continue
        for window in windows:
            if window is not None and window.get_name() in TITLES:
                walk(window)
    return 0


if __name__ == "__main__":
    sys.exit(main())
