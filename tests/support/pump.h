#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kv::test {

// Runs the main thread's events until `done` holds or the time is up; the limit only stops a
// broken test.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents();
        // The work under test runs on other threads and processes: leave them the CPU.
        QThread::usleep(200);
    }
    return true;
}

// Starts an operation and runs the main thread's events until its completion came; none when
// the time ran out first. The completion may come after that and is then dropped.
template <class R>
std::optional<R> awaitResult(const std::function<void(std::function<void(R)>)>& start,
                             std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto slot = std::make_shared<std::optional<R>>();
    start([slot](R r) { slot->emplace(std::move(r)); });
    pumpUntil([&] { return slot->has_value(); }, limit);
    return std::move(*slot);
}

}  // namespace kv::test
