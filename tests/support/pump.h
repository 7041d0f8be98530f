#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <chrono>
#include <functional>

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

}  // namespace kv::test
