// Connecting to a computer, pairing and the live session, on virtual time against a scripted
// computer in the server role.

#include <gtest/gtest.h>

#include <chrono>

#include "client/fixture.h"
#include "protocol/knock.h"
#include "security/security_event.h"

namespace kv::client::test {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionManager::Phase::Kind;

// Fills in only the name and the fingerprint. A test then adds the one route it is about (VPN
// hosts, a public address, a punch candidate), so that nothing else on the card can explain the
// result.
remote_access::RemoteEndpoint card(const Bytes& fingerprint) {
    remote_access::RemoteEndpoint c;
    c.macName = ScriptedMac::kName;
    c.fingerprint = fingerprint;
    return c;
}

// Holds one manager, one scripted computer and one virtual clock for a test. Tests that loop over
// a table of cases build their own scheduler, Computer and ScriptedMac inside the loop instead,
// because message counts, profiles and stored keys add up over the life of these objects and would
// leak from one case into the next.
class ConnectTest : public testing::Test {
  protected:
    // The work queued at start, such as the first read of the directory, is finished here so that
    // it cannot mix with what a test does. Tests that report a network path or an advertised
    // service start their own Computer with no argument to start().
    void SetUp() override {
        m = computer.start(false);
        sched.runUntilIdle();
    }

    // A profile for the scripted computer at `host`, selected; pinned to its fingerprint when
    // asked.
    QUuid addMac(const std::string& host = kHome, bool pinned = false) {
        m->addProfile("Ufficio", host);
        // This is a copy of the newest profile, which sits at the back of the list. Edits to it
        // reach the manager only through saveProfile.
        MacProfile p = m->profiles().back();
        if (pinned) {
            p.pinnedFingerprint = mac.fingerprint();
            m->saveProfile(p);
        }
        m->setSelectedID(p.id);
        // The route key is host and port together, so a dial to an address with no such entry
        // fails. Without a third argument the transport opens by itself; passing true leaves it
        // unopened until the test reports it ready.
        computer.network.route(host + ":51920", mac);
        return p.id;
    }
    const MacProfile& profile(const QUuid& id) {
        for (const auto& p : m->profiles())
            if (p.id == id) return p;
        // An absent profile ends the test with this message, where returning some default profile
        // would let later comparisons pass or fail for the wrong reason.
        throw std::runtime_error("no profile");
    }
    // Runs the work that is due at the current virtual time and moves no clock. Timeouts, pings
    // and delayed dials therefore happen only when a test calls advance.
    void run() { sched.runUntilIdle(); }
    // First pairing up to the code comparison on this side.
    void pairUpToComparison() {
        // Needs an unpinned, selected profile and a computer that does not trust this device. A
        // failed ASSERT in a helper returns from the helper alone, so the calling test goes on
        // with its next line.
        m->connect();
        run();
        ASSERT_TRUE(mac.awaitingDecision());
        ASSERT_EQ(m->pairingCode(), mac.pairingCode);
        mac.decide(true);
        run();
        ASSERT_TRUE(m->pairingNeedsConfirmation());
    }
    void connectPaired(const std::string& host = kHome) {
        // With the fingerprint pinned here and trust given there, neither side asks its user
        // anything and the hello follows the handshake directly. The welcome has to wait for that
        // hello. The count checked below is cumulative, so this helper fits only the first session
        // with `mac`.
        id = addMac(host, true);
        mac.trusts = true;
        m->connect();
        run();
        ASSERT_EQ(mac.count<msg::Hello>(), 1);
        mac.welcome();
        run();
        ASSERT_EQ(m->phase().kind, Kind::connected);
    }
    // The keyring account for an access key is derived from the computer's fingerprint and not
    // from the profile, so tests can check for a key even after the profile has changed.
    std::string accessAccount() const { return "access-" + base64Encode(mac.fingerprint()); }
    // A paired profile at two addresses, the scripted computer's and `other`'s, each transport
    // opening when the test says; connecting.
    void connectToTwoAddresses(ScriptedMac& other) {
        m->addProfile("Ufficio", "192.168.1.20");
        MacProfile p = m->profiles().back();
        p.hosts.push_back("10.0.0.5");
        // The pin covers both addresses, so `other` can receive a hello only by presenting the
        // same fingerprint as `mac`. Which of the two answers is then decided by the order of
        // opening alone.
        p.pinnedFingerprint = mac.fingerprint();
        m->saveProfile(p);
        m->setSelectedID(p.id);
        other.trusts = true;
        mac.trusts = true;
        computer.network.route("192.168.1.20:51920", mac, true);
        computer.network.route("10.0.0.5:51920", other, true);
        m->connect();
        run();
    }

    // Members are destroyed in reverse order, so the manager goes first, while the scripted
    // computer, the services in `computer` and the scheduler it was started with still exist. Keep
    // the scheduler first when adding members.
    VirtualScheduler sched;
    Computer computer{sched};
    ScriptedMac mac{sched};
    std::unique_ptr<ConnectionManager> m;
    QUuid id;
};

// Walks the whole pairing: the code appears on both sides, the computer approves, this side
// confirms, and only then are the pin saved and the hello sent. Each stage also checks that the
// later ones have not happened yet.
TEST_F(ConnectTest, FirstPairingComparesTheCodeThenPinsAndIsWelcomed) {
    id = addMac();
    m->connect();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connecting);
    ASSERT_TRUE(mac.pairingCode);
    EXPECT_EQ(m->pairingCode(), mac.pairingCode);
    EXPECT_FALSE(m->pairingNeedsConfirmation());
    // The user at the computer has 75 s, not the 12 s of a plain attempt.
    sched.advance(74s);
    EXPECT_EQ(m->phase().kind, Kind::connecting);

    mac.decide(true);
    run();
    EXPECT_TRUE(m->pairingNeedsConfirmation());
    EXPECT_EQ(m->pairingCode(), mac.pairingCode);
    // Approval at the computer is only half of the pairing. A hello sent at this point would open
    // a session with a computer whose code nobody has compared on this side.
    EXPECT_EQ(mac.count<msg::Hello>(), 0);
    // No limit while the user compares the codes.
    sched.advance(10min);
    EXPECT_EQ(m->phase().kind, Kind::connecting);

    m->confirmPairingCode();
    run();
    // The pin is written by the confirmation, before any welcome, so a session that fails to start
    // after this still leaves the profile paired.
    EXPECT_EQ(profile(id).pinnedFingerprint, mac.fingerprint());
    EXPECT_FALSE(m->pairingCode());
    ASSERT_EQ(mac.count<msg::Hello>(), 1);
    EXPECT_EQ(mac.last<msg::Hello>()->hello.protocolVersion, 2);
    EXPECT_EQ(mac.last<msg::Hello>()->hello.deviceName, ConnectionManager::deviceName());

