/*
 * Checks that coroutines waiting on a callback-style operation go on with its value, or are
 * destroyed when every copy of the callback is dropped. Each case runs pass(), which awaits
 * step(), which awaits awaitable(), with an operation that calls, copies or drops its completion.
 * The scheduler is then destroyed along with whatever it still holds, and only after that does the
 * test look at what the coroutines left in Seen.
 */
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "support/virtual_scheduler.h"
#include "traversal/awaitable.h"

namespace kv::traversal {
namespace {

using namespace std::chrono_literals;
using Done = std::function<void(int)>;
using Start = std::function<void(Done)>;

// What the coroutines leave behind: their frames' locals (expired once a frame is destroyed),
// what the step got and how often the pass went past its co_await.
struct Seen {
    // Weak, so that watching a frame's local does not keep it alive.
    std::weak_ptr<int> stepFrame, passFrame;
    std::optional<int> result;
    int passEnds = 0;
};

// Writes through the caller's reference, so the Seen behind it must outlive the coroutine's start.
// Adding one shows that the value came through this step: 7 from the operation becomes 8 in the
// pass.
QCoro::Task<int> step(Start start, std::weak_ptr<int>& frame) {
    auto local = std::make_shared<int>(0);
    frame = local;
    const int value = co_await awaitable<int>(std::move(start));
    co_return value + 1;
}

// A check awaiting a step, started and let go as the remote-access model starts its checks.
QCoro::Task<> pass(Start start, Seen& seen) {
    auto local = std::make_shared<int>(0);
    seen.passFrame = local;
    seen.result = co_await step(std::move(start), seen.stepFrame);
    // Reached only when the step returned a value; an abandoned chain leaves the count at 0.
    ++seen.passEnds;
}

enum class Ends { callsLater, callsAtOnce, callsTwice, copyGoesThenCalls, dropsAtOnce, quits };

struct Case {
    const char* name;
    Ends ends;
    std::optional<int> result;  // none: abandoned, the pass never goes on
};

const Case kCases[] = {
    {"called from a later task", Ends::callsLater, 8},
    {"called before start returns", Ends::callsAtOnce, 8},
    {"called twice: the first counts", Ends::callsTwice, 8},
    {"a copy goes, another is called", Ends::copyGoesThenCalls, 8},
    {"dropped before start returns", Ends::dropsAtOnce, std::nullopt},
    {"dropped with the queue at quit", Ends::quits, std::nullopt},
};

TEST(Awaitable, EndsTheAwaitingChainWhetherTheOperationCompletesOrIsDropped) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // On the heap so that the test can destroy it, queued tasks included, before it checks the
        // frames.
        auto s = std::make_unique<test::VirtualScheduler>();
        Queue& main = s->mainQueue();
        Done kept;
        Seen seen;
        pass(
            [&](Done done) {
                switch (c.ends) {
                    case Ends::callsLater:
                        main.postAfter(1s, [done] { done(7); });
                        break;
                    case Ends::callsAtOnce:
                        done(7);
                        break;
                    case Ends::callsTwice:
                        main.postAfter(1s, [done] {
                            done(7);
                            // Must have no effect: if it counted, the result would be 10 or the
                            // pass would end twice.
                            done(9);
                        });
                        break;
                    case Ends::copyGoesThenCalls:
                        // Two copies now exist. The one in the 1 s task goes uncalled, which must
                        // not abandon the chain while this one remains.
                        kept = done;
                        main.postAfter(1s, [done] {});
                        // The exchange empties the outer variable before the call, so no copy of
                        // the completion outlives this task.
                        main.postAfter(2s, [&kept] { std::exchange(kept, nullptr)(7); });
                        break;
                    case Ends::dropsAtOnce:
                        break;
                    case Ends::quits:
                        // An hour is far beyond the 5 s the test advances, so this task is still
                        // queued when the scheduler goes, and its copy of the completion goes with
                        // it.
                        main.postAfter(1h, [done] { done(7); });
                        break;
                }
            },
            seen);
        s->advance(5s);
        // Has to precede the checks: in the quit case this is what drops the last completion.
        s.reset();
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.passEnds, c.result ? 1 : 0);
        EXPECT_TRUE(seen.stepFrame.expired()) << "the step's frame is left suspended";
        EXPECT_TRUE(seen.passFrame.expired()) << "the pass's frame is left suspended";
    }
}

}  // namespace
}  // namespace kv::traversal
