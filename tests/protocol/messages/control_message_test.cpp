/*
 * Checks the JSON form of control messages in both directions: samples must encode to an exact
 * text and decode back to the same case, malformed text must be refused, and non-finite numbers
 * must not encode. encodeText and decodeText convert between text and the codec's bytes, and as
 * picks the expected case out of a decoded result. The refusal tests are tables of literals, and
 * each row is added to the failure trace so that a broken one is named in the output. Tests share
 * no state, so they can run in any order.
 */
#include "protocol/messages/control_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "sample_messages.h"

using namespace kv;

namespace {

// A failed encode comes back as text in angle brackets, which equals no sample's JSON, so the
// comparison in the calling test fails and shows the reason. The std::string constructor copies
// the characters before the local bytes are destroyed.
std::string encodeText(const ControlMessage& m) {
    auto bytes = encodeControlMessage(m);
    if (!bytes) return "<encode failed: " + bytes.error().message + ">";
    return std::string(asString(*bytes));
}

// Nothing is parsed or checked beforehand, so broken JSON reaches the decoder as it stands.
Result<ControlMessage, json::Error> decodeText(std::string_view text) {
    return decodeControlMessage(asBytes(text));
}

// Dereferences the result unchecked, so call it only after an assertion that decoding succeeded.
// If the message holds another case, std::get throws std::bad_variant_access and the test fails.
// The reference points into r, which must outlive it.
template <class T>
const T& as(const Result<ControlMessage, json::Error>& r) {
    return std::get<T>(*r);
}

}  // namespace

TEST(ControlMessage, EveryCaseIsWrittenInItsWireFormAndReadBack) {
    // Holds variant indices, so several samples of one case, such as the two hellos, add a single
    // entry.
    std::set<std::size_t> covered;
    for (const auto& sample : test::sampleMessages()) {
        SCOPED_TRACE(sample.json);
        covered.insert(sample.message.index());
        EXPECT_EQ(encodeText(sample.message), sample.json);

        auto decoded = decodeText(sample.json);
        // ASSERT ends the whole test, which protects the dereferences below; samples after a
        // failing one are then not checked.
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->index(), sample.message.index());
        // Encoding the decoded message again catches a value altered in decoding, which the index
        // alone would not show. A frameAck of 18446744073709551615 read through a double, for
        // example, would not give this text again.
        EXPECT_EQ(encodeText(*decoded), sample.json);
    }
    // A new alternative in the variant raises the right-hand side, so this fails until
    // sampleMessages has an entry for it.
    EXPECT_EQ(covered.size(), std::variant_size_v<ControlMessage>) << "a case has no sample";
}

// One row of the tables below. A null exactError leaves the wording of the failure open. The
// pointers own nothing, so what they point to must live as long as the table.
struct Malformed {
    const char* json;
    const char* exactError = nullptr;  // when the description itself is fixed
};

