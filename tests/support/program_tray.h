#pragma once
// The tray icon of a program started by an end-to-end test, in the panel scripts/with-desktop.sh
// starts with KV_TRAY=1 (the top 24 pixels), and its menu, seen as a person sees them: through
// the X server, by the program's pid.

#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "support/command.h"

namespace kv::test {

struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The program's docked icon: a window of its pid in the panel, no wider than an icon.
inline std::optional<ScreenArea> trayIconOf(qint64 pid) {
    std::istringstream ids(
        run("xdotool search --pid " + std::to_string(pid) + " --classname korvaline 2>/dev/null"));
    std::string id;
    while (std::getline(ids, id)) {
        std::istringstream shell(run("xdotool getwindowgeometry --shell " + id));
        ScreenArea at;
        std::string line;
        while (std::getline(shell, line)) {
            const auto value = [&](const char* key) {
                return line.rfind(key, 0) == 0 ? std::atoi(line.c_str() + std::strlen(key)) : -1;
            };
            if (int v = value("X="); v >= 0) at.x = v;
            if (int v = value("Y="); v >= 0) at.y = v;
            if (int v = value("WIDTH="); v >= 0) at.width = v;
            if (int v = value("HEIGHT="); v >= 0) at.height = v;
        }
        if (at.width > 0 && at.width < 64 && at.y + at.height <= 24) return at;
    }
    return std::nullopt;
}

// Its menu is open: a shown window of the program that no window manager frames (Qt gives a
// parentless menu the normal window type), taller than the icon. Its items are not on the
// accessibility bus.
inline bool trayMenuShownBy(qint64 pid) {
    std::istringstream ids(run("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                               " --classname korvaline 2>/dev/null"));
    std::string id;
    while (std::getline(ids, id)) {
        const std::string info = run("xwininfo -id " + id + " 2>/dev/null");
        const auto height = info.find("Height: ");
        if (info.find("Override Redirect State: yes") != std::string::npos &&
            height != std::string::npos && std::atoi(info.c_str() + height + 8) > 40)
            return true;
    }
    return false;
}

}  // namespace kv::test
