// The availability and status texts of the client and the connect button, on virtual time: one
// computer of the user, "Studio", seen (or not) on the local network, in the directory and by
// the presence probe.

#include <gtest/gtest.h>

#include "client/fixture.h"
#include "security/security_event.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using remote_access::RemoteEndpoint;
using test::advert;
using test::Computer;
using Probe = ConnectionManager::PresenceProbe;
using Property = ConnectionManager::Property;

// Each test builds a Scene, a started manager with the single profile "Studio", and feeds it what
// the network, the adverts, the directory and the presence probe would report. The texts and the
// connect button are then read back from the manager. A table of situations covers the choice of
// text, with arrange turning each row into calls on a fresh Scene. The remaining tests take one
// Scene through several steps to check access requests, sessions, change notices and the end of
// cooldowns. Ages and waits are measured against the scheduler's wall clock.
const NetworkInterface eth0{"eth0", InterfaceType::wiredEthernet};
const NetworkInterface awdl0{"awdl0", InterfaceType::wifi};
const NetworkInterface wwan0{"wwan0", InterfaceType::cellular};
const NetworkInterface tun0{"tun0", InterfaceType::other};
// The profile's pin, the directory card, the probe and the keychain entry all use this one value,
// which is what ties them to the same computer.
const Bytes kFingerprint(32, 1);

const std::string kDenied = "Korvaline non vede la rete di casa: installa e avvia avahi-daemon";
const std::string kReady = "Pronto per l'accesso da remoto";
const std::string kSilent =
    "Fuori casa: il computer non risponde (spento, in stop o Korvaline chiuso)";
const std::string kClosed = "Fuori casa: Korvaline è chiuso sul computer";

// "Studio", selected: paired unless told otherwise, or a VNC profile.
struct Scene {
    enum class Kind { paired, unpaired, vnc };
    // The members are initialised before this body runs, so the manager has already started when
    // the key is put into the keychain. The first line lets the work queued by that start finish
    // before the profile is added.
    explicit Scene(Kind kind = Kind::paired, bool key = false) {
        s.runUntilIdle();
        if (key)
            c.keychain.items["access-" + base64Encode(kFingerprint)] = {base64Encode(Bytes(32, 5))};
        // A user name is what makes this a VNC profile; the other two kinds pass none and differ
        // only in the fingerprint pinned below.
        m->addProfile("Studio", "10.0.0.2",
                      kind == Kind::vnc ? std::optional<std::string>("utente") : std::nullopt);
        // The profile is edited as a copy, so the pin takes effect only once it is saved back.
        MacProfile p = m->profiles().back();
        if (kind == Kind::paired) p.pinnedFingerprint = kFingerprint;
        m->saveProfile(p);
        // The status line and the connect button take no profile and speak of the selected one, so
        // without this they would not describe "Studio".
        m->setSelectedID(p.id);
    }
    // This is the last profile of the list, so it stops being "Studio" as soon as a test adds
    // another computer.
    const MacProfile& profile() const { return m->profiles().back(); }
    // Running the queue until idle lets the manager take in the report before the caller's next
    // step; the advert and denial helpers do the same.
    void path(std::initializer_list<NetworkInterface> interfaces) {
        c.path.report(test::pathOf(interfaces));
        s.runUntilIdle();
    }
    // Seen on the local network, controlled by `busy` when given.
    void advertised(const std::optional<std::string>& busy = std::nullopt,
                    const std::optional<std::string>& tag = std::nullopt) {
        // A controller's name without a tag is left as it is, and the manager then has nothing to
        // compare with its own tag, so that controller counts as another device.
        ServiceAdvertiser::TxtRecord txt{{"hosts", "10.0.0.2"}};
        if (busy) txt["busy"] = *busy;
        if (tag) txt["busyid"] = *tag;
        c.discovery.latest("_korvaline._tcp")->deliver({advert("Studio", txt)});
        s.runUntilIdle();
    }
    void denied() {
        c.discovery.latest("_korvaline._tcp")->setState(ServiceBrowser::State::denied);
        s.runUntilIdle();
    }
    // The age is subtracted from the current wall time, so a card of 19 s keeps that age until the
    // test advances the clock. The other arguments default to a computer that is online and
    // controlled by nobody.
    void card(Seconds age, std::optional<bool> online = true,
              std::optional<std::string> controller = std::nullopt,
              std::optional<std::string> tag = std::nullopt) {
        RemoteEndpoint card;
        card.macName = "Studio";
        card.fingerprint = kFingerprint;
        card.updatedAt = s.wallNow() - age;
        card.online = online;
        card.controller = std::move(controller);
        card.controllerTag = std::move(tag);
        s.runUntilIdle();  // a read of the (empty) directory would replace it
        m->setRemoteEndpoints({{kFingerprint, card}}, s.wallNow());
    }
    // A probe result carries no computer of its own, so the fingerprint is set first to say whose
    // answer it is.
    void probe(Probe value) {
        m->setProbeFingerprint(kFingerprint);
        m->setProbe(value);
    }
    Probe answering(Seconds age, bool locked = false) {
        return Probe::answering(s.wallNow() - age, 0.3, locked);
    }
    // The end is written straight into the defaults, bypassing the manager: no reminder is
    // scheduled and no change is announced. A negative value gives a cooldown that is already
    // over.
    void cooldown(Seconds left) {
        ASSERT_TRUE(c.defaults.setDouble("accessCooldown." + uuidText(profile().id),
                                         (s.wallNow() + left).since1970()));
    }

