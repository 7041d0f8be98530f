// Profiles as values: their JSON, update stamps, duplicate merges, and the merge of the synced
// state.

#include <gtest/gtest.h>

#include "client/mac_profile.h"
#include "client/profile_sync.h"

namespace kv::client {
namespace {

// Checks profiles as plain values: small builders assemble them, and they then pass through the
// list and tombstone codecs, the stamping, the duplicate join and the merge of synced state. The
// builders take and return a profile by value, so calls nest and the argument stays as it was.
// Each call here draws a new random id, so two profiles with one name are still distinct; a test
// that needs two versions of one profile copies it. Dates are passed in, so stamps and tombstones
// compare exactly.
MacProfile profile(const char* name, std::vector<std::string> hosts = {}) {
    MacProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.hosts = std::move(hosts);
    return p;
}

MacProfile withService(MacProfile p, const char* service) {
    p.serviceName = service;
    return p;
}

// The byte is repeated 32 times, so equal numbers stand for one identity and different numbers,
// such as 1 and 2, for two computers.
MacProfile pinned(MacProfile p, std::uint8_t fingerprint) {
    p.pinnedFingerprint = Bytes(32, fingerprint);
    return p;
}

MacProfile stamped(MacProfile p, double at) {
    p.updatedAt = Date{at};
    return p;
}

// Keeps the object's own iteration order, so comparing the result with a list also fixes the order
// in which the encoder writes its keys.
std::vector<std::string> keysOf(const json::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(MacProfileJson, BareProfileHasOnlyItsRequiredKeysAndFullOneRoundTrips) {
    MacProfile bare = profile("Studio", {"studio.local"});
    const json::Json j = json::Codec<MacProfile>::encode(bare);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "name", "hosts", "port"}));
    // The id is stored in upper case without braces, whereas QUuid prints lower case with braces
    // by default; both conversions are part of the stored format.
    EXPECT_EQ(j["id"], bare.id.toString(QUuid::WithoutBraces).toUpper().toStdString());
    // The builder sets no port, so this is the default a new profile carries.
    EXPECT_EQ(j["port"], 51920);

    // A field the codec forgets shows up in the whole-value comparison below only if it is set
    // here, so a new optional field belongs in this profile too.
    MacProfile full = pinned(withService(profile("Studio", {"a", "b"}), "Studio"), 7);
    full.vnc = MacProfile::VNCSettings{"anna", 5901};
    // The half second checks that the fraction of a date survives the trip.
    full.updatedAt = Date{1000.5};
    full.lastConnected = Date{900};
    full.model = "Desktop";
    auto back = decodeProfileList(encodeProfileList({bare, full}));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->skipped.empty());
    EXPECT_EQ(back->profiles, (std::vector<MacProfile>{bare, full}));
}

TEST(MacProfileJson, BadElementsAreSkippedAndTheRestLoad) {
    const std::string good =
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Studio","hosts":["a"],"port":51920})";
    // One fault per element: no id, a malformed id, hosts as a string, a port above 65535, VNC
    // settings with nothing but a port, and a value that is not an object.
    const char* bad[] = {
        R"({"name":"NoId","hosts":[],"port":1})",
        R"({"id":"not-a-uuid","name":"x","hosts":[],"port":1})",
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC96400","name":"x","hosts":"a","port":1})",
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC96401","name":"x","hosts":[],"port":70000})",
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC96402","name":"x","hosts":[],"port":1,"vnc":{"port":5900}})",
        R"(42)",
    };
    for (const char* element : bad) {
        SCOPED_TRACE(element);
        // The bad element stands between two copies of the good one, so loading must go on after
        // it. The copies share an id and both count, hence two profiles: decoding does not join
        // duplicates.
        auto r = decodeProfileList(asBytes("[" + good + "," + element + "," + good + "]"));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->profiles.size(), 2u);
        EXPECT_EQ(r->skipped.size(), 1u);
        EXPECT_EQ(r->profiles[0].name, "Studio");
    }
    // Skipping works on elements alone. A root that is not an array, or text that is not JSON,
    // fails the whole decode instead of giving an empty list.
    EXPECT_FALSE(decodeProfileList(asBytes(R"({"profiles":[]})")).ok());
    EXPECT_FALSE(decodeProfileList(asBytes("[{")).ok());
}

