#pragma once

// The records that control messages carry. Fields that may be absent are std::optional: they are
// left out of the JSON when absent, and a missing key or a null reads as absent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "protocol/messages/enum_text.h"

namespace kv {

enum class StreamMode { fullScreen, fullScreenCrop, appContext };

inline constexpr std::int64_t kProtocolVersion = 2;

struct ClientHello {
    std::string deviceName;
    std::int64_t protocolVersion = kProtocolVersion;
    std::optional<std::string> accessRequestCode;  // a pending take-over request
};

struct ServerWelcome {
    std::string macName;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::int64_t protocolVersion = kProtocolVersion;
    std::optional<std::string> model;
    std::optional<std::string> osVersion;
};

struct StreamRequest {
    StreamMode mode = StreamMode::fullScreen;
    std::optional<std::int32_t> appPID;  // required in appContext, absent otherwise
    double targetAspect = 0;
    std::int64_t maxLongEdge = 0;
    std::int64_t fps = 0;
    double bitrateMbps = 0;
    std::optional<std::int64_t> minFPS;  // present: automatic adaptation defending this rate
};

struct StreamInfo {
    StreamMode mode = StreamMode::fullScreen;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string title;

    bool operator==(const StreamInfo&) const = default;
};

struct RemoteApp {
    std::int32_t pid = 0;  // 0 for an installed application that is not running
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<Bytes> icon;  // PNG; an empty icon is not an absent one
    std::optional<bool> isRunning;
    std::optional<bool> hasWindows;
    std::optional<std::string> path;

    // Tells applications apart in lists: the bundle identifier, else the path, else "pid-<pid>".
    std::string id() const;

    bool operator==(const RemoteApp&) const = default;
};

struct TextFieldContent {
    std::string text;
    std::int64_t caret = 0;      // UTF-16 code units into text
    std::int64_t selection = 0;  // UTF-16 code units from the caret
    bool secure = false;
    std::int64_t secureLength = 0;
    bool cutStart = false;
    bool cutEnd = false;
    std::optional<std::string> placeholder;

    bool operator==(const TextFieldContent&) const = default;
};

// Hot spot as fractions of the image; size as fractions of the streamed area.
struct CursorShape {
    Bytes png;
    double hotX = 0;
    double hotY = 0;
    double width = 0;
    double height = 0;

    bool operator==(const CursorShape&) const = default;
};

}  // namespace kv

template <>
struct std::hash<kv::RemoteApp> {
    std::size_t operator()(const kv::RemoteApp& app) const noexcept;
};

namespace kv::json {

template <>
struct EnumNames<StreamMode> {
    static constexpr std::array<std::string_view, 3> names{"fullScreen", "fullScreenCrop",
                                                           "appContext"};
};

template <>
struct Codec<ClientHello> {
    static Json encode(const ClientHello& value);
    static ClientHello decode(const Json& j);
};
template <>
struct Codec<ServerWelcome> {
    static Json encode(const ServerWelcome& value);
    static ServerWelcome decode(const Json& j);
};
template <>
struct Codec<StreamRequest> {
    static Json encode(const StreamRequest& value);
    static StreamRequest decode(const Json& j);
};
template <>
struct Codec<StreamInfo> {
    static Json encode(const StreamInfo& value);
    static StreamInfo decode(const Json& j);
};
template <>
struct Codec<RemoteApp> {
    static Json encode(const RemoteApp& value);
    static RemoteApp decode(const Json& j);
};
template <>
struct Codec<TextFieldContent> {
    static Json encode(const TextFieldContent& value);
    static TextFieldContent decode(const Json& j);
};
template <>
struct Codec<CursorShape> {
    static Json encode(const CursorShape& value);
    static CursorShape decode(const Json& j);
};

}  // namespace kv::json