    // The order of these three matters: the computer is built on the scheduler and the manager is
    // started by the computer. Destruction runs the other way, so the manager goes first.
    test::VirtualScheduler s;
    Computer c{s};
    std::unique_ptr<ConnectionManager> m = c.start();
};

// One situation: what the network, the adverts, the directory and the probe say.
struct Situation {
    // Rows name only the fields they need and the rest keep their defaults. Designated
    // initialisers must follow the order of declaration, so moving a field here can break the
    // table. The name is printed with a failed check.
    const char* name;
    Scene::Kind kind = Scene::Kind::paired;
    bool key = false;  // the computer's access key is stored
    std::vector<NetworkInterface> path;
    bool advertised = false;
    std::optional<std::string> busy, busyTag;  // in the advert; tag "own": this device's
    bool denied = false;
    // Both are in seconds, and an empty value means the fact is not arranged at all, which differs
    // from zero. A negative cooldown has already ended.
    std::optional<double> busyReplyAge, cooldownLeft;
    // Without an age there is no card, and the closed flag, controller and tag of the card have no
    // effect.
    std::optional<double> cardAge;
    bool cardClosed = false;
    std::optional<std::string> cardController, cardTag;  // tag "own": this device's
    std::optional<Probe::Kind> probe;
    // Age and lock count only for an answering probe. The default of 2 s is recent enough to be
    // believed, unlike the 11 s of the row with a stale answer.
    double probeAge = 2;
    bool locked = false;
    // What the user is told, and whether connecting is offered.
    std::string line;
    // A row that leaves this out checks that connecting is not offered.
    bool canConnect = false;
};

void arrange(Scene& x, const Situation& k) {
    // This device's tag is known only once the manager exists, so the table writes "own" and it is
    // replaced here. Other tags and a missing one pass unchanged.
    auto tag = [&](const std::optional<std::string>& t) {
        return t == "own" ? x.m->deviceTag() : t;
    };
    // The path is reported in every row, before anything seen through it, so that adverts and
    // cards are judged on the right network.
    x.c.path.report(NetworkPath{k.path});
    x.s.runUntilIdle();
    if (k.advertised) x.advertised(k.busy, tag(k.busyTag));
    if (k.denied) x.denied();
    // The answer is placed directly under the profile's id. It names "Marta" where the adverts
    // name "Anna", so the text shows which of the two sources was used.
    if (k.busyReplyAge)
        x.m->setBusyReplies(
            {{x.profile().id, {"Marta", x.s.wallNow() - Seconds(*k.busyReplyAge)}}});
    if (k.cooldownLeft) x.cooldown(Seconds(*k.cooldownLeft));
    if (k.cardAge) x.card(Seconds(*k.cardAge), !k.cardClosed, k.cardController, tag(k.cardTag));
    // Only an answer has a time and a lock state. The other kinds are built with empty values in
    // their place.
    if (k.probe == Probe::Kind::answering)
        x.probe(x.answering(Seconds(k.probeAge), k.locked));
    else if (k.probe)
        x.probe(Probe{*k.probe, {}, 0, false});
}