// A list of hosts an older version let grow (a computer's welcome once filled it): the stored
// file, and a device's sync record, load with the first sane hosts and everything else intact.
TEST(MacProfileJson, AProfileWithTooManyHostsLoadsWithItsFirstSaneOnes) {
    MacProfile flooded = pinned(profile("Studio"), 7);
    // Around the one good name stand an empty one, one of 300 characters, longer than a DNS name
    // can be, and a repeat.
    flooded.hosts = {"", "studio.local", std::string(300, 'a'), "studio.local"};
    for (int i = 0; i < 100000; ++i) flooded.hosts.push_back("10.1." + std::to_string(i));
    const MacProfile sane = profile("Ufficio", {"192.168.1.20"});

    const auto check = [&](const std::vector<MacProfile>& loaded) {
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0].hosts.size(), kMaxProfileHosts);
        EXPECT_EQ(loaded[0].hosts[0], "studio.local");
        // The first generated host comes straight after the good name, so the empty, overlong and
        // repeated entries were dropped and took no place within the bound.
        EXPECT_EQ(loaded[0].hosts[1], "10.1.0");
        EXPECT_EQ(loaded[0].pinnedFingerprint, flooded.pinnedFingerprint);
        EXPECT_EQ(loaded[1], sane);
    };
    auto stored = decodeProfileList(encodeProfileList({flooded, sane}));
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->skipped.empty());
    check(stored->profiles);
    auto synced = ProfileSync::decodePayload(ProfileSync::payloadText({{flooded, sane}, {}}));
    ASSERT_TRUE(synced.ok());
    check(synced->state.profiles);

    // Joining two profiles of one computer keeps the bound too.
    MacProfile twin = withService(profile("Studio", stored->profiles[0].hosts), "Studio");
    MacProfile other = withService(profile("Studio", {"a", "b"}), "Studio");
    // Neither profile is pinned, so the first is the base. Its list is already at the bound, which
    // leaves no room for "a" and "b".
    auto merged = mergeDuplicates({twin, other}).profiles;
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].hosts, twin.hosts);
    EXPECT_EQ(ProfileSync::merge({twin, other}, {}, {}, Date{1}).profiles[0].hosts.size(),
              kMaxProfileHosts);
}

