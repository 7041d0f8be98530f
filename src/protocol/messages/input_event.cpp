/*
 * Gives each kind of input event its JSON fields, one Values specialisation per case, and connects
 * them to the JSON layer through Codec<InputEvent>. Events do not travel alone: msg::Input holds
 * one as its unlabelled value, so the event's own {"caseName": {...}} object sits under "_0" of
 * the "input" message. Every write and its read must agree on the key names, as nothing else ties
 * them together.
 */
#include "protocol/messages/input_event.h"

namespace kv::cases {

using json::ObjectReader;
using json::ObjectWriter;

template <>
struct Values<input::MoveTo> {
    static void write(ObjectWriter& w, const input::MoveTo& e) { w.set("x", e.x).set("y", e.y); }
    static input::MoveTo read(const ObjectReader& r) {
        return {.x = r.get<double>("x"), .y = r.get<double>("y")};
    }
};
template <>
struct Values<input::MoveBy> {
    // The keys differ from those of MoveTo, so offsets cannot be read as a position even if the
    // two field sets are mixed up.
    static void write(ObjectWriter& w, const input::MoveBy& e) {
        w.set("dx", e.dx).set("dy", e.dy);
    }
    static input::MoveBy read(const ObjectReader& r) {
        return {.dx = r.get<double>("dx"), .dy = r.get<double>("dy")};
    }
};
template <>
struct Values<input::Click> {
    static void write(ObjectWriter& w, const input::Click& e) { w.set("button", e.button); }
    static input::Click read(const ObjectReader& r) {
        return {.button = r.get<MouseButton>("button")};
    }
};
template <>
struct Values<input::Button> {
    // Unlike Click, this carries down, so a press and its release are two separate events.
    static void write(ObjectWriter& w, const input::Button& e) {
        w.set("button", e.button).set("down", e.down);
    }
    static input::Button read(const ObjectReader& r) {
        return {.button = r.get<MouseButton>("button"), .down = r.get<bool>("down")};
    }
};
template <>
struct Values<input::Scroll> {
    static void write(ObjectWriter& w, const input::Scroll& e) {
        w.set("dx", e.dx).set("dy", e.dy).set("wheelDX", e.wheelDX).set("wheelDY", e.wheelDY);
    }
    // The wheel values are optional and independent of each other. A sender that gives only dx and
    // dy is still understood, and the receiver can tell a missing wheel value from one of 0.
    static input::Scroll read(const ObjectReader& r) {
        return {.dx = r.get<double>("dx"),
                .dy = r.get<double>("dy"),
                .wheelDX = r.optional<double>("wheelDX"),
                .wheelDY = r.optional<double>("wheelDY")};
    }
};
template <>
struct Values<input::Text> {
    static void write(ObjectWriter& w, const input::Text& e) {
        w.set("_0", e.text).set("modifiers", e.modifiers);
    }
    // modifiers is required even when no modifier is held: an empty list is accepted, a missing
    // key is not. Key follows the same rule.
    static input::Text read(const ObjectReader& r) {
        return {.text = r.get<std::string>("_0"),
                .modifiers = r.get<std::vector<KeyModifier>>("modifiers")};
    }
};
template <>
struct Values<input::Key> {
    static void write(ObjectWriter& w, const input::Key& e) {
        w.set("_0", e.key).set("modifiers", e.modifiers);
    }
    static input::Key read(const ObjectReader& r) {
        return {.key = r.get<SpecialKey>("_0"),
                .modifiers = r.get<std::vector<KeyModifier>>("modifiers")};
    }
};
template <>
struct Values<input::RawKey> {
    static void write(ObjectWriter& w, const input::RawKey& e) {
        w.set("code", e.code).set("down", e.down);
    }
    // The code is read as a 16-bit value, so its range is 0 to 65535.
    static input::RawKey read(const ObjectReader& r) {
        return {.code = r.get<std::uint16_t>("code"), .down = r.get<bool>("down")};
    }
};
template <>
struct Values<input::Magnify> {
    static void write(ObjectWriter& w, const input::Magnify& e) {
        w.set("delta", e.delta).set("phase", e.phase);
    }
    static input::Magnify read(const ObjectReader& r) {
        return {.delta = r.get<double>("delta"), .phase = r.get<GesturePhase>("phase")};
    }
};

}  // namespace kv::cases

namespace kv::json {

// Placed after the specialisations above, which both calls need for the cases that have fields.
Json Codec<InputEvent>::encode(const InputEvent& e) { return cases::encode(e); }
InputEvent Codec<InputEvent>::decode(const Json& j) { return cases::decode<InputEvent>(j); }

}  // namespace kv::json