// A local advert gives the local text over Ethernet and the Peer to Peer text over awdl0 alone. A
// computer in use by another device can still be connected to, since that is where access is asked
// for. Away from home a fresh card is not enough: without the stored key the user is told to
// connect once from home. Over a VPN the profile's addresses suffice until a stale card or a
// silent probe speaks against them.
TEST(Availability, EachSituationHasItsLineAndOffersConnectingOnlyWhereAPathExists) {
    using Kind = Scene::Kind;
    // The pairs of rows pin the limits. A busy answer or a card counts at 19 s and no longer at 20
    // s. The wait is rounded up, so 30 s reads as 1 min and 61 s as 2 min. A running cooldown
    // keeps a busy answer of 60 s alive, but only while the computer is not seen free. A silent
    // probe outweighs a fresh card, except that a card saying the program is closed keeps its more
    // precise text.
    const std::vector<Situation> situations = {
        {.name = "on the local network",
         .path = {eth0},
         .advertised = true,
         .line = "Disponibile in rete locale",
         .canConnect = true},
        {.name = "on the local network, never paired",
         .kind = Kind::unpaired,
         .path = {eth0},
         .advertised = true,
         .line = "In rete locale, da abbinare: confermerai un codice sul computer",
         .canConnect = true},
        {.name = "peer-to-peer Wi-Fi only",
         .path = {awdl0},
         .advertised = true,
         .line = "Disponibile tramite Peer to Peer",
         .canConnect = true},
        {.name = "peer-to-peer Wi-Fi only, never paired",
         .kind = Kind::unpaired,
         .path = {awdl0},
         .advertised = true,
         .line = "Peer to Peer, da abbinare: confermerai un codice sul computer",
         .canConnect = true},
        {.name = "local network refused",
         .key = true,
         .path = {eth0},
         .denied = true,
         .line = kDenied},
        {.name = "local network refused, never paired",
         .kind = Kind::unpaired,
         .path = {eth0},
         .denied = true,
         .line = kDenied},
        {.name = "controlled by another device on the local network",
         .path = {eth0},
         .advertised = true,
         .busy = "Anna",
         .busyTag = "0a0b0c0d0e0f",
         .line = "Computer già in uso da «Anna»",
         .canConnect = true},
        {.name = "controlled by this device",
         .path = {eth0},
         .advertised = true,
         .busy = "Anna",
         .busyTag = "own",
         .line = "Disponibile in rete locale",
         .canConnect = true},
        {.name = "busy, a cooldown ending in 30 s",
         .path = {eth0},
         .advertised = true,
         .busy = "Anna",
         .cooldownLeft = 30,
         .line = "Computer già in uso da «Anna» · nuova richiesta tra 1 min",
         .canConnect = true},
        {.name = "busy, a cooldown ending in 61 s",
         .path = {eth0},
         .advertised = true,
         .busy = "Anna",
         .cooldownLeft = 61,
         .line = "Computer già in uso da «Anna» · nuova richiesta tra 2 min",
         .canConnect = true},
        {.name = "busy, a cooldown over",
         .path = {eth0},
         .advertised = true,
         .busy = "Anna",
         .cooldownLeft = -5,
         .line = "Computer già in uso da «Anna»",
         .canConnect = true},
        {.name = "a busy answer 19 s ago",
         .path = {eth0},
         .advertised = true,
         .busyReplyAge = 19,
         .line = "Computer già in uso da «Marta»",
         .canConnect = true},
        {.name = "a busy answer 20 s ago",
         .path = {eth0},
         .advertised = true,
         .busyReplyAge = 20,
         .line = "Disponibile in rete locale",
         .canConnect = true},
        // A refusal's wait is kept to while nothing shows the computer again.
        {.name = "refused after a minute's wait, the computer seen nowhere",
         .path = {eth0},
         .busyReplyAge = 60,
         .cooldownLeft = 90,
         .line = "Computer già in uso da «Marta» · nuova richiesta tra 2 min"},
        {.name = "refused after a minute's wait, the computer seen free",
         .path = {eth0},
         .advertised = true,
         .busyReplyAge = 60,
         .cooldownLeft = 90,
         .line = "Disponibile in rete locale",
         .canConnect = true},
        {.name = "away, a card 19 s old",
         .key = true,
         .path = {wwan0},
         .cardAge = 19,
         .line = kReady,
         .canConnect = true},
        {.name = "away, a card 20 s old",
         .key = true,
         .path = {wwan0},
         .cardAge = 20,
         .line = kSilent},
        {.name = "away, a fresh card and no key",
         .path = {wwan0},
         .cardAge = 1,
         .line = "Fuori casa: collegati una volta da casa per attivarlo"},
        {.name = "away, the program closed there",
         .key = true,
         .path = {wwan0},
         .cardAge = 1,
         .cardClosed = true,
         .line = kClosed},
        {.name = "away, a fresh card naming another device",
         .key = true,
         .path = {wwan0},
         .cardAge = 1,
         .cardController = "Marta",
         .cardTag = "0a0b0c0d0e0f",
         .line = "Computer già in uso da «Marta»",
         .canConnect = true},
        {.name = "away, a fresh card naming this device",
         .key = true,
         .path = {wwan0},
         .cardAge = 1,
         .cardController = "Marta",
         .cardTag = "own",
         .line = kReady,
         .canConnect = true},
        {.name = "away, the computer answering",
         .key = true,
         .path = {wwan0},
         .probe = Probe::Kind::answering,
         .line = kReady,
         .canConnect = true},
        {.name = "away, the computer answering while locked",
         .key = true,
         .path = {wwan0},
         .probe = Probe::Kind::answering,
         .locked = true,
         .line = "Pronto per l'accesso da remoto (computer bloccato)",
         .canConnect = true},
        {.name = "away, an answer 11 s old: the stale card counts",
         .key = true,
         .path = {wwan0},
         .cardAge = 30,
         .probe = Probe::Kind::answering,
         .probeAge = 11,
         .line = kSilent},
        {.name = "away, silent, the card says closed",
         .key = true,
         .path = {wwan0},
         .cardAge = 1,
         .cardClosed = true,
         .probe = Probe::Kind::silent,
         .line = kClosed},
        {.name = "away, silent, a fresh card",
         .key = true,
         .path = {wwan0},
         .cardAge = 1,
         .probe = Probe::Kind::silent,
         .line = kSilent},
        {.name = "away, the cloud out of reach",
         .key = true,
         .path = {wwan0},
         .probe = Probe::Kind::noICloud,
         .line = "Questo dispositivo non raggiunge il cloud: controlla la connessione a Internet"},
        {.name = "a VPN, addresses and no card",
         .path = {tun0, wwan0},
         .line = "Pronto via VPN",
         .canConnect = true},
        {.name = "a VPN, addresses, the computer silent",
         .key = true,
         .path = {tun0, wwan0},
         .probe = Probe::Kind::silent,
         .line = kSilent},
        {.name = "a VPN, addresses, a stale card",
         .path = {tun0, wwan0},
         .cardAge = 60,
         .line = kSilent},
        {.name = "at home, not seen", .path = {eth0}, .line = "Cerco il computer nella rete…"},
        {.name = "away without remote access",
         .path = {wwan0},
         .line = "Fuori casa: attiva l'accesso remoto sul computer"},
        {.name = "a VNC profile through a VPN",
         .kind = Kind::vnc,
         .path = {tun0, wwan0},
         .line = "Pronto via VPN",
         .canConnect = true},
        {.name = "a VNC profile at home, not seen",
         .kind = Kind::vnc,
         .path = {eth0},
         .line = "Cerco il computer nella rete…"},
    };
    for (const Situation& k : situations) {
        SCOPED_TRACE(k.name);
        // Each row gets its own scheduler, computer and manager, so no advert, card or cooldown
        // carries over to the next.
        Scene x(k.kind, k.key);
        arrange(x, k);
        // The first call names the profile and the second uses the selection. They must agree here
        // because "Studio" is the selected profile.
        EXPECT_EQ(x.m->availabilityLine(x.profile()), k.line);
        EXPECT_EQ(x.m->statusLine(), k.line);
        EXPECT_EQ(x.m->canConnectSelected(), k.canConnect);
    }
}

