#!/usr/bin/python3
# Prints what the accessibility bus shows of one program's windows, one object on show a line:
# "<window title>\t<role>\t<name>\t<x>\t<y>\t<width>\t<height>\t<text>" in screen coordinates,
# the text being a field's content (empty for other objects). The tests
# read the program's windows and find where to click through this, as assistive software would,
# instead of reaching into the other process.
# Usage: program_windows.py <pid>
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(title, node, depth=0):
    if node is None or depth > 30:
        return
    try:
        if not node.get_state_set().contains(Atspi.StateType.SHOWING):
            return
        e = node.get_extents(Atspi.CoordType.SCREEN)
        name = (node.get_name() or "").replace("\n", " ").replace("\t", " ")
        text = ""
        if node.get_role_name() in ("text", "password text", "entry"):
            field = node.get_text_iface()
            if field is not None:
                text = field.get_text(0, -1).replace("\n", " ").replace("\t", " ")
        print("\t".join([title, node.get_role_name(), name, str(e.x), str(e.y), str(e.width),
                         str(e.height), text]))
        for i in range(node.get_child_count()):
            walk(title, node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error:
        # The window changed while it was read: what was printed stands.
        return


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pid = int(argv[1])
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for i in range(app.get_child_count()):
                window = app.get_child_at_index(i)
                if window is not None:
                    walk((window.get_name() or "").replace("\t", " "), window)
        except gi.repository.GLib.Error:
            continue
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
