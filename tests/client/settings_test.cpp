// Client settings as stored, the stream preset of each route, pending reminders and the tasks
// of the model.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "client/client_settings.h"
#include "client/pending_notifications.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "support/virtual_scheduler.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;

// Wrong-typed or unknown stored values must leave a setting at its start value. Each check builds
// its ClientSettings over a defaults file that already has its content, because the subject is
// what a new object reads, not what a setter does later.
TEST(ClientSettings, StartValuesReadWhatIsStoredAndFallBackOnOddValues) {
    test::TempDir home;
    {
        // No such file exists in the new folder, so these values are the fallbacks that the odd
        // cases below must return to.
        UserDefaults empty{home / "empty.json"};
        ClientSettings s(empty);
        EXPECT_EQ(s.bitrateMbps(), 30.0);
        EXPECT_EQ(s.fps(), 60);
        EXPECT_TRUE(s.autoQuality());
        EXPECT_FALSE(s.allowVNC());
        EXPECT_TRUE(s.iCloudSync());
        EXPECT_FALSE(s.nativeResolution());
        EXPECT_EQ(s.lastMode(), StreamMode::fullScreen);
    }
    // Types are matched, not converted from text: the string "40" leaves the bitrate at 30 and
    // "30" leaves the frame rate at 60. The one widening accepted is an integer for the bitrate,
    // so 25 reads as 25.0. Mode names are case sensitive, so "fullscreencrop" falls back to
    // fullScreen.
    struct Case {
        const char* key;
        UserDefaults::Value stored;
        std::function<bool(const ClientSettings&)> holds;
    } cases[] = {
        {"bitrate", std::string("40"), [](auto& s) { return s.bitrateMbps() == 30.0; }},
        {"bitrate", 12.5, [](auto& s) { return s.bitrateMbps() == 12.5; }},
        {"bitrate", std::int64_t{25}, [](auto& s) { return s.bitrateMbps() == 25.0; }},
        {"fps", std::int64_t{30}, [](auto& s) { return s.fps() == 30; }},
        {"fps", std::string("30"), [](auto& s) { return s.fps() == 60; }},
        {"autoQuality", std::string("no"), [](auto& s) { return s.autoQuality(); }},
        {"autoQuality", false, [](auto& s) { return !s.autoQuality(); }},
        {"iCloudSync", false, [](auto& s) { return !s.iCloudSync(); }},
        {"allowVNC", true, [](auto& s) { return s.allowVNC(); }},
        {"mode", std::string("fullScreenCrop"),
         [](auto& s) { return s.lastMode() == StreamMode::fullScreenCrop; }},
        {"mode", std::string("appContext"),
         [](auto& s) { return s.lastMode() == StreamMode::appContext; }},
        {"mode", std::string("fullscreencrop"),
         [](auto& s) { return s.lastMode() == StreamMode::fullScreen; }},
        {"mode", std::string(), [](auto& s) { return s.lastMode() == StreamMode::fullScreen; }},
        {"mode", std::int64_t{1}, [](auto& s) { return s.lastMode() == StreamMode::fullScreen; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A file per case keeps one stored key from reaching the next. The name takes n before the
        // increment and the failure message prints it after, so a failure reported as case 1 used
        // case0.json.
        UserDefaults d{home / ("case" + std::to_string(n++) + ".json")};
        ASSERT_TRUE(d.set(c.key, c.stored));
        ClientSettings s(d);
        EXPECT_TRUE(c.holds(s)) << c.key << " case " << n;
    }
}

TEST(ClientSettings, EveryAssignmentWritesItsKeyButOnlyChangesNotify) {
    test::TempDir home;
    UserDefaults d{home / "defaults.json"};
    ClientSettings s(d);
    QSignalSpy fps(&s, &ClientSettings::fpsChanged);
    QSignalSpy mode(&s, &ClientSettings::lastModeChanged);
    // 60 is already the value in force, so no signal is due, yet the key must appear in the
    // defaults.
    s.setFps(60);
    EXPECT_EQ(fps.count(), 0);
    EXPECT_EQ(d.integer("fps"), 60);
    s.setFps(30);
    EXPECT_EQ(fps.count(), 1);
    s.setLastMode(StreamMode::fullScreenCrop);
    s.setLastMode(StreamMode::fullScreenCrop);
    EXPECT_EQ(mode.count(), 1);
    EXPECT_EQ(d.string("mode"), "fullScreenCrop");
    // Both values equal the start values, so only the write itself can put these keys in the
    // store.
    s.setICloudSync(true);
    s.setBitrateMbps(30.0);
    EXPECT_EQ(d.boolValue("iCloudSync"), true);
    EXPECT_EQ(d.doubleValue("bitrate"), 30.0);

    // A second UserDefaults on the same path, opened while the first is still alive, shows that
    // the setters' values do not wait for its destruction.
    UserDefaults again{home / "defaults.json"};
    ClientSettings next(again);
    EXPECT_EQ(next.fps(), 30);
    EXPECT_EQ(next.lastMode(), StreamMode::fullScreenCrop);
}

TEST(StreamProfile, EachRouteGetsItsPreset) {
    test::TempDir home;
    UserDefaults d{home / "defaults.json"};
    ClientSettings s(d);
    // The first flag marks a VPN and the second a cellular link. Cellular counts as internet even
    // with a private address, while a VPN takes precedence over both cellular and the public
    // address.
    const SessionRoute internet{false, false, "203.0.113.5"};
    const SessionRoute cellular{false, true, "192.168.1.4"};
    const SessionRoute vpnOverCellular{true, true, "203.0.113.5"};
    const SessionRoute home_{false, false, "192.168.1.4"};
    const SessionRoute unknown{false, false, std::nullopt};
    // Automatic rows store a bitrate and frame rate that must not show in the result: at home, 8
    // and 24 still give 60 and 60. Manual rows pass the stored values through, except that the
    // internet route caps the bitrate at 16, so 40 becomes 16 and 8 stays 8.
    struct Case {
        const char* what;
        bool autoQuality;
        double bitrate;
        std::int64_t fps;
        SessionRoute route;
        StreamProfile expected;
    } cases[] = {
        {"internet auto", true, 40, 30, internet, {60, std::nullopt, 16, 1600}},
        {"internet manual above the cap", false, 40, 30, internet, {30, std::nullopt, 16, 1600}},
        {"internet manual below the cap", false, 8, 30, internet, {30, std::nullopt, 8, 1600}},
        {"cellular is internet", true, 40, 30, cellular, {60, std::nullopt, 16, 1600}},
        {"vpn over cellular auto", true, 40, 30, vpnOverCellular, {60, 30, 25, 2560}},
        {"vpn over cellular manual",
         false,
         40,
         30,
         vpnOverCellular,
         {30, std::nullopt, 40, std::nullopt}},
        {"home auto", true, 8, 24, home_, {60, 45, 60, std::nullopt}},
        {"home manual", false, 8, 24, home_, {24, std::nullopt, 8, std::nullopt}},
        {"no address is home", true, 8, 24, unknown, {60, 45, 60, std::nullopt}},
    };
    for (const Case& c : cases) {
        // One settings object serves all rows, so each row sets all three values. The plain
        // setters must leave automatic quality on, unlike the choose methods tested below.
        s.setAutoQuality(c.autoQuality);
        s.setBitrateMbps(c.bitrate);
        s.setFps(c.fps);
        EXPECT_EQ(streamProfile(s, c.route), c.expected) << c.what;
    }
}

// Automatic quality is on at first start, and a preset the user picks must still reach the
// stream: picking one ends automatic quality, stored for the next run.
TEST(StreamProfile, AQualityOrFrameRateTheUserChoosesTakesEffect) {
    test::TempDir home;
    const SessionRoute home_{false, false, "192.168.1.4"};
    // Each choice changes one value and leaves the other at its start value: 80 goes with 60
    // frames, and 30 frames with a bitrate of 30.
    struct Case {
        const char* what;
        std::function<void(ClientSettings&)> choose;
        StreamProfile expected;
    } cases[] = {
        {"quality",
         [](ClientSettings& s) { s.chooseBitrateMbps(80); },
         {60, std::nullopt, 80, std::nullopt}},
        {"frame rate",
         [](ClientSettings& s) { s.chooseFps(30); },
         {30, std::nullopt, 30, std::nullopt}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A shared file would carry the first case's stored false into the second and fail the
        // assertion that automatic quality starts on.
        UserDefaults d{home / ("case" + std::to_string(n++) + ".json")};
        ClientSettings s(d);
        ASSERT_TRUE(s.autoQuality());
        c.choose(s);
        EXPECT_FALSE(s.autoQuality());
        EXPECT_EQ(streamProfile(s, home_), c.expected);
        EXPECT_EQ(d.boolValue(ClientSettings::kAutoQualityKey), false);
    }
}

TEST(PendingNotifications, ShowAtTheirDateUnlessCancelledOrReplaced) {
    test::VirtualScheduler s;
    test::FakeNotifications center(s.mainQueue());
    PendingNotifications pending(s.mainQueue(), s.clock(), center);
    // Every date below is an offset from this one instant, so later clock moves add up against it.
    const Date now = s.clock().wallNow();
    pending.schedule({"cooldown-end-A", "Fine attesa", "A"}, now + Seconds(60));
    pending.schedule({"cooldown-end-B", "Fine attesa", "B"}, now + Seconds(60));
    pending.schedule({"cooldown-end-C", "Fine attesa", "C"}, now + Seconds(30));
    // Same identifier as the line before: the later request replaces both the date and the text.
    pending.schedule({"cooldown-end-C", "Fine attesa", "C2"}, now + Seconds(90));
    pending.cancel("cooldown-end-B");
    s.advance(59s);
    // At 59 seconds the first date of C, at 30, has passed, so silence here proves that the
    // replaced reminder is gone.
    EXPECT_TRUE(center.posted.empty());
    // A date passes while the computer sleeps.
    s.sleep(2s);
    ASSERT_EQ(center.posted.size(), 1u);
    EXPECT_EQ(center.posted[0].body, "A");
    EXPECT_EQ(pending.pendingIdentifiers(), std::vector<std::string>{"cooldown-end-C"});
    // The clock now stands at 59 + 2 + 60 = 121 seconds, past C's new date at 90. B would also
    // have been due, so a count of two confirms its cancellation.
    s.advance(60s);
    ASSERT_EQ(center.posted.size(), 2u);
    EXPECT_EQ(center.posted[1].body, "C2");
    // A date already past is shown at once rather than dropped, with no clock advance needed.
    pending.schedule({"late", "t", "b"}, now - Seconds(5));
    s.runUntilIdle();
    EXPECT_EQ(center.posted.size(), 3u);
}

}  // namespace
}  // namespace kv::client
