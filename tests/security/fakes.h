/*
 * Records log lines and desktop notifications in memory, so that tests can read back what the
 * security code sent. Permission questions are answered through a queue, while posts and the badge
 * take effect at once.
 */
#pragma once

#include <string>
#include <functional>
#include <vector>

#include "platform/notifications/notification_center.h"
#include "platform/runtime/queue.h"
#include "platform/syslog/system_log.h"

namespace kv::test {

struct RecordingLog final : SystemLog {
    struct Line {
        LogLevel level;
        std::string subsystem, category, message;
    };
    std::vector<Line> lines;
    // The views are copied into strings because the caller's text may be gone by the time a test
    // reads the line.
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override {
        lines.push_back(
            {level, std::string(subsystem), std::string(category), std::string(message)});
    }
};

// Answers on the given queue, later, like the desktop's service does.
struct FakeNotifications final : NotificationCenter {
    explicit FakeNotifications(Queue& queue) : queue(queue) {}
    Queue& queue;
    NotificationAuthorization authorization = NotificationAuthorization::authorized;
    bool grants = true;
    int requests = 0;
    std::vector<LocalNotification> posted;
    std::int64_t badge = 0;

    void post(const LocalNotification& n) override { posted.push_back(n); }
    void withdraw(const std::string&) override {}
    void authorizationStatus(std::function<void(NotificationAuthorization)> done) override {
        // The answer is fixed when the question is asked: changing authorization afterwards
        // doesn't alter a reply already queued. requestAuthorization treats grants the same way.
        queue.post([done, a = authorization] { done(a); });
    }
    void requestAuthorization(std::function<void(bool)> done) override {
        ++requests;
        queue.post([done, g = grants] { done(g); });
    }
    void setBadgeCount(std::int64_t count) override { badge = count; }
    std::int64_t badgeCount() const override { return badge; }
};

}  // namespace kv::test