    mac.welcome({"192.168.1.21", kHome});
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
    EXPECT_TRUE(m->connectedSince());
    EXPECT_EQ(m->macModel(), "Linux PC");
    // The announced list replaces the stored one in the computer's order. The address the user
    // typed appears once, because the computer listed it too; when it is missing from the list it
    // is appended at the end.
    EXPECT_EQ(profile(id).hosts, (std::vector<std::string>{"192.168.1.21", kHome}));
    EXPECT_TRUE(profile(id).lastConnected);
    EXPECT_TRUE(m->separateCursor());

    m->disconnect();
    run();
    EXPECT_EQ(m->phase().kind, Kind::idle);
    // A goodbye is owed here because a session existed. Leaving an attempt whose transport has not
    // opened sends nothing at all.
    EXPECT_EQ(mac.count<msg::Goodbye>(), 1);
}

// The welcome's profile update is announced with the session and written right after, so the
// write and its flush to disk are not on the way to "connected".
TEST_F(ConnectTest, AWelcomeIsAnnouncedFirstAndItsProfileWriteFollows) {
    // Opens the defaults file afresh on every call, so it sees what has reached the disk and not
    // what the manager holds in memory. A missing entry, an unreadable list and an absent profile
    // all give nullopt, as does a profile that has not been connected yet.
    const auto storedLastConnected = [&]() -> std::optional<Date> {
        UserDefaults stored(computer.home / "defaults.json");
        const auto data = stored.data(ConnectionManager::kProfilesKey);
        if (!data) return std::nullopt;
        auto reading = decodeProfileList(*data);
        if (!reading) return std::nullopt;
        for (const auto& p : reading->profiles)
            if (p.id == id) return p.lastConnected;
        return std::nullopt;
    };
    id = addMac(kHome, true);
    mac.trusts = true;
    // The outer optional tells whether the announcement was seen at all, the inner one what the
    // file held at that moment. With a single optional, a signal that was not emitted would look
    // the same as a date not yet written.
    std::optional<std::optional<Date>> storedAtAnnounce;
    // A lambda connected without a context object runs inside the emission itself, so the file is
    // read before the manager gets any further with the welcome.
    QObject::connect(m.get(), &ConnectionManager::changed, [&](ConnectionManager::Property p) {
        if (p == ConnectionManager::Property::phase && m->phase().kind == Kind::connected)
            storedAtAnnounce = storedLastConnected();
    });
    m->connect();
    run();
    mac.welcome();
    run();
    ASSERT_EQ(m->phase().kind, Kind::connected);
    ASSERT_TRUE(storedAtAnnounce);
    EXPECT_EQ(*storedAtAnnounce, std::nullopt);
    ASSERT_TRUE(profile(id).lastConnected);
    // Besides showing that the write does follow, this proves that the reader works: had it failed
    // to find or decode the file, the nullopt checked above would have meant nothing.
    EXPECT_EQ(storedLastConnected(), profile(id).lastConnected);
}

TEST_F(ConnectTest, PairedComputerGetsTheHelloAtOnceAndItsKeyIsKept) {
    connectPaired();
    EXPECT_EQ(mac.pairingCode, std::nullopt);
    const Bytes key(32, 7);
    mac.send(msg::AccessKey{key});
    run();
    ASSERT_TRUE(computer.keychain.items.contains(accessAccount()));
    // The keyring holds text, so the 32 raw bytes are stored as base64. The item is marked as not
    // synchronizable, and accessKey has to turn it back into the same bytes.
    EXPECT_EQ(computer.keychain.items[accessAccount()].text, base64Encode(key));
    EXPECT_FALSE(computer.keychain.items[accessAccount()].synchronizable);
    EXPECT_EQ(m->accessKey(mac.fingerprint()), key);

    // Reached next from outside, the knock made with that key opens the door.
    m->disconnect();
    run();
    mac.knockKey = key;
    m->connect();
    run();
    EXPECT_EQ(mac.knocks, 1);
    // No welcome is sent for this second connection. The key messages below are still acted on,
    // since the hello has gone out and that is what makes the computer's messages count.
    EXPECT_EQ(mac.count<msg::Hello>(), 2);

    // Sent again on every connection: only a new key reaches the keyring.
    const int saves = computer.keychain.saves;
    // The same key again must cost no keyring write, while a different one must cost exactly one
    // and replace the old value.
    mac.send(msg::AccessKey{key});
    run();
    EXPECT_EQ(computer.keychain.saves, saves);
    mac.send(msg::AccessKey{Bytes(32, 8)});
    run();
    EXPECT_EQ(computer.keychain.saves, saves + 1);
    EXPECT_EQ(m->accessKey(mac.fingerprint()), Bytes(32, 8));
}

