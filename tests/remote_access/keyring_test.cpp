// Remote access while the keyring refuses: the account key of the cloud and the QUIC identity
// live there, and a locked or missing keyring answers every call with a password prompt.

#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/cloud/memory_storage.h"
#include "platform/keychain/keyring_gate.h"
#include "platform/keychain/memory_keychain.h"
#include "remote_access/live_services.h"

namespace kv::remote_access {
void PrintTo(const RemoteAccessManager::StepState& state, std::ostream* out);
namespace {

using namespace std::chrono_literals;

const std::string kKeyringText =
    "Il portachiavi è bloccato o non disponibile: sbloccalo (o crealo) e riprova.";

class KeyringRefusedTest : public ::testing::Test {
  protected:
    using Step = RemoteAccessManager::Step;
    using State = RemoteAccessManager::StepState;

    KeyringRefusedTest() {
        defaults->setInteger(RemoteAccessManager::kExternalPortKey, 45000);
        defaults->setBool(RemoteAccessManager::kEnabledKey, true);
        // No keyring to store into: each save is a creation prompt the person dismisses.
        keychain.failSaves = true;
        router->natPMPAddress = router->stunHost = "203.0.113.7";
        router->natPMPGrants = 45000;
    }
    ~KeyringRefusedTest() override {
        manager.reset();
        s.advance(1h);
    }

    RemoteAccessManager& make() {
        RemoteAccessManager::ServerFunctions f;
        f.internalPort = [] { return std::uint16_t{51920}; };
        // The QUIC identity could not be stored in the same keyring.
        f.quic = [] { return std::optional<RemoteAccessManager::QuicEndpoint>(); };
        f.accessKeys = [] { return std::vector<Bytes>{test::key(1)}; };
        f.extraKeys = [] { return std::vector<Bytes>(); };
        f.report = [](const std::string&, const std::string&, bool) {};
        f.controller = [] { return std::optional<std::string>(); };
        f.controllerTag = [] { return std::optional<std::string>(); };
        f.controllerPaused = [] { return false; };
        f.screenLocked = [] { return false; };
        f.quicSocket = [] { return std::shared_ptr<net::DatagramPort>(); };
        f.retryQuic = [this] { ++quicRetries; };
        manager = std::make_unique<RemoteAccessManager>(
            RemoteAccessManager::Environment{s, *defaults, router, cloud, sleep, "Model-1",
                                             [this](const std::string& l) { lines.push_back(l); },
                                             gate},
            IdentityPublic{Bytes(65, 4), Bytes(2592, 7)}, "Studio", std::move(f));
        return *manager;
    }

    std::size_t linesStarting(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    test::VirtualScheduler s;
    test::TempDir tmp;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(tmp / "defaults.json");
    std::shared_ptr<test::FakeRouter> router = std::make_shared<test::FakeRouter>(s);
    std::shared_ptr<test::FakeSleep> sleep = std::make_shared<test::FakeSleep>();
    test::MemoryKeychain keychain;
    // As the program builds it: the cloud's account key through the gate of the keyring.
    std::shared_ptr<KeyringGate> gate = std::make_shared<KeyringGate>(s);
    GatedKeychain gated{keychain, gate};
    std::shared_ptr<cloud::CloudDatabase> database = std::make_shared<cloud::CloudDatabase>(
        s, cloud::makeMemoryStorage(), std::make_shared<cloud::KeychainAccountKey>(gated, true));
    std::shared_ptr<RemoteCloud> cloud = makeLiveRemoteCloud(s, database);
    std::vector<std::string> lines;
    int quicRetries = 0;
    std::unique_ptr<RemoteAccessManager> manager;
};

TEST_F(KeyringRefusedTest, NoPromptWithinAMinuteTheChecksNameTheKeyringAndTheLogStaysShort) {
    make().start();
    s.advance(1s);
    // The keyring, not QUIC's port nor the account, is what the person must see to.
    EXPECT_EQ(manager->stepState(Step::punch), State::failed(kKeyringText));
    EXPECT_EQ(manager->stepState(Step::publish), State::failed(kKeyringText));
    const int saves = keychain.calls;
    EXPECT_GE(saves, 1);

    // The signalling loop reads the cloud every 1.5 s; none of it reaches the keyring for a minute.
    s.advance(58s);
    EXPECT_EQ(keychain.calls, saves);
    // Then the waits grow: 1, 2, 4, 8, 16 and 30 minutes, a look and a store each.
    s.advance(1h);
    EXPECT_LE(keychain.calls, saves + 2 * 6);
    const std::string readFailed = "lettura richieste dal cloud fallita: " + kKeyringText;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), readFailed), 1);
    EXPECT_GE(linesStarting(readFailed + " \u2026 (ripetuto "), 1u);
    // Every ten minutes: the count, the maintenance pass's failure and the loop's line again.
    EXPECT_LE(lines.size(), 30u);
    // Only the person's passes ask for the QUIC identity again, not the background ones.
    EXPECT_EQ(quicRetries, 1);

    // The person made a keyring and asks for a new check: it goes at once, and works.
    keychain.failSaves = false;
    manager->refresh(false);
    s.advance(1s);
    EXPECT_EQ(quicRetries, 2);
    EXPECT_EQ(manager->stepState(Step::publish).kind, State::Kind::ok);
    EXPECT_FALSE(gate->refusing());
    // With the keyring working, QUIC is off for a reason of its own, as the loop's next look at
    // the punched path says.
    s.advance(21s);
    EXPECT_EQ(manager->stepState(Step::punch).text,
              "Il canale QUIC del computer non è attivo (porta UDP 51920 occupata?).");
    // The reads work again: the last count went out and no failure came after it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), readFailed), 1);
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [&](const std::string& l) { return l.starts_with(readFailed); });
    ASSERT_NE(last, lines.rend());
    EXPECT_TRUE(last->starts_with(readFailed + " \u2026 (ripetuto "));
}

}  // namespace
}  // namespace kv::remote_access
