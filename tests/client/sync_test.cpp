// Profiles shared by two computers of one account through the cloud database: on one SQLite
// file that both open, and on a PostgreSQL server both reach (those cases need the server of
// scripts/with-postgres.sh, so a CTest entry of their own runs them there: tests/client).

#include <gtest/gtest.h>

#include <thread>

#include "client/fixture.h"
#include "platform/cloud/postgres_fixture.h"
#include "security/security_event.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::Computer;

// Runs the client model as one or two computers, changes profiles on one, and checks what a later
// start and the stored record hold. A start pulls the record, merges it with the local list and,
// with sync on, pushes what the record lacks. One virtual scheduler drives the computers and the
// fixture's own reader and writer, so model work moves on only while a helper advances it. Cases
// therefore settle a model before reading its list or letting another start depend on its push.
// The enum picks the store, and each case runs once per value.
enum class SyncBackend { sqlite, postgres };

class ProfileSyncAcrossComputers : public ::testing::TestWithParam<SyncBackend> {
  protected:
    void SetUp() override {
        if (GetParam() != SyncBackend::postgres) return;
        // A fatal failure here ends SetUp before an account is created and keeps the test body
        // from running, so a Postgres case without its server fails rather than being skipped.
        ASSERT_TRUE(cloud::test::PgServer::available());
        account_ = cloud::test::PgServer::createAccount();
    }

    // A store of the account as one computer opens it.
    std::shared_ptr<cloud::Storage> storage() {
        // Each call opens the same file anew, so two computers share data through the file and not
        // through a common storage object.
        if (GetParam() == SyncBackend::sqlite)
            return cloud::makeSqliteStorage((dir / "cloud.sqlite").string());
        cloud::PostgresOptions options;
        // The store takes its time from the scheduler that `until` advances, the same one the
        // models run on.
        options.clock = &s.clock();
        options.wakeOnNotify = false;
        return cloud::test::PgServer::storage(account_, options);
    }

    // Runs the model's work until `done` holds; the database works on threads of its own with a
    // real backend, so virtual time moves in small steps with short real pauses.
    template <class F>
    bool until(F done) {
        // At most 400 steps of 50 ms, which is 20 s of virtual time and at least 0.8 s of real
        // time.
        for (int i = 0; i < 400 && !done(); ++i) {
            s.advance(50ms);
            std::this_thread::sleep_for(2ms);
        }
        // Asked once more, so a condition met by the last step still counts.
        return done();
    }

    // Lets every pending read and write of the model end.
    void settle(ConnectionManager& m) {
        // Both halves are needed: a finished pull may still leave a push under way, and a change
        // made early waits for the pull.
        ASSERT_TRUE(until([&] { return m.pullEnded() && !m.pushBusy(); }));
    }

    // The state the record holds, through a database of its own.
    std::optional<ProfileSync::State> recorded() {
        cloud::CloudDatabase reader(s, storage(),
                                    std::make_shared<cloud::StaticAccountKey>(Bytes(32, 9)));
        std::optional<Result<cloud::Record, cloud::Error>> fetched;
        reader.fetchRecord(ProfileSync::recordID(), s.mainQueue(),
                           [&](Result<cloud::Record, cloud::Error> r) { fetched = std::move(r); });
        // The callback writes to a local by reference and arrives on the scheduler's main queue,
        // so the wait has to come before the result is read.
        EXPECT_TRUE(until([&] { return fetched.has_value(); }));
        // A failed fetch, a missing payload field and text that does not decode all give none, so
        // callers cannot tell them apart.
        if (!fetched || !*fetched) return std::nullopt;
        const auto* text = cloud::fieldAs<std::string>((*fetched)->encryptedValues, "payload");
        if (!text) return std::nullopt;
        auto state = ProfileSync::decodePayload(*text);
        if (!state) return std::nullopt;
        return state->state;
    }

    // Stores the payload unchecked, which lets a case plant damaged text. It uses the same key as
    // `recorded`, 32 bytes of 9.
    void writeRecord(const std::string& payload) {
        ProfileSync::Store store(
            std::make_shared<cloud::CloudDatabase>(
                s, storage(), std::make_shared<cloud::StaticAccountKey>(Bytes(32, 9))),
            s.mainQueue());
        std::optional<bool> ok;
        store.write(payload, [&](Result<void, cloud::Error> r) { ok = r.ok(); });
        ASSERT_TRUE(until([&] { return ok.has_value(); }));
        ASSERT_TRUE(*ok);
    }

    // Keeps list order, so comparisons also check where merged profiles land.
    static std::vector<std::string> names(const std::vector<MacProfile>& list) {
        std::vector<std::string> out;
        for (const MacProfile& p : list) out.push_back(p.name);
        return out;
    }

    test::VirtualScheduler s;
    test::TempDir dir;
    cloud::test::PgAccount account_;
};

