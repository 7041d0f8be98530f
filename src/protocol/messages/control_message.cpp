/*
 * Maps control messages to and from their JSON form. Encoding runs from encodeControlMessage
 * through the JSON layer to Codec<ControlMessage>, then to cases::encode, which picks the Values
 * specialisation of the case held and wraps its output under the case name. Decoding takes the
 * same path back, with the case name choosing the reader. Cases with a single value mostly inherit
 * one of two shared templates, while those with several or optional values spell out their own
 * write and read.
 */
#include "protocol/messages/control_message.h"

namespace kv::cases {

using json::ObjectReader;
using json::ObjectWriter;

// A case whose only value is unlabelled: {"_0": value}.
template <class T, auto Member>
struct Unlabelled {
    using Value = std::remove_cvref_t<decltype(std::declval<T>().*Member)>;
    // For a FrameAck with timestamp 1000 this writes {"_0": 1000}, which cases::encode then wraps
    // as {"frameAck": {"_0": 1000}}.
    static void write(ObjectWriter& w, const T& c) { w.set("_0", c.*Member); }
    // Builds a default T and then assigns the one member, so a case used here must be
    // default-constructible. A second field added to it would compile but never travel: it would
    // keep its default after decoding.
    static T read(const ObjectReader& r) {
        T c;
        c.*Member = r.get<Value>("_0");
        return c;
    }
};

// A case whose only value is labelled and required.
template <class T, auto Member, const std::string_view& Key>
struct Labelled {
    using Value = std::remove_cvref_t<decltype(std::declval<T>().*Member)>;
    // A Ping with sent 2.5 becomes {"ping": {"sent": 2.5}}.
    static void write(ObjectWriter& w, const T& c) { w.set(Key, c.*Member); }
    static T read(const ObjectReader& r) {
        T c;
        c.*Member = r.get<Value>(Key);
        return c;
    }
};

namespace {
// Labelled takes its key as a reference template argument, which must name an object with static
// storage, so the keys are namespace constants and not literals at the point of use. Their text is
// part of the wire format.
constexpr std::string_view kSent = "sent";
constexpr std::string_view kController = "controller";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kBy = "by";
constexpr std::string_view kSeconds = "seconds";
}  // namespace

// Cases without fields, such as ListApps, have no entry in this list because cases::encode and
// readCase skip Values for empty structs. Once such a case gains a field, the build fails until it
// gets a specialisation here.
template <>
struct Values<msg::Hello> : Unlabelled<msg::Hello, &msg::Hello::hello> {};
template <>
struct Values<msg::Welcome> : Unlabelled<msg::Welcome, &msg::Welcome::welcome> {};
template <>
struct Values<msg::Apps> : Unlabelled<msg::Apps, &msg::Apps::apps> {};
template <>
struct Values<msg::StartStream> : Unlabelled<msg::StartStream, &msg::StartStream::request> {};
template <>
struct Values<msg::StreamStarted> : Unlabelled<msg::StreamStarted, &msg::StreamStarted::info> {};
template <>
struct Values<msg::StreamEnded> {
    static void write(ObjectWriter& w, const msg::StreamEnded& c) { w.set("reason", c.reason); }
    // A missing reason is accepted and stays empty, so {"streamEnded": {}} decodes.
    static msg::StreamEnded read(const ObjectReader& r) {
        return {.reason = r.optional<std::string>("reason")};
    }
};
template <>
struct Values<msg::Input> : Unlabelled<msg::Input, &msg::Input::event> {};
template <>
struct Values<msg::Cursor> {
    static void write(ObjectWriter& w, const msg::Cursor& c) {
        w.set("x", c.x).set("y", c.y).set("moves", c.moves);
    }
    // x and y are required, but moves may be missing, and it then stays absent instead of becoming
    // 0, which would claim that no moves had been received.
    static msg::Cursor read(const ObjectReader& r) {
        return {.x = r.get<double>("x"),
                .y = r.get<double>("y"),
                .moves = r.optional<std::int64_t>("moves")};
    }
};
template <>
struct Values<msg::Error> : Unlabelled<msg::Error, &msg::Error::message> {};
template <>
struct Values<msg::Ping> : Labelled<msg::Ping, &msg::Ping::sent, kSent> {};
// Uses the same key and type as Ping, so the echoed time comes back in the form it was sent.
template <>
struct Values<msg::Pong> : Labelled<msg::Pong, &msg::Pong::sent, kSent> {};
template <>
struct Values<msg::AccessKey> : Unlabelled<msg::AccessKey, &msg::AccessKey::key> {};
template <>
struct Values<msg::LaunchApp> : Unlabelled<msg::LaunchApp, &msg::LaunchApp::app> {};
template <>
struct Values<msg::AppLaunched> : Unlabelled<msg::AppLaunched, &msg::AppLaunched::app> {};
template <>
struct Values<msg::TextFocus> : Unlabelled<msg::TextFocus, &msg::TextFocus::focused> {};
template <>
struct Values<msg::ScreenLocked> : Unlabelled<msg::ScreenLocked, &msg::ScreenLocked::locked> {};
template <>
struct Values<msg::UnlockScreen>
    : Labelled<msg::UnlockScreen, &msg::UnlockScreen::password, kPassword> {};
template <>
struct Values<msg::Diagnostic> : Unlabelled<msg::Diagnostic, &msg::Diagnostic::note> {};
template <>
struct Values<msg::MacBusy> : Labelled<msg::MacBusy, &msg::MacBusy::controller, kController> {};
template <>
struct Values<msg::AccessPending>
    : Labelled<msg::AccessPending, &msg::AccessPending::controller, kController> {};
template <>
struct Values<msg::ControlTaken> : Labelled<msg::ControlTaken, &msg::ControlTaken::by, kBy> {};
template <>
struct Values<msg::Suspend> : Labelled<msg::Suspend, &msg::Suspend::seconds, kSeconds> {};
template <>
struct Values<msg::AccessDeniedCount>
    : Unlabelled<msg::AccessDeniedCount, &msg::AccessDeniedCount::count> {};
template <>
struct Values<msg::Invite> {
    static void write(ObjectWriter& w, const msg::Invite& c) {
        w.set("code", c.code).set("expires", c.expires);
    }
    static msg::Invite read(const ObjectReader& r) {
        return {.code = r.get<std::string>("code"), .expires = r.get<Date>("expires")};
    }
};
template <>
struct Values<msg::FrameAck> : Unlabelled<msg::FrameAck, &msg::FrameAck::timestamp> {};
template <>
struct Values<msg::CursorImage> : Unlabelled<msg::CursorImage, &msg::CursorImage::shape> {};
// Absent content is the empty object, not {"_0": null}.
template <>
struct Values<msg::TextContent> {
    static void write(ObjectWriter& w, const msg::TextContent& c) { w.set("_0", c.content); }
    // Reads "_0" as optional, unlike Unlabelled, which would require it and so could not read the
    // empty object.
    static msg::TextContent read(const ObjectReader& r) {
        return {.content = r.optional<TextFieldContent>("_0")};
    }
};
template <>
struct Values<msg::SystemGesture> : Unlabelled<msg::SystemGesture, &msg::SystemGesture::gesture> {};

}  // namespace kv::cases

namespace kv::json {

// Has to stay below the Values specialisations: cases::encode and cases::decode use them for every
// case with fields, and a specialisation must be declared before its first use.
Json Codec<ControlMessage>::encode(const ControlMessage& m) { return cases::encode(m); }
ControlMessage Codec<ControlMessage>::decode(const Json& j) {
    return cases::decode<ControlMessage>(j);
}

}  // namespace kv::json

namespace kv {

Result<Bytes, json::Error> encodeControlMessage(const ControlMessage& message) {
    return json::encode(message);
}

// A failure inside the case readers is thrown as json::DecodeFailure; json::decode is the boundary
// where it becomes an error in the Result.
Result<ControlMessage, json::Error> decodeControlMessage(ByteView bytes) {
    return json::decode<ControlMessage>(bytes);
}

}  // namespace kv