TEST(MacProfileJson, TombstonesAreAFlatArrayOfIdentifierAndDate) {
    const QUuid id = QUuid::createUuid();
    Tombstones t{{id, Date{12.5}}};
    const Bytes encoded = encodeTombstones(t);
    const std::string text(asString(encoded));
    // Id and date alternate in one array rather than in nested pairs, so a decoder has to take the
    // elements two at a time.
    EXPECT_EQ(text, "[\"" + id.toString(QUuid::WithoutBraces).toUpper().toStdString() + "\",12.5]");
    auto back = decodeTombstones(asBytes(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
    // An id without its date, a number in place of an id and an object each fail the whole decode;
    // unlike in a profile list, nothing is skipped.
    for (const char* bad : {"[\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"]", "[1,2]", "{}"})
        EXPECT_FALSE(decodeTombstones(asBytes(bad)).ok()) << bad;
}

TEST(ProfileStamps, OnlyARealChangeOrANewUnstampedProfileGetsNow) {
    const Date now{5000};
    MacProfile base = stamped(profile("Studio", {"a"}), 100);
    // Copies keep the id of base and so count as the same profile, while fresh and freshStamped
    // draw ids of their own and are new.
    MacProfile onlyStamp = stamped(base, 200);
    MacProfile connected = base;
    connected.lastConnected = Date{4000};
    MacProfile fresh = profile("New");
    MacProfile freshStamped = stamped(profile("Newer"), 300);
    // Here previous is the stored list and written the profile about to join it. Setting
    // lastConnected to 4000 is a change and gives 5000, while a differing stamp alone is kept, so
    // 200 stays 200.
    struct Case {
        const char* what;
        MacProfile written;
        std::vector<MacProfile> previous;
        std::optional<Date> expected;
    } cases[] = {
        {"unchanged", base, {base}, Date{100}},
        {"only the stamp differs", onlyStamp, {base}, Date{200}},
        {"lastConnected changed", connected, {base}, now},
        {"new without a stamp", fresh, {base}, now},
        {"new with a stamp", freshStamped, {base}, Date{300}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stampUpdatedAt(c.written, c.previous, now).updatedAt, c.expected) << c.what;
}

TEST(DuplicateProfiles, MergeByServiceOrNameUnlessVNCOrPinnedApart) {
    MacProfile byHand = profile("Studio", {"a", "b"});
    // Its own name differs on purpose: the match is between the service name here and the name of
    // byHand.
    MacProfile found = withService(profile("Other", {"b", "c"}), "Studio");
    found.lastConnected = Date{50};
    found.model = "Desktop";
    auto merged = mergeDuplicates({byHand, found});
    ASSERT_EQ(merged.profiles.size(), 1u);
    // With no pin on either side the first profile is the base. It keeps its id and name, and
    // takes the service name, date and model it lacks from the other.
    EXPECT_EQ(merged.profiles[0].id, byHand.id);
    EXPECT_EQ(merged.profiles[0].name, "Studio");
    EXPECT_EQ(merged.profiles[0].serviceName, "Studio");
    // The base's hosts come first and the other's new ones follow: a, b, then c, with the shared b
    // kept once.
    EXPECT_EQ(merged.profiles[0].hosts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(merged.profiles[0].lastConnected, Date{50});
    EXPECT_EQ(merged.profiles[0].model, "Desktop");
    // Each pair leads from the id that vanished to the id that took its place.
    EXPECT_EQ(merged.absorbed, (std::vector<std::pair<QUuid, QUuid>>{{found.id, byHand.id}}));

    // Only the second is pinned: it is the base, at the first one's position.
    MacProfile pinnedSecond = pinned(withService(profile("Studio"), "Studio"), 1);
    merged = mergeDuplicates({profile("Zeta"), byHand, pinnedSecond});
    ASSERT_EQ(merged.profiles.size(), 2u);
    EXPECT_EQ(merged.profiles[1].id, pinnedSecond.id);
    // The pinned profile had no hosts, so these come from the absorbed one: changing the base
    // loses no address.
    EXPECT_EQ(merged.profiles[1].hosts, (std::vector<std::string>{"a", "b"}));

    MacProfile vnc = profile("Studio");
    vnc.vnc = MacProfile::VNCSettings{"", 5900};
    EXPECT_EQ(mergeDuplicates({byHand, vnc}).profiles.size(), 2u);
    // The same pair in the other order, since the VNC profile must stay apart whichever comes
    // first.
    EXPECT_EQ(mergeDuplicates({vnc, byHand}).profiles.size(), 2u);
    EXPECT_EQ(mergeDuplicates({pinned(byHand, 1), pinned(found, 2)}).profiles.size(), 2u);
}

TEST(ProfileSyncState, NeedsBothKeysAndSkipsBadProfiles) {
    ProfileSync::State state{{profile("Studio")}, {{QUuid::createUuid(), Date{3}}}};
    auto back = ProfileSync::decodePayload(ProfileSync::payloadText(state));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->state, state);
    // The payload is Base64 text and has to stay on one line.
    EXPECT_EQ(ProfileSync::payloadText(state).find('\n'), std::string::npos);

    for (const char* bad :
         {R"({"profiles":[]})", R"({"deleted":[]})", R"({"profiles":{},"deleted":[]})",
          R"({"profiles":[],"deleted":[1]})", "[]"})
        EXPECT_FALSE(ProfileSync::decodeState(asBytes(bad)).ok()) << bad;
    EXPECT_FALSE(ProfileSync::decodePayload("not base64!").ok());

    // Both keys are present, so the state loads; the profile without an id is reported as skipped
    // instead of failing it.
    auto partial = ProfileSync::decodeState(asBytes(R"({"profiles":[{"name":"x"}],"deleted":[]})"));
    ASSERT_TRUE(partial.ok());
    EXPECT_TRUE(partial->state.profiles.empty());
    EXPECT_EQ(partial->skipped.size(), 1u);
}

TEST(ProfileSyncMerge, NewestVersionWinsAndTombstonesRemoveOlderProfiles) {
    const Date now{10000};
    MacProfile mine = stamped(profile("Mine"), 100);
    MacProfile shared = stamped(profile("Shared"), 100);
    MacProfile theirsNewer = stamped(shared, 101);
    theirsNewer.name = "Shared, renamed there";
    MacProfile other = stamped(profile("Theirs"), 50);

    // Arguments are the local profiles, the local tombstones, the other side's state and the
    // present date. Local order is kept and profiles unknown here go to the end.
    auto m = ProfileSync::merge({mine, shared}, {}, {{other, theirsNewer}, {}}, now);
    ASSERT_EQ(m.profiles.size(), 3u);
    EXPECT_EQ(m.profiles[0], mine);
    EXPECT_EQ(m.profiles[1], theirsNewer);  // at the local position
    EXPECT_EQ(m.profiles[2], other);

    // Equal dates, or none on either side: the local version stays.
    MacProfile sameDate = shared;
    sameDate.name = "x";
    // Both versions carry the date 100, so the other side needs a strictly later one to win.
    EXPECT_EQ(ProfileSync::merge({shared}, {}, {{sameDate}, {}}, now).profiles[0], shared);
    MacProfile unstamped = profile("u");
    MacProfile unstampedThere = unstamped;
    unstampedThere.name = "v";
    EXPECT_EQ(ProfileSync::merge({unstamped}, {}, {{unstampedThere}, {}}, now).profiles[0].name,
              "u");

    // Removed elsewhere at 150: older here goes, newer here survives; the tombstone stays.
    MacProfile changedLater = stamped(profile("Later"), 200);
    // The tombstone at 150 removes the profile stamped 100 and spares the one stamped 200. A
    // profile without a stamp falls even to a tombstone at 1.
    auto t = ProfileSync::merge(
        {shared, changedLater, unstamped}, {{shared.id, Date{10}}},
        {{}, {{shared.id, Date{150}}, {changedLater.id, Date{150}}, {unstamped.id, Date{1}}}}, now);
    ASSERT_EQ(t.profiles.size(), 1u);
    EXPECT_EQ(t.profiles[0].id, changedLater.id);
    // Both sides hold a tombstone for this id, at 10 and at 150; the later date is kept.
    EXPECT_EQ(t.deleted.at(shared.id), Date{150});
    EXPECT_EQ(t.deleted.at(changedLater.id), Date{150});
}

TEST(ProfileSyncMerge, DuplicatesJoinByServiceOrFingerprintButNeverAcrossPins) {
    const Date now{10000};
    MacProfile first = withService(profile("Studio", {"a", "b"}), "Studio");
    MacProfile second = pinned(withService(profile("Studio", {"c", "a"}), "Studio"), 1);
    auto m = ProfileSync::merge({profile("Zeta"), first, second}, {}, {}, now);
    ASSERT_EQ(m.profiles.size(), 2u);
    EXPECT_EQ(m.profiles[1].id, second.id);
    EXPECT_EQ(m.profiles[1].pinnedFingerprint, second.pinnedFingerprint);
    // The pinned second profile is the base, so its c and a lead and the first one's b is added.
    EXPECT_EQ(m.profiles[1].hosts, (std::vector<std::string>{"c", "a", "b"}));
    // The absorbed id gets a tombstone at the present date, so a device still holding an older
    // version of that profile drops it when it merges.
    EXPECT_EQ(m.deleted.at(first.id), now);

    MacProfile vnc = withService(profile("Studio"), "Studio");
    vnc.vnc = MacProfile::VNCSettings{"", 5900};
    EXPECT_EQ(ProfileSync::merge({first, vnc}, {}, {}, now).profiles.size(), 2u);

    // Without a service name: one pinned fingerprint is one computer, none is no key.
    EXPECT_EQ(ProfileSync::merge({pinned(profile("A"), 3), pinned(profile("B"), 3)}, {}, {}, now)
                  .profiles.size(),
              1u);
    // An equal name is not enough to join here, whereas mergeDuplicates above also matches by
    // name.
    EXPECT_EQ(ProfileSync::merge({profile("A"), profile("A")}, {}, {}, now).profiles.size(), 2u);

    // The same service pinned to different computers stays two profiles, with no tombstone.
    auto apart = ProfileSync::merge(
        {pinned(first, 1), pinned(withService(profile("S"), "Studio"), 2)}, {}, {}, now);
    EXPECT_EQ(apart.profiles.size(), 2u);
    EXPECT_TRUE(apart.deleted.empty());
}

}  // namespace
}  // namespace kv::client
