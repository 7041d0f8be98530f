/*
 * Compares each line with the last one let through and holds back equal ones, counting them until
 * a summary is due.
 */
#include "platform/storage/repeated_lines.h"

namespace kv {

std::string RepeatedLines::summary(std::string_view line, std::uint64_t repeats) {
    return std::string(line) + " \u2026 (ripetuto " + std::to_string(repeats) +
           (repeats == 1 ? " volta)" : " volte)");
}

std::vector<std::string> RepeatedLines::take(std::string_view line) {
    std::vector<std::string> out;
    const ContinuousTime now = clock_.continuousNow();
    if (last_ && *last_ == line) {
        ++held_;
        // Checked only when a repeat arrives, as there is no timer; the interval runs from the
        // last line or summary given out.
        if (now - since_ >= kSummaryEvery) {
            out.push_back(summary(line, held_));
            held_ = 0;
            since_ = now;
        }
        return out;
    }
    // The first showing is not counted: A, A, A, B ends with A's summary for 2 repeats, then B.
    if (last_ && held_ > 0) out.push_back(summary(*last_, held_));
    out.emplace_back(line);
    last_ = std::string(line);
    held_ = 0;
    since_ = now;
    return out;
}

std::optional<std::string> RepeatedLines::end() {
    std::optional<std::string> out;
    if (last_ && held_ > 0) out = summary(*last_, held_);
    last_.reset();
    held_ = 0;
    return out;
}

}  // namespace kv
