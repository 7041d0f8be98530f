// Two computers of one account on a shared PostgreSQL server (run under
// scripts/with-postgres.sh): what the security monitor of one uploads reaches the security center
// of the other, as an alert and in its list.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/cloud/postgres_fixture.h"
#include "platform/storage/temp_dir.h"
#include "security/fakes.h"
#include "security/security_center.h"
#include "security/security_monitor.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using cloud::test::PgAccount;
using cloud::test::PgServer;

TEST(SecurityAcrossComputers, AnEventOnOneComputerAlertsTheOther) {
    if (!PgServer::available()) return;
    const PgAccount account = PgServer::createAccount();
    test::VirtualScheduler scheduler;
    cloud::PostgresOptions options;
    options.clock = &scheduler.clock();
    options.wakeOnNotify = false;
    auto computer = [&] {
        return std::make_shared<cloud::CloudDatabase>(
            scheduler, PgServer::storage(account, options),
            std::make_shared<cloud::StaticAccountKey>(Bytes(32, 5)));
    };

    // The second computer turns its alerts on.
    test::TempDir homeB;
    UserDefaults defaultsB{homeB / "defaults.json"};
    test::FakeNotifications notesB{scheduler.mainQueue()};
    SecurityCenter center(SecurityCenter::Services{scheduler, defaultsB, notesB, computer()});
    bool active = false;
    center.activate(true, [&] { active = true; });
    for (int i = 0; i < 100 && !active; ++i) scheduler.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(active);
    ASSERT_EQ(center.status(), SecurityCenter::kStatusActive);

    // The first one is attacked.
    test::TempDir homeA;
    test::RecordingLog log;
    test::FakeNotifications notesA{scheduler.mainQueue()};
    SecurityMonitor monitor(
        SecurityMonitor::Services{scheduler, log, &notesA, computer(), homeA.path()});
    monitor.record(SecurityEvent::Kind::authFailed, "203.0.113.9", "Tentativo di accesso bloccato",
                   "Da 203.0.113.9");

    auto alerted = [&] {
        for (const auto& n : notesB.posted)
            if (n.title == "Tentativo di accesso bloccato") return true;
        return false;
    };
    for (int i = 0; i < 600 && !alerted(); ++i) {
        scheduler.advance(std::chrono::milliseconds(250));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(alerted());
    bool refreshed = false;
    center.refresh([&] { refreshed = true; });
    for (int i = 0; i < 100 && !refreshed; ++i) scheduler.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(center.events().empty());
    EXPECT_EQ(center.events().front().title, "Tentativo di accesso bloccato");
}

}  // namespace
}  // namespace kv
