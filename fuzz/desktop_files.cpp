// libFuzzer target: the files of the desktop the application catalog reads. The first byte picks
// (modulo 2) a desktop entry, whose Exec line is then split, or an icon theme's index.theme, which
// a lookup then reads.

#include <filesystem>

#include "host/desktop_entry.h"
#include "host/icon_theme.h"
#include "platform/storage/temp_dir.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        static const std::vector<std::string> locales = desktop::localeVariants("it_IT.UTF-8@euro");
        if (auto entry = desktop::parseDesktopEntry(text, "app", "/app.desktop", locales)) {
            (void)desktop::execArguments(*entry);
            (void)desktop::isShown(*entry, {"GNOME", "XFCE"});
        }
    } else {
        static test::TempDir base;
        static const bool made = std::filesystem::create_directories(base / "fuzz");
        (void)made;
        test::writeText(base / "fuzz" / "index.theme", text);
        desktop::IconLookup lookup({base.path().string()}, {}, "fuzz");
        (void)lookup.find("app", 48);
    }
    return 0;
}
