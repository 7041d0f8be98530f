#pragma once

// Handing things to the desktop: an address to the application that opens it, a file to the file
// manager. Main thread; nothing waits and nothing is reported back.

#include <filesystem>
#include <string>

namespace kv::workspace {

// Opens a web or settings address with the desktop's handler for it (xdg-open's choice). An
// address that does not parse as a URL does nothing.
void openURL(const std::string& address);

// Shows the file selected in a file manager window (org.freedesktop.FileManager1); where no file
// manager offers that, opens the folder that holds it.
void revealInFileManager(const std::filesystem::path& file);

// Shows this program's executable, so that the user can find it (for a launcher or an
// autostart list).
void revealAppInFinder();

}  // namespace kv::workspace
