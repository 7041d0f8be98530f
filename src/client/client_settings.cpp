/*
 * Keeps the client's preferences in memory, mirrors each assignment to the user defaults, and
 * derives the stream preset from them. The constructor loads the stored values or their defaults;
 * after that the getters never go back to the store. streamProfile combines the settings with the
 * session's route, which isInternetSession classifies first.
 */
#include "client/client_settings.h"

#include <algorithm>

#include "platform/system/host_helpers.h"

namespace kv::client {

namespace {
std::optional<StreamMode> modeNamed(const std::optional<std::string>& text) {
    // An absent key and a name that matches no mode both give nullopt, which the constructor turns
    // into full screen.
    return text ? json::enumFromName<StreamMode>(*text) : std::nullopt;
}
// A number stored as either kind reads as a number: defaults written by hand or by another
// build may hold 30 where 30.0 was meant.
std::optional<double> number(const UserDefaults& d, const char* key) {
    if (auto v = d.doubleValue(key)) return v;
    if (auto v = d.integer(key)) return static_cast<double>(*v);
    return std::nullopt;
}
}  // namespace

// Loading emits no signal and writes nothing back. When the frame rate is not stored as an
// integer, a fractional one is cut, not rounded: 59.9 becomes 59.
ClientSettings::ClientSettings(UserDefaults& defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      bitrateMbps_(number(defaults, kBitrateKey).value_or(30.0)),
      fps_(defaults.integer(kFPSKey).value_or(
          static_cast<std::int64_t>(number(defaults, kFPSKey).value_or(60)))),
      autoQuality_(defaults.boolValue(kAutoQualityKey).value_or(true)),
      allowVNC_(defaults.boolValue(kAllowVNCKey).value_or(false)),
      iCloudSync_(defaults.boolValue(kICloudSyncKey).value_or(true)),
      nativeResolution_(defaults.boolValue(kNativeResolutionKey).value_or(false)),
      lastMode_(modeNamed(defaults.string(kModeKey)).value_or(StreamMode::fullScreen)) {}

void ClientSettings::setBitrateMbps(double value) {
    const bool changed = value != bitrateMbps_;
    bitrateMbps_ = value;
    // Emitted after the field changes but before the key is written: a listener should read the
    // getter, not the defaults.
    if (changed) emit bitrateMbpsChanged();
    defaults_.setDouble(kBitrateKey, value);
}

void ClientSettings::setFps(std::int64_t value) {
    const bool changed = value != fps_;
    fps_ = value;
    if (changed) emit fpsChanged();
    defaults_.setInteger(kFPSKey, value);
}

void ClientSettings::chooseBitrateMbps(double value) {
    // Automatic quality goes off first, so listeners to the bitrate change already see manual
    // mode.
    setAutoQuality(false);
    setBitrateMbps(value);
}

void ClientSettings::chooseFps(std::int64_t value) {
    setAutoQuality(false);
    setFps(value);
}

void ClientSettings::setBool(bool& field, bool value, const char* key,
                             void (ClientSettings::*changed)()) {
    const bool differs = field != value;
    field = value;
    // `changed` points to the setting's own signal, which lets the four switches share this body.
    if (differs) emit(this->*changed)();
    defaults_.setBool(key, value);
}

void ClientSettings::setAutoQuality(bool v) {
    setBool(autoQuality_, v, kAutoQualityKey, &ClientSettings::autoQualityChanged);
}
void ClientSettings::setAllowVNC(bool v) {
    setBool(allowVNC_, v, kAllowVNCKey, &ClientSettings::allowVNCChanged);
}
void ClientSettings::setICloudSync(bool v) {
    setBool(iCloudSync_, v, kICloudSyncKey, &ClientSettings::iCloudSyncChanged);
}
void ClientSettings::setNativeResolution(bool v) {
    setBool(nativeResolution_, v, kNativeResolutionKey, &ClientSettings::nativeResolutionChanged);
}

void ClientSettings::setLastMode(StreamMode value) {
    const bool changed = value != lastMode_;
    lastMode_ = value;
    if (changed) emit lastModeChanged();
    defaults_.setString(kModeKey, std::string(json::enumName(value)));
}

// The order decides: a VPN outranks cellular, and cellular outranks the address. With neither, an
// unknown address counts as local.
bool isInternetSession(const SessionRoute& route) {
    if (route.viaVPN) return false;
    if (route.onCellular) return true;
    if (!route.remoteAddress) return false;
    return !isLocalNetworkHost(*route.remoteAddress);
}

// The values are frame rate, minimum frame rate, bitrate and longest edge. Over the Internet a
// manual bitrate is capped, not replaced: 40 becomes 16, 10 stays 10. The 1600 edge applies in
// both modes.
StreamProfile streamProfile(const ClientSettings& s, const SessionRoute& route) {
    if (isInternetSession(route))
        return {s.autoQuality() ? 60 : s.fps(), std::nullopt,
                s.autoQuality() ? 16.0 : std::min(16.0, s.bitrateMbps()), 1600};
    // Automatic mode only: a manual choice over a VPN falls through to the last line and is used
    // as it stands, with no edge limit.
    if (s.autoQuality() && route.viaVPN) return {60, 30, 25.0, 2560};
    if (s.autoQuality()) return {60, 45, 60.0, std::nullopt};
    return {s.fps(), std::nullopt, s.bitrateMbps(), std::nullopt};
}

}  // namespace kv::client
