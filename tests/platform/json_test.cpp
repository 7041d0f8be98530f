/*
 * Round-trips values through the JSON codec and pins down which input it refuses. Fruit and Sample
 * get their own EnumNames and Codec specializations, which encode and decode pick up by type, so
 * the tests cover enums, lists, optionals, dates and bytes through one struct. Whole texts go
 * through decode or parse, while single numbers and case objects are parsed by the library first
 * and handed to decodeJson or matchCase. Failures come back as an empty result, except from
 * matchCase, which throws DecodeFailure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/json.h"

using namespace kv;
using namespace kv::json;

namespace {
enum class Fruit { apple, pear };
struct Sample {
    std::int64_t count;
    std::optional<std::string> note;
    Bytes data;
    Date when;
    std::vector<Fruit> fruits;
};
}  // namespace

template <>
struct kv::json::EnumNames<Fruit> {
    // Indexed by enumerator value, so the order must follow the enum: Fruit::pear is 1 and is
    // written as "pear".
    static constexpr std::array<std::string_view, 2> names{"apple", "pear"};
};
template <>
struct kv::json::Codec<Sample> {
    // Keys come out in the order of these calls, which the exact text expected in the first test
    // depends on. An empty note writes no key at all rather than null.
    static Json encode(const Sample& s) {
        return ObjectWriter()
            .set("count", s.count)
            .set("note", s.note)
            .set("data", s.data)
            .set("when", s.when)
            .set("fruits", s.fruits)
            .take();
    }
    // The braced list fills Sample by position and is evaluated left to right, so it must follow
    // the field order. Only note may be missing.
    static Sample decode(const Json& j) {
        ObjectReader r(j);
        return {r.get<std::int64_t>("count"), r.optional<std::string>("note"), r.get<Bytes>("data"),
                r.get<Date>("when"), r.get<std::vector<Fruit>>("fruits")};
    }
};

TEST(JsonCodec, WritesTheConventionalFormAndReadsItBack) {
    // The bytes 1, 2, 3 become AQID in Base64, with no padding since three bytes fill four
    // characters.
    Sample s{42, std::nullopt, {1, 2, 3}, Date{0.25}, {Fruit::pear, Fruit::apple}};
    auto bytes = encode(s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(asString(*bytes), R"({"count":42,"data":"AQID","when":0.25,"fruits":["pear","apple"]})");
    auto back = decode<Sample>(*bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->data, s.data);
    EXPECT_EQ(back->when, s.when);
    EXPECT_FALSE(back->note);
}

// dump() copies plain ASCII strings whole; what it writes must stay the library's own compact
// form byte for byte, escapes, replaced invalid UTF-8 and numbers included.
TEST(JsonCodec, DumpWritesWhatTheLibraryWrites) {
    const Json nested = Json::parse(R"({"b":[1,-2,3.5,1e300,true,null,{}],"a":{"":[]},"c":"x"})");
    // The array holds a NUL in its middle, so the string below is built with an explicit length;
    // the minus one drops only the terminator.
    static const char kControls[] = "controls \b\f\n\r\t \x01 \x1f \x7f and nul \0.";
    const std::vector<Json> values = {
        Json("plain Base64+/=="),
        Json(std::string(5000, 'Q')),
        Json("quote \" backslash \\ slash /"),
        Json(std::string(kControls, sizeof kControls - 1)),
        Json("UTF-8 àè€ \xF0\x9F\x98\x80"),
        Json("broken \xC3 \xFF\xFE and cut \xE2\x82"),
        Json(std::uint64_t{18446744073709551615u}),
        Json(std::int64_t{-9223372036854775807 - 1}),
        Json(0.1),
        Json(-0.0),
        Json(2.5e-308),
        Json::array(),
        Json::object(),
        nested,
        Json{{"k\xC3\xA9y \"q\"", Json::array({Json("v"), Json("\xFF")})}, {"z", nested}},
    };
    for (const Json& v : values) {
        // The replace handler turns invalid UTF-8 into U+FFFD where the default would throw. The
        // failure message escapes non-ASCII characters so that it stays readable.
        EXPECT_EQ(dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace))
            << v.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

TEST(JsonCodec, ReaderTreatsNullAsAbsentAndIgnoresUnknownKeys) {
    // The count 1.0e0 is parsed as a floating-point number but has no fraction, so it is accepted
    // as the integer 1.
    auto r = decode<Sample>(asBytes(
        R"({"note":null,"count":1.0e0,"data":"","when":-3,"fruits":[],"later":{"x":[1]}})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->when.sinceReference, -3);
}

TEST(JsonCodec, RefusesWrongShapes) {
    const char* cases[] = {
        R"({"count":1,"data":"","when":0})",                        // missing required list
        R"({"count":null,"data":"","when":0,"fruits":[]})",         // null required
        R"({"count":1.5,"data":"","when":0,"fruits":[]})",          // fractional integer
        R"({"count":"1","data":"","when":0,"fruits":[]})",          // wrong type
        R"({"count":1,"data":"AQI","when":0,"fruits":[]})",         // bad Base64
        R"({"count":1,"data":"","when":0,"fruits":["plum"]})",      // unknown case
        R"({"count":9223372036854775808,"data":"","when":0,"fruits":[]})",  // out of range
        R"([1])", R"(not json)", R"({"count":1,)",
    };
    // The number 9223372036854775808 is one above the int64 maximum. The library parses it as
    // unsigned, so the refusal has to come from the conversion, not the parser.
    for (const char* c : cases) EXPECT_FALSE(decode<Sample>(asBytes(c))) << c;
}

// Each refused value lies just outside its type's range, such as 65536 for uint16, so a conversion
// that wrapped would give 0 instead of failing.
TEST(JsonCodec, IntegerWidthsAreExact) {
    EXPECT_EQ(*decodeJson<std::uint64_t>(Json::parse("18446744073709551615")), UINT64_MAX);
    EXPECT_FALSE(decodeJson<std::uint64_t>(Json::parse("-1")));
    EXPECT_FALSE(decodeJson<std::uint16_t>(Json::parse("65536")));
    EXPECT_EQ(*decodeJson<std::int32_t>(Json::parse("-2147483648")), INT32_MIN);
    EXPECT_FALSE(decodeJson<std::int32_t>(Json::parse("2147483648")));
    EXPECT_EQ(*decodeJson<double>(Json::parse("7")), 7.0);
}

// The library writes NaN and the infinities as null, which would read back as an absent value, so
// encode has to fail, for a bare double and inside a Date alike.
TEST(JsonCodec, NonFiniteNumbersCannotBeWritten) {
    for (double d : {NAN, INFINITY, -INFINITY}) {
        EXPECT_FALSE(encode(d));
        EXPECT_FALSE(encode(Date{d}));
    }
}

TEST(JsonCodec, CaseMatchingCountsOnlyCaseKeys) {
    static constexpr std::array<std::string_view, 2> cases{"ping", "pong"};
    auto match = [](const char* text) { return matchCase(Json::parse(text), cases); };
    // The unknown key x is not counted, which leaves one match; pong is second in the list, so the
    // index is 1.
    EXPECT_EQ(match(R"({"x":1,"pong":{}})").index, 1u);
    for (const char* bad : {R"({"ping":{},"pong":{}})", R"({"other":{}})", R"({})"}) {
        try {
            match(bad);
            // Reached only if matchCase returned without throwing.
            ADD_FAILURE() << bad;
        } catch (const DecodeFailure& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
    // One known key is not enough: its value must be neither null nor an array.
    EXPECT_THROW(match(R"({"ping":null})"), DecodeFailure);
    EXPECT_THROW(match(R"({"ping":[]})"), DecodeFailure);
}

TEST(JsonCodec, DeepNestingIsRefusedNotRecursedInto) {
    std::string deep(100000, '[');
    EXPECT_FALSE(parse(asBytes(deep)));
    // Brackets inside a string are text and must not count towards the nesting depth.
    EXPECT_TRUE(parse(asBytes(R"({"a":"[[[[[[[["})")));
}