TEST(Availability, ARequestShowsOnItsOwnComputerOnlyWithTheCodeInTwoGroups) {
    Scene x;
    x.path({eth0});
    x.advertised("Anna");
    // The advert gives only the address of "Studio", so this second computer stays unseen and
    // keeps the searching text throughout.
    x.m->addProfile("Ufficio", "10.0.0.3");
    const MacProfile office = x.m->profiles().back();
    const MacProfile studio = x.m->profiles().front();
    // The request and the status must concern "Studio", so it is selected explicitly, whatever
    // adding a profile did to the selection.
    x.m->setSelectedID(studio.id);
    x.m->beginAccessRequest(studio);
    // The code is read through this optional further down, so the test stops here if no request
    // was started.
    ASSERT_TRUE(x.m->accessRequest());
    EXPECT_EQ(x.m->availabilityLine(studio), "Invio della richiesta d'accesso…");
    EXPECT_EQ(x.m->availabilityLine(office), "Cerco il computer nella rete…");
    // The computer's reply moves the request from being sent to waiting for consent, and only then
    // is the code shown, over the busy text that the advert would otherwise give.
    x.m->handle(msg::AccessPending{"Anna"});
    const std::string code = x.m->accessRequest()->code;
    // The code is stored without a space and split only for display: 123456 would read as 123 456.
    EXPECT_EQ(x.m->availabilityLine(studio),
              "Richiesta inviata: sul computer deve comparire il codice " + code.substr(0, 3) +
                  " " + code.substr(3));
    EXPECT_EQ(x.m->availabilityLine(office), "Cerco il computer nella rete…");
}

