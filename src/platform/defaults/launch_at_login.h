#pragma once

// Starting the application when the user logs in, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/korvaline.desktop). Only an entry this class wrote counts: a file
// of the same name that the user made by hand is neither reported as enabled nor removed.

#include <filesystem>
#include <optional>

namespace kv {

class LaunchAtLogin {
  public:
    explicit LaunchAtLogin(std::filesystem::path entryFile = defaultEntryFile());
    static std::filesystem::path defaultEntryFile();
    // The running executable (/proc/self/exe), absent when it cannot be read.
    static std::optional<std::filesystem::path> currentExecutable();

    // Our entry exists and the desktop has not been told to hide it.
    bool isEnabled() const;
    // Writes the entry that starts `executable`; false when it cannot be written or the path
    // cannot be expressed in an entry (relative, or holding control characters).
    bool registerEntry(const std::filesystem::path& executable);
    // Removes our entry; true when no entry of ours is left afterwards.
    bool unregisterEntry();

    const std::filesystem::path& entryFile() const { return file_; }

  private:
    std::filesystem::path file_;
};

}  // namespace kv
