#pragma once

// The client role's own preferences, each under its user-defaults key. Every assignment writes
// its key, changed or not; observers hear only of real changes. Main thread only.

#include <QObject>
#include <cstdint>
#include <optional>

#include "platform/defaults/user_defaults.h"
#include "protocol/messages/payloads.h"

namespace kv::client {

class ClientSettings final : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kBitrateKey = "bitrate";
    static constexpr const char* kFPSKey = "fps";
    static constexpr const char* kAutoQualityKey = "autoQuality";
    static constexpr const char* kAllowVNCKey = "allowVNC";
    static constexpr const char* kICloudSyncKey = "iCloudSync";
    static constexpr const char* kNativeResolutionKey = "nativeResolution";
    static constexpr const char* kModeKey = "mode";

    explicit ClientSettings(UserDefaults& defaults, QObject* parent = nullptr);

    double bitrateMbps() const { return bitrateMbps_; }
    std::int64_t fps() const { return fps_; }
    bool autoQuality() const { return autoQuality_; }
    bool allowVNC() const { return allowVNC_; }
    bool iCloudSync() const { return iCloudSync_; }
    bool nativeResolution() const { return nativeResolution_; }
    StreamMode lastMode() const { return lastMode_; }

    void setBitrateMbps(double value);
    void setFps(std::int64_t value);
    void setAutoQuality(bool value);
    void setAllowVNC(bool value);
    void setICloudSync(bool value);
    void setNativeResolution(bool value);
    void setLastMode(StreamMode value);
    // The user's own choice of a quality or a frame rate: automatic quality goes off with it,
    // or the choice would change no stream.
    void chooseBitrateMbps(double value);
    void chooseFps(std::int64_t value);

  signals:
    void bitrateMbpsChanged();
    void fpsChanged();
    void autoQualityChanged();
    void allowVNCChanged();
    void iCloudSyncChanged();
    void nativeResolutionChanged();
    void lastModeChanged();

  private:
    void setBool(bool& field, bool value, const char* key, void (ClientSettings::*changed)());

    UserDefaults& defaults_;
    double bitrateMbps_;
    std::int64_t fps_;
    bool autoQuality_;
    bool allowVNC_;
    bool iCloudSync_;
    bool nativeResolution_;
    StreamMode lastMode_;
};

// The quality preset of one stream request.
struct StreamProfile {
    std::int64_t fps = 60;
    std::optional<std::int64_t> minFPS;
    double bitrateMbps = 0;
    std::optional<std::int64_t> maxLongEdge;
    bool operator==(const StreamProfile&) const = default;
};

// How the live session reaches the computer, as far as the preset cares.
struct SessionRoute {
    bool viaVPN = false;
    bool onCellular = false;
    std::optional<std::string> remoteAddress;
};

// A VPN session never counts as an Internet one, even over cellular.
bool isInternetSession(const SessionRoute& route);
StreamProfile streamProfile(const ClientSettings& settings, const SessionRoute& route);

}  // namespace kv::client
