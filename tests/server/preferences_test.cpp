/*
 * Runs Preferences over real files in a temporary folder: the identity, the trusted devices, the
 * stored switches and the autostart entry. Each start() builds a new object on the same stores, so
 * calling it again stands for a restart that sees what the earlier run saved. Many tests plant a
 * file first, start, and then compare three things: what the object holds, what is on disk and
 * what was set aside. Dates come from a virtual clock, so they are exact and move only when a test
 * advances it.
 */
#include "server/preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/storage/temp_dir.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::permissions;
using test::readText;
using test::writeText;

// Every system-log line as "category: message".
struct RecordingLog final : SystemLog {
    std::vector<std::string> lines;
    void write(LogLevel, std::string_view, std::string_view category,
               std::string_view message) override {
        lines.push_back(std::string(category) + ": " + std::string(message));
    }
};

// Files named "<name>.unreadable-..." in the folder, by content.
std::vector<std::string> setAsideContents(const fs::path& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(name + ".unreadable-"))
            out.push_back(readText(entry.path()));
    return out;
}

class PreferencesTest : public testing::Test {
  protected:
    // A fixed start makes dates predictable: after a 5 s advance, a new record must be dated
    // 800'000'005.
    void SetUp() override { clock.setWallStart(Date{800'000'000}); }

    std::unique_ptr<Preferences> start() {
        return std::make_unique<Preferences>(clock, defaults, launch, dir);
    }
    Bytes fingerprint(const Preferences& p) { return p.identity()->publicKey().fingerprint(); }
    // Reads the disk rather than the object under test, so comparing it with trustedDevices()
    // shows whether a change was saved. The file must exist and decode, because the result is
    // dereferenced directly.
    std::vector<TrustedDevice> devicesInFile() {
        return *json::decode<std::vector<TrustedDevice>>(
            toBytes(readText(dir / "trusted-devices.json")));
    }

    // Declared first because the paths below are built from it, and so destroyed last, after the
    // members that use them. The data folder is only named here: tests that plant files in it
    // before the first start must create it themselves.
    test::TempDir tmp;
    test::VirtualScheduler clock;
    UserDefaults defaults{tmp / "config/korvaline/defaults.json"};
    LaunchAtLogin launch{tmp / "config/autostart/korvaline.desktop"};
    fs::path dir = tmp / "data/Korvaline";
    Bytes fpA = Bytes(32, 0xAA), fpB = Bytes(32, 0xBB);
};

TEST_F(PreferencesTest, FirstStartCreatesAPrivateIdentityTheNextStartReads) {
    auto first = start();
    ASSERT_TRUE(first->identity());
    EXPECT_EQ(permissions(dir), 0700u);
    EXPECT_EQ(permissions(dir / "identity"), 0600u);
    // Starting without devices must not create an empty list file.
    EXPECT_FALSE(pathExists(dir / "trusted-devices.json"));
    EXPECT_TRUE(first->trustedDevices().empty());
    const Bytes fp = fingerprint(*first);
    const std::string stored = readText(dir / "identity");
    // Ends the first run, so the fingerprint below can come only from the file.
    first.reset();

    EXPECT_EQ(fingerprint(*start()), fp);
    EXPECT_EQ(readText(dir / "identity"), stored) << "an identity that loads is never rewritten";
}

TEST_F(PreferencesTest, DamagedIdentityIsSetAsideAndReplaced) {
    const Bytes original = fingerprint(*start());
    // Cut off after the comma, so it is not valid JSON. Its exact text must survive in the
    // set-aside copy.
    writeText(dir / "identity", "{\"secureEnclave\":false,");
    const Bytes replaced = fingerprint(*start());
    EXPECT_NE(replaced, original);
    EXPECT_EQ(setAsideContents(dir, "identity"),
              std::vector<std::string>{"{\"secureEnclave\":false,"});
    EXPECT_EQ(permissions(dir / "identity"), 0600u);
    // A third start must load the replacement, showing that a new identity is made once and not at
    // every start.
    EXPECT_EQ(fingerprint(*start()), replaced);
}

