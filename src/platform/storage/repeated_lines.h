#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace kv {

// Keeps a log readable while something fails over and over: a line equal to the one before it is
// held back and counted. The count goes out as the held line followed by
// " … (ripetuto N volte)" when another line comes, when the failure ends (`end`), and every
// kSummaryEvery while the repeats go on, so the log still shows that the failure persists.
//
// One per kind of repeating line (lines that have a spacing of their own go around it). Not
// thread-safe: used on its writer's thread.
class RepeatedLines {
  public:
    static constexpr Duration kSummaryEvery = std::chrono::minutes(10);

    explicit RepeatedLines(const Clock& clock) : clock_(clock) {}

    // The lines to write for this one, in order: none while it repeats, the count of the
    // previous line's repeats (when any) and then the line itself when it differs.
    std::vector<std::string> take(std::string_view line);

    // The repeating condition is over: the count of what was held back, if anything was; the
    // next line is written whatever it is.
    std::optional<std::string> end();

    static std::string summary(std::string_view line, std::uint64_t repeats);

  private:
    const Clock& clock_;
    std::optional<std::string> last_;
    std::uint64_t held_ = 0;
    ContinuousTime since_{};
};

}  // namespace kv
