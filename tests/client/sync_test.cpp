// Profiles shared by two computers of one account through the cloud database, on one SQLite
// file that both open (sync_netns_test.cpp runs the same cases on PostgreSQL from two network
// namespaces).

#include <gtest/gtest.h>

#include "client/fixture.h"
#include "client/sync_record.h"
#include "security/security_event.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::Computer;
using test::names;

class ProfileSyncAcrossComputers : public ::testing::Test {
  protected:
    // A store of the account as one computer opens it.
    std::shared_ptr<cloud::Storage> storage() {
        return cloud::makeSqliteStorage((dir / "cloud.sqlite").string());
    }

    template <class F>
    bool until(F done) {
        return test::runUntil(s, done);
    }

    // Lets every pending read and write of the model end.
    void settle(ConnectionManager& m) {
        ASSERT_TRUE(until([&] { return m.pullEnded() && !m.pushBusy(); }));
    }

    // The state the record holds, through a database of its own.
    std::optional<ProfileSync::State> recorded() {
        return test::readSyncRecord(s, storage(), Bytes(32, 9));
    }

    void writeRecord(const std::string& payload) {
        test::writeSyncRecord(s, storage(), Bytes(32, 9), payload);
    }

    test::VirtualScheduler s;
    test::TempDir dir;
};

TEST_F(ProfileSyncAcrossComputers, ANewProfileReachesTheOtherAtItsNextStartAfterItsOwn) {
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
    ma->removeProfile(office);
    settle(*ma);
    mb.reset();
    mb = b.start(false);
    settle(*mb);
    EXPECT_EQ(names(mb->profiles()), (std::vector<std::string>{"Casa di B", "Studio"}));
    EXPECT_TRUE(mb->deletedProfiles().contains(office));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles, mb->profiles());
}

TEST_F(ProfileSyncAcrossComputers, ADamagedRecordKeepsTheLocalListAndIsReplaced) {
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
    for (const std::string& damaged :
         {std::string("%%% not base64"), base64Encode(asBytes(R"({"profiles":[]})"))}) {
        SCOPED_TRACE(damaged);
        writeRecord(damaged);
        auto m = a.start(false);
        settle(*m);
        EXPECT_EQ(names(m->profiles()), std::vector<std::string>{"Studio"});
        auto state = recorded();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->profiles, m->profiles());
    }
    // One bad profile among good ones costs that profile only.
    writeRecord(valid);
    auto m = a.start(false);
    settle(*m);
    EXPECT_EQ(names(m->profiles()), (std::vector<std::string>{"Studio", "Salvo"}));
}

TEST_F(ProfileSyncAcrossComputers, WithSyncOffNothingIsReadOrWritten) {
    Computer a(s, storage());
    Computer b(s, storage());
    {
        auto m = a.start(false);
        m->addProfile("Studio", "studio.local");
        settle(*m);
    }
    const auto before = recorded();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(b.defaults.setBool("iCloudSync", false));
    auto m = b.start(false);
    m->addProfile("Solo qui", "x.local");
    settle(*m);
    EXPECT_EQ(names(m->profiles()), std::vector<std::string>{"Solo qui"});
    EXPECT_EQ(recorded(), before);
}

TEST_F(ProfileSyncAcrossComputers, APushAskedBeforeThePullEndedNeverLandsFirst) {
    Computer a(s, storage());
    Computer b(s, storage());
    {
        auto m = a.start(false);
        m->addProfile("Studio", "studio.local");
        settle(*m);
    }
    // B changes its list before its pull has read anything.
    auto m = b.start(false);
    ASSERT_FALSE(m->pullEnded());
    m->addProfile("Portatile", "p.local");
    settle(*m);
    EXPECT_EQ(names(m->profiles()), (std::vector<std::string>{"Portatile", "Studio"}));
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(names(state->profiles), (std::vector<std::string>{"Portatile", "Studio"}));
}

TEST_F(ProfileSyncAcrossComputers, DuplicatesPinnedToDifferentComputersStayApart) {
    Computer a(s, storage());
    Computer b(s, storage());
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
    settle(*m);
    m->saveProfile(pinnedTo(2));
    settle(*m);
    EXPECT_EQ(m->profiles().size(), 2u);
    m.reset();
    auto again = a.start(false);
    settle(*again);
    EXPECT_EQ(again->profiles().size(), 2u);
    EXPECT_TRUE(again->deletedProfiles().empty());
    auto state = recorded();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles.size(), 2u);
}

}  // namespace
}  // namespace kv::client