TEST_F(PreferencesTest, AnIdentityThatIsThereButCannotBeReadIsNeverReplaced) {
    // The temporary object is dropped at once; it is needed only to leave a valid identity file to
    // copy.
    start();
    const std::string stored = readText(dir / "identity");
    writeText(tmp / "kept-identity", stored);
    RecordingLog log;

    // Each fixture leaves something at the name that reads as a failure, not as "none".
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(tmp / "kept-identity", p); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"oversized file",
         [](const fs::path& p) {
             // One byte over the limit. Growing the file with resize_file avoids building content
             // of that size in memory.
             writeText(p, "x");
             fs::resize_file(p, kMaxReadSize + 1);
         }},
    };
    for (const auto& [name, plant] : cases) {
        const fs::path file = tmp / (std::string("identity-") + name);
        plant(file);
        // The caller gets no identity instead of a new one, since a new key would have a different
        // fingerprint from the one still stored. Nothing is moved aside either, unlike the damaged
        // file above.
        auto loaded = Preferences::loadOrCreateIdentity(file, clock, log);
        EXPECT_FALSE(loaded) << name;
        EXPECT_TRUE(pathExists(file)) << name;
        EXPECT_TRUE(setAsideContents(tmp.path(), file.filename().string()).empty()) << name;
    }
    // Checks the link itself and then its target: neither may have been replaced or written
    // through.
    EXPECT_TRUE(fs::is_symlink(tmp / "identity-symbolic link"));
    EXPECT_EQ(readText(tmp / "kept-identity"), stored);
    // These failures are told by the empty result alone, not by the system log.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(PreferencesTest, AnIdentityThatCannotBeSavedServesThisRunAndIsLogged) {
    // The file's name reads as missing, but the temporary name beside it is too long to create.
    const fs::path file = dir / std::string(250, 'i');
    // Linux file names are commonly limited to 255 bytes, so 250 leaves room for only 5 more. With
    // the folder already there, the name's length is what makes the save fail.
    fs::create_directories(dir);
    RecordingLog log;
    auto loaded = Preferences::loadOrCreateIdentity(file, clock, log);
    // The identity is still returned although nothing reached the disk; the single log line is the
    // sign that it will not last.
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(pathExists(file));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("storage: identità non salvata")) << log.lines[0];
}

TEST_F(PreferencesTest, AddingAKnownDeviceAgainReplacesItsRecordDateAndKey) {
    auto prefs = start();
    int changes = 0;
    QObject::connect(prefs.get(), &Preferences::trustedDevicesChanged, [&] { ++changes; });

    prefs->addTrustedDevice("iPhone", fpA);
    prefs->addTrustedDevice("iPad", fpB);
    // Copied now, because adding the same fingerprint again replaces the record and its key.
    const Bytes oldKey = *prefs->trustedDevices()[0].accessKey;
    clock.advance(5s);
    prefs->addTrustedDevice("iPhone di Anna", fpA);
    // Three adds give three signals: replacing a record counts as a change too.
    EXPECT_EQ(changes, 3);

    const auto& devices = prefs->trustedDevices();
    ASSERT_EQ(devices.size(), 2u);
    // The replaced record moves to the end. The order was phone, tablet; after the phone is added
    // again it is tablet, phone, with the new name, date and key.
    EXPECT_EQ(devices[0].name, "iPad");
    EXPECT_EQ(devices[1].name, "iPhone di Anna");
    EXPECT_EQ(devices[1].addedAt, Date{800'000'005});
    ASSERT_TRUE(devices[1].accessKey);
    EXPECT_EQ(devices[1].accessKey->size(), 32u);
    EXPECT_NE(*devices[1].accessKey, oldKey);
    EXPECT_EQ(prefs->trustedAccessKeys(),
              (std::vector<Bytes>{*devices[0].accessKey, *devices[1].accessKey}));
    EXPECT_TRUE(prefs->isTrusted(fpA));
    // 31 of the 32 matching bytes: a prefix of a trusted fingerprint must not count as trusted.
    EXPECT_FALSE(prefs->isTrusted(Bytes(31, 0xAA)));

    EXPECT_EQ(permissions(dir / "trusted-devices.json"), 0600u);
    EXPECT_EQ(devicesInFile(), devices);
    // A copy, since devices refers into the object that the next line destroys.
    const auto saved = devices;
    prefs.reset();
    EXPECT_EQ(start()->trustedDevices(), saved);
}