TEST(ControlMessage, MalformedMessagesFailToDecode) {
    // Rows store keys.c_str(), so this string must outlive the table and stay unmodified.
    const std::string keys(json::kInvalidKeyCount);
    // The integer rows sit just past a limit where they can: 2147483648 and -2147483649 are one
    // outside the signed 32-bit range, 18446744073709551616 is 2^64, and 9223372036854775808 is
    // 2^63. The Base64 rows AAE and iVBORw lack their padding signs. Hello and FullScreen differ
    // from valid names only in the case of a letter, so names must match exactly.
    const Malformed cases[] = {
        // Not a message object at all.
        {""},
        {"not json"},
        {R"({"ping":{"sent":1})"},
        {"[]"},
        {"null"},
        {"42"},
        {R"("hello")"},
        // Not exactly one case key.
        {"{}", keys.c_str()},
        {R"({"ping":{"sent":1},"pong":{"sent":1}})", keys.c_str()},
        {R"({"bogus":{}})", keys.c_str()},
        {R"({"Hello":{"_0":{"deviceName":"a","protocolVersion":2}}})", keys.c_str()},
        // The case's value must be an object, even without values.
        {R"({"listApps":null})"},
        {R"({"listApps":[]})"},
        {R"({"goodbye":true})"},
        // Required values missing, null or of the wrong type.
        {R"({"hello":{}})"},
        {R"({"hello":{"_0":null}})"},
        {R"({"hello":{"_0":{"deviceName":"a"}}})"},
        {R"({"hello":{"_0":{"deviceName":7,"protocolVersion":2}}})"},
        {R"({"hello":{"_0":{"deviceName":"a","protocolVersion":2.5}}})"},
        {R"({"hello":{"_0":{"deviceName":"a","protocolVersion":"2"}}})"},
        {R"({"cursor":{"x":0.5}})"},
        {R"({"ping":{"sent":null}})"},
        {R"({"ping":{"sent":"now"}})"},
        {R"({"textFocus":{"_0":"true"}})"},
        {R"({"error":{}})"},
        {R"({"invite":{"code":"A"}})"},
        {R"({"invite":{"code":"A","expires":"2030-01-01"}})"},
        {R"({"textContent":{"_0":{"text":"a"}}})"},
        {R"({"apps":{"_0":{"pid":1,"name":"a"}}})"},
        {R"({"welcome":{"_0":{"macName":"M","addresses":"10.0.0.1","port":1,)"
         R"("protocolVersion":2}}})"},
        // Integers outside their width.
        {R"({"welcome":{"_0":{"macName":"M","addresses":[],"port":70000,"protocolVersion":2}}})"},
        {R"({"welcome":{"_0":{"macName":"M","addresses":[],"port":-1,"protocolVersion":2}}})"},
        {R"({"apps":{"_0":[{"pid":2147483648,"name":"a"}]}})"},
        {R"({"launchApp":{"_0":{"pid":-2147483649,"name":"a"}}})"},
        {R"({"frameAck":{"_0":-1}})"},
        {R"({"frameAck":{"_0":18446744073709551616}})"},
        {R"({"frameAck":{"_0":1.5}})"},
        {R"({"suspend":{"seconds":9223372036854775808}})"},
        // Byte strings that are not standard padded Base64.
        {R"({"accessKey":{"_0":"not base64!"}})"},
        {R"({"accessKey":{"_0":"AAE"}})"},
        {R"({"cursorImage":{"_0":{"png":"iVBORw","hotX":0,"hotY":0,"width":0,"height":0}}})"},
        // Unknown enumeration names.
        {R"({"startStream":{"_0":{"mode":"wide","targetAspect":1,"maxLongEdge":1,"fps":1,)"
         R"("bitrateMbps":1}}})"},
        {R"({"streamStarted":{"_0":{"mode":"FullScreen","width":1,"height":1,"title":""}}})"},
        {R"({"systemGesture":{"_0":"launchpad"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = decodeText(c.json);
        // The streamed text is evaluated only when the assertion fails, that is when r holds a
        // message, so *r is valid there.
        ASSERT_FALSE(r) << "decoded as " << caseName(*r);
        EXPECT_FALSE(r.error().message.empty());
        if (c.exactError) {
            // Rows with a fixed text fail at the outermost object, so the description must match
            // in full, with no location added.
            EXPECT_EQ(r.error().message, c.exactError);
        }
    }
}

// Decodes each broken event twice, alone and as the value of an input message, so that a failure
// inside an event cannot turn into a message with a default event.
TEST(ControlMessage, MalformedInputEventsFailAndTakeTheMessageWithThem) {
    const std::string keys(json::kInvalidKeyCount);
    // The code 65536 is one above the 16-bit maximum. A text event needs its modifiers: a missing
    // or null list fails, although an empty one is valid. Booleans are not taken from numbers, so
    // down as 1 fails.
    const Malformed events[] = {
        {R"({"moveTo":{"x":1,"y":1},"moveBy":{"dx":1,"dy":1}})", keys.c_str()},
        {R"({"jump":{}})", keys.c_str()},
        {R"({})", keys.c_str()},
        {R"({"moveTo":{"x":1}})"},
        {R"({"moveTo":[1,2]})"},
        {R"({"resetClickCount":null})"},
        {R"({"resetClickCount":[]})"},
        {R"({"text":{"_0":"a"}})"},
        {R"({"text":{"_0":"a","modifiers":null}})"},
        {R"({"text":{"_0":"a","modifiers":["hyper"]}})"},
        {R"({"key":{"_0":"return","modifiers":[]}})"},
        {R"({"key":{"_0":"returnKey"}})"},
        {R"({"rawKey":{"code":65536,"down":true}})"},
        {R"({"rawKey":{"code":-1,"down":true}})"},
        {R"({"rawKey":{"code":1,"down":1}})"},
        {R"({"click":{"button":"Left"}})"},
        {R"({"button":{"button":"left"}})"},
        {R"({"magnify":{"delta":0.1,"phase":"start"}})"},
        {R"({"scroll":{"dx":"1","dy":0}})"},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.json);
        auto alone = json::decode<InputEvent>(asBytes(e.json));
        ASSERT_FALSE(alone);
        if (e.exactError) {
            EXPECT_EQ(alone.error().message, e.exactError);
        }

        // The event {"jump":{}} becomes {"input":{"_0":{"jump":{}}}}; the two closing braces match
        // the two objects opened in front of it.
        auto message = decodeText(std::string(R"({"input":{"_0":)") + e.json + "}}");
        ASSERT_FALSE(message);
        // Inside a message the reader adds where it failed.
        if (e.exactError) {
            EXPECT_TRUE(message.error().message.starts_with(e.exactError));
        }
    }
}

