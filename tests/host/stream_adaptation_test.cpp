/*
 * Feeds StreamAdaptation invented seconds of streaming on a virtual clock and checks the bit rate,
 * window, tier and log lines that come out. Driver turns a Second into counter calls, moves the
 * clock on by one second and then calls adapt, in that order, because adapt judges what was
 * counted before it. Requests for another tier go to a callback that records them and gives the
 * answer the test has chosen. The window and threshold rules that need no history are called
 * directly. Table cases that use a Driver build a new one each, so no bit rate, baseline or hold
 * carries over.
 */
#include "host/stream_adaptation.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Outcome = StreamAdaptation::TierOutcome;

// One adaptation second: the frames of that second, then the RTT the connection reports.
struct Second {
    // In seconds. Zero or less stands for a second without a sample and reaches adapt as an empty
    // optional.
    double rtt = 0.05;
    int skipped = 0;
    int captured = 0;
    int encoded = 0;
    // Zero means that no picture has been timed yet.
    Duration frameTime{};  // the encoder's time per picture
};

// Drives an adaptation second by second on virtual time.
class Driver {
  public:
    explicit Driver(AdaptationSettings s) : adaptation(s, sched.monotonicNow()) {}

    // Empty if adapt found that its second was not over yet. Log lines are gathered across calls,
    // so a test can check the whole run.
    std::optional<StreamAdaptation::Outcome> run(const Second& s) {
        for (int i = 0; i < s.captured; ++i) adaptation.noteCaptured();
        for (int i = 0; i < s.skipped; ++i) adaptation.noteSkipped();
        for (int i = 0; i < s.encoded; ++i) adaptation.noteEncoded();
        sched.advance(1s);
        auto out =
            adaptation.adapt(sched.monotonicNow(), s.rtt > 0 ? std::optional(s.rtt) : std::nullopt,
                             tierSwitch, s.frameTime);
        if (out)
            for (auto& line : out->logLines) log.push_back(line);
        return out;
    }
    // Returns the outcome of the last second only; what earlier seconds changed shows in the
    // adaptation's state, the log and the switches.
    std::optional<StreamAdaptation::Outcome> runAll(const std::vector<Second>& seconds) {
        std::optional<StreamAdaptation::Outcome> last;
        for (const auto& s : seconds) last = run(s);
        return last;
    }

    // Must stay above adaptation: members are initialised in the order of declaration, and the
    // constructor reads this clock for the start time.
    test::VirtualScheduler sched;
    StreamAdaptation adaptation;
    std::vector<std::string> log;
    struct Switch {
        int tier;
        PixelSize size;
        double mbps;
    };
    // Holds each request for a switch, including those answered with skipped or failed, so its
    // size counts attempts and not changes of tier.
    std::vector<Switch> switches;
    Outcome switchOutcome = Outcome::applied;
    // Captures this, so a Driver must stay where it was built: in a copy the callback would still
    // write to the first object.
    StreamAdaptation::TierSwitch tierSwitch = [this](int tier, PixelSize size, double mbps) {
        switches.push_back({tier, size, mbps});
        return switchOutcome;
    };
};

// Leaves minFPS alone, which gives quality mode. Tests of the automatic mode set it on the result
// before they build the Driver.
AdaptationSettings quality(double first, double max, bool conservative = false) {
    AdaptationSettings s;
    s.firstBitrate = first;
    s.maxBitrate = max;
    s.conservativeStart = conservative;
    s.fullSize = {1920, 1200};
    return s;
}