TEST_F(PreferencesTest, AccessKeyIsMadeOnceAndOnlyForTrustedDevices) {
    ASSERT_TRUE(ensurePrivateDirectory(dir));
    // A record with a null key, a fractional date and an unknown field must still load.
    writeText(dir / "trusted-devices.json", R"([{"name":"Mac","fingerprint":")" +
                                                base64Encode(fpA) +
                                                R"(","addedAt":12.5,"accessKey":null,"extra":1}])");
    auto prefs = start();
    ASSERT_EQ(prefs->trustedDevices().size(), 1u);
    // Loading leaves the missing key missing; it is made when accessKey() first asks for it.
    EXPECT_FALSE(prefs->trustedDevices()[0].accessKey);
    EXPECT_TRUE(prefs->trustedAccessKeys().empty());

    int changes = 0;
    QObject::connect(prefs.get(), &Preferences::trustedDevicesChanged, [&] { ++changes; });
    const auto key = prefs->accessKey(fpA);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(devicesInFile()[0].accessKey, key);

    // With the file gone, any save would bring it back, so its absence below shows that the second
    // call for fpA and the one for the unknown fpB wrote nothing.
    fs::remove(dir / "trusted-devices.json");
    EXPECT_EQ(prefs->accessKey(fpA), key);
    EXPECT_FALSE(prefs->accessKey(fpB));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(pathExists(dir / "trusted-devices.json")) << "nothing new, nothing written";
}

TEST_F(PreferencesTest, RevokeRewritesTheFileAndKeepsRecordsWithoutKeysWithoutKeys) {
    ASSERT_TRUE(ensurePrivateDirectory(dir));
    // Here the accessKey field is absent altogether, not null as in the test above.
    const std::string original = R"([{"name":"A","fingerprint":")" + base64Encode(fpA) +
                                 R"(","addedAt":1},{"name":"B","fingerprint":")" +
                                 base64Encode(fpB) + R"(","addedAt":2.25}])";
    writeText(dir / "trusted-devices.json", original);
    auto prefs = start();

    // No record has this fingerprint, so both stay. The file must not gain the field either, not
    // even as null.
    prefs->revokeTrustedDevice({"?", Bytes(32, 0xCC), Date{0}, std::nullopt});
    EXPECT_EQ(prefs->trustedDevices().size(), 2u);
    EXPECT_EQ(readText(dir / "trusted-devices.json").find("accessKey"), std::string::npos);
    EXPECT_EQ(devicesInFile(), prefs->trustedDevices());

    // Name, date and key all differ from the stored record: the fingerprint alone decides which
    // one is removed.
    prefs->revokeTrustedDevice({"another name", fpA, Date{99}, Bytes(32, 1)});
    ASSERT_EQ(prefs->trustedDevices().size(), 1u);
    EXPECT_EQ(prefs->trustedDevices()[0].name, "B");
    EXPECT_EQ(devicesInFile(), prefs->trustedDevices());
}

TEST_F(PreferencesTest, OneBadElementIsSkippedAndTheFileKeptAside) {
    ASSERT_TRUE(ensurePrivateDirectory(dir));
    // Four elements: A and C are valid, the second has no addedAt, and B has a number where its
    // key should be. B is dropped whole rather than loaded without a key.
    const std::string original =
        R"([{"name":"A","fingerprint":")" + base64Encode(fpA) + R"(","addedAt":1},)" +
        R"({"name":"no date","fingerprint":"AAAA"},)" + R"({"name":"B","fingerprint":")" +
        base64Encode(fpB) + R"(","addedAt":2,"accessKey":7},)" + R"({"name":"C","fingerprint":")" +
        base64Encode(Bytes(32, 0xCC)) + R"(","addedAt":3}])";
    writeText(dir / "trusted-devices.json", original);

    auto prefs = start();
    ASSERT_EQ(prefs->trustedDevices().size(), 2u);
    EXPECT_EQ(prefs->trustedDevices()[0].name, "A");
    EXPECT_EQ(prefs->trustedDevices()[1].name, "C");
    // The whole original is kept, because the rewritten list no longer holds the skipped records.
    EXPECT_EQ(setAsideContents(dir, "trusted-devices.json"), std::vector<std::string>{original});
    // The list is already rewritten by the load, before any device is added or revoked.
    EXPECT_EQ(devicesInFile(), prefs->trustedDevices());
    prefs.reset();
    EXPECT_EQ(start()->trustedDevices().size(), 2u);
}

