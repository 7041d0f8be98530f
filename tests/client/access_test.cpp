// Access requests and cooldowns on virtual time: what starts a request, its code, the stored
// cooldown with its reminder, and whose control counts as another device's.

#include <gtest/gtest.h>

#include <set>

#include "client/fixture.h"
#include "security/security_event.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::advert;
using test::Computer;
using Request = ConnectionManager::AccessRequest;

// Pure helpers of ConnectionManager are checked on tables of values, and the stored cooldown is
// then followed through a manager built by the Computer fixture. Starting a cooldown writes its
// end into the defaults and schedules a reminder, and clearing takes both away. The virtual clock
// moves only when a test advances it, so the second at which a note appears can be checked
// exactly. The key and the identifier built here must match the ones the manager uses, or the
// checks look in the wrong place.
std::string cooldownKey(const MacProfile& p) { return "accessCooldown." + uuidText(p.id); }
std::string reminderID(const MacProfile& p) { return "cooldown-end-" + uuidText(p.id); }

TEST(AccessCode, SixDigitsFromEveryDrawBelowTheLastWholeMillion) {
    // 2^32 is not a multiple of a million: draws from 4 294 000 000 up would favour codes
    // below 967 296, so they are drawn again.
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases{
        {0, "000000"},
        {7, "000007"},
        {999'999, "999999"},
        {1'000'000, "000000"},
        {4'293'999'999u, "999999"},
        {4'294'000'000u, std::nullopt},
        {4'294'967'295u, std::nullopt},
    };
    // The code is the draw's remainder by a million, padded to six digits: 7 gives 000007 and 1
    // 000 000 gives 000000 again. An empty result asks for another draw.
    for (const auto& [draw, code] : cases)
        EXPECT_EQ(ConnectionManager::accessCodeFromDraw(draw), code) << draw;

    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string c = ConnectionManager::makeAccessCode();
        ASSERT_EQ(c.size(), 6u);
        EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
        seen.insert(c);
    }
    // Fifty draws out of a million rarely collide even once, so a bound of 46 distinct codes
    // tolerates four repeats and still catches a generator that keeps returning the same few.
    EXPECT_GT(seen.size(), 45u) << "codes repeat: not random";
}

TEST(AccessCooldown, TheWaitGrowsWithTheRefusalsAndTheTextSaysItsMinutes) {
    // Counts below one wait as long as the first refusal, 120 s, and from the fifth on the wait
    // stays at an hour.
    const std::vector<std::pair<std::int64_t, std::int64_t>> waits{
        {-1, 120}, {0, 120}, {1, 120}, {2, 300}, {3, 600}, {4, 1800}, {5, 3600}, {9, 3600}};
    for (const auto& [count, seconds] : waits)
        EXPECT_EQ(ConnectionManager::accessCooldownWait(count), seconds) << count;
    // The argument is the count of refusals, not the minutes: 3 refusals wait 600 s, which the
    // text gives as 10 minutes.
    EXPECT_EQ(ConnectionManager::accessDeniedText(3),
              "Richiesta d'accesso rifiutata sul computer: potrai riprovare tra 10 minuti.");
    EXPECT_EQ(ConnectionManager::accessDeniedText(0),
              "Richiesta d'accesso rifiutata sul computer: potrai riprovare tra 2 minuti.");
    EXPECT_EQ(ConnectionManager::accessDeniedText(9),
              "Richiesta d'accesso rifiutata sul computer: potrai riprovare tra 60 minuti.");
}

TEST(AccessCooldown, OtherControllerIsNobodyWithoutANameOrWithOurOwnTag) {
    using S = std::optional<std::string>;
    struct Case {
        S name, tag, own, expected;
    };
    // Only two equal tags prove that the controller is this device. When either tag is missing the
    // name is still reported, while an empty name counts as no name at all.
    const std::vector<Case> cases{
        {std::nullopt, "a", "b", std::nullopt}, {"", "a", "b", std::nullopt},
        {"Anna", "a", "a", std::nullopt},       {"Anna", "a", "b", "Anna"},
        {"Anna", std::nullopt, "b", "Anna"},    {"Anna", "a", std::nullopt, "Anna"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::otherController(c.name, c.tag, c.own), c.expected)
            << c.name.value_or("-") << " " << c.tag.value_or("-") << " " << c.own.value_or("-");
}

TEST(AccessCooldown, ARefusalStoresItsEndAndItsReminderAndClearingRemovesBoth) {
    test::VirtualScheduler s;
    s.setWallStart(Date::fromSince1970(1'800'000'000));
    Computer c(s);
    auto m = c.start();
    m->addProfile("Studio", "studio.local");
    const MacProfile p = m->profiles()[0];
    const Request request{p.id, "123456", s.clock().wallNow(), true};

    // Without its profile nothing is stored, cleared or scheduled.
    m->startAccessCooldown({QUuid::createUuid(), "123456", s.clock().wallNow(), true});
    m->clearAccessCooldown({QUuid::createUuid(), "123456", s.clock().wallNow(), true});
    EXPECT_EQ(m->cooldownSignal(), 0);
    EXPECT_TRUE(m->pendingNotifications().pendingIdentifiers().empty());

    m->startAccessCooldown(request);  // the start count: one refusal
    // No virtual time has passed yet, so the end is the wall start plus the first wait of 120 s.
    EXPECT_EQ(c.defaults.doubleValue(cooldownKey(p)), 1'800'000'120.0);
    EXPECT_EQ(m->cooldownSignal(), 1);
    EXPECT_EQ(m->pendingNotifications().pendingIdentifiers(),
              std::vector<std::string>{reminderID(p)});
    // The reminder is due exactly at the stored end: nothing after 119 s, one note at 120 s.
    s.advance(119s);
    EXPECT_TRUE(c.notes.posted.empty());
    s.advance(1s);
    ASSERT_EQ(c.notes.posted.size(), 1u);
    EXPECT_EQ(c.notes.posted[0].identifier, reminderID(p));
    EXPECT_EQ(c.notes.posted[0].title, "Connessione di nuovo possibile");
    EXPECT_EQ(c.notes.posted[0].body, "Puoi chiedere di nuovo l'accesso a «Studio».");
    EXPECT_EQ(c.notes.posted[0].sound, NotificationSound::standard);
    EXPECT_EQ(c.notes.posted[0].urgency, NotificationUrgency::critical);

    m->startAccessCooldown(request);
    m->clearAccessCooldown(request);
    EXPECT_FALSE(c.defaults.contains(cooldownKey(p)));
    EXPECT_TRUE(m->pendingNotifications().pendingIdentifiers().empty());
    // The signal rises by one at each change: the first start, the second start and the clearing.
    EXPECT_EQ(m->cooldownSignal(), 3);
    s.advance(200s);
    EXPECT_EQ(c.notes.posted.size(), 1u);
}

TEST(AccessCooldown, AtStartRunningCooldownsGetTheirRemindersBackAtLeastASecondAhead) {
    test::VirtualScheduler s;
    s.setWallStart(Date::fromSince1970(1'800'000'000));
    Computer c(s);
    std::vector<MacProfile> list;
    {
        // This manager only creates the profiles and is gone at the end of the block. The defaults
        // belong to the Computer, so the next start finds the same profiles and the cooldowns
        // written in between.
        auto first = c.start();
        first->addProfile("Quasi", "a");
        first->addProfile("Scaduto", "b");
        first->addProfile("Lungo", "c");
        list = first->profiles();
    }
    // The three ends lie 0.4 s ahead, 1000 s in the past and 600 s ahead. The last is stored as an
    // integer, so a start must read both number forms.
    ASSERT_TRUE(c.defaults.setDouble(cooldownKey(list[0]), 1'800'000'000.4));
    ASSERT_TRUE(c.defaults.setDouble(cooldownKey(list[1]), 1'799'999'000.0));
    ASSERT_TRUE(c.defaults.setInteger(cooldownKey(list[2]), 1'800'000'600));
    auto m = c.start();
    auto pending = m->pendingNotifications().pendingIdentifiers();
    // The identifiers contain random profile ids, so both lists are sorted before they are
    // compared.
    std::sort(pending.begin(), pending.end());
    std::vector<std::string> expected{reminderID(list[0]), reminderID(list[2])};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pending, expected);
    // The end at 0.4 s has already passed here, yet the note waits for the full second that a
    // restored reminder is given at least.
    s.advance(999ms);
    EXPECT_TRUE(c.notes.posted.empty());
    s.advance(1ms);
    ASSERT_EQ(c.notes.posted.size(), 1u);
    EXPECT_EQ(c.notes.posted[0].body, "Puoi chiedere di nuovo l'accesso a «Quasi».");
    // The clock now stands at 601 s, past the end of the long cooldown. The expired one never
    // posts, so the total is two.
    s.advance(600s);
    EXPECT_EQ(c.notes.posted.size(), 2u);
}

}  // namespace
}  // namespace kv::client