// A paired computer whose welcome lists a great many addresses: the profile keeps a few, the
// user's own among them, and the next connect dials a bounded number at once, the others as
// earlier ones fail, and still gets through.
TEST_F(ConnectTest, AWelcomeListingManyAddressesLeavesAFewHostsDialledAFewAtOnce) {
    connectPaired();
    std::vector<std::string> listed;
    for (int i = 0; i < 2000; ++i)
        listed.push_back("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    mac.welcome(listed);
    run();
    std::vector<std::string> kept(listed.begin(), listed.begin() + kMaxAnnouncedHosts);
    kept.push_back(kHome);
    EXPECT_EQ(profile(id).hosts, kept);

    // The computer moved to a VPN address its card lists last.
    auto vpnCard = card(mac.fingerprint());
    for (int i = 0; i < 20; ++i) vpnCard.vpnHosts.push_back("100.64.0." + std::to_string(i));
    // Stamped with the current time, so that the card counts as freshly fetched and the connect
    // dials at once instead of reading the directory first.
    m->setRemoteEndpoints({{mac.fingerprint(), vpnCard}}, sched.wallNow());
    // With the old routes gone, each address but the last VPN one fails when dialled. The connect
    // gets through only if each failure makes room for the next address waiting.
    computer.network.routes.clear();
    computer.network.route("100.64.0.19:51920", mac);
    m->disconnect();
    run();
    computer.network.dialled.clear();
    m->connect();
    // Checked before anything runs: connect itself starts the first batch, and the limit holds
    // from that moment, not just once failures come in.
    EXPECT_EQ(computer.network.dialled.size(), ConnectionManager::kMaxDialsAtOnce);
    EXPECT_EQ(m->attempts().size(), ConnectionManager::kMaxDialsAtOnce);
    run();
    // Each address was tried once: the announced ones kept, the user's own, and the 20 on the
    // card. No virtual time has passed, so it was the failures and not a timer that released the
    // waiting dials.
    EXPECT_EQ(computer.network.dialled.size(), kept.size() + 20);
    EXPECT_EQ(computer.network.dialled.back(), "100.64.0.19:51920");
    ASSERT_EQ(mac.count<msg::Hello>(), 2);
    mac.welcome();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
}

// After the computer's approval but before the confirmation here, a welcome must not connect, an
// error must not show a notice and a key must not reach the keyring. Otherwise an unconfirmed
// computer could act as a paired one.
TEST_F(ConnectTest, NothingTheComputerSaysBeforeTheHelloCounts) {
    id = addMac();
    pairUpToComparison();
    mac.welcome();
    mac.send(msg::Error{"ciao"});
    mac.send(msg::AccessKey{Bytes(32, 1)});
    run();
    EXPECT_EQ(m->phase().kind, Kind::connecting);
    EXPECT_FALSE(m->notice());
    EXPECT_FALSE(computer.keychain.items.contains(accessAccount()));

    m->confirmPairingCode();
    run();
    mac.welcome();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
}

// While the codes are compared the computer is not confirmed: a few small messages wait for the
// hello, and one that says more ends the attempt instead of being held.
TEST_F(ConnectTest, AnUnconfirmedComputerIsHeardWithinBounds) {
    const std::string text =
        "Il computer ha inviato troppi dati prima della conferma del codice: connessione chiusa.";
    // Each flood goes over the bounds in its own way: by number of messages, by the size of a
    // single one (its text alone is 65536 bytes), and by both, with 50 texts of 262144 bytes
    // making 12.5 MiB.
    const std::vector<std::pair<const char*, std::vector<ControlMessage>>> floods = {
        {"many small messages",
         std::vector<ControlMessage>(50, ControlMessage{msg::Error{"ciao"}})},
        {"one large message", {msg::Error{std::string(64 * 1024, 'x')}}},
        {"many large ones",
         std::vector<ControlMessage>(50, ControlMessage{msg::Error{std::string(256 * 1024, 'x')}})},
    };
    for (const auto& [name, flood] : floods) {
        SCOPED_TRACE(name);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start(false);
        s.runUntilIdle();
        manager->addProfile("Ufficio", kHome);
        manager->setSelectedID(manager->profiles().back().id);
        here.network.route(std::string(kHome) + ":51920", there);
        manager->connect();
        s.runUntilIdle();
        there.decide(true);
        s.runUntilIdle();
        ASSERT_TRUE(manager->pairingNeedsConfirmation());
        // These two show that the bounds leave room for ordinary early messages: the attempt must
        // still be connecting after them, so the failure that follows is due to the flood.
        there.send(msg::AccessKey{Bytes(32, 1)});
        there.send(msg::Error{"ciao"});
        s.runUntilIdle();
        EXPECT_EQ(manager->phase().kind, Kind::connecting);
        for (const auto& message : flood) there.send(message);
        s.runUntilIdle();
        EXPECT_EQ(manager->phase().kind, Kind::failed);
        EXPECT_EQ(manager->phase().message, text);
        // The code comparison has to go away with the attempt, or the user could still confirm a
        // pairing whose connection is closed. The computer gets a goodbye although no hello was
        // sent.
        EXPECT_FALSE(manager->pairingNeedsConfirmation());
        EXPECT_FALSE(manager->notice());
        EXPECT_EQ(there.count<msg::Hello>(), 0);
        EXPECT_EQ(there.count<msg::Goodbye>(), 1);
    }
}

// Without Avahi every failure used to blame it. Once the computer answered, the text says what
// that computer did; one that never answered still gets the Avahi text.
TEST_F(ConnectTest, AFailureAfterTheComputerAnsweredSaysWhatItDid) {
    // What the scripted computer does once dialled: `refuses` has no route at all, `noWelcome`
    // takes the hello and stays quiet, and `earlyWelcome` sends a welcome while its user's
    // decision is still due.
    enum class Script { refuses, oversized, hangsUp, silent, noWelcome, earlyWelcome };
    struct Case {
        const char* name;
        Script script;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing answers", Script::refuses,
         "Korvaline non può usare la rete locale: avahi-daemon manca o rifiuta le richieste, "
         "quindi non vede né raggiunge il computer di casa. Installa e avvia avahi-daemon."},
        {"an oversized frame", Script::oversized,
         "Il computer ha inviato un messaggio troppo grande: connessione chiusa."},
        {"an immediate close", Script::hangsUp,
         "Il computer ha chiuso la connessione prima che la sessione iniziasse: potrebbe averla "
         "rifiutata, oppure sulla porta ascolta un altro programma."},
        {"a silent computer", Script::silent,
         "Il computer ha accettato la connessione ma non ha completato l'handshake sicuro: forse "
         "sulla porta ascolta un altro programma, o Korvaline sul computer è bloccato."},
        {"no welcome", Script::noWelcome,
         "Il computer non ha risposto alla richiesta di sessione: riprova, o riavvia Korvaline "
         "sul computer."},
        // Larger than any access result: the secure channel's rules are broken, not the network.
        {"a welcome while access is not settled", Script::earlyWelcome,
         "⚠︎ Verifica crittografica fallita: connessione bloccata."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start();
        s.runUntilIdle();
        here.path.report(pathOf({{"eth0", InterfaceType::wiredEthernet}}));
        here.discovery.latest(ConnectionManager::kServiceType)
            ->setState(ServiceBrowser::State::denied);
        s.runUntilIdle();
        // Both conditions have to hold for the Avahi text: browsing denied and a local network
        // present. They hold in every case, so the other texts show that an answer from the
        // computer takes precedence over the Avahi explanation.
        ASSERT_TRUE(manager->localNetworkDenied() && manager->onLocalNetwork());
        manager->addProfile("Ufficio", kHome);
        MacProfile p = manager->profiles().back();
        p.pinnedFingerprint = there.fingerprint();
        manager->saveProfile(p);
        manager->setSelectedID(p.id);
        manager->setRemoteEndpoints({{there.fingerprint(), card(there.fingerprint())}},
                                    s.wallNow());
        // Without trust the computer stops to ask its user, which is the state `earlyWelcome`
        // needs. The profile here is pinned all the same, so no code comparison is involved on
        // this side.
        there.trusts = c.script != Script::earlyWelcome;
        there.silent = c.script == Script::silent;
        there.hangsUp = c.script == Script::hangsUp;
        if (c.script != Script::refuses) here.network.route(std::string(kHome) + ":51920", there);
        manager->connect();
        s.runUntilIdle();
        if (c.script == Script::oversized) {
            // Only a header is injected, announcing a big-endian length of 80 << 20, or 83886080
            // bytes, with no payload after it. The announced length alone has to end the
            // connection, before anything is collected for it.
            Bytes header{11};
            appendBE32(header, 80u << 20);
            there.lastClientEnd->inject(header);
        }
        if (c.script == Script::earlyWelcome) {
            ASSERT_TRUE(there.awaitingDecision());
            there.welcome();
        }
        // One second more than the 12 s of a plain attempt, so the silent computer and the one
        // that sends no welcome run into the limit. The early welcome has to fail on its own,
        // since an attempt waiting for a decision has 75 s.
        s.advance(13s);
        EXPECT_EQ(manager->phase().kind, Kind::failed);
        EXPECT_EQ(manager->phase().message, c.text);
    }
}

TEST_F(ConnectTest, AKeyIsKeptOnlyForTheFingerprintTheProfileIsPinnedTo) {
    connectPaired();
    MacProfile p = profile(id);
    p.pinnedFingerprint = Bytes(32, 3);  // the user re-pinned the profile meanwhile
    m->saveProfile(p);
    mac.send(msg::AccessKey{Bytes(32, 7)});
    run();
    // The key arrived over a session with `mac`, but the profile now names another fingerprint.
    // Storing it under the old one would keep a key for a computer no profile is pinned to, and
    // under the new one it would be the wrong key.
    EXPECT_FALSE(computer.keychain.items.contains(accessAccount()));
    EXPECT_FALSE(computer.keychain.items.contains("access-" + base64Encode(Bytes(32, 3))));
}

// The profile is removed between the dial and the approval. The attempt must not take the missing
// profile as a reason to skip the comparison and go straight to the hello.
TEST_F(ConnectTest, TheCodeIsComparedEvenWhenTheProfileWentAway) {
    id = addMac();
    m->connect();
    run();
    m->removeProfile(id);
    mac.decide(true);
    run();
    EXPECT_TRUE(m->pairingNeedsConfirmation());
    EXPECT_EQ(mac.count<msg::Hello>(), 0);
}

TEST_F(ConnectTest, EveryEndOfAnAttemptHasItsText) {
    const std::string untrusted =
        "⚠︎ L'identità del computer non corrisponde a quella abbinata: connessione bloccata "
        "(possibile intercettazione). Se hai reinstallato Korvaline sul computer, rimuovi "
        "l'abbinamento nelle Impostazioni.";
    struct Case {
        const char* name;
        bool pinned;
        bool trusted;
        std::optional<Bytes> pin;  // pinned elsewhere
        int decision;              // -1 none, 0 refuse, 1 approve and cancel
        std::string text;
    };
    const std::vector<Case> cases = {
        {"refused at the computer", false, false, {}, 0, "Richiesta rifiutata sul computer."},
        {"codes differ", false, false, {}, 1, "Abbinamento annullato: i codici non coincidevano."},
        {"pinned elsewhere", true, true, Bytes(32, 9), -1, untrusted},
    };
    // No case may reach the hello, whichever side ends the attempt. In the pinned case the
    // computer trusts this device, so the refusal can come only from the fingerprint check on this
    // side.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start(false);
        s.runUntilIdle();  // the directory read at start
        manager->addProfile("Ufficio", kHome);
        MacProfile p = manager->profiles().back();
        if (c.pinned) p.pinnedFingerprint = c.pin.value_or(there.fingerprint());
        manager->saveProfile(p);
        manager->setSelectedID(p.id);
        here.network.route(std::string(kHome) + ":51920", there);
        there.trusts = c.trusted;
        manager->connect();
        s.runUntilIdle();
        if (c.decision >= 0) {
            there.decide(c.decision == 1);
            s.runUntilIdle();
            // Approval has to come first: cancelPairing stands for the user answering that the
            // codes differ, and that question is asked only after the computer has said yes.
            if (c.decision == 1) manager->cancelPairing();
            s.runUntilIdle();
        }
        EXPECT_EQ(manager->phase().kind, Kind::failed);
        EXPECT_EQ(manager->phase().message, c.text);
        EXPECT_EQ(there.count<msg::Hello>(), 0);
        if (c.decision == 1) {
            EXPECT_EQ(there.count<msg::Goodbye>(), 1);
        }
    }
}

