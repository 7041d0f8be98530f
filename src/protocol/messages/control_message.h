#pragma once

// Every control message that the client and the server exchange once the secure channel is up.
// On the wire a message is UTF-8 JSON: {"caseName": {...values...}}, where an unlabelled value is
// under "_0". Cases marked (other clients) are accepted by the server but never sent by our client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"
#include "protocol/messages/case_table.h"
#include "protocol/messages/input_event.h"
#include "protocol/messages/payloads.h"

namespace kv {

// One struct per case; kName is the case's key in the JSON form.
namespace msg {

// client -> server; answered by Welcome, AccessPending or MacBusy.
struct Hello {
    static constexpr std::string_view kName = "hello";
    ClientHello hello;
};
// server -> client; the client counts as connected from here.
struct Welcome {
    static constexpr std::string_view kName = "welcome";
    ServerWelcome welcome;
};
struct ListApps {
    static constexpr std::string_view kName = "listApps";
};
struct Apps {
    static constexpr std::string_view kName = "apps";
    std::vector<RemoteApp> apps;
};
// Also restarts a running stream with new settings.
struct StartStream {
    static constexpr std::string_view kName = "startStream";
    StreamRequest request;
};
struct StreamStarted {
    static constexpr std::string_view kName = "streamStarted";
    StreamInfo info;
};
struct StopStream {
    static constexpr std::string_view kName = "stopStream";
};
struct StreamEnded {
    static constexpr std::string_view kName = "streamEnded";
    std::optional<std::string> reason;
};
struct Input {
    static constexpr std::string_view kName = "input";
    InputEvent event;
};
// Pointer position as fractions of the streamed area. moves: how many pointer moves from this
// client the server had received when it read the position, so the client can tell whether the
// report already reflects its own latest moves.
struct Cursor {
    static constexpr std::string_view kName = "cursor";
    double x = 0;
    double y = 0;
    std::optional<std::int64_t> moves;
};
struct RequestKeyframe {
    static constexpr std::string_view kName = "requestKeyframe";
};
// A failure described for the user.
struct Error {
    static constexpr std::string_view kName = "error";
    std::string message;
};
// sent: the client's clock in seconds since 1970; the server echoes it unchanged in Pong.
struct Ping {
    static constexpr std::string_view kName = "ping";
    double sent = 0;
};
struct Pong {
    static constexpr std::string_view kName = "pong";
    double sent = 0;
};
// The 32-byte key this device proves in its knock from outside the local network.
struct AccessKey {
    static constexpr std::string_view kName = "accessKey";
    Bytes key;
};
struct Goodbye {
    static constexpr std::string_view kName = "goodbye";
};
struct LaunchApp {
    static constexpr std::string_view kName = "launchApp";
    RemoteApp app;
};
struct AppLaunched {
    static constexpr std::string_view kName = "appLaunched";
    RemoteApp app;
};
struct TextFocus {
    static constexpr std::string_view kName = "textFocus";
    bool focused = false;
};
struct ScreenLocked {
    static constexpr std::string_view kName = "screenLocked";
    bool locked = false;
};
// (other clients)
struct UnlockScreen {
    static constexpr std::string_view kName = "unlockScreen";
    std::string password;
};
struct Diagnostic {
    static constexpr std::string_view kName = "diagnostic";
    std::string note;
};
struct MacBusy {
    static constexpr std::string_view kName = "macBusy";
    std::string controller;
};
struct AccessPending {
    static constexpr std::string_view kName = "accessPending";
    std::string controller;
};
struct AccessDenied {
    static constexpr std::string_view kName = "accessDenied";
};
struct ControlTaken {
    static constexpr std::string_view kName = "controlTaken";
    std::string by;
};
// (other clients)
struct Suspend {
    static constexpr std::string_view kName = "suspend";
    std::int64_t seconds = 0;
};
// (other clients)
struct ResumeSession {
    static constexpr std::string_view kName = "resumeSession";
};
// (other clients)
struct Suspending {
    static constexpr std::string_view kName = "suspending";
};
// How many of this device's requests have been refused so far; sent just before AccessDenied.
struct AccessDeniedCount {
    static constexpr std::string_view kName = "accessDeniedCount";
    std::int64_t count = 0;
};
// (other clients)
struct CreateInvite {
    static constexpr std::string_view kName = "createInvite";
};
struct Invite {
    static constexpr std::string_view kName = "invite";
    std::string code;
    Date expires;
};
// Acknowledges the video frame with this timestamp (microseconds).
struct FrameAck {
    static constexpr std::string_view kName = "frameAck";
    std::uint64_t timestamp = 0;
};
struct CursorImage {
    static constexpr std::string_view kName = "cursorImage";
    CursorShape shape;
};
// Absent content: no text field has focus, or its text cannot be read.
struct TextContent {
    static constexpr std::string_view kName = "textContent";
    std::optional<TextFieldContent> content;
};
// (other clients)
struct SystemGesture {
    static constexpr std::string_view kName = "systemGesture";
    kv::SystemGesture gesture = kv::SystemGesture::nextSpace;
};

}  // namespace msg

using ControlMessage =
    std::variant<msg::Hello, msg::Welcome, msg::ListApps, msg::Apps, msg::StartStream,
                 msg::StreamStarted, msg::StopStream, msg::StreamEnded, msg::Input, msg::Cursor,
                 msg::RequestKeyframe, msg::Error, msg::Ping, msg::Pong, msg::AccessKey,
                 msg::Goodbye, msg::LaunchApp, msg::AppLaunched, msg::TextFocus, msg::ScreenLocked,
                 msg::UnlockScreen, msg::Diagnostic, msg::MacBusy, msg::AccessPending,
                 msg::AccessDenied, msg::ControlTaken, msg::Suspend, msg::ResumeSession,
                 msg::Suspending, msg::AccessDeniedCount, msg::CreateInvite, msg::Invite,
                 msg::FrameAck, msg::CursorImage, msg::TextContent, msg::SystemGesture>;

// The case names in declaration order (the JSON keys).
inline constexpr const auto& kControlMessageCaseNames = cases::kNames<ControlMessage>;

inline std::string_view caseName(const ControlMessage& m) {
    return m.valueless_by_exception() ? std::string_view{} : kControlMessageCaseNames[m.index()];
}

// Fails only for a floating-point value that is not finite; the sender then drops the message.
Result<Bytes, json::Error> encodeControlMessage(const ControlMessage& message);

// Fails for anything that is not a well-formed message; the receiver drops it and carries on.
Result<ControlMessage, json::Error> decodeControlMessage(ByteView bytes);

}  // namespace kv

namespace kv::json {

template <>
struct Codec<ControlMessage> {
    static Json encode(const ControlMessage& m);
    static ControlMessage decode(const Json& j);
};

}  // namespace kv::json