TEST(StreamAdaptationTest, QualityModeBitRateFollowsSkipsAndRoundTrip) {
    struct Case {
        const char* name;
        double first, max;
        std::vector<Second> seconds;
        double expected;
        bool logged;
    };
    // With a base of 0.05 s the bound is 2.5 × 0.05 + 0.12 = 0.245 s, so 0.25 cuts and 0.24 does
    // not. Yet 0.24 is not calm either: a second calm second would have given 11.5. The floor case
    // computes 2 × 0.7 = 1.4 and is lifted to 1.5. Reaching the maximum is logged although 10 to
    // 11 is a smaller step than the unlogged 15%, while 10 to 10.04 is too small to be applied.
    const Case cases[] = {
        {"three skips cut 30%", 10, 30, {{}, {.skipped = 3}}, 7, true},
        {"rtt above 2.5 base + 0.12", 10, 30, {{}, {.rtt = 0.25}}, 7, true},
        {"rtt just below the bound is not congested", 10, 30, {{}, {.rtt = 0.24}}, 10, false},
        {"floor of 1.5 (a 25% change is not logged)", 2, 30, {{}, {.skipped = 3}}, 1.5, false},
        {"first calm second only counts", 10, 30, {{}}, 10, false},
        {"second calm second gains 15% unlogged", 10, 30, {{}, {}}, 11.5, false},
        {"capped at the maximum and logged", 10, 11, {{}, {}}, 11, true},
        {"change of 0.05 or less is ignored", 10, 10.04, {{}, {}}, 10, false},
        {"no round-trip sample counts as calm", 10, 30, {{.rtt = 0}, {.rtt = 0}}, 11.5, false},
        {"one skip resets the calm count", 10, 30, {{}, {.skipped = 1}, {}}, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d(quality(c.first, c.max));
        auto last = d.runAll(c.seconds);
        ASSERT_TRUE(last);
        EXPECT_DOUBLE_EQ(d.adaptation.bitrate(), c.expected);
        // In these cases the rate moves in the last second if at all, so the last outcome carries
        // a bit rate exactly when the result differs from the start.
        EXPECT_EQ(last->bitrate.has_value(), c.expected != c.first);
        EXPECT_EQ(d.log.size(), c.logged ? 1u : 0u);
        EXPECT_FALSE(last->window) << "the window stays at 3 without a cautious start";
    }
}

TEST(StreamAdaptationTest, AdaptsOncePerSecondAndLogsInPrintfForm) {
    Driver d(quality(10, 30));
    d.sched.advance(500ms);
    EXPECT_FALSE(d.adaptation.adapt(d.sched.monotonicNow(), 0.05, d.tierSwitch));
    // The refused call at 500 ms must not restart the period: this one comes exactly 1 s after the
    // start and is accepted.
    d.sched.advance(500ms);
    EXPECT_TRUE(d.adaptation.adapt(d.sched.monotonicNow(), 0.05, d.tierSwitch));
    d.sched.advance(999ms);
    EXPECT_FALSE(d.adaptation.adapt(d.sched.monotonicNow(), 0.05, d.tierSwitch));
    // Adds another full second to the 999 ms, so this call is due. The three skips take 10 down to
    // 7, and the line gives the 0.05 s round trip in milliseconds.
    d.run({.skipped = 3});
    EXPECT_EQ(d.log,
              std::vector<std::string>{"qualità adattiva: 10.0 → 7.0 Mbps (conferme 50 ms)"});
}

TEST(StreamAdaptationTest, BaselineDropsAtOnceAndCreepsUpOnePercent) {
    Driver d(quality(10, 30));
    d.run({.rtt = 0.05});
    d.run({.rtt = 0.08});
    // The sample of 0.08 is higher, so the baseline rises by just 1%: 0.05 × 1.01 = 0.0505. A
    // lower sample replaces it at once, as the next step shows.
    EXPECT_DOUBLE_EQ(*d.adaptation.baselineRTT(), 0.0505);
    d.run({.rtt = 0.03});
    EXPECT_DOUBLE_EQ(*d.adaptation.baselineRTT(), 0.03);
    d.run({.rtt = 0});
    EXPECT_DOUBLE_EQ(*d.adaptation.baselineRTT(), 0.03) << "no sample leaves the baseline";
}

TEST(StreamAdaptationTest, InFlightWindows) {
    // At 60 fps a round trip of 0.05 s spans 3 pictures, for which quality mode allows 5 in flight
    // and automatic mode 4. Without a round trip they fall back to 3 and 2. With 0.2 against 0.05
    // the automatic window stops at 6, although 12 pictures fit into 0.2 s.
    EXPECT_EQ(StreamAdaptation::qualityWindow(60, 0.05), 5);
    EXPECT_EQ(StreamAdaptation::qualityWindow(60, 0.2), 12);
    EXPECT_EQ(StreamAdaptation::qualityWindow(60, 0), 3);
    EXPECT_EQ(StreamAdaptation::automaticWindow(60, 0.05, 0.05), 4);
    EXPECT_EQ(StreamAdaptation::automaticWindow(60, 0.025, 0.025), 3);
    EXPECT_EQ(StreamAdaptation::automaticWindow(60, 0.2, 0.05), 6);
    EXPECT_EQ(StreamAdaptation::automaticWindow(60, 0, 0), 2);

    // A cautious start makes adapt report a window, and it equals qualityWindow(60, 0.05) from
    // above.
    Driver d(quality(10, 30, true));
    auto out = d.run({.rtt = 0.05});
    ASSERT_TRUE(out && out->window);
    EXPECT_EQ(*out->window, 5);
}

TEST(StreamAdaptationTest, AutomaticModeDefendsTheMinimumFrameRate) {
    struct Case {
        const char* name;
        double first, max;
        Second second;
        double expected;
        bool logged;
    };
    // Frame loss needs three things at once: skips, fewer than 30 delivered and enough captured.
    // 25 of 40 is a loss and 12 × 0.75 = 9, but 7 of 12 is not, since the screen itself offered
    // too little. The round-trip bound is 3 × 0.05 + 0.08 = 0.23 s, between the 0.24 and 0.22
    // tried here. A gain gives 12 × 1.2 = 14.4, capped at 13. The last case computes 5 × 0.75 =
    // 3.75, and the floor of 4 wins even over a maximum of 3.
    const Case cases[] = {
        {"frame loss costs 25%", 12, 30, {.skipped = 15, .captured = 40, .encoded = 25}, 9, true},
        {"enough delivered: skips only hold",
         12,
         30,
         {.skipped = 5, .captured = 40, .encoded = 35},
         12,
         false},
        {"too few captured is no frame loss",
         12,
         30,
         {.skipped = 5, .captured = 12, .encoded = 7},
         12,
         false},
        {"round trip above 3 base + 0.08",
         12,
         30,
         {.rtt = 0.24, .captured = 30, .encoded = 30},
         9,
         true},
        {"round trip at the bound holds",
         12,
         30,
         {.rtt = 0.22, .skipped = 2, .captured = 30, .encoded = 30},
         12,
         false},
        {"calm gains 20% up to the maximum", 12, 13, {.captured = 30, .encoded = 30}, 13, true},
        {"floor of 4 even above the maximum",
         5,
         3,
         {.skipped = 15, .captured = 40, .encoded = 25},
         4,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptationSettings s = quality(c.first, c.max);
        // Setting a minimum switches the adaptation to automatic mode, where a window comes with
        // each adapted second.
        s.minFPS = 30;
        Driver d(s);
        // A second with two skips holds the bit rate and sets the baseline to 0.05 s.
        d.run({.rtt = 0.05, .skipped = 2, .captured = 30, .encoded = 28});
        ASSERT_DOUBLE_EQ(d.adaptation.bitrate(), c.first);
        auto out = d.run(c.second);
        ASSERT_TRUE(out && out->window);
        EXPECT_DOUBLE_EQ(d.adaptation.bitrate(), c.expected);
        EXPECT_EQ(d.log.size(), c.logged ? 1u : 0u);
    }
}

TEST(StreamAdaptationTest, AutomaticLogLineNamesTheSecond) {
    AdaptationSettings s = quality(12, 30);
    s.minFPS = 30;
    Driver d(s);
    d.run({.rtt = 0.05, .skipped = 15, .captured = 40, .encoded = 25});
    // 12 × 0.75 = 9. The 4 in flight is the automatic window for 60 fps at 0.05 s.
    EXPECT_EQ(d.log, std::vector<std::string>{
                         "qualità automatica: 12.0 → 9.0 Mbps (25 fps consegnati, 15 saltati, "
                         "conferme 50 ms, 4 in viaggio)"});
    // The counters start again: a quiet second is calm and gains 20 %.
    d.run({.rtt = 0.05});
    // 9 × 1.2 = 10.8. If the counters had kept the 25 delivered and 15 skipped pictures, the rate
    // would have been cut again to 6.75.
    EXPECT_DOUBLE_EQ(d.adaptation.bitrate(), 10.8);
}

TEST(StreamAdaptationTest, TierThresholdsScaleWithThePicture) {
    const PixelSize wuxga{1920, 1200};  // d = 1.44
    struct Case {
        int tier;
        double mbps;
        std::int64_t calm;
        PixelSize size;
        int expected;
    };
    // At 1920×1200 the full size is left below about 4.03 Mbps but regained only at about 6.34
    // with two calm seconds, and this gap keeps a steady rate from flipping the tier. The scaling
    // is bounded at both ends: 2880×1800 has 2.25 times the pixels, yet its threshold lies between
    // 4.1 and 4.3, and 640×480 still needs more than 1.3.
    const Case cases[] = {
        {0, 4.03, 0, wuxga, 1},       {0, 4.04, 0, wuxga, 0},       {1, 2.44, 0, wuxga, 2},
        {1, 2.45, 0, wuxga, 1},       {1, 6.34, 2, wuxga, 0},       {1, 6.34, 1, wuxga, 1},
        {2, 3.75, 2, wuxga, 1},       {2, 3.75, 1, wuxga, 2},       {2, 3.74, 5, wuxga, 2},
        {0, 4.1, 0, {2880, 1800}, 1}, {0, 4.3, 0, {2880, 1800}, 0}, {0, 1.3, 0, {640, 480}, 1},
        {0, 1.5, 0, {640, 480}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamAdaptation::nextTier(c.tier, c.mbps, c.calm, c.size), c.expected)
            << c.tier << " at " << c.mbps << " Mbps, calm " << c.calm << ", " << c.size.width;
}

TEST(StreamAdaptationTest, TiersChangeOneStepAtMostEverySixSeconds) {
    // A cautious start at 3 Mbps on a congested path: down a tier once the 6 s have passed.
    Driver d(quality(3, 30, true));
    // Three skips a second take the rate from 3 to 2.1 and then to the floor of 1.5. That is far
    // below the threshold for full size, so only the hold prevents a switch here.
    for (int i = 0; i < 5; ++i) d.run({.rtt = 0.05, .skipped = 3});
    EXPECT_TRUE(d.switches.empty()) << "no change within 6 s of the start";
    d.run({.rtt = 0.05, .skipped = 3});
    ASSERT_EQ(d.switches.size(), 1u);
    EXPECT_EQ(d.switches[0].tier, 1);
    // Tier 1 is 80% of 1920×1200.
    EXPECT_EQ(d.switches[0].size, (PixelSize{1536, 960}));
    EXPECT_DOUBLE_EQ(d.switches[0].mbps, 1.5);
    EXPECT_EQ(d.adaptation.tier(), 1);
    EXPECT_EQ(d.log.back(), "risoluzione adattiva: 100% → 80% (1536×960, 1.5 Mbps)");

    // The hold starts again with the switch: five more seconds change nothing and the sixth brings
    // the next step.
    for (int i = 0; i < 5; ++i) d.run({.rtt = 0.05, .skipped = 3});
    EXPECT_EQ(d.switches.size(), 1u);
    d.run({.rtt = 0.05, .skipped = 3});
    ASSERT_EQ(d.switches.size(), 2u);
    EXPECT_EQ(d.switches[1].size, (PixelSize{1228, 768}));
    EXPECT_EQ(d.adaptation.tier(), 2);
}

TEST(StreamAdaptationTest, TierSwitchFailuresLockTheTiers) {
    {
        Driver d(quality(3, 30, true));
        d.switchOutcome = Outcome::skipped;  // no running capture yet
        // Six seconds are just enough to pass the hold, so the first attempt falls in the last of
        // them.
        for (int i = 0; i < 6; ++i) d.run({.skipped = 3});
        EXPECT_EQ(d.switches.size(), 1u);
        EXPECT_EQ(d.adaptation.tier(), 0);
        d.switchOutcome = Outcome::applied;
        d.run({.skipped = 3});
        EXPECT_EQ(d.adaptation.tier(), 1) << "a skipped switch is tried again next second";
    }
    {
        Driver d(quality(3, 30, true));
        d.switchOutcome = Outcome::failed;  // no encoder for the new size
        // Runs two seconds past the failed attempt. Had it been treated like a skipped one, it
        // would have been repeated in both.
        for (int i = 0; i < 8; ++i) d.run({.skipped = 3});
        EXPECT_EQ(d.switches.size(), 1u);
        EXPECT_TRUE(d.adaptation.tierLocked());
        EXPECT_DOUBLE_EQ(d.adaptation.bitrate(), 1.5) << "the bit rate still adapts";
    }
    {
        Driver d(quality(3, 30, true));
        EXPECT_FALSE(d.adaptation.mayAdoptCapturedSize(d.sched.monotonicNow()));
        d.sched.advance(2100ms);
        EXPECT_TRUE(d.adaptation.mayAdoptCapturedSize(d.sched.monotonicNow()));
        // Locking starts the wait for a captured size anew.
        d.adaptation.lockTiers(d.sched.monotonicNow());
        EXPECT_FALSE(d.adaptation.mayAdoptCapturedSize(d.sched.monotonicNow()));
        // A refused configuration ends that wait at once but leaves the tiers locked, so the eight
        // congested seconds below ask for no switch.
        d.adaptation.configurationRefused();
        EXPECT_TRUE(d.adaptation.mayAdoptCapturedSize(d.sched.monotonicNow()));
        for (int i = 0; i < 8; ++i) d.run({.skipped = 3});
        EXPECT_TRUE(d.switches.empty());
    }
}

// A machine whose encoder cannot keep the stream's frame rate at full size lands on the tier it
// keeps up with, one step at most every six seconds, and goes back up once the larger picture
// would fit with room to spare.
TEST(StreamAdaptationTest, TheTierFollowsWhatTheEncoderKeepsUpWith) {
    // A run of equal seconds: pictures encoded in each, and the time the encoder takes for one.
    struct Phase {
        int seconds;
        int encoded;
        int frameTimeMs;
    };
    struct Case {
        const char* name;
        std::optional<std::int64_t> minFPS;  // defended; else the target of 60
        bool conservative;
        std::vector<Phase> phases;
        std::vector<int> tiers;  // the tiers switched to, in order
    };
    // Defending 45 fps leaves 1000 / 45 = 22.2 ms per picture, so 32 and 40 ms are too slow and 20
    // ms fits; at 60 fps the limit is 16.7 ms and 20 ms is too slow. Full size has 1 / 0.64 times
    // the pixels of tier 1. In proportion, 10 ms becomes about 15.6 and fits, while 15 ms becomes
    // about 23.4 and does not. The step up also needs ten such seconds, so nine leave the tier
    // alone. With one picture a second, even 80 ms proves nothing.
    const Case cases[] = {
        {"too slow for the minimum: down after the start's hold, then holds",
         45,
         false,
         {{6, 30, 32}, {30, 40, 20}},
         {1}},
        {"still too slow one tier down: down again a hold later, never below the last",
         45,
         false,
         {{30, 25, 40}},
         {1, 2}},
        {"fast enough at the minimum: no change", 45, false, {{30, 45, 20}}, {}},
        {"quality mode defends the target rate", std::nullopt, false, {{8, 50, 20}}, {1}},
        {"room at the larger size for nine seconds: stays",
         45,
         false,
         {{6, 30, 32}, {9, 45, 10}},
         {1}},
        {"room at the larger size for ten seconds: back up",
         45,
         false,
         {{6, 30, 32}, {10, 45, 10}},
         {1, 0}},
        {"room but not enough", 45, false, {{6, 30, 32}, {30, 45, 15}}, {1}},
        {"a still screen says nothing", 45, false, {{30, 1, 80}}, {}},
        {"nothing timed yet says nothing", 45, false, {{30, 30, 0}}, {}},
        {"a fast path does not lift the encoder's floor",
         std::nullopt,
         true,
         {{7, 50, 20}, {30, 50, 16}},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rate starts at its maximum, and the phases have a short round trip and no skips, so
        // without a cautious start the encoder's time alone can move the tier.
        AdaptationSettings s = quality(30, 30, c.conservative);
        s.minFPS = c.minFPS;
        Driver d(s);
        for (const Phase& p : c.phases)
            for (int i = 0; i < p.seconds; ++i)
                d.run({.rtt = 0.01,
                       .captured = p.encoded,
                       .encoded = p.encoded,
                       .frameTime = std::chrono::milliseconds(p.frameTimeMs)});
        std::vector<int> tiers;
        for (const auto& sw : d.switches) tiers.push_back(sw.tier);
        EXPECT_EQ(tiers, c.tiers);
        // The switches are all answered with applied, so the tier in force is the last one asked
        // for, or full size if there was none.
        EXPECT_EQ(d.adaptation.tier(), c.tiers.empty() ? 0 : c.tiers.back());
    }

    // The line names the encoder's time and the defended rate.
    AdaptationSettings s = quality(30, 30);
    s.minFPS = 45;
    Driver d(s);
    for (int i = 0; i < 6; ++i) d.run({.rtt = 0.01, .encoded = 30, .frameTime = 32ms});
    ASSERT_EQ(d.switches.size(), 1u);
    EXPECT_EQ(d.switches[0].size, (PixelSize{1536, 960}));
    EXPECT_EQ(d.log.back(),
              "risoluzione adattiva per l'encoder: 100% → 80% (1536×960, 32.0 ms per immagine, "
              "45 fps)");
    // Locked tiers stay where they are.
    d.adaptation.lockTiers(d.sched.monotonicNow());
    // 40 ms is well over the limit of 22.2 ms and twenty seconds outlast the hold, so the lock
    // alone keeps the tier.
    for (int i = 0; i < 20; ++i) d.run({.rtt = 0.01, .encoded = 30, .frameTime = 40ms});
    EXPECT_EQ(d.switches.size(), 1u);
}

}  // namespace
}  // namespace kv