TEST_F(ConnectTest, AnAttemptThatNeverOpensEndsAfterTwelveSeconds) {
    id = addMac();
    // The route is held, so the dial neither opens nor fails and only the timer can end the
    // attempt. The checks at 11.9 s and 12.1 s enclose the limit of 12 s.
    computer.network.route(std::string(kHome) + ":51920", mac, true);
    m->connect();
    run();
    sched.advance(11900ms);
    EXPECT_EQ(m->phase().kind, Kind::connecting);
    sched.advance(200ms);
    EXPECT_EQ(m->phase(),
              ConnectionManager::Phase::failed(ConnectionManager::kAwayWithoutRemoteAccessText));
    // The transport is still waiting to open when the time is up, so it has to be cancelled
    // explicitly, and once only.
    EXPECT_EQ(mac.lastClientEnd->cancelCalls(), 1);
}

TEST_F(ConnectTest, TheUserAtTheComputerHas75Seconds) {
    id = addMac();
    m->connect();
    run();
    // The first pairing test is still connecting at 74 s, so the two together place the limit at
    // 75 s. The text names the missing confirmation instead of giving the reason of a plain
    // timeout.
    sched.advance(75s);
    EXPECT_EQ(m->phase(),
              ConnectionManager::Phase::failed("Richiesta non confermata sul computer."));
    // A failure is kept in the defaults together with the profile it belongs to. A later welcome
    // needs both: the text to report and the id to decide whether this computer is the one
    // concerned.
    const auto record = computer.defaults.string(ConnectionManager::kLastFailedConnectionKey);
    ASSERT_TRUE(record);
    EXPECT_NE(record->find("tempo scaduto dopo 75 s"), std::string::npos);
    EXPECT_EQ(computer.defaults.string(ConnectionManager::kLastFailedConnectionMacKey),
              uuidText(id));
}

