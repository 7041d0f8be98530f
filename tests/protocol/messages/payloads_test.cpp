/*
 * Pins down the value semantics of RemoteApp and the text names of the enumerations. For RemoteApp
 * the identity, equality, hash and JSON form must agree on one point: an optional that is present
 * but empty differs from an absent one. For the enumerations, text must match in full and unknown
 * input gives no value.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "protocol/messages/control_message.h"

using namespace kv;

TEST(RemoteApp, IdentityPrefersBundleThenPathThenPid) {
    struct Case {
        RemoteApp app;
        std::string id;
    };
    // Presence decides, not content: the last row has an empty bundleID and yields an empty id
    // rather than pid-471.
    const Case cases[] = {
        {{.pid = 471, .name = "A"}, "pid-471"},
        {{.pid = -5, .name = "A"}, "pid--5"},
        {{.pid = 471, .name = "A", .path = "/Applications/A.app"}, "/Applications/A.app"},
        {{.pid = 471, .name = "A", .bundleID = "it.a", .path = "/Applications/A.app"}, "it.a"},
        {{.pid = 471, .name = "A", .bundleID = ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.app.id(), c.id);
}

TEST(RemoteApp, AnEmptyIconIsNotAnAbsentOne) {
    RemoteApp absent{.pid = 1, .name = "A"};
    RemoteApp empty = absent;
    empty.icon = Bytes{};

    EXPECT_NE(absent, empty);
    // Unequal values may share a hash in general; this asks more, namely that the presence of the
    // icon enters the hash.
    EXPECT_NE(std::hash<RemoteApp>{}(absent), std::hash<RemoteApp>{}(empty));
    auto absentJson = json::encode(absent);
    auto emptyJson = json::encode(empty);
    ASSERT_TRUE(absentJson && emptyJson);
    EXPECT_EQ(asString(*absentJson), R"({"pid":1,"name":"A"})");
    EXPECT_EQ(asString(*emptyJson), R"({"pid":1,"name":"A","icon":""})");

    auto back = json::decode<RemoteApp>(*emptyJson);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, empty);
}

TEST(RemoteApp, EqualAppsHashAlikeAndEveryFieldCounts) {
    const RemoteApp base{.pid = 7,
                         .name = "A",
                         .bundleID = "it.a",
                         .icon = Bytes{1},
                         .isRunning = true,
                         .hasWindows = true,
                         .path = "/A.app"};
    // Seven copies for the seven fields set in base; each copy then differs from it in one field.
    std::vector<RemoteApp> variants(7, base);
    variants[0].pid = 8;
    variants[1].name = "B";
    variants[2].bundleID.reset();
    variants[3].icon = Bytes{2};
    variants[4].isRunning = false;
    variants[5].hasWindows.reset();
    variants[6].path = "/B.app";

    std::unordered_set<RemoteApp> set{base, RemoteApp(base)};
    EXPECT_EQ(set.size(), 1u);
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    // 1 + 7 = 8 entries, which also requires the variants to differ from one another.
    EXPECT_EQ(set.size(), 1 + variants.size());
}

TEST(Enumerations, TextFormsMatchTheWireNames) {
    EXPECT_EQ(fromText<SpecialKey>("delete"), SpecialKey::deleteKey);
    EXPECT_EQ(fromText<SpecialKey>("returnKey"), SpecialKey::returnKey);
    EXPECT_FALSE(fromText<SpecialKey>("return"));
    EXPECT_FALSE(fromText<MouseButton>("Left"));
    EXPECT_EQ(fromText<StreamMode>("appContext"), StreamMode::appContext);
    EXPECT_EQ(fromText<SystemGesture>("notificationCenter"), SystemGesture::notificationCenter);
    EXPECT_EQ(toText(SpecialKey::pageDown), "pageDown");
    // The value 9 matches no enumerator, and its text is empty.
    EXPECT_EQ(toText(static_cast<GesturePhase>(9)), "");

    // Comparing vectors also fixes the order of the values.
    EXPECT_EQ(allValues<KeyModifier>(), (std::vector{KeyModifier::command, KeyModifier::option,
                                                     KeyModifier::control, KeyModifier::shift}));
    EXPECT_EQ(
        allValues<StreamMode>(),
        (std::vector{StreamMode::fullScreen, StreamMode::fullScreenCrop, StreamMode::appContext}));
    for (auto key : allValues<SpecialKey>()) EXPECT_EQ(fromText<SpecialKey>(toText(key)), key);
}
