#pragma once

// The client's general switches as one state: "clientShowsMenubar" and "appearance" in the user
// defaults, and the XDG autostart entry. Every preferences view shows and changes them through
// the one object the application keeps, so a change made in one view shows in the others at
// once. Main thread only; the defaults and the entry outlive it.

#include <QObject>
#include <string>

namespace kv {
class LaunchAtLogin;
class UserDefaults;

class ClientGeneralSettings final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kShowsMenubarKey = "clientShowsMenubar";
    static constexpr const char* kAppearanceKey = "appearance";

    ClientGeneralSettings(UserDefaults& defaults, LaunchAtLogin& launchAtLogin,
                          QObject* parent = nullptr);

    // True when missing.
    bool showsMenubar() const;
    void setShowsMenubar(bool shows);
    // "auto" when missing.
    std::string appearance() const;
    void setAppearance(const std::string& value);

    // What the desktop will do at the next login, as last read or set here.
    bool launchAtLogin() const { return launchAtLogin_; }
    // Reads the autostart entry again: the desktop's own settings may have changed it.
    void readLaunchAtLogin();
    // Writes or removes the entry; false when that failed, and the state stays as it was.
    bool setLaunchAtLogin(bool on);

  signals:
    void showsMenubarChanged(bool shows);
    void appearanceChanged();
    void launchAtLoginChanged(bool on);

  private:
    UserDefaults& defaults_;
    LaunchAtLogin& entry_;
    bool launchAtLogin_ = false;
};

}  // namespace kv
