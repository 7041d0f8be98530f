/*
 * Puts the application's general switches behind getters, setters and change signals. The menubar
 * and appearance values are not kept here: each getter asks the user defaults, and each setter
 * writes there and signals only when the effective value differs. The autostart state is cached
 * instead, taken from the entry at construction and moved only by a fresh read or a successful
 * write.
 */
#include "client_ui/general_settings.h"

#include <cstdio>

#include "platform/defaults/launch_at_login.h"
#include "platform/defaults/user_defaults.h"

namespace kv {

ClientGeneralSettings::ClientGeneralSettings(UserDefaults& defaults, LaunchAtLogin& launchAtLogin,
                                             QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      entry_(launchAtLogin),
      launchAtLogin_(launchAtLogin.isEnabled()) {}

bool ClientGeneralSettings::showsMenubar() const {
    return defaults_.boolValue(kShowsMenubarKey).value_or(true);
}

void ClientGeneralSettings::setShowsMenubar(bool shows) {
    // Must come before the write, because the getter reads the same store. With the key missing,
    // setting true stores it but signals nothing, since true was already in effect.
    const bool changed = shows != showsMenubar();
    // A failed write reaches the system log from the defaults themselves.
    defaults_.setBool(kShowsMenubarKey, shows);
    if (changed) emit showsMenubarChanged(shows);
}

std::string ClientGeneralSettings::appearance() const {
    return defaults_.string(kAppearanceKey).value_or("auto");
}

void ClientGeneralSettings::setAppearance(const std::string& value) {
    const bool changed = value != appearance();
    defaults_.setString(kAppearanceKey, value);
    if (changed) emit appearanceChanged();
}

void ClientGeneralSettings::readLaunchAtLogin() {
    const bool on = entry_.isEnabled();
    if (on == launchAtLogin_) return;
    launchAtLogin_ = on;
    emit launchAtLoginChanged(on);
}

bool ClientGeneralSettings::setLaunchAtLogin(bool on) {
    const auto executable = LaunchAtLogin::currentExecutable();
    // Without a known executable path nothing is registered, and turning on fails like a failed
    // write.
    const bool done =
        on ? executable && entry_.registerEntry(*executable) : entry_.unregisterEntry();
    if (!done) {
        std::fprintf(stderr, "korvaline: the autostart entry could not be %s\n",
                     on ? "written" : "removed");
        return false;
    }
    if (on != launchAtLogin_) {
        launchAtLogin_ = on;
        emit launchAtLoginChanged(on);
    }
    return true;
}

}  // namespace kv