TEST_P(ProfileSyncAcrossComputers, ANewProfileReachesTheOtherAtItsNextStartAfterItsOwn) {
    Computer a(s, storage());
    Computer b(s, storage());
    {
        auto mb = b.start(false);
        settle(*mb);
        mb->addProfile("Casa di B", "b.local");
        settle(*mb);
    }
    auto ma = a.start(false);
    settle(*ma);
    EXPECT_EQ(names(ma->profiles()), std::vector<std::string>{"Casa di B"});
    ma->addProfile("Studio", "studio.local");
    ma->addProfile("Ufficio", "10.0.0.4");
    settle(*ma);

    auto mb = b.start(false);
    settle(*mb);
    EXPECT_EQ(names(mb->profiles()), (std::vector<std::string>{"Casa di B", "Studio", "Ufficio"}));
    // What arrived is saved here too.
    EXPECT_EQ(decodeProfileList(*b.defaults.data("profiles"))->profiles, mb->profiles());

    // A removal there takes the profile away here at the next start.
    const QUuid office = ma->profiles()[2].id;
    // Index 2 is "Ufficio": the pulled "Casa di B" comes first, then the two added here in order.
    ma->removeProfile(office);
    settle(*ma);
    // Ends the old run first; assigning directly would build the new model while the old one was
    // still alive on the same computer.
    mb.reset();
    mb = b.start(false);
    settle(*mb);
    EXPECT_EQ(names(mb->profiles()), (std::vector<std::string>{"Casa di B", "Studio"}));
    // B never removed this profile itself, so the deletion must have come from the record.
    EXPECT_TRUE(mb->deletedProfiles().contains(office));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles, mb->profiles());
}

TEST_P(ProfileSyncAcrossComputers, ADamagedRecordKeepsTheLocalListAndIsReplaced) {
    Computer a(s, storage());
    {
        auto m = a.start(false);
        m->addProfile("Studio", "studio.local");
        settle(*m);
    }
    const std::string valid =
        base64Encode(asBytes(R"({"profiles":[{"name":"no id"},)"
                             R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Salvo",)"
                             R"("hosts":[],"port":51920}],"deleted":[]})"));
    // The second payload is sound base64 and JSON but has no "deleted" list.
    for (const std::string& damaged :
         {std::string("%%% not base64"), base64Encode(asBytes(R"({"profiles":[]})"))}) {
        SCOPED_TRACE(damaged);
        writeRecord(damaged);
        auto m = a.start(false);
        settle(*m);
        EXPECT_EQ(names(m->profiles()), std::vector<std::string>{"Studio"});
        // A state equal to the local list shows that the start wrote over the damaged payload.
        auto state = recorded();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->profiles, m->profiles());
    }
    // One bad profile among good ones costs that profile only.
    writeRecord(valid);
    auto m = a.start(false);
    settle(*m);
    // "Studio" stays although the record lacks it: absence alone is no removal, only an entry in
    // "deleted" is.
    EXPECT_EQ(names(m->profiles()), (std::vector<std::string>{"Studio", "Salvo"}));
}

TEST_P(ProfileSyncAcrossComputers, WithSyncOffNothingIsReadOrWritten) {
    Computer a(s, storage());
    Computer b(s, storage());
    {
        auto m = a.start(false);
        m->addProfile("Studio", "studio.local");
        settle(*m);
    }
    const auto before = recorded();
    // Without this, two unreadable records would compare equal at the end and prove nothing.
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(b.defaults.setBool("iCloudSync", false));
    auto m = b.start(false);
    m->addProfile("Solo qui", "x.local");
    settle(*m);
    EXPECT_EQ(names(m->profiles()), std::vector<std::string>{"Solo qui"});
    EXPECT_EQ(recorded(), before);
}

TEST_P(ProfileSyncAcrossComputers, APushAskedBeforeThePullEndedNeverLandsFirst) {
    Computer a(s, storage());
    Computer b(s, storage());
    {
        auto m = a.start(false);
        m->addProfile("Studio", "studio.local");
        settle(*m);
    }
    // B changes its list before its pull has read anything.
    auto m = b.start(false);
    // No scheduler step may come between the start and this change, or the pull could end first.
    ASSERT_FALSE(m->pullEnded());
    m->addProfile("Portatile", "p.local");
    settle(*m);
    EXPECT_EQ(names(m->profiles()), (std::vector<std::string>{"Portatile", "Studio"}));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    // A push sent before the pull would have replaced the record with "Portatile" alone and lost
    // "Studio".
    EXPECT_EQ(names(state->profiles), (std::vector<std::string>{"Portatile", "Studio"}));
}

TEST_P(ProfileSyncAcrossComputers, DuplicatesPinnedToDifferentComputersStayApart) {
    Computer a(s, storage());
    Computer b(s, storage());
    // Name and service name match while the id and the 32-byte fingerprint differ, so only the pin
    // tells the two computers apart.
    auto pinnedTo = [](std::uint8_t who) {
        MacProfile p;
        p.id = QUuid::createUuid();
        p.name = "Studio";
        p.serviceName = "Studio";
        p.pinnedFingerprint = Bytes(32, who);
        return p;
    };
    {
        auto m = a.start(false);
        m->saveProfile(pinnedTo(1));
        settle(*m);
    }
    auto m = b.start(false);
    // B must already hold A's "Studio" when it saves its own.
    settle(*m);
    m->saveProfile(pinnedTo(2));
    settle(*m);
    EXPECT_EQ(m->profiles().size(), 2u);
    m.reset();
    auto again = a.start(false);
    settle(*again);
    EXPECT_EQ(again->profiles().size(), 2u);
    // Folding the two into one would show here as a recorded deletion.
    EXPECT_TRUE(again->deletedProfiles().empty());
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProfileSyncAcrossComputers,
                         testing::Values(SyncBackend::sqlite, SyncBackend::postgres),
                         [](const auto& info) {
                             // Becomes the end of each test name, so a filter can select one
                             // backend.
                             return info.param == SyncBackend::sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace kv::client
