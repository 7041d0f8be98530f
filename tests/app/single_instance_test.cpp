// One copy per storage folder, with real locks and sockets in a folder of the test's own: a later
// start has the running copy show its window and ends; while that copy quits, the later one
// waits and takes over; a copy that died leaves nothing that stops the next.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "app/single_instance.h"
#include "platform/storage/temp_dir.h"
#include "support/pump.h"

namespace kv {
namespace {

using Outcome = SingleInstance::Outcome;

std::future<SingleInstance::Start> startElsewhere(const SingleInstance::Paths& paths) {
    return std::async(std::launch::async, [paths] { return SingleInstance::start(paths); });
}

bool ready(const std::future<SingleInstance::Start>& later) {
    return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(SingleInstance, ALaterStartRaisesTheRunningCopyOrTakesOverFromOneQuitting) {
    test::TempDir dir;
    const auto paths = SingleInstance::pathsFor(dir.path(), dir.path() / "data" / "Korvaline");
    auto first = SingleInstance::start(paths);
    ASSERT_EQ(first.outcome, Outcome::first) << first.error;
    bool quitting = false;
    int asked = 0;
    int raised = 0;
    auto server = std::make_unique<InstanceServer>(*first.instance, [&] {
        ++asked;
        if (quitting) return false;
        ++raised;
        return true;
    });

    auto second = startElsewhere(paths);
    ASSERT_TRUE(test::pumpUntil([&] { return ready(second); }));
    EXPECT_EQ(second.get().outcome, Outcome::raised);
    EXPECT_EQ(raised, 1);

    // Quitting: the later copy waits for the lock instead of ending.
    quitting = true;
    auto third = startElsewhere(paths);
    ASSERT_TRUE(test::pumpUntil([&] { return asked == 2; }));
    EXPECT_FALSE(test::pumpUntil([&] { return ready(third); }, std::chrono::milliseconds(300)))
        << "a start while the running copy quits must wait for it";
    server.reset();
    first.instance.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return ready(third); }));
    auto takenOver = third.get();
    ASSERT_EQ(takenOver.outcome, Outcome::first) << takenOver.error;
    EXPECT_EQ(raised, 1);

    // The copy that took over answers in its turn.
    InstanceServer next(*takenOver.instance, [&] { return ++raised > 0; });
    auto fourth = startElsewhere(paths);
    ASSERT_TRUE(test::pumpUntil([&] { return ready(fourth); }));
    EXPECT_EQ(fourth.get().outcome, Outcome::raised);
    EXPECT_EQ(raised, 2);
}

TEST(SingleInstance, CopiesOfOtherFoldersAndDeadCopiesDoNotCount) {
    test::TempDir dir;
    const auto paths = SingleInstance::pathsFor(dir.path(), dir.path() / "one");
    const auto other = SingleInstance::pathsFor(dir.path(), dir.path() / "two");
    EXPECT_NE(paths.lock, other.lock);
    EXPECT_NE(paths.socket, other.socket);
    // Without a runtime folder the names go into the storage folder.
    EXPECT_EQ(SingleInstance::pathsFor({}, dir.path() / "one").lock.parent_path(),
              dir.path() / "one");

    auto one = SingleInstance::start(paths);
    ASSERT_EQ(one.outcome, Outcome::first) << one.error;
    auto two = SingleInstance::start(other);
    EXPECT_EQ(two.outcome, Outcome::first) << two.error;
    one.instance.reset();

    // What a copy that was killed leaves: the lock file and a socket nobody listens on.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", paths.socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    auto again = SingleInstance::start(paths);
    EXPECT_EQ(again.outcome, Outcome::first) << again.error;
}

}  // namespace
}  // namespace kv