TEST(Availability, NoProfileAndConnectedTexts) {
    Scene none;
    none.m->removeProfile(none.profile().id);
    none.path({eth0});
    // With no profile left the status falls back to the searching text, and a denied local network
    // still takes precedence over it.
    EXPECT_EQ(none.m->statusLine(), "Cerco il computer nella rete…");
    EXPECT_FALSE(none.m->canConnectSelected());
    none.denied();
    EXPECT_EQ(none.m->statusLine(), kDenied);

    // In a session nobody else is said to control the computer.
    Scene x;
    x.path({eth0});
    x.advertised("Anna");
    // The advert still names "Anna" without a tag, which outside a session would make the computer
    // busy. The connected phase alone suppresses it, and the text returns to plain availability.
    x.m->setPhase(ConnectionManager::Phase::connected());
    EXPECT_EQ(x.m->busyController(x.profile()), std::nullopt);
    EXPECT_EQ(x.m->availabilityLine(x.profile()), "Disponibile in rete locale");
}

TEST(Availability, TheTextsAreReadAgainWhenAnInputChanges) {
    Scene x;
    int reads = 0;
    // The signal covers all properties of the manager, so only the notices about availability are
    // counted.
    QObject::connect(x.m.get(), &ConnectionManager::changed, [&](Property p) {
        if (p == Property::availability) ++reads;
    });
    x.probe(Probe::silent());
    // The helper sets both the fingerprint and the probe, yet this makes a single notice.
    EXPECT_EQ(reads, 1);
    x.probe(Probe::silent());  // the same value: nobody is told
    EXPECT_EQ(reads, 1);
    x.m->setProbeController(ConnectionManager::Controller{"Anna", std::nullopt});
    EXPECT_EQ(reads, 2);
    x.card(1s);
    EXPECT_EQ(reads, 3);
    x.cooldown(60s);
    x.m->clearCooldownsOfFreeMacs();  // not seen free: nothing cleared, nothing to read
    EXPECT_EQ(reads, 3);
    x.path({eth0});
    x.advertised();
    // The path and the advert send notices of their own, whose number is not fixed here, so the
    // count is taken again just before the step being checked.
    const int before = reads;
    // The advert names no controller, so the computer is now seen free: the cooldown written above
    // is removed and one notice follows.
    x.m->clearCooldownsOfFreeMacs();
    EXPECT_EQ(reads, before + 1);
}

TEST(Availability, AComputerAnsweringFreeFromAfarEndsItsCooldown) {
    Scene x(Scene::Kind::paired, true);
    // On a cellular path and with no advert, the probe is the only evidence that the computer is
    // free.
    x.path({wwan0});
    const std::string key = "accessCooldown." + uuidText(x.profile().id);
    x.cooldown(300s);
    // Controlled by another device, or answering no more: the cooldown stays.
    x.m->setProbeController(ConnectionManager::Controller{"Anna", std::nullopt});
    x.probe(x.answering(1s));
    x.m->clearCooldownsOfFreeMacs();
    EXPECT_TRUE(x.c.defaults.contains(key));
    x.m->setProbeController(std::nullopt);
    // Nobody controls the computer any more, so the age alone keeps the cooldown: an answer of 10
    // s is already too old.
    x.probe(x.answering(10s));
    x.m->clearCooldownsOfFreeMacs();
    EXPECT_TRUE(x.c.defaults.contains(key));
    // The same answer, only 1 s old, is proof enough, and the stored end is removed although 300 s
    // were left.
    x.probe(x.answering(1s));
    x.m->clearCooldownsOfFreeMacs();
    EXPECT_FALSE(x.c.defaults.contains(key));
}

TEST(Availability, CooldownMinutesAreRoundedUpAndNeverBelowOne) {
    // A minute that has begun counts as a whole one: 60 s gives 1, 61 s gives 2, and 120 s still
    // gives 2. Half a second therefore reads as 1, so a running wait is not shown as zero.
    const std::vector<std::pair<double, std::int64_t>> cases{
        {0.5, 1}, {30, 1}, {60, 1}, {61, 2}, {119, 2}, {120, 2}, {121, 3}, {3600, 60}};
    for (const auto& [left, minutes] : cases)
        EXPECT_EQ(ConnectionManager::cooldownMinutes(Seconds(left)), minutes) << left;
}

}  // namespace
}  // namespace kv::client
