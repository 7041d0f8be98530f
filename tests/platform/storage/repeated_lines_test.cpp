/*
 * Feeds one RepeatedLines object a table of timed steps and checks which lines it hands back for
 * writing. take() receives a line while a failure lasts and end() closes the run; the virtual
 * scheduler lets long waits pass at once.
 */
#include "platform/storage/repeated_lines.h"

#include <gtest/gtest.h>

#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(RepeatedLines, ARepeatedLineIsWrittenOnceThenCounted) {
    test::VirtualScheduler s;
    RepeatedLines log(s);
    const std::string x = "lettura fallita: x";
    struct Step {
        Duration after;
        std::string line;  // empty: the failure ended
        Lines written;
    };
    // The rows build on each other. The first x is written and two are held back, so "altro"
    // brings a summary of 2. Later, y is written and repeated after 1 s, kSummaryEvery - 2 s and 1
    // s: together exactly kSummaryEvery, so the third repeat releases a summary of 3.
    const Step steps[] = {
        {0s, x, {x}},
        {2s, x, {}},
        {2s, x, {}},
        {2s, "altro", {RepeatedLines::summary(x, 2), "altro"}},
        {2s, "altro", {}},
        {2s, x, {RepeatedLines::summary("altro", 1), x}},
        {2s, "y", {"y"}},  // nothing was held back
        // A failure that goes on still shows, every ten minutes.
        {1s, "y", {}},
        {RepeatedLines::kSummaryEvery - 2s, "y", {}},
        {1s, "y", {RepeatedLines::summary("y", 3)}},
        {1s, "y", {}},
        {1s, "", {RepeatedLines::summary("y", 1)}},
        {1s, "y", {"y"}},  // a new failure
        {1s, "", {}},
    };
    for (const Step& step : steps) {
        s.advance(step.after);
        // Names the failing row by its virtual time in seconds.
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.elapsed()).count());
        if (step.line.empty()) {
            const auto summary = log.end();
            EXPECT_EQ(summary ? Lines{*summary} : Lines{}, step.written);
        } else {
            EXPECT_EQ(log.take(step.line), step.written);
        }
    }
    EXPECT_EQ(RepeatedLines::summary(x, 2), x + " \u2026 (ripetuto 2 volte)");
    EXPECT_EQ(RepeatedLines::summary(x, 1), x + " \u2026 (ripetuto 1 volta)");
}

}  // namespace
}  // namespace kv