TEST_F(ConnectTest, SilenceEndsTheSessionAfterTheLimitOfItsRoute) {
    struct Case {
        const char* host;
        std::optional<NetworkInterface> via;
        int lastQuietTick;  // seconds after welcome
    };
    // The interface counts for more than the address: a public address through wg0 gets the short
    // limit, and a private one over a cellular link gets the long one. With no interface known,
    // the address decides.
    const std::vector<Case> cases = {
        {"192.168.1.20", std::nullopt, 4},
        {"198.51.100.7", std::nullopt, 6},
        {"198.51.100.7", NetworkInterface{"wg0", InterfaceType::other}, 4},
        {"192.168.1.20", NetworkInterface{"wwan0", InterfaceType::cellular}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        if (c.via) here.interfaces[c.host] = *c.via;
        auto manager = here.start(false);
        s.runUntilIdle();  // the directory read at start
        manager->addProfile("Ufficio", c.host);
        MacProfile p = manager->profiles().back();
        p.pinnedFingerprint = there.fingerprint();
        manager->saveProfile(p);
        manager->setSelectedID(p.id);
        here.network.route(std::string(c.host) + ":51920", there);
        there.trusts = true;
        // With pings unanswered, nothing arrives after the welcome, so the silence is counted from
        // there.
        there.answersPings = false;
        manager->connect();
        s.runUntilIdle();
        there.welcome();
        s.runUntilIdle();
        ASSERT_EQ(manager->phase().kind, Kind::connected);
        auto silent = [&] {
            for (const auto& line : manager->trace())
                if (line.find("nessun dato dal computer") != std::string::npos) return true;
            return false;
        };
        // For a quiet tick of 4 the trace must say nothing at 4 s and report the silence at 5 s;
        // for 6 the same happens at 6 s and 7 s. Each case therefore fixes its limit to within one
        // second.
        s.advance(std::chrono::seconds(c.lastQuietTick));
        EXPECT_FALSE(silent());
        // Taken before the tick that notices the silence. The count is still the same six seconds
        // later, so that tick sends no ping either.
        const int pings = there.count<msg::Ping>();
        s.advance(1s);
        EXPECT_TRUE(silent());
        // The heartbeat stops with the silence.
        s.advance(5s);
        EXPECT_EQ(there.count<msg::Ping>(), pings);
    }
}

TEST_F(ConnectTest, LatencyIsSmoothedFromPongs) {
    connectPaired();
    // No virtual time passes in run(), so a pong that echoes `now` minus 0.05 measures a round
    // trip of exactly 50 ms.
    const double now = sched.wallNow().since1970();
    mac.send(msg::Pong{now - 0.05});
    run();
    EXPECT_NEAR(*m->latencyMs(), 50.0, 1e-3);
    mac.send(msg::Pong{now - 0.1});
    run();
    // The first sample is taken as it is, and later ones move the value by 0.4 of the difference:
    // 50 + 0.4 × (100 − 50) = 70.
    EXPECT_NEAR(*m->latencyMs(), 70.0, 1e-3);
    // Echoes no round trip can give change nothing.
    for (double sent : {-1e300, 1e300, -9.3e18, now + 1, now - 3600}) mac.send(msg::Pong{sent});
    run();
    // The echoed time comes from the other side and can be any double. Huge values of either sign,
    // one below the range of a 64-bit integer, a time one second ahead and one an hour old must
    // all be dropped before they reach the average.
    EXPECT_NEAR(*m->latencyMs(), 70.0, 1e-3);
}

TEST_F(ConnectTest, ThroughputIsMeasuredEveryTwoSeconds) {
    // Pongs would add received bytes that the sums below do not count.
    mac.answersPings = false;
    connectPaired();
    // What one record costs beyond its note, learnt from one.
    const auto before = m->peer()->bytesReceived();
    mac.send(msg::Diagnostic{std::string(1000, 'x')});
    run();
    // What a record adds to its text through framing and encryption is measured here, so the test
    // does not depend on the exact format.
    const auto overhead = m->peer()->bytesReceived() - before - 1000;
    ASSERT_GT(overhead, 0);
    // The first interval: that record and one of 1 250 000 bytes in all.
    mac.send(msg::Diagnostic{std::string(1250000 - 2 * overhead - 1000, 'x')});
    run();
    sched.advance(2s);
    // The first record brings 1000 + overhead bytes and the second 1250000 − overhead − 1000,
    // which makes 1250000 together. Times 8 bits over 2 s that is 5.0 Mbit/s, so bytes received up
    // to the welcome are not part of the interval.
    EXPECT_DOUBLE_EQ(m->downMbps(), 5.0);
    EXPECT_GT(m->upMbps(), 0.0);  // the pings
    sched.advance(2s);
    EXPECT_DOUBLE_EQ(m->downMbps(), 0.0);
    // The figures must be cleared by disconnect itself, since nothing is run before they are read.
    // Otherwise an ended session would go on showing its last speed.
    m->disconnect();
    EXPECT_EQ(m->downMbps(), 0.0);
    EXPECT_EQ(m->upMbps(), 0.0);
    EXPECT_FALSE(m->latencyMs());
}

TEST_F(ConnectTest, OnlyTheFirstTransportToOpenGoesOn) {
    ScriptedMac other{sched};
    connectToTwoAddresses(other);
    ASSERT_EQ(computer.network.dialled,
              (std::vector<std::string>{"192.168.1.20:51920", "10.0.0.5:51920"}));
    const auto first = mac.lastClientEnd;
    const auto second = other.lastClientEnd;
    // The second address opens first and is given time to go on, then the first one opens as well.
    // The late one must be cancelled without a byte sent, or the computer would see two
    // connections from one connect.
    second->report(net::TransportState::ready);
    run();
    first->report(net::TransportState::ready);
    run();
    EXPECT_EQ(other.count<msg::Hello>(), 1);
    EXPECT_EQ(mac.count<msg::Hello>(), 0);
    EXPECT_EQ(first->cancelCalls(), 1);
    EXPECT_EQ(first->sendCount(), 0u);
    EXPECT_EQ(m->phase().kind, Kind::connecting);
    other.welcome();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
}

// The transport that opened first shakes hands, and its failure ends the connect: the other one
// open beside it sent nothing. Nothing of that connect holds back the next, whose first open
// transport goes on.
TEST_F(ConnectTest, AFirstTransportThatFailsLeavesTheNextConnectWhole) {
    ScriptedMac other{sched};
    connectToTwoAddresses(other);
    const auto first = mac.lastClientEnd;
    const auto second = other.lastClientEnd;
    first->report(net::TransportState::ready);
    second->report(net::TransportState::ready);
    // All three reports are queued before anything runs, so the second transport is already open
    // when the chosen one fails. It must not be used as a replacement: the connect fails as a
    // whole.
    first->report(net::TransportState::failed, net::NetError{ECONNRESET, "reset"});
    run();
    EXPECT_EQ(second->sendCount(), 0u);
    EXPECT_EQ(second->cancelCalls(), 1);
    EXPECT_EQ(m->phase().kind, Kind::failed);

    m->connect();
    run();
    // A different transport shows that the second connect really dialled again and did not pick up
    // the one cancelled earlier.
    ASSERT_NE(other.lastClientEnd, second);
    // The order is reversed this time. If the choice made in the first connect were still
    // remembered, this transport would be turned away and no hello would be sent.
    other.lastClientEnd->report(net::TransportState::ready);
    mac.lastClientEnd->report(net::TransportState::ready);
    run();
    EXPECT_EQ(other.count<msg::Hello>(), 1);
    EXPECT_EQ(mac.count<msg::Hello>(), 0);
    other.welcome();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
}

TEST_F(ConnectTest, DisconnectDuringAnAttemptSendsNothing) {
    id = addMac();
    computer.network.route(std::string(kHome) + ":51920", mac, true);
    m->connect();
    run();
    m->disconnect();
    run();
    EXPECT_EQ(m->phase().kind, Kind::idle);
    EXPECT_EQ(mac.lastClientEnd->cancelCalls(), 1);
    EXPECT_EQ(mac.lastClientEnd->sendCount(), 0u);
    // Well past the 12 s limit of the attempt. A timer left running after disconnect would turn
    // the idle phase into a failure here.
    sched.advance(30s);
    EXPECT_EQ(m->phase().kind, Kind::idle);
}

TEST_F(ConnectTest, WithoutAKeptIdentityThereIsNoConnection) {
    // SetUp has already started the manager, yet the failure shows only now: the identity is
    // needed at connect. One that cannot be saved is not used for this session alone, since the
    // computer would pair with keys that are gone at the next start.
    computer.keychain.failSaves = true;
    addMac();
    m->connect();
    run();
    EXPECT_EQ(m->phase(), ConnectionManager::Phase::failed(
                              "Impossibile creare le chiavi di sicurezza su questo dispositivo."));
    EXPECT_EQ(mac.connections, 0);
}

// Asks for the explanation directly, without connecting. The cases follow the order in which
// reasons are ruled out: no selection, no card (with or without a VPN), a card but no key, and
// finally a card and key that did not help, where the kind of card decides the text.
TEST_F(ConnectTest, WhyNoPathWorked) {
    const Bytes fp = mac.fingerprint();
    const std::string away =
        "Sei fuori casa e il computer non ha l'accesso remoto attivo. Sul computer: menu "
        "dell'icona di Korvaline › «Accesso da fuori casa…» › Attiva (in alternativa usa una "
        "VPN).";
    const std::string noKey =
        "Questo dispositivo non ha ancora la chiave d'accesso da Internet: collegati una volta "
        "dal Wi‑Fi di casa, poi funzionerà ovunque.";
    auto punchCard = card(fp);
    punchCard.punch = traversal::HolePunch::Candidate{"203.0.113.4", 4000};
    punchCard.quicCertificate = Bytes(32, 4);
    auto publicCard = card(fp);
    publicCard.publicHost = "203.0.113.4";
    publicCard.publicPort = 51920;
    struct Case {
        const char* name;
        bool selected;
        bool vpn;
        std::optional<remote_access::RemoteEndpoint> card;
        bool key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing selected", false, false, {}, false, "Nessun computer selezionato."},
        {"away without a card", true, false, {}, false, away},
        {"a VPN without a card",
         true,
         true,
         {},
         false,
         "VPN attiva, ma il computer non risponde: verifica che il computer sia acceso, connesso "
         "alla stessa VPN, e che Korvaline sia aperto come Server."},
        {"a public card, no key", true, false, publicCard, false, noKey},
        {"a punch card, no key", true, false, punchCard, false, noKey},
        {"a punch card with its key", true, false, punchCard, true,
         "Il collegamento automatico non è riuscito: il computer potrebbe essere spento o in "
         "stop, oppure questa rete blocca i collegamenti diretti. Riprova, cambia rete, o sul "
         "computer attiva UPnP nell'app del router (in alternativa Tailscale)."},
        {"a public card with its key", true, false, publicCard, true,
         "Il computer è configurato per l'accesso remoto ma non risponde: verifica che sia "
         "acceso, sveglio e con la porta aperta sul router (computer: «Accesso da fuori casa…» › "
         "Ripeti verifiche)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        Computer here{s};
        auto manager = here.start();
        s.runUntilIdle();  // the directory read at start
        NetworkPath path;
        path.available.push_back({"eth0", InterfaceType::wiredEthernet});
        if (c.vpn) path.available.push_back({"wg0", InterfaceType::other});
        here.path.report(path);
        s.runUntilIdle();
        ASSERT_EQ(manager->vpnActive(), c.vpn);
        if (c.selected) {
            // The profile is not selected explicitly: adding it to an empty list selects it, and
            // the case with nothing selected simply adds none.
            manager->addProfile("Ufficio", kHome);
            MacProfile p = manager->profiles().back();
            p.pinnedFingerprint = fp;
            manager->saveProfile(p);
        }
        std::map<Bytes, remote_access::RemoteEndpoint> cards;
        if (c.card) cards[fp] = *c.card;
        manager->setRemoteEndpoints(cards, s.wallNow());
        // Put straight into the keyring in the form the manager itself would store it, base64
        // under the fingerprint's account, as if it had come from an earlier session.
        if (c.key) here.keychain.items["access-" + base64Encode(fp)] = {base64Encode(Bytes(32, 1))};
        EXPECT_EQ(manager->unreachableExplanation(), c.text);
    }
}

// At home with Korvaline closed on the computer: once it was seen on this network, it is not
// answering there, not "away".
TEST(WhyNoPathWorkedAtHome, AComputerSeenOnThisNetworkIsNotAnsweringThere) {
    VirtualScheduler s;
    Computer here{s};
    auto manager = here.start();
    s.runUntilIdle();
    // The path is replaced as a whole, so joining wlan0 also means having left eth0.
    auto joinNetwork = [&](NetworkInterface via) {
        NetworkPath path;
        path.available.push_back(via);
        here.path.report(path);
        s.runUntilIdle();
    };
    joinNetwork({"eth0", InterfaceType::wiredEthernet});
    manager->addProfile("Ufficio", kHome);
    MacProfile p = manager->profiles().back();
    // An advertised service is matched to the profile by this name, which is why the advert below
    // carries the same one.
    p.serviceName = "Ufficio";
    p.pinnedFingerprint = Bytes(32, 4);
    manager->saveProfile(p);
    const std::string away = ConnectionManager::kAwayWithoutRemoteAccessText;
    EXPECT_EQ(manager->unreachableExplanation(), away) << "never seen here";

    auto* browser = here.discovery.latest(ConnectionManager::kServiceType);
    browser->deliver({advert("Ufficio")});
    s.runUntilIdle();
    // The browser delivers the full list of services each time, so an empty one means that the
    // computer has disappeared from this network.
    browser->deliver({});  // Korvaline quits on the computer
    s.runUntilIdle();
    ASSERT_FALSE(manager->isOnLocalNetwork(p));
    EXPECT_EQ(manager->unreachableExplanation(),
              "Korvaline non risponde sul computer in questa rete: controlla che il computer sia "
              "acceso e che Korvaline sia aperto come Server.");

    // What is remembered is the network the computer was seen on, not just that it was seen. On
    // another network its absence says nothing about whether it is running, so the text for being
    // away returns.
    joinNetwork({"wlan0", InterfaceType::wifi});
    EXPECT_EQ(manager->unreachableExplanation(), away) << "seen on another network";
}

TEST_F(ConnectTest, ARevokedPairingIsForgottenOnlyWhenTheCardIsNewer) {
    // An empty list and no list are different answers: the first says that no key is authorized,
    // the second says nothing about keys and must not cost the user the pairing.
    struct Case {
        const char* name;
        std::optional<std::vector<Bytes>> authorized;
        double updatedAfter;  // seconds after the last connection
        bool forgotten;
    };
    const Bytes key(32, 5);
    // The first two cases differ only in time and enclose a margin of one minute after the last
    // connection. A card written close to that connection may not list the new key yet, so its
    // silence is not taken as a revocation.
    const std::vector<Case> cases = {
        {"not listed, 61 s later", std::vector<Bytes>{}, 61, true},
        {"not listed, 59 s later", std::vector<Bytes>{}, 59, false},
        {"no list at all", std::nullopt, 600, false},
        {"still listed", std::vector<Bytes>{Knock::keyID(key)}, 600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        Computer here{s};
        auto manager = here.start(false);
        s.runUntilIdle();  // the directory read at start
        manager->addProfile("Ufficio", kHome);
        MacProfile p = manager->profiles().back();
        p.pinnedFingerprint = mac.fingerprint();
        p.lastConnected = s.wallNow();
        manager->saveProfile(p);
        const std::string account = "access-" + base64Encode(mac.fingerprint());
        here.keychain.items[account] = {base64Encode(key)};
        auto entry = card(mac.fingerprint());
        entry.authorizedKeyIDs = c.authorized;
        // The card's own update time is compared with lastConnected. The time it was fetched is
        // the same in every case and cannot be what decides.
        entry.updatedAt = s.wallNow() + Seconds(c.updatedAfter);
        manager->setRemoteEndpoints({{mac.fingerprint(), entry}}, s.wallNow());
        manager->forgetRevokedPairings();
        // The pin and the key must go or stay together. The last check asks the manager as well as
        // the keyring, so a copy of the key held in memory would show up.
        EXPECT_EQ(manager->profiles().back().pinnedFingerprint.has_value(), !c.forgotten);
        EXPECT_EQ(here.keychain.items.contains(account), !c.forgotten);
        EXPECT_EQ(manager->accessKey(mac.fingerprint()).has_value(), !c.forgotten);
    }
}

TEST_F(ConnectTest, CursorReportsMoveTheLocalCursorUnlessLocalMovesAreNewer) {
    connectPaired();    // protocol 2: the cursor is predicted
    sched.advance(1s);  // no local move for a while
    std::vector<QPointF> drawn;
    m->setOnCursor([&](QPointF p) { drawn.push_back(p); });
    // A report without a count of applied moves gives nothing to compare, so after a second
    // without local movement it sets the local cursor and calls the drawing callback.
    m->handleCursor(0.5, 0.5, std::nullopt);
    EXPECT_EQ(m->localCursor(), QPointF(0.5, 0.5));
    EXPECT_EQ(drawn.size(), 1u);
    // Moves counted: a report that has not seen all of ours only moves the computer's cursor.
    m->handleCursor(0.6, 0.6, std::int64_t{-1});
    EXPECT_EQ(m->serverCursor(), QPointF(0.6, 0.6));
    EXPECT_EQ(m->localCursor(), QPointF(0.5, 0.5));
    EXPECT_EQ(m->movesApplied(), -1);
    // No local move was made, so the count stands at 0. The earlier report with -1 was behind it
    // and left the local cursor alone; this one has seen everything and may move it, which makes
    // the second draw.
    m->handleCursor(0.7, 0.7, std::int64_t{0});
    EXPECT_EQ(m->localCursor(), QPointF(0.7, 0.7));
    EXPECT_EQ(drawn.size(), 2u);
}

TEST_F(ConnectTest, TheComputerEndsAnAttemptWithItsReason) {
    struct Case {
        const char* name;
        std::vector<ControlMessage> messages;
        std::string text;
        std::optional<std::string> busy;
    };
    const std::vector<Case> cases = {
        {"busy",
         {msg::MacBusy{"iPad di Anna"}},
         "Computer già in uso da «iPad di Anna».",
         "iPad di Anna"},
        {"taken",
         {msg::ControlTaken{"Anna"}},
         "«Anna» ha preso il controllo del computer.",
         "Anna"},
    };
    // Both messages arrive after the hello and in place of a welcome. They must end the attempt
    // with their own text, and the name they carry must stay available for this profile after the
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start(false);
        s.runUntilIdle();  // the directory read at start
        manager->addProfile("Ufficio", kHome);
        MacProfile p = manager->profiles().back();
        p.pinnedFingerprint = there.fingerprint();
        manager->saveProfile(p);
        here.network.route(std::string(kHome) + ":51920", there);
        there.trusts = true;
        manager->connect();
        s.runUntilIdle();
        for (const auto& message : c.messages) there.send(message);
        s.runUntilIdle();
        EXPECT_EQ(manager->phase(), ConnectionManager::Phase::failed(c.text));
        EXPECT_EQ(there.count<msg::Goodbye>(), 1);
        ASSERT_TRUE(manager->busyReplies().contains(p.id));
        EXPECT_EQ(manager->busyReplies().at(p.id).controller, c.busy);
    }
}

// Being told that access is pending lifts the limit of the attempt: without that message the wait
// for a welcome ends within 13 s, while here it is still going on after 60 s.
TEST_F(ConnectTest, AHeldHelloWaitsWithoutATimeout) {
    id = addMac(kHome, true);
    mac.trusts = true;
    m->connect();
    run();
    mac.send(msg::AccessPending{"Anna"});
    run();
    sched.advance(60s);
    EXPECT_EQ(m->phase().kind, Kind::connecting);
    ASSERT_TRUE(m->busyReplies().contains(id));
    mac.welcome();
    run();
    EXPECT_EQ(m->phase().kind, Kind::connected);
    // The busy entry describes a computer that is held by someone else, so the welcome has to
    // remove it.
    EXPECT_FALSE(m->busyReplies().contains(id));
}

TEST_F(ConnectTest, AnEarlierFailureIsReportedOnlyToTheComputerItConcerns) {
    // A failure with another computer first.
    m->addProfile("Altro", "10.9.9.9");
    m->setSelectedID(m->profiles().back().id);
    // No route exists for this address, so the dial fails at once and leaves a failure record
    // bound to this profile.
    m->connect();
    run();
    ASSERT_EQ(m->phase().kind, Kind::failed);
    ASSERT_TRUE(computer.defaults.string(ConnectionManager::kLastFailedConnectionKey));

    connectPaired();
    // This welcome comes from another computer, so the record is not sent to it. It is deleted all
    // the same, and the next failure starts from an empty record.
    EXPECT_EQ(mac.count<msg::Diagnostic>(), 0);
    EXPECT_FALSE(computer.defaults.string(ConnectionManager::kLastFailedConnectionKey));
    EXPECT_FALSE(computer.defaults.string(ConnectionManager::kLastFailedConnectionMacKey));
    EXPECT_TRUE(m->trace().empty());

    // Its own failure reaches it on the next welcome.
    m->disconnect();
    // The profile keeps its pin, so only the computer has to decide again. Its refusal gives a
    // failure that belongs to the very computer connected to next.
    mac.trusts = false;
    m->connect();
    run();
    mac.decide(false);
    run();
    ASSERT_EQ(m->phase(), ConnectionManager::Phase::failed("Richiesta rifiutata sul computer."));
    mac.trusts = true;
    m->connect();
    run();
    mac.welcome();
    run();
    ASSERT_EQ(mac.count<msg::Diagnostic>(), 1);
    const auto note = mac.last<msg::Diagnostic>()->note;
    // rfind with position 0 can match only at the start of the string, which makes it a test for a
    // prefix. The note has to open with this heading and a bracketed entry.
    EXPECT_EQ(note.rfind("tentativo FALLITO precedente:\n[", 0), 0u);
    EXPECT_NE(note.find("FALLITO: Richiesta rifiutata sul computer."), std::string::npos);
}

TEST_F(ConnectTest, AVPNSessionReportsHowItConnected) {
    // Set before connecting, because the interface used for the address decides how the session is
    // described. The address alone is a private one and does not show that a VPN is involved.
    computer.interfaces["10.8.0.1"] = NetworkInterface{"wg0", InterfaceType::other};
    connectPaired("10.8.0.1");
    EXPECT_TRUE(m->viaVPN());
    EXPECT_FALSE(m->sessionPeerToPeer());
    EXPECT_EQ(m->connectedVia(), "Connesso via VPN");
    // Sent without any earlier failure. The plain home session in the previous test sends no note,
    // so it is the VPN route that gives a reason for one.
    ASSERT_EQ(mac.count<msg::Diagnostic>(), 1);
    const auto note = mac.last<msg::Diagnostic>()->note;
    EXPECT_EQ(note.rfind("collegamento riuscito:\n+", 0), 0u);
    EXPECT_NE(note.find("percorso: interfaccia wg0, indirizzo 10.8.0.1, Peer to Peer=false"),
              std::string::npos);
    EXPECT_NE(note.find("collegato (Connesso via VPN)"), std::string::npos);
}

TEST_F(ConnectTest, ALateTickRestartsTheSilenceClock) {
    mac.answersPings = false;
    connectPaired();
    sched.advance(3s);
    // The process did not run for 3 s (the wall clock moved, the monotonic one did not).
    sched.sleep(3s);
    // This tick finds more wall time gone than the one second it waited for, which means the
    // process was suspended. The quiet before it says nothing about the computer, so the silence
    // is counted anew from here.
    sched.advance(1s);
    // Without the restart, 3 + 1 + 2 = 6 s of silence would have been counted by now, beyond the 5
    // s at which the shorter limit is reported.
    sched.advance(2s);
    for (const auto& line : m->trace())
        EXPECT_EQ(line.find("nessun dato"), std::string::npos) << line;
    // The restart only puts the verdict off: with the computer still quiet, the trace has
    // something to say two seconds later.
    sched.advance(2s);
    EXPECT_FALSE(m->trace().empty());
}

TEST_F(ConnectTest, AnAdvertisedServiceIsDialledLateAndOnlyWhenNothingOpened) {
    // The two runs differ only in whether the host's transport opens. In both, the first dial goes
    // to the host alone.
    for (const bool hostOpens : {true, false}) {
        SCOPED_TRACE(hostOpens);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start();
        s.runUntilIdle();  // the directory read at start
        s.runUntilIdle();
        here.discovery.latest("_korvaline._tcp")
            ->deliver({advert("Studio", {{{"hosts", "192.168.1.20"}}})});
        s.runUntilIdle();
        ASSERT_EQ(manager->transientProfiles().size(), 1u);
        manager->setSelectedID(manager->transientProfiles()[0].id);
        here.network.route("192.168.1.20:51920", there, !hostOpens);
        manager->connect();
        s.runUntilIdle();
        EXPECT_EQ(here.network.dialled, (std::vector<std::string>{"192.168.1.20:51920"}));
        // Long enough for the delayed dial of the service itself. When the host has opened, that
        // dial must be dropped, or it would bring a second connection to the same computer.
        s.advance(1600ms);
        if (hostOpens)
            EXPECT_EQ(here.network.dialled.size(), 1u);
        else
            EXPECT_EQ(here.network.dialled,
                      (std::vector<std::string>{"192.168.1.20:51920", "Studio._korvaline._tcp"}));
    }
}

TEST_F(ConnectTest, AComputerAwayIsLookedUpInTheDirectoryFirst) {
    // The two ages enclose the limit of 10 s up to which fetched cards count as fresh. At 9 s the
    // known addresses are dialled at once; at 11 s the directory is read first.
    for (const double age : {9.0, 11.0}) {
        SCOPED_TRACE(age);
        VirtualScheduler s;
        Computer here{s};
        ScriptedMac there{s};
        auto manager = here.start(false);
        s.runUntilIdle();  // the directory read at start
        manager->addProfile("Ufficio", kHome);
        MacProfile p = manager->profiles().back();
        p.pinnedFingerprint = there.fingerprint();
        manager->saveProfile(p);
        // The held route keeps the transport from opening, so the number of dials can be counted
        // while the attempt is still running.
        here.network.route(std::string(kHome) + ":51920", there, true);
        ASSERT_TRUE(here.publish(card(there.fingerprint()), [&] { s.runUntilIdle(); }));
        manager->setRemoteEndpoints({{there.fingerprint(), card(there.fingerprint())}},
                                    s.wallNow() - Seconds(age));
        s.runUntilIdle();
        // The read at start has already been counted, so only the difference from here belongs to
        // the connect.
        const int fetches = manager->directoryFetches();
        manager->connect();
        EXPECT_EQ(manager->phase().kind, Kind::connecting);
        // Looked at before anything runs. In the stale case the phase already says connecting
        // while nothing has been dialled, because the dial waits for the directory's answer.
        EXPECT_EQ(here.network.dialled.size(), age < 10 ? 1u : 0u);
        s.runUntilIdle();
        EXPECT_EQ(manager->directoryFetches() - fetches, age < 10 ? 0 : 1);
        // No virtual time passes during the lookup, so the times match exactly: a new read sets
        // the current time, and without one the old stamp stays 9 s in the past.
        EXPECT_EQ(manager->remoteFetchedAt(), s.wallNow() - Seconds(age < 10 ? age : 0));
        EXPECT_TRUE(manager->remoteEndpoints().contains(there.fingerprint()));
        EXPECT_EQ(here.network.dialled.size(), 1u);
    }
}

}  // namespace
}  // namespace kv::client::test
