/*
 * Checks invite codes as plain text and keys first, then the store that hands them out and takes
 * them back. A code is normalized and turned into a key with a salt, and the store files the
 * invite under the ID of that key, so the fixture tests consume an invite by deriving the same ID
 * again. Expiry and pruning run on a virtual scheduler, and a counter on onChange shows which
 * calls tell the listener.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "protocol/knock.h"
#include "server/invite_code.h"
#include "server/locked_box.h"
#include "server/pairing_invites.h"
#include "support/vectors.h"
#include "support/virtual_scheduler.h"

namespace kv {

// Every member of the box compiles.
template class LockedBox<std::optional<Bytes>>;

namespace {

using namespace std::chrono_literals;
// Fixed bytes 00 to 1f, so that a derived key can be compared with a precomputed one and derived
// again from the code alone.
const Bytes kSalt = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}();

TEST(InviteCode, GeneratesTwoGroupsOfFiveAlphabetSymbols) {
    std::set<char> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string code = InviteCode::generate();
        ASSERT_EQ(code.size(), 11u);
        ASSERT_EQ(code[5], '-');
        for (std::size_t j = 0; j < code.size(); ++j) {
            if (j == 5) continue;
            ASSERT_NE(InviteCode::kAlphabet.find(code[j]), std::string_view::npos) << code;
            seen.insert(code[j]);
        }
        // The dash is all that normalizing removes from a generated code, which leaves the ten
        // symbols.
        EXPECT_EQ(InviteCode::normalize(code), code.substr(0, 5) + code.substr(6));
    }
    // 500 codes of ten symbols make 5000 draws. A symbol still unseen after that points to a
    // generator that cannot reach the whole alphabet.
    EXPECT_EQ(seen.size(), InviteCode::kAlphabet.size());
}

// Upper-casing comes before the filter on the alphabet, so one typed character may become two
// symbols or none. A dropped character leaves the code shorter: "ABCDE-FGH0K" keeps nine symbols.
TEST(InviteCode, NormalizesWithoutGuessingLookAlikes) {
    const struct {
        const char* typed;
        const char* normalized;
    } cases[] = {
        {"ABCDE-FGHJK", "ABCDEFGHJK"},
        {"abcde-fghjk", "ABCDEFGHJK"},
        {"ABCDEFGHJK", "ABCDEFGHJK"},
        {" abcde fghjk\n", "ABCDEFGHJK"},
        {"ABCDE-FGH0K", "ABCDEFGHK"},  // zero for O: dropped, not corrected
        {"ABCDE-FGH1K", "ABCDEFGHK"},  // one for I
        {"iloILO01", ""},
        {"straße", "STRASSE"},     // full upper-casing: ß becomes SS
        {"\xef\xac\x86x", "STX"},  // the ligature ﬆ
        {"\xc4\xb1", ""},          // dotless ı upper-cases to I, which is not a symbol
        {"\xff\xfe"
         "AB",
         "AB"},        // invalid UTF-8 is dropped
        {"ＡＢ", ""},  // full-width letters are not the ASCII symbols
    };
    for (const auto& c : cases) EXPECT_EQ(InviteCode::normalize(c.typed), c.normalized) << c.typed;
}

TEST(InviteCode, DerivesTheSameKeyFromEveryWayOfTypingIt) {
    // HKDF-SHA256("ABCDEFGHJK", salt 00..1f, "korvaline invite v1"), computed independently.
    const Bytes expected =
        test::hex("573a89eef64e7df0b8cbfb8bb9d90fac90e8d2570c2036d59c5d8e8a1c585bb3");
    for (const char* typed : {"ABCDE-FGHJK", "abcde-fghjk", "abcdefghjk", "ABCDE FGHJK"})
        EXPECT_EQ(InviteCode::deriveKey(typed, kSalt), expected) << typed;

    // The salt is part of the key, so an invite can be found again only with the salt it was
    // created with.
    EXPECT_NE(InviteCode::deriveKey("ABCDE-FGHJK", Bytes(32, 0xEE)), expected);
}

class PairingInvitesTest : public testing::Test {
  protected:
    void SetUp() override {
        scheduler.setWallStart(Date::fromSince1970(1'800'000'000));
        invites.onChange = [this] { ++changes; };
    }
    // Takes the path from a typed code to the ID that consume expects; consume is not given the
    // code itself.
    Bytes keyIDOf(const std::string& code) {
        return Knock::keyID(InviteCode::deriveKey(code, kSalt));
    }

    test::VirtualScheduler scheduler;
    // Declared after the scheduler it is built on, and therefore destroyed before it.
    PairingInvites invites{scheduler};
    int changes = 0;
};

TEST_F(PairingInvitesTest, ConsumeWorksOnceAndOnlyBeforeExpiry) {
    auto first = invites.create("Anna", kSalt);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(first.expires, scheduler.wallNow() + 600s);
    EXPECT_EQ(invites.activeKeys(), std::vector<Bytes>{InviteCode::deriveKey(first.code, kSalt)});

    scheduler.advance(599s);
    EXPECT_EQ(invites.consume(keyIDOf(first.code)), "Anna");
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(invites.consume(keyIDOf(first.code)));
    EXPECT_EQ(changes, 2) << "nothing changed, nobody is told";

    auto second = invites.create("Bruno", kSalt);
    // Lands between two limits: the invite expires after 600 s, but its pruning is due only at 601
    // s.
    scheduler.advance(600s + 500ms);
    EXPECT_TRUE(invites.activeKeys().empty()) << "expired keys stop opening at once";
    EXPECT_EQ(invites.active().size(), 1u) << "not pruned yet";
    const int before = changes;
    // The late attempt fails, yet it removes the expired invite, and that removal is the one
    // change counted.
    EXPECT_FALSE(invites.consume(keyIDOf(second.code)));
    EXPECT_EQ(changes, before + 1);
    EXPECT_TRUE(invites.active().empty());
}

TEST_F(PairingInvitesTest, CreatePrunesFirstAndTellsAboutBoth) {
    invites.create("Anna", kSalt);
    scheduler.advance(600s + 500ms);
    changes = 0;
    auto created = invites.create("Bruno", kSalt);
    // One call for dropping Anna's expired invite and one for adding Bruno's.
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(invites.active().size(), 1u);
    EXPECT_EQ(invites.active().begin()->second.createdBy, "Bruno");
    EXPECT_EQ(invites.active().begin()->first, keyIDOf(created.code));
}

TEST_F(PairingInvitesTest, UnusedInviteIsRemovedAfter601Seconds) {
    invites.create("Anna", kSalt);
    changes = 0;
    scheduler.advance(600s + 500ms);
    EXPECT_EQ(invites.active().size(), 1u);
    EXPECT_EQ(changes, 0);
    scheduler.advance(500ms);
    EXPECT_TRUE(invites.active().empty());
    EXPECT_EQ(changes, 1);
}

TEST_F(PairingInvitesTest, PruneWaitsOnTheClockThatCountsThroughSleep) {
    invites.create("Anna", kSalt);
    changes = 0;
    scheduler.sleep(700s);  // the monotonic clock stands still
    EXPECT_TRUE(invites.activeKeys().empty());
    // Only 60 s of monotonic time have passed since creation, so a timer on that clock would still
    // have 541 s to wait. The pruning must follow the time that went on during sleep.
    scheduler.advance(60s);
    EXPECT_TRUE(invites.active().empty());
    EXPECT_EQ(changes, 1);
}

TEST_F(PairingInvitesTest, PendingPruneDoesNothingOnceTheInvitesAreGone) {
    auto other = std::make_unique<PairingInvites>(scheduler);
    int otherChanges = 0;
    other->onChange = [&] { ++otherChanges; };
    other->create("Anna", kSalt);
    // Destroyed while its pruning is still pending. The 700 s below run past the due time, and the
    // task must not touch the freed object; the single change counted is the creation.
    other.reset();
    scheduler.advance(700s);
    EXPECT_EQ(otherChanges, 1);
}

TEST_F(PairingInvitesTest, LogsWhoCreatedItAndUntilWhen) {
    const auto log = storageDirectory() / "remote-access.log";
    std::error_code ignored;
    // Earlier invites may have written to the same log, and the check on the start of the text
    // needs this entry to come first. A file that does not exist is no error here.
    std::filesystem::remove(log, ignored);
    auto created = invites.create("Anna\n«x»", kSalt);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Worked out in the local zone and the system's short format, so the expected text holds on a
    // machine with other settings.
    const QTime expiry =
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(created.expires.since1970()))
            .toLocalTime()
            .time();
    // The line break in the name is expected as a backslash and an n, which keeps one entry on one
    // line.
    const std::string expected =
        "] invito creato da «Anna\\n«x»», valido fino alle " +
        QLocale::system().toString(expiry, QLocale::ShortFormat).toStdString() + "\n";
    EXPECT_TRUE(text.str().ends_with(expected)) << text.str();
    EXPECT_TRUE(text.str().starts_with(iso8601(scheduler.wallNow()))) << text.str();
}

}  // namespace
}  // namespace kv