TEST_F(PreferencesTest, UndecodableTrustedFileIsSetAsideBeforeTheNextWrite) {
    ASSERT_TRUE(ensurePrivateDirectory(dir));
    // Two ways to be undecodable: text that is not JSON, and valid JSON that is an object instead
    // of a list.
    for (const char* content : {"not json", R"({"name":"A"})"}) {
        // In the second round this overwrites the valid list saved by the first, so each round
        // starts from a bad file.
        writeText(dir / "trusted-devices.json", content);
        auto prefs = start();
        EXPECT_TRUE(prefs->trustedDevices().empty());
        prefs->addTrustedDevice("new", fpA);
        ASSERT_EQ(devicesInFile().size(), 1u);
        EXPECT_EQ(devicesInFile()[0].name, "new");
        clock.advance(1s);
    }
    EXPECT_EQ(setAsideContents(dir, "trusted-devices.json"),
              (std::vector<std::string>{"not json", R"({"name":"A"})"}));
}

TEST_F(PreferencesTest, SwitchesDefaultToTrueAndAreStoredAsBooleans) {
    // A string under a switch's key counts as no value, so the switch reads as its default, true,
    // and not as false.
    defaults.setString(Preferences::kCloudNotificationsKey, "no");
    auto prefs = start();
    EXPECT_TRUE(prefs->allowVPN());
    EXPECT_TRUE(prefs->cloudNotifications());
    EXPECT_TRUE(prefs->showStatusInMenubar());

    std::vector<bool> told;
    QObject::connect(prefs.get(), &Preferences::allowVPNChanged,
                     [&](bool v) { told.push_back(v); });
    prefs->setAllowVPN(false);
    // Setting the same value again must not signal, so told holds a single false.
    prefs->setAllowVPN(false);
    prefs->setCloudNotifications(true);
    EXPECT_EQ(told, std::vector<bool>{false});

    // A second reader on the same file sees what was saved, not what the shared defaults object
    // holds in memory.
    UserDefaults reread(defaults.file());
    EXPECT_EQ(reread.boolValue(Preferences::kAllowVPNKey), false);
    EXPECT_EQ(reread.boolValue(Preferences::kCloudNotificationsKey), true)
        << "written on every set, even without a change";
    // Reading a switch that was never set must not store its default.
    EXPECT_FALSE(reread.contains(Preferences::kShowStatusInMenubarKey));

    prefs->setShowStatusInMenubar(false);
    EXPECT_FALSE(start()->showStatusInMenubar());
}

TEST_F(PreferencesTest, LaunchAtLoginFollowsTheAutostartEntry) {
    auto prefs = start();
    EXPECT_FALSE(prefs->launchAtLogin());
    prefs->setLaunchAtLogin(true);
    // The fixture's launch is the same object Preferences was given, so this looks at the system's
    // side of the switch.
    EXPECT_TRUE(launch.isEnabled());
    EXPECT_TRUE(start()->launchAtLogin());
    prefs->setLaunchAtLogin(false);
    EXPECT_FALSE(launch.isEnabled());

    // An entry that cannot be written: the switch falls back to the system's state.
    writeText(tmp / "not-a-folder", "");
    // The parent is a regular file, so no entry can be created beneath it.
    LaunchAtLogin broken(tmp / "not-a-folder/korvaline.desktop");
    Preferences failing(clock, defaults, broken, dir);
    std::vector<bool> told;
    QObject::connect(&failing, &Preferences::launchAtLoginChanged,
                     [&](bool v) { told.push_back(v); });
    failing.setLaunchAtLogin(true);
    EXPECT_FALSE(failing.launchAtLogin());
    // Observers hear true when the switch is set and then false once the entry could not be
    // written, so they end on the real state.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kv
