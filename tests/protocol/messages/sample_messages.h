/*
 * Builds the table that ties each message value to the one text it must be written as. The
 * round-trip test compares that text character by character, so key order, number spelling and
 * left-out optionals all count. The fuzz test parses the same text into JSON trees and also takes
 * it as raw bytes, then damages copies of both. Nothing is cached: each call of sampleMessages
 * builds a new vector that belongs to the caller.
 */
#pragma once

// One or more messages of every case with the exact JSON each must be written as. Shared by the
// round-trip test and by the fuzz tests, which mutate these encodings.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "protocol/messages/control_message.h"

namespace kv::test {

// Both members describe the same value, so a change to one needs the matching change to the other,
// or the round-trip test fails.
struct SampleMessage {
    ControlMessage message;
    // Compact, without spaces between tokens, and valid JSON, since the fuzz test parses it
    // without a check of its own. The string owns its characters because some texts are joined at
    // run time from the app fragments.
    std::string json;
};

// Four bytes are one group of three with one left over, so the Base64 text ends in two padding
// signs. The malformed table uses the same text without them to show that padding is required.
inline Bytes pngStub() { return {0x89, 'P', 'N', 'G'}; }  // "iVBORw=="

// 32 bytes are ten groups of three with two left over, so the Base64 text has 44 characters and a
// single padding sign, the other padding length next to pngStub. As no byte value repeats, a
// swapped or dropped byte shows in the text.
inline Bytes bytes0to31() {
    Bytes b;
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// Every alternative of ControlMessage needs at least one entry, as the round-trip test counts the
// cases it has seen. Entries may be added freely, but their number and order also steer the fuzz
// test, which picks its seeds by index. The using directive makes the message types visible next
// to the kv names, so SystemGesture exists twice here and the last entry has to qualify both uses.
inline std::vector<SampleMessage> sampleMessages() {
    using namespace msg;
    // Sets all seven fields, so its JSON shows the complete key order. hasWindows is false on
    // purpose of coverage: a present false must be written, while an absent value gives no key.
    const RemoteApp safari{.pid = 471,
                           .name = "Safari",
                           .bundleID = "com.apple.Safari",
                           .icon = pngStub(),
                           .isRunning = true,
                           .hasWindows = false,
                           .path = "/Applications/Safari.app"};
    // Leaves out bundleID, icon, isRunning and hasWindows, and the text in kNotes has no keys for
    // them. The pid is 0 and is still written, so a zero is not treated as absent.
    const RemoteApp notes{.pid = 0, .name = "Notes", .path = "/System/Applications/Notes.app"};
    // Shared by the apps and appLaunched entries, which put their own wrapper around it. Those
    // entries begin with a std::string because two character pointers cannot be added; starting
    // from the string turns each following + into a concatenation. A change to safari must be
    // repeated here.
    const char* kSafari =
        R"({"pid":471,"name":"Safari","bundleID":"com.apple.Safari","icon":"iVBORw==",)"
        R"("isRunning":true,"hasWindows":false,"path":"/Applications/Safari.app"})";
    // Used in the apps list after kSafari, and alone in launchApp, so one text serves as an array
    // element and as a direct payload.
    const char* kNotes = R"({"pid":0,"name":"Notes","path":"/System/Applications/Notes.app"})";
    // A value without a name of its own is written under _0, as in {"textFocus":{"_0":true}},
    // while named values appear directly, as in {"ping":{"sent":1718000000.25}}. Absent optionals
    // leave no key, but empty lists and strings are written. Floating-point fields keep a decimal
    // point, so a targetAspect of 2.0 is 2.0 and not 2. Several entries use the limits of their
    // type, such as -2147483648 for appPID, -9223372036854775808 for moves and 65535 for port,
    // which a narrower type could not carry.
    return {
        {Hello{{.deviceName = "iMac di Anna", .protocolVersion = 2}},
         R"({"hello":{"_0":{"deviceName":"iMac di Anna","protocolVersion":2}}})"},
        {Hello{{.deviceName = "Mac", .protocolVersion = 1, .accessRequestCode = "K7Q2"}},
         R"({"hello":{"_0":{"deviceName":"Mac","protocolVersion":1,"accessRequestCode":"K7Q2"}}})"},
        {Welcome{{.macName = "Studio",
                  .addresses = {"192.168.1.20", "studio.local"},
                  .port = 65535,
                  .protocolVersion = 2,
                  .model = "Mac14,13",
                  .osVersion = "macOS 14.5"}},
         R"({"welcome":{"_0":{"macName":"Studio","addresses":["192.168.1.20","studio.local"],)"
         R"("port":65535,"protocolVersion":2,"model":"Mac14,13","osVersion":"macOS 14.5"}}})"},
        {Welcome{{.macName = "Mac", .addresses = {}, .port = 0, .protocolVersion = 2}},
         R"({"welcome":{"_0":{"macName":"Mac","addresses":[],"port":0,"protocolVersion":2}}})"},
        {ListApps{}, R"({"listApps":{}})"},
        {Apps{{safari, notes}}, std::string(R"({"apps":{"_0":[)") + kSafari + "," + kNotes + "]}}"},
        {Apps{}, R"({"apps":{"_0":[]}})"},
        {StartStream{{.mode = StreamMode::appContext,
                      .appPID = std::numeric_limits<std::int32_t>::min(),
                      .targetAspect = 1.6,
                      .maxLongEdge = 2560,
                      .fps = 60,
                      .bitrateMbps = 25.5,
                      .minFPS = 30}},
         R"({"startStream":{"_0":{"mode":"appContext","appPID":-2147483648,"targetAspect":1.6,)"
         R"("maxLongEdge":2560,"fps":60,"bitrateMbps":25.5,"minFPS":30}}})"},
        {StartStream{{.mode = StreamMode::fullScreenCrop,
                      .targetAspect = 2.0,
                      .maxLongEdge = 1920,
                      .fps = 30,
                      .bitrateMbps = 8.0}},
         R"({"startStream":{"_0":{"mode":"fullScreenCrop","targetAspect":2.0,)"
         R"("maxLongEdge":1920,"fps":30,"bitrateMbps":8.0}}})"},
        {StreamStarted{
             {.mode = StreamMode::fullScreen, .width = 1920, .height = 1080, .title = "Schermo"}},
         R"({"streamStarted":{"_0":{"mode":"fullScreen","width":1920,"height":1080,)"
         R"("title":"Schermo"}}})"},
        {StopStream{}, R"({"stopStream":{}})"},
        {StreamEnded{"Finestra chiusa"}, R"({"streamEnded":{"reason":"Finestra chiusa"}})"},
        {StreamEnded{}, R"({"streamEnded":{}})"},
        {Input{input::MoveTo{.x = 0.25, .y = 1.5}},
         R"({"input":{"_0":{"moveTo":{"x":0.25,"y":1.5}}}})"},
        {Input{input::MoveBy{.dx = -0.125, .dy = 0.0}},
         R"({"input":{"_0":{"moveBy":{"dx":-0.125,"dy":0.0}}}})"},
        {Input{input::Click{MouseButton::right}},
         R"({"input":{"_0":{"click":{"button":"right"}}}})"},
        {Input{input::Button{.button = MouseButton::middle, .down = true}},
         R"({"input":{"_0":{"button":{"button":"middle","down":true}}}})"},
        {Input{input::Scroll{.dx = 0.0, .dy = -0.5}},
         R"({"input":{"_0":{"scroll":{"dx":0.0,"dy":-0.5}}}})"},
        {Input{input::Scroll{.dx = 0.0, .dy = 0.02, .wheelDX = 0.0, .wheelDY = 1.0}},
         R"({"input":{"_0":{"scroll":{"dx":0.0,"dy":0.02,"wheelDX":0.0,"wheelDY":1.0}}}})"},
        {Input{input::Text{.text = "ciao è", .modifiers = {}}},
         R"({"input":{"_0":{"text":{"_0":"ciao è","modifiers":[]}}}})"},
        {Input{input::Text{.text = "a", .modifiers = {KeyModifier::command, KeyModifier::shift}}},
         R"({"input":{"_0":{"text":{"_0":"a","modifiers":["command","shift"]}}}})"},
        {Input{input::Key{.key = SpecialKey::returnKey, .modifiers = {KeyModifier::option}}},
         R"({"input":{"_0":{"key":{"_0":"returnKey","modifiers":["option"]}}}})"},
        {Input{input::Key{.key = SpecialKey::deleteKey, .modifiers = {KeyModifier::control}}},
         R"({"input":{"_0":{"key":{"_0":"delete","modifiers":["control"]}}}})"},
        {Input{input::RawKey{.code = 65535, .down = false}},
         R"({"input":{"_0":{"rawKey":{"code":65535,"down":false}}}})"},
        {Input{input::ResetClickCount{}}, R"({"input":{"_0":{"resetClickCount":{}}}})"},
        {Input{input::Magnify{.delta = 0.03125, .phase = GesturePhase::ended}},
         R"({"input":{"_0":{"magnify":{"delta":0.03125,"phase":"ended"}}}})"},
        {Cursor{.x = 0.5, .y = 0.75, .moves = std::numeric_limits<std::int64_t>::min()},
         R"({"cursor":{"x":0.5,"y":0.75,"moves":-9223372036854775808}})"},
        {Cursor{.x = -0.25, .y = 2.0}, R"({"cursor":{"x":-0.25,"y":2.0}})"},
        {RequestKeyframe{}, R"({"requestKeyframe":{}})"},
        {Error{"Impossibile avviare il flusso"},
         R"({"error":{"_0":"Impossibile avviare il flusso"}})"},
        {Ping{1718000000.25}, R"({"ping":{"sent":1718000000.25}})"},
        {Pong{1718000000.25}, R"({"pong":{"sent":1718000000.25}})"},
        {AccessKey{bytes0to31()},
         R"({"accessKey":{"_0":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})"},
        {Goodbye{}, R"({"goodbye":{}})"},
        {LaunchApp{notes}, std::string(R"({"launchApp":{"_0":)") + kNotes + "}}"},
        {AppLaunched{safari}, std::string(R"({"appLaunched":{"_0":)") + kSafari + "}}"},
        {TextFocus{true}, R"({"textFocus":{"_0":true}})"},
        {ScreenLocked{false}, R"({"screenLocked":{"_0":false}})"},
        {UnlockScreen{"segreto \"quoted\""},
         R"({"unlockScreen":{"password":"segreto \"quoted\""}})"},
        {Diagnostic{"decoder reset"}, R"({"diagnostic":{"_0":"decoder reset"}})"},
        {MacBusy{"iPad di Luca"}, R"({"macBusy":{"controller":"iPad di Luca"}})"},
        {AccessPending{"iPad di Luca"}, R"({"accessPending":{"controller":"iPad di Luca"}})"},
        {AccessDenied{}, R"({"accessDenied":{}})"},
        {ControlTaken{"MacBook"}, R"({"controlTaken":{"by":"MacBook"}})"},
        {Suspend{30}, R"({"suspend":{"seconds":30}})"},
        {ResumeSession{}, R"({"resumeSession":{}})"},
        {Suspending{}, R"({"suspending":{}})"},
        {AccessDeniedCount{1}, R"({"accessDeniedCount":{"_0":1}})"},
        {CreateInvite{}, R"({"createInvite":{}})"},
        {Invite{.code = "ABCD-EFGH", .expires = Date{742000000.5}},
         R"({"invite":{"code":"ABCD-EFGH","expires":742000000.5}})"},
        {FrameAck{std::numeric_limits<std::uint64_t>::max()},
         R"({"frameAck":{"_0":18446744073709551615}})"},
        {FrameAck{0}, R"({"frameAck":{"_0":0}})"},
        {CursorImage{{.png = pngStub(), .hotX = 0.5, .hotY = 0.0, .width = 0.01, .height = 0.02}},
         R"({"cursorImage":{"_0":{"png":"iVBORw==","hotX":0.5,"hotY":0.0,"width":0.01,)"
         R"("height":0.02}}})"},
        {TextContent{}, R"({"textContent":{}})"},
        {TextContent{TextFieldContent{.text = "",
                                      .caret = 0,
                                      .selection = 0,
                                      .secure = true,
                                      .secureLength = 12,
                                      .cutStart = false,
                                      .cutEnd = false}},
         R"({"textContent":{"_0":{"text":"","caret":0,"selection":0,"secure":true,)"
         R"("secureLength":12,"cutStart":false,"cutEnd":false}}})"},
        {TextContent{TextFieldContent{.text = "…metà testo",
                                      .caret = 4,
                                      .selection = 2,
                                      .secure = false,
                                      .secureLength = 0,
                                      .cutStart = true,
                                      .cutEnd = true,
                                      .placeholder = "Cerca"}},
         R"({"textContent":{"_0":{"text":"…metà testo","caret":4,"selection":2,"secure":false,)"
         R"("secureLength":0,"cutStart":true,"cutEnd":true,"placeholder":"Cerca"}}})"},
        {msg::SystemGesture{kv::SystemGesture::closeMissionControl},
         R"({"systemGesture":{"_0":"closeMissionControl"}})"},
    };
}

}  // namespace kv::test
