/*
 * Covers the runtime layer: the Base64 and hex codecs, the virtual scheduler other tests rely on,
 * the repeating timer, and the Qt scheduler with its real threads. Virtual-time tests move the
 * clock by hand and compare exact orders. Those on real queues use runSync or an atomic flag to
 * learn that work is done, and allow for real delays. The last two deal with the scheduler's end
 * while work is in flight, and with queues that wait for one another in opposite directions.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/runtime/bytes.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/runtime/sync_wait.h"
#include "support/virtual_scheduler.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(Base64, RoundTripsAndRejectsEveryNonCanonicalForm) {
    // Lengths 0 to 6 pass through each remainder modulo 3 twice or more, and so through no, one
    // and two padding characters.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto text = base64Encode(asBytes(s));
        auto back = base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(asString(*back), s);
    }
    EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
    // Besides wrong padding, spaces, line breaks and the URL alphabet, this includes unused bits
    // that are not zero. In "Zm9=" the 9 has the value 61, binary 111101, whose last two bits
    // belong to no byte; "Zm8=" with 60 is the canonical form.
    for (const char* bad : {"Zm8", "Zm8==", "Zm=8", "Z===", "Zm9=", "Zm8 ", "Zm\n8=", "Zm-_", "====", "Zh=="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    // The same faults before the last group of four, where the decoder takes its fast path.
    for (const char* bad :
         {"Zm8=Zm9v", "Zm==Zm9v", "Zm 8Zm9v", "Z-9vYmFy", "Zm9vYm\x80y", "Zm9\0YmFy", "====Zm9v"}) {
        // The length is given explicitly because one of the strings contains a NUL, at which a
        // plain conversion would stop.
        EXPECT_FALSE(base64Decode(std::string_view(bad, 8))) << bad;
    }
    // Every byte value in every position, at lengths around the group size.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    // The remainders modulo 3 are 2, 0 and 1, so the long input also ends in each of the possible
    // ways.
    for (std::size_t n : {std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
        ByteView part = ByteView(all).first(n);
        EXPECT_EQ(base64Decode(base64Encode(part)), Bytes(part.begin(), part.end())) << n;
    }
    EXPECT_EQ(base64Encode(asBytes("Many hands make light work.")),
              "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu");
}

TEST(Hex, ParsesBothCasesAndRejectsOddOrForeignText) {
    // Upper and lower case are both read, and output is in lower case.
    EXPECT_EQ(toHex(*fromHex("00ffA0")), "00ffa0");
    EXPECT_FALSE(fromHex("0"));
    EXPECT_FALSE(fromHex("zz"));
}

// The tasks are posted out of order on two queues, and the log must follow due time, not the order
// of posting.
TEST(VirtualScheduler, RunsTasksInTimeOrderAcrossQueuesAndHonoursCancel) {
    test::VirtualScheduler s;
    auto q = s.makeSerialQueue("korvaline.peer");
    std::vector<std::string> log;
    s.mainQueue().postAfter(2s, [&] { log.push_back("main@2"); });
    q->postAfter(1s, [&] { log.push_back("peer@1"); });
    auto h = q->postAfter(1500ms, [&] { log.push_back("cancelled"); });
    s.mainQueue().post([&] { log.push_back("main@0"); });
    h.cancel();
    s.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"main@0", "peer@1"}));
    // The clock stops exactly at the requested time, not at the last task that ran.
    EXPECT_EQ(s.monotonicNow().time_since_epoch(), Duration(1s));
    s.advance(5s);
    EXPECT_EQ(log.back(), "main@2");
    // The cancelled task must not linger in the count either.
    EXPECT_EQ(s.pendingCount(), 0u);
}

// Sleep stands for a suspended machine: the monotonic clock stands still while continuous and wall
// time go on.
TEST(VirtualScheduler, SleepMovesContinuousAndWallTimeOnly) {
    test::VirtualScheduler s;
    auto mono = s.monotonicNow();
    auto wall = s.wallNow();
    s.sleep(10s);
    EXPECT_EQ(s.monotonicNow(), mono);
    EXPECT_EQ(s.continuousNow().time_since_epoch(), Duration(10s));
    EXPECT_DOUBLE_EQ((s.wallNow() - wall).count(), 10.0);
}

TEST(VirtualScheduler, ContinuousDelaysCountSleepAndFireOnWaking) {
    test::VirtualScheduler s;
    auto q = s.makeSerialQueue("korvaline.udp");
    std::vector<std::string> log;
    q->postAfterContinuous(10s, [&] { log.push_back("cont@10"); });
    // Given the same 10 s as the first task but counted on the monotonic clock, so the sleep below
    // separates the two.
    s.mainQueue().postAfter(10s, [&] { log.push_back("mono@10"); });
    q->postAfterContinuous(12s, [&] { log.push_back("cont@12"); });
    auto h = q->postAfterContinuous(1s, [&] { log.push_back("cancelled"); });
    h.cancel();
    s.advance(4s);
    EXPECT_TRUE(log.empty());
    s.sleep(7s);  // continuous time 11 s, monotonic 4 s
    // Due at 10 s, in the middle of the sleep from 4 s to 11 s, and run on waking. The 12 s task
    // still waits.
    EXPECT_EQ(log, (std::vector<std::string>{"cont@10"}));
    s.advance(1s);  // continuous 12 s
    EXPECT_EQ(log, (std::vector<std::string>{"cont@10", "cont@12"}));
    s.advance(5s);
    // Monotonic time is now 4 + 1 + 5 = 10 s, as the 7 s of sleep do not count.
    EXPECT_EQ(log.back(), "mono@10");
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(QtScheduler, ContinuousDelayFiresOnTheQueueThread) {
    QtScheduler s;
    auto q = s.makeSerialQueue("korvaline.test");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    // Adds 100, so a cancelled task that ran anyway could not be mistaken for one of the two
    // expected firings.
    auto cancelled = q->postAfterContinuous(20ms, [&] { fired += 100; });
    cancelled.cancel();
    q->postAfterContinuous(30ms, [&] {
        onQueue = q->isCurrent();
        ++fired;
    });
    q->postAfterContinuous(0ms, [&] { ++fired; });
    // Waits up to 500 × 10 ms = 5 s. The further 50 ms below give a surplus firing time to show
    // itself.
    for (int i = 0; i < 500 && fired.load() < 2; ++i) QThread::msleep(10);
    QThread::msleep(50);
    EXPECT_EQ(fired.load(), 2);
    EXPECT_TRUE(onQueue.load());
}

// Ten intervals pass but the task stops its own timer at the third, so stop has to work while the
// timer's task is running.
TEST(RepeatingTimer, FiresEveryIntervalAndStopsFromInsideItsTask) {
    test::VirtualScheduler s;
    RepeatingTimer timer;
    int fired = 0;
    timer.start(s.mainQueue(), 1s, [&] {
        if (++fired == 3) timer.stop();
    });
    s.advance(10s);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer.isRunning());
}

TEST(QtScheduler, SerialQueueRunsInOrderOnItsOwnThreadAndDelaysOnTheMonotonicClock) {
    QtScheduler s;
    auto q = s.makeSerialQueue("korvaline.test");
    // Written on the queue's thread without a lock. The test reads it after a runSync, which
    // returns once the posted tasks are done.
    std::vector<int> order;
    std::atomic<bool> offMain{true};
    for (int i = 0; i < 100; ++i)
        q->post([&, i] {
            order.push_back(i);
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) offMain = false;
        });
    auto start = s.clock().monotonicNow();
    MonoTime firedAt{};
    q->postAfter(30ms, [&] { firedAt = s.clock().monotonicNow(); });
    bool ranOnQueue = false;
    q->runSync([&] { ranOnQueue = q->isCurrent(); });
    EXPECT_TRUE(ranOnQueue);
    while (firedAt == MonoTime{}) std::this_thread::yield();
    EXPECT_GE(firedAt - start, Duration(30ms));
    q->runSync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(offMain);
}

TEST(QtScheduler, MainQueueRunsOnTheMainLoop) {
    QtScheduler s;
    auto q = s.makeSerialQueue("korvaline.test");
    bool ranOnMain = false;
    q->post([&] { s.mainQueue().post([&] { ranOnMain = s.mainQueue().isCurrent(); QCoreApplication::quit(); }); });
    // Blocks until the task on the main queue calls quit, so returning from here already shows
    // that the task ran.
    QCoreApplication::exec();
    EXPECT_TRUE(ranOnMain);
}

TEST(QtScheduler, ReleasingTheLastReferenceOnTheQueueItselfIsSafe) {
    QtScheduler s;
    auto q = s.makeSerialQueue("korvaline.test");
    std::atomic<bool> done{false};
    // The shared pointer is moved into the task, so the call to post needs a pointer of its own.
    Queue* raw = q.get();
    raw->post([q = std::move(q), &done]() mutable {
        // Drops the last reference on the queue's own thread, while the queue is running this
        // task. The next line still uses the closure, which must therefore survive the queue's
        // release.
        q.reset();
        done = true;
    });
    while (!done) std::this_thread::yield();
}

// Work still in flight when the scheduler ends: a completion on its way to the main queue and a
// timer pending there. What they hold is released, and the queue's thread has ended, by the time
// the scheduler is gone, so nothing of them can run into the process's exit.
TEST(QtScheduler, ItsEndReleasesWhatPendingAndLateWorkHolds) {
    // Counts destructions. It cannot be copied, so each object adds exactly one, however many
    // closures share it.
    struct Held {
        explicit Held(std::atomic<int>* r) : released(r) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { ++*released; }
        std::atomic<int>* released;
    };
    // Declared outside the block because they are still written while the scheduler is being
    // destroyed.
    std::atomic<int> released{0};
    std::atomic<bool> threadEnded{false};
    {
        QtScheduler s;
        // Due in an hour, so it never fires here. What it holds can be released just by the
        // scheduler's end.
        s.mainQueue().postAfter(1h, [held = std::make_shared<Held>(&released)] {});
        auto q = s.makeSerialQueue("korvaline.test");
        Queue* raw = q.get();
        Queue& main = s.mainQueue();
        std::atomic<bool> started{false};
        // The task is its queue's last owner, as a cloud call is once its caller is gone.
        raw->post([q = std::move(q), &main, &started, &threadEnded,
                   held = std::make_shared<Held>(&released)]() mutable {
            // Connected without a receiver object, so it runs directly in the thread that emits
            // finished, with no event loop needed to deliver it.
            QObject::connect(QThread::currentThread(), &QThread::finished,
                             [&threadEnded] { threadEnded = true; });
            started = true;
            // Keeps the task busy while the test thread leaves the block, so the post to the main
            // queue falls into the scheduler's destruction.
            std::this_thread::sleep_for(50ms);
            main.post([held] {});
            // From here on, the closure posted to the main queue is the last holder, and no main
            // loop runs to execute it.
            held.reset();
            q.reset();
        });
        while (!started) std::this_thread::yield();
    }
    // One from the timer that never fired and one from the late post.
    EXPECT_EQ(released.load(), 2);
    EXPECT_TRUE(threadEnded.load());
}

// One direction passes, whatever the order of the queues' creation; the first wait back, direct
// or through another queue, stops the program in checked builds (and only there: elsewhere the
// same calls return).
TEST(SyncWaits, TheFirstWaitAgainstTheDirectionSeenStopsTheProgram) {
    // The tests start threads, so each death test runs in a freshly started process rather than in
    // a plain fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto direct = [] {
        QtScheduler s;
        auto peer = s.makeSerialQueue("test.peer");
        auto capture = s.makeSerialQueue("test.capture");
        peer->runSync([&] { capture->runSync([] {}); });
        peer->runSync([&] { capture->runSync([] {}); });
        // Nothing is waiting at this moment, so the call would not deadlock. It is the opposite
        // direction from the two before it that stops the program.
        capture->runSync([&] { peer->runSync([] {}); });
    };
    const auto throughAnother = [] {
        QtScheduler s;
        auto a = s.makeSerialQueue("test.a");
        auto b = s.makeSerialQueue("test.b");
        auto c = s.makeSerialQueue("test.c");
        // Establishes that a waits for b and b for c. No queue has waited directly from a to c, so
        // the check has to follow the chain.
        a->runSync([&] { b->runSync([&] { c->runSync([] {}); }); });
        c->runSync([&] { a->runSync([] {}); });
    };
    // Without the checks the reversed waits simply return, so both sequences are run to show that
    // they finish.
    if (!syncWaitsChecked()) {
        direct();
        throughAnother();
        return;
    }
    EXPECT_DEATH(direct(), "test.capture waits synchronously for test.peer, which already waits");
    EXPECT_DEATH(throughAnother(), "test.c waits synchronously for test.a");
}