TEST(ControlMessage, ReaderIgnoresUnknownKeysAtEveryLevel) {
    // later and other stand next to the case key, future inside the payload. The object has three
    // keys and still decodes, so the rule of exactly one key counts known case names only.
    auto welcome = decodeText(
        R"({"later":1,"welcome":{"_0":{"macName":"M","addresses":[],"port":1,"protocolVersion":2,)"
        R"("future":{"x":[null]}},"other":true}})");
    ASSERT_TRUE(welcome) << welcome.error().message;
    EXPECT_EQ(as<msg::Welcome>(welcome).welcome.macName, "M");

    auto listApps = decodeText(R"({"listApps":{"extra":1}})");
    ASSERT_TRUE(listApps);
    EXPECT_TRUE(std::holds_alternative<msg::ListApps>(*listApps));

    auto reset = decodeText(R"({"input":{"_0":{"resetClickCount":{"x":1},"unknownCase":{}}}})");
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_TRUE(std::holds_alternative<input::ResetClickCount>(as<msg::Input>(reset).event));
}

TEST(ControlMessage, MissingOrNullOptionalValuesReadAsAbsent) {
    // Here null means absent, whereas null for a required value, as in hello, is refused.
    for (const char* text : {R"({"textContent":{}})", R"({"textContent":{"_0":null}})"}) {
        auto r = decodeText(text);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(as<msg::TextContent>(r).content) << text;
    }
    // x and y must stay, since a cursor without y is refused; moves alone may be null.
    auto cursor = decodeText(R"({"cursor":{"x":0.5,"y":1,"moves":null}})");
    ASSERT_TRUE(cursor);
    EXPECT_FALSE(as<msg::Cursor>(cursor).moves);

    auto ended = decodeText(R"({"streamEnded":{"reason":null}})");
    ASSERT_TRUE(ended);
    EXPECT_FALSE(as<msg::StreamEnded>(ended).reason);

    auto welcome =
        decodeText(R"({"welcome":{"_0":{"macName":"M","addresses":[],"port":1,"protocolVersion":2,)"
                   R"("model":null,"osVersion":null}}})");
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(as<msg::Welcome>(welcome).welcome.model);
    EXPECT_FALSE(as<msg::Welcome>(welcome).welcome.osVersion);
}

TEST(ControlMessage, NumbersKeepTheirValues) {
    // A floating-point value written as an integer reads as the same value.
    auto ping = decodeText(R"({"ping":{"sent":1718000000}})");
    ASSERT_TRUE(ping);
    EXPECT_EQ(as<msg::Ping>(ping).sent, 1718000000.0);

    auto epoch = decodeText(R"({"invite":{"code":"C","expires":0}})");
    ASSERT_TRUE(epoch);
    // Dates on the wire count seconds from the start of 2001, so 0 becomes 0 + 978307200 seconds
    // since 1970.
    EXPECT_EQ(as<msg::Invite>(epoch).expires.since1970(), 978307200.0);  // 2001-01-01T00:00:00Z

    auto fraction = decodeText(R"({"invite":{"code":"C","expires":-0.75}})");
    ASSERT_TRUE(fraction);
    // -0.75 has an exact binary form, so an exact comparison works. A date before the reference
    // keeps its sign and fraction.
    EXPECT_EQ(as<msg::Invite>(fraction).expires.sinceReference, -0.75);

    auto ack = decodeText(R"({"frameAck":{"_0":18446744073709551615}})");
    ASSERT_TRUE(ack);
    // A double would round this value up to 2^64, one past the range, so it has to be read as an
    // integer.
    EXPECT_EQ(as<msg::FrameAck>(ack).timestamp, std::numeric_limits<std::uint64_t>::max());
}

TEST(ControlMessage, NonFiniteNumbersCannotBeEncoded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no literal for NaN or infinity. Each message holds one such value, directly, in an
    // input event or in a payload, and that one must make the whole encoding fail.
    const ControlMessage messages[] = {
        msg::Ping{nan},
        msg::Pong{-inf},
        msg::Cursor{.x = 0.5, .y = inf},
        msg::Input{input::MoveTo{.x = nan, .y = 0}},
        msg::Input{input::Magnify{.delta = inf, .phase = GesturePhase::began}},
        msg::StartStream{{.mode = StreamMode::fullScreen, .targetAspect = nan}},
        msg::CursorImage{{.png = {}, .hotX = 0, .hotY = inf}},
        msg::Invite{.code = "C", .expires = Date{nan}},
    };
    for (const auto& m : messages) {
        EXPECT_FALSE(encodeControlMessage(m)) << caseName(m);
    }
}
