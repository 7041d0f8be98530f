// The client model held as the program holds it: one manager per run, on virtual time.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "client/fixture.h"
#include "security/security_event.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using test::advert;
using test::Computer;
using Property = ConnectionManager::Property;
using Phase = ConnectionManager::Phase;

// The spy keeps each emission since it was made, and the first argument of `changed` is the
// property. A result is therefore a running total, never the count since the last check.
int count(const QSignalSpy& spy, Property p) {
    int n = 0;
    for (const auto& args : spy)
        if (args.at(0).value<Property>() == p) ++n;
    return n;
}

TEST(ManagerLifecycle, StartsIdleWithItsStartValues) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    EXPECT_EQ(m->phase(), Phase::idle());
    EXPECT_TRUE(m->onLocalNetwork());
    // The denial count starts at 1, not 0.
    EXPECT_EQ(m->lastDenialCount(), 1);
    EXPECT_EQ(m->activeMode(), StreamMode::fullScreen);
    // Both times start at a real but very old date rather than an empty value, so code can compare
    // them without first testing for presence.
    EXPECT_EQ(m->remoteCheckedAt(), kDistantPast);
    EXPECT_EQ(m->lastReceivedAt(), kDistantPast);
    EXPECT_TRUE(m->trace().empty());
    EXPECT_TRUE(m->profiles().empty());
    // It browses both service types at once and connects to nothing.
    ASSERT_NE(c.discovery.latest("_korvaline._tcp"), nullptr);
    ASSERT_NE(c.discovery.latest("_rfb._tcp"), nullptr);
    EXPECT_TRUE(c.path.started());
}

TEST(ManagerPhase, EqualWritesAreSilentAndPairsAlwaysNotify) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    QSignalSpy spy(m.get(), &ConnectionManager::changed);
    // The text belongs to the phase's value: the first write notifies, the repeat is equal and
    // silent, and "Altro" differs by its text alone, which makes two.
    m->setPhase(Phase::failed("Nessuna risposta"));
    m->setPhase(Phase::failed("Nessuna risposta"));
    m->setPhase(Phase::failed("Altro"));
    EXPECT_EQ(count(spy, Property::phase), 2);
    m->setLatencyMs(12.0);
    m->setLatencyMs(12.0);
    EXPECT_EQ(count(spy, Property::latencyMs), 1);
    // Even empty written over empty notifies here, unlike the phase and the latency above, so a
    // listener must not take a signal as proof of a difference.
    m->setBusyReplies({});
    m->setBusyReplies({});
    EXPECT_EQ(count(spy, Property::busyReplies), 2);
    // Both invites have the same code and date, yet each write is announced.
    m->setCreatedInvite(ConnectionManager::Invite{"123456", Date{5}});
    m->setCreatedInvite(ConnectionManager::Invite{"123456", Date{5}});
    EXPECT_EQ(count(spy, Property::createdInvite), 2);
}

TEST(ManagerPhase, AFailedAttemptKeepsItsTraceAsTheFailureRecord) {
    test::VirtualScheduler s;
    // Set before the manager starts, so that the bracketed time in the record below is fixed.
    s.setWallStart(Date::fromSince1970(1740821412));  // 2025-03-01T09:30:12Z
    Computer c(s);
    auto m = c.start();
    ASSERT_TRUE(c.defaults.setString("lastFailedConnection", "earlier"));

    // Failing with no trace, or from a phase other than connecting, keeps the earlier record.
    m->setPhase(Phase::connecting());
    // The phase before is connecting, but no trace was begun, so there is nothing to write and
    // "earlier" stays.
    m->setPhase(Phase::failed("Nessuna risposta"));
    EXPECT_EQ(c.defaults.string("lastFailedConnection"), "earlier");

    m->restartTrace();
    m->setPhase(Phase::connected());
    m->appendTrace("a");
    // Here a trace exists but the phase before is connected. The record is left alone and the
    // trace is not consumed either: its one line is still there.
    m->setPhase(Phase::failed("Connessione persa"));
    EXPECT_EQ(c.defaults.string("lastFailedConnection"), "earlier");
    EXPECT_EQ(m->trace().size(), 1u);

    // Restarting drops the "a" left from above, which is absent from the record below, and no time
    // passes between this and the connecting phase.
    m->restartTrace();
    m->setPhase(Phase::connecting());
    // The trace's offsets add up from the start of the attempt: 0.4 s, then 0.4 + 1.6 = 2.0 s,
    // then 2.0 + 10 = 12.0 s.
    s.advance(400ms);
    m->appendTrace("studio.local: connessione");
    s.advance(1600ms);
    m->appendTrace("canale sicuro");
    s.advance(10s);
    m->appendTrace("nessuna risposta");
    // The phase must still be connecting at this write, because leaving it for failed is what
    // stores the trace. The failure's own text becomes the last line, at the same +12.0 s as the
    // line before.
    m->setPhase(Phase::failed("Il computer non risponde"));
    EXPECT_EQ(c.defaults.string("lastFailedConnection"),
              "[2025-03-01T09:30:12Z]\n"
              "+0.4s studio.local: connessione\n"
              "+2.0s canale sicuro\n"
              "+12.0s nessuna risposta\n"
              "+12.0s FALLITO: Il computer non risponde");
    // Storing the record uses up the trace, so one attempt cannot be recorded twice.
    EXPECT_TRUE(m->trace().empty());

    // A second failure without a new attempt has nothing to record.
    m->setPhase(Phase::connecting());
    m->setPhase(Phase::failed("Ancora"));
    // The time with its brackets is 22 characters and the newline makes 23: the first attempt's
    // heading is still in place.
    EXPECT_EQ(c.defaults.string("lastFailedConnection")->substr(0, 23), "[2025-03-01T09:30:12Z]\n");
}

TEST(ManagerProfiles, AddSelectRemoveAndTheirStoredForm) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    // With an empty name the host serves as the name.
    m->addProfile("", "studio.local");
    ASSERT_EQ(m->profiles().size(), 1u);
    // A copy, not a reference: later additions and removals change the list, and this profile is
    // still needed after its own removal.
    const MacProfile studio = m->profiles()[0];
    EXPECT_EQ(studio.name, "studio.local");
    EXPECT_EQ(studio.hosts, std::vector<std::string>{"studio.local"});
    EXPECT_EQ(studio.port, 51920);
    // Exact equality holds because virtual time moves only when the test advances it.
    EXPECT_EQ(studio.updatedAt, s.clock().wallNow());
    // The first profile added becomes the selected one, and its identifier is stored in the same
    // call, with no turn of the scheduler in between.
    EXPECT_EQ(m->selectedID(), studio.id);
    EXPECT_EQ(c.defaults.string("selectedMac"), uuidText(studio.id));

    m->addProfile("Ufficio", "10.0.0.4", std::string("anna"));
    const MacProfile office = m->profiles()[1];
    // Passing a user name is what gives the profile VNC settings, with 5900 as the port when none
    // is named.
    EXPECT_EQ(office.vnc, (MacProfile::VNCSettings{"anna", 5900}));

    auto stored = decodeProfileList(*c.defaults.data("profiles"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->profiles, m->profiles());

    // The profile's secret is filed under "mac-" and its identifier. Removing the profile has to
    // delete it as well, or a password would stay behind with no owner.
    ASSERT_TRUE(c.keychain.save("pw", "mac-" + uuidText(office.id), true));
    m->removeProfile(office.id);
    EXPECT_FALSE(c.keychain.items.contains("mac-" + uuidText(office.id)));
    // A removal leaves the identifier in a second list, with the time of deletion as its value,
    // and that list is stored too.
    EXPECT_TRUE(m->deletedProfiles().contains(office.id));
    EXPECT_EQ(m->selectedID(), studio.id);
    m->setSelectedID(studio.id);
    m->removeProfile(studio.id);
    // With no profile left there is nothing to fall back on: the selection becomes empty and its
    // stored key is removed, not left naming a deleted profile.
    EXPECT_EQ(m->selectedID(), std::nullopt);
    EXPECT_FALSE(c.defaults.contains("selectedMac"));
    auto tombstones = decodeTombstones(*c.defaults.data("deletedProfiles"));
    ASSERT_TRUE(tombstones.ok());
    EXPECT_EQ(tombstones->size(), 2u);

    // Writing an equal list notifies nobody and stamps nothing, but saves again.
    m->addProfile("A", "a");
    QSignalSpy spy(m.get(), &ConnectionManager::changed);
    // Taking the stored list away first makes the save visible: the key can only come back if the
    // equal write below stores it again.
    ASSERT_TRUE(c.defaults.remove("profiles"));
    m->setProfiles(m->profiles());
    EXPECT_EQ(count(spy, Property::profiles), 0);
    EXPECT_TRUE(c.defaults.contains("profiles"));
}

TEST(ManagerProfiles, RemovingTheSelectedOneSelectsTheFirstLeft) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    m->addProfile("A", "a");
    m->addProfile("B", "b");
    m->addProfile("C", "c");
    // The identifier is copied out before the removal, since index 1 names another profile
    // afterwards.
    const QUuid b = m->profiles()[1].id;
    m->setSelectedID(b);
    // The list's own element: the removal replaces the list it came from.
    m->removeProfile(m->profiles()[1].id);
    // A, the head of the remaining list, and not C, which has moved into B's place.
    EXPECT_EQ(m->selectedID(), m->profiles()[0].id);
    EXPECT_TRUE(m->deletedProfiles().contains(b));
    // An identifier no profile has still leaves a tombstone.
    const QUuid nobody = QUuid::createUuid();
    m->removeProfile(nobody);
    EXPECT_TRUE(m->deletedProfiles().contains(nobody));
    EXPECT_EQ(m->profiles().size(), 2u);
}

TEST(ManagerProfiles, ABadStoredElementIsSkippedAndKeptAsideBeforeTheNextSave) {
    test::VirtualScheduler s;
    Computer c(s);
    const std::string stored =
        R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Studio","hosts":["a"],"port":51920},)"
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC96400","name":"Broken","hosts":["a"],"port":"x"},)"
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC96401","name":"Office","hosts":[],"port":51920}])";
    // The middle element is the bad one: its port is a string where the others have a number.
    ASSERT_TRUE(c.defaults.setData("profiles", toBytes(stored)));
    // The selection names the element after the bad one, so it must be found by identifier: its
    // index drops from 2 to 1 once the bad one is skipped.
    ASSERT_TRUE(c.defaults.setString("selectedMac", "6F9619FF-8B86-D011-B42D-00C04FC96401"));
    auto m = c.start();
    ASSERT_EQ(m->profiles().size(), 2u);
    EXPECT_EQ(m->selectedProfile()->name, "Office");
    EXPECT_FALSE(c.log.lines.empty());
    // Loading writes nothing back.
    EXPECT_EQ(c.defaults.data("profiles"), toBytes(stored));
    EXPECT_FALSE(c.defaults.contains("profiles.unreadable"));

    m->addProfile("New", "n");
    // The first save after a faulty load copies the old bytes aside before it replaces them.
    // Without that order the element that could not be read would be lost.
    EXPECT_EQ(c.defaults.data("profiles.unreadable"), toBytes(stored));
    // Two elements that were read and the new one; the broken one lives on only in the copy.
    EXPECT_EQ(decodeProfileList(*c.defaults.data("profiles"))->profiles.size(), 3u);
}

TEST(ManagerProfiles, AStoredListThatIsNoListStartsEmptyAndIsKeptAside) {
    test::VirtualScheduler s;
    Computer c(s);
    // Stored as a string, so the whole value fails to decode and not just one element of it.
    ASSERT_TRUE(c.defaults.setString("profiles", "garbage"));
    ASSERT_TRUE(c.defaults.setString("selectedMac", "not a uuid"));
    auto m = c.start();
    EXPECT_TRUE(m->profiles().empty());
    // A selection that is no identifier is removed at start, while the unreadable list waits for
    // the next save.
    EXPECT_FALSE(c.defaults.contains("selectedMac"));
    m->addProfile("A", "a");
    EXPECT_EQ(c.defaults.string("profiles.unreadable"), "garbage");
    EXPECT_EQ(decodeProfileList(*c.defaults.data("profiles"))->profiles.size(), 1u);
}

TEST(ManagerProfiles, DuplicatesMergeAtStartAndTheSelectionFollows) {
    test::VirtualScheduler s;
    Computer c(s);
    MacProfile byHand;
    byHand.id = QUuid::createUuid();
    byHand.name = "Studio";
    byHand.hosts = {"a", "b"};
    // The copy shares the name "Studio" and, once its hosts are set, the host "b" with the first;
    // only this one has a service name.
    MacProfile found = byHand;
    found.id = QUuid::createUuid();
    found.serviceName = "Studio";
    found.hosts = {"b", "c"};
    ASSERT_TRUE(c.defaults.setData("profiles", encodeProfileList({byHand, found})));
    ASSERT_TRUE(c.defaults.setString("selectedMac", uuidText(found.id)));
    auto m = c.start();
    ASSERT_EQ(m->profiles().size(), 1u);
    // The earlier entry survives with its identifier. Hosts are joined in order and without
    // repeats: a, b and then b, c give a, b, c.
    EXPECT_EQ(m->profiles()[0].id, byHand.id);
    EXPECT_EQ(m->profiles()[0].hosts, (std::vector<std::string>{"a", "b", "c"}));
    // The stored selection named the entry that was merged away, so it moves to the survivor
    // instead of pointing at nothing.
    EXPECT_EQ(m->selectedID(), byHand.id);
    // The absorbed identifier gets a tombstone, just as a removal by hand would leave.
    EXPECT_EQ(m->deletedProfiles().at(found.id), s.clock().wallNow());
}

TEST(ManagerTasks, SleepOnTheMainQueueAndEndWhenCancelledOrTheManagerIsGone) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start(false);
    std::vector<std::string> steps;
    auto body = [&steps](const char* name) {
        // This lambda is a coroutine, and its captures live in the closure, not in the coroutine's
        // frame. Whoever runs it must keep the closure until the coroutine ends; `steps` is held
        // by reference and must outlive it too.
        return [&steps, name](TaskContext t) -> QCoro::Task<> {
            for (int i = 0; i < 3; ++i) {
                // The wait is a local of the coroutine, so it lives in the frame and goes when the
                // frame is destroyed.
                auto nap = t.sleep(1s);
                co_await nap;
                // The manager may have gone during the sleep, so it is asked for again after each
                // wait and the task ends if it is not there.
                if (!t.manager()) co_return;
                steps.push_back(std::string(name) + std::to_string(i));
            }
        };
    };
    m->startTask(body("a"));
    TaskHandle cancelled = m->startTask(body("b"));
    s.advance(1s);
    cancelled.cancel();
    s.advance(1s);
    // At 1 s both tasks record their first step, then b is cancelled; at 2 s only a goes on.
    EXPECT_EQ(steps, (std::vector<std::string>{"a0", "b0", "a1"}));
    m->startTask(body("c"));
    // a would have recorded "a2" and c "c0" one second later. With the manager gone neither does,
    // however far time runs.
    m.reset();
    s.advance(5s);
    EXPECT_EQ(steps, (std::vector<std::string>{"a0", "b0", "a1"}));
    // Left waiting when the scheduler ends: the coroutine is destroyed with its wait.
    auto again = c.start(false);
    again->startTask(body("d"));
}

TEST(ManagerDiscovery, AnUnknownAdvertGivesATransientProfileThatNothingSaves) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    // Lets the work queued at start finish first, so the file read next is a settled baseline.
    s.runUntilIdle();
    const auto before = test::readText(c.defaults.file());
    test::FakeServiceBrowser* korvaline = c.discovery.latest("_korvaline._tcp");
    // The values test the parsing: the empty item between the commas is dropped, "+8080" reads as
    // 8080, and an empty busy name means no controller even though an identifier comes with it.
    korvaline->deliver({advert("Studio", {{{"hosts", "192.168.1.2,,fe80::1"},
                                           {"port", "+8080"},
                                           {"model", "Desktop"},
                                           {"busy", ""},
                                           {"busyid", "abcdef"}}}),
                        advert("Bare", {{{"port", "1"}}})});
    s.runUntilIdle();
    EXPECT_EQ(m->discoveredNames(), (std::set<std::string>{"Bare", "Studio"}));
    // "Bare" advertises a port but no hosts, so it counts as discovered without getting an address
    // entry.
    ASSERT_EQ(m->lanHosts().size(), 1u);
    EXPECT_EQ(m->lanHosts().at("Studio"),
              (ConnectionManager::LanHost{{"192.168.1.2", "fe80::1"}, 8080}));
    EXPECT_TRUE(m->lanControllers().empty());
    EXPECT_TRUE(m->profiles().empty());
    ASSERT_EQ(m->transientProfiles().size(), 2u);
    // "Bare" comes first although it was delivered second: the order is not that of arrival.
    EXPECT_EQ(m->transientProfiles()[0].name, "Bare");
    EXPECT_EQ(m->transientProfiles()[1].model, "Desktop");
    // Nothing is saved and nothing was chosen, so the first transient profile counts as selected.
    // That is what keeps it alive below when its advert goes.
    EXPECT_EQ(m->selectedProfile()->name, "Bare");
    EXPECT_TRUE(m->isOnLocalNetwork(m->transientProfiles()[1]));
    // Time enough for a delayed save to show itself in the file, if one had been queued.
    s.advance(5s);
    EXPECT_EQ(test::readText(c.defaults.file()), before);

    // Gone with its advert, unless selected; a pairing or an edit saves it.
    korvaline->deliver({advert("Studio", {{{"hosts", "192.168.1.2"}}})});
    s.runUntilIdle();
    ASSERT_EQ(m->transientProfiles().size(), 2u);  // "Bare" is selected
    const QUuid studio = m->transientProfiles()[1].id;
    m->setSelectedID(studio);
    // A delivery is the whole current list. "Bare" is neither in it nor selected any longer, so
    // this one drops it.
    korvaline->deliver({advert("Studio", {{{"hosts", "192.168.1.2"}}})});
    s.runUntilIdle();
    ASSERT_EQ(m->transientProfiles().size(), 1u);
    m->confirmAdvertFacts(studio);
    EXPECT_TRUE(m->transientProfiles().empty());
    ASSERT_EQ(m->profiles().size(), 1u);
    EXPECT_EQ(m->profiles()[0].serviceName, "Studio");
    // The last two adverts carried no model; the one learned from the first is kept and saved.
    EXPECT_EQ(m->profiles()[0].model, "Desktop");
    EXPECT_TRUE(m->profiles()[0].updatedAt.has_value());
}

TEST(ManagerDiscovery, AComputerChosenFromTheNetworkIsStillChosenAfterARestartOnceSaved) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    // A saved profile is there from the start, so the restart below has another candidate and the
    // choice of "Studio" has to come from storage.
    m->addProfile("Ufficio", "10.0.0.4");
    s.runUntilIdle();
    c.discovery.latest("_korvaline._tcp")->deliver({advert("Studio")});
    s.runUntilIdle();
    ASSERT_EQ(m->transientProfiles().size(), 1u);
    const QUuid studio = m->transientProfiles()[0].id;
    m->setSelectedID(studio);
    // The choice holds in memory only: a stored identifier would name a profile that is not itself
    // stored.
    EXPECT_NE(c.defaults.string(ConnectionManager::kSelectedMacKey), uuidText(studio));

    // Paired and welcomed: saved, and remembered as the chosen one.
    MacProfile p = *m->shownProfile(studio);
    p.pinnedFingerprint = Bytes(32, 3);
    // Saving the selected transient profile also writes the selection, which had been held back
    // until now.
    m->saveProfile(p);
    EXPECT_EQ(c.defaults.string(ConnectionManager::kSelectedMacKey), uuidText(studio));
    m.reset();
    s.runUntilIdle();
    auto again = c.start();
    s.runUntilIdle();
    EXPECT_EQ(again->selectedID(), studio);
    EXPECT_EQ(again->selectedProfile()->name, "Studio");
}

TEST(ManagerDiscovery, AdvertsChangeSavedProfilesOnlyInMemoryUntilConfirmed) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    m->addProfile("Studio", "studio.local");
    // An empty user name still switches VNC on; only leaving the argument out gives a profile
    // without it.
    m->addProfile("Schermo", "10.0.0.9", std::string(""));
    std::vector<MacProfile> list = m->profiles();
    list[1].serviceName = "Schermo";
    m->setProfiles(list);
    // Pending writes reach the file before it is read as the baseline.
    s.advance(1s);
    const auto before = test::readText(c.defaults.file());
    QSignalSpy spy(m.get(), &ConnectionManager::changed);

    c.discovery.latest("_korvaline._tcp")
        ->deliver({advert("Studio", {{{"hosts", "10.0.0.5"}, {"model", "Laptop"}}}),
                   advert("Schermo", {{{"hosts", "10.0.0.9"}}})});
    s.runUntilIdle();
    EXPECT_TRUE(m->transientProfiles().empty());
    auto studio = m->shownProfile(m->profiles()[0].id);
    // The saved profile has no service name and a different host, so the shared name "Studio" is
    // what ties it to the advert.
    EXPECT_EQ(studio->serviceName, "Studio");
    EXPECT_EQ(studio->model, "Laptop");
    // `shownProfile` lays the advert's facts over the saved profile, while `profiles` returns what
    // is saved. Code that writes the list back must start from the latter, or unconfirmed facts
    // would be stored.
    EXPECT_FALSE(m->profiles()[0].serviceName.has_value());
    // No VNC password stored: it is used through our own service from now on, in memory.
    EXPECT_FALSE(m->shownProfile(m->profiles()[1].id)->vnc.has_value());
    EXPECT_TRUE(m->profiles()[1].vnc.has_value());
    EXPECT_TRUE(m->isOnLocalNetwork(m->profiles()[0]));
    // The saved list is unchanged, but what is shown has changed, so listeners are told all the
    // same.
    EXPECT_GT(count(spy, Property::profiles), 0);
    s.advance(5s);
    EXPECT_EQ(test::readText(c.defaults.file()), before);

    // The computer welcomed us: what it advertised is now its profile.
    m->confirmAdvertFacts(m->profiles()[0].id);
    EXPECT_EQ(m->profiles()[0].serviceName, "Studio");
    EXPECT_EQ(m->profiles()[0].model, "Laptop");
}

TEST(ManagerDiscovery, ControllersVNCServicesAndTheDaemonsRefusal) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    test::FakeServiceBrowser* korvaline = c.discovery.latest("_korvaline._tcp");
    test::FakeServiceBrowser* vnc = c.discovery.latest("_rfb._tcp");
    korvaline->deliver({advert(
        "Studio", {{{"hosts", "a"}, {"busy", "iPad di Anna"}, {"busyid", "0a0b0c0d0e0f"}}})});
    vnc->deliver({test::foundService("Vecchio", std::nullopt, "_rfb._tcp")});
    s.runUntilIdle();
    EXPECT_EQ(m->lanControllers().at("Studio"),
              (ConnectionManager::Controller{"iPad di Anna", "0a0b0c0d0e0f"}));
    // The endpoint is recorded whatever the VNC setting says; the setting decides only whether a
    // profile is made from it.
    EXPECT_TRUE(m->vncEndpoints().contains("Vecchio"));
    ASSERT_EQ(m->transientProfiles().size(), 1u);  // VNC off: no profile for it

    m->settings().setAllowVNC(true);
    // The same service delivered again, now with VNC allowed, yields a profile with no user name
    // and port 5900.
    vnc->deliver({test::foundService("Vecchio", std::nullopt, "_rfb._tcp")});
    s.runUntilIdle();
    ASSERT_EQ(m->transientProfiles().size(), 2u);
    EXPECT_EQ(m->transientProfiles()[1].vnc, (MacProfile::VNCSettings{"", 5900}));
    EXPECT_TRUE(m->isOnLocalNetwork(m->transientProfiles()[1]));
    EXPECT_TRUE(m->profiles().empty());

    korvaline->setState(ServiceBrowser::State::denied);
    s.runUntilIdle();
    EXPECT_TRUE(m->localNetworkDenied());
    // A failure says nothing about permission, so the refusal stands until the browser reports
    // that it is ready.
    korvaline->setState(ServiceBrowser::State::failed);
    s.runUntilIdle();
    EXPECT_TRUE(m->localNetworkDenied());
    korvaline->setState(ServiceBrowser::State::ready);
    s.runUntilIdle();
    EXPECT_FALSE(m->localNetworkDenied());
}

TEST(ManagerDiscovery, AFreedComputerLosesItsCooldownAndReminder) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    m->addProfile("Studio", "a");
    m->addProfile("Ufficio", "b");
    std::vector<MacProfile> list = m->profiles();
    // The service names tie the two saved profiles to the adverts below.
    list[0].serviceName = "Studio";
    list[1].serviceName = "Ufficio";
    m->setProfiles(list);
    for (const MacProfile& p : list) {
        ASSERT_TRUE(c.defaults.setDouble("accessCooldown." + uuidText(p.id), 1e9));
        m->pendingNotifications().schedule({"cooldown-end-" + uuidText(p.id), "t", "b"},
                                           s.clock().wallNow() + Seconds(600));
    }
    test::FakeServiceBrowser* korvaline = c.discovery.latest("_korvaline._tcp");
    korvaline->deliver({advert("Studio", {{{"hosts", "a"}, {"busy", "Anna"}}}),
                        advert("Ufficio", {{{"hosts", "b"}, {"busy", "Bruno"}}})});
    s.runUntilIdle();
    // Both computers are busy in the first delivery, so neither has been freed and the signal
    // stays at 0.
    EXPECT_EQ(m->cooldownSignal(), 0);
    // Only "Studio" loses its busy entry. The step from busy to free is what clears its stored
    // cooldown and its reminder; "Ufficio", still busy, keeps both.
    korvaline->deliver({advert("Studio", {{{"hosts", "a"}}}),
                        advert("Ufficio", {{{"hosts", "b"}, {"busy", "Bruno"}}})});
    s.runUntilIdle();
    EXPECT_EQ(m->cooldownSignal(), 1);
    EXPECT_FALSE(c.defaults.contains("accessCooldown." + uuidText(list[0].id)));
    EXPECT_TRUE(c.defaults.contains("accessCooldown." + uuidText(list[1].id)));
    EXPECT_EQ(m->pendingNotifications().pendingIdentifiers(),
              std::vector<std::string>{"cooldown-end-" + uuidText(list[1].id)});
}

// Connections to the cloud made over the old network may lead nowhere after a change: every
// report after the first resets them, even one that looks the same (another address on the
// same interface).
TEST(ManagerNetwork, EveryChangeOfThePathResetsTheCloudConnections) {
    test::VirtualScheduler s;
    // The test keeps its own hold on the storage so that it can read how often the connections
    // were reset.
    auto store = cloud::makeMemoryStorage();
    Computer c(s, store);
    auto m = c.start();
    const NetworkPath wired = test::pathOf({{"eth0", InterfaceType::wiredEthernet}});
    c.path.report(wired);
    s.runUntilIdle();
    EXPECT_EQ(store->connectionResets(), 0);
    c.path.report(test::pathOf({{"wlan0", InterfaceType::wifi}}));
    s.runUntilIdle();
    EXPECT_EQ(store->connectionResets(), 1);
    c.path.report(test::pathOf({{"wlan0", InterfaceType::wifi}}));
    s.runUntilIdle();
    EXPECT_EQ(store->connectionResets(), 2);
}

TEST(ManagerNetwork, ANewLocalNetworkRestartsBrowsingAndLeavingOneAsksARefresh) {
    test::VirtualScheduler s;
    Computer c(s);
    auto m = c.start();
    // Starting may already have asked for refreshes, so the checks below compare with this number
    // rather than with zero.
    const int refreshesAtStart = m->directoryRefreshes();
    c.discovery.latest("_korvaline._tcp")->deliver({advert("Studio", {{{"hosts", "a"}}})});
    s.runUntilIdle();
    ASSERT_FALSE(m->discoveredNames().empty());
    // A report is handled through the scheduler, so its effects can be checked only after the
    // queue has run dry.
    auto report = [&](NetworkPath path) {
        c.path.report(path);
        s.runUntilIdle();
    };
    const NetworkInterface eth0{"eth0", InterfaceType::wiredEthernet};
    const NetworkInterface wlan0{"wlan0", InterfaceType::wifi};
    const NetworkInterface tun0{"tun0", InterfaceType::other};

    report(test::pathOf({eth0}));
    EXPECT_EQ(m->browsingRestarts(), 0);  // the first report restarts nothing
    EXPECT_EQ(m->localNetworkKey(), "eth0");
    // A tunnel is of type other and stays out of the local key, which remains "eth0". It sets the
    // VPN flag and appears among the interfaces, but browsing goes on undisturbed.
    report(test::pathOf({tun0, eth0}));
    EXPECT_EQ(m->browsingRestarts(), 0);
    EXPECT_TRUE(m->vpnActive());
    EXPECT_EQ(m->networkState()->interfaces.size(), 2u);

    report(test::pathOf({wlan0, eth0}));
    EXPECT_EQ(m->browsingRestarts(), 1);
    // The key lists the names in sorted order, not in the order reported.
    EXPECT_EQ(m->localNetworkKey(), "eth0,wlan0");
    EXPECT_FALSE(m->vpnActive());
    EXPECT_TRUE(m->discoveredNames().empty());
    // Two browsers from the start and two from the restart make four, of which only the new pair
    // is still alive.
    EXPECT_EQ(c.discovery.made, 4);
    EXPECT_EQ(c.discovery.live().size(), 2u);
    EXPECT_EQ(m->directoryRefreshes(), refreshesAtStart);
    // The same interfaces in the other order give the same key, so nothing restarts.
    report(test::pathOf({eth0, wlan0}));
    EXPECT_EQ(m->browsingRestarts(), 1);

    report(test::pathOf({}));
    // Losing the last local interface changes the key to empty, which counts as a restart like any
    // other change. Only this step also asks for a directory refresh; gaining wlan0 did not.
    EXPECT_EQ(m->browsingRestarts(), 2);
    EXPECT_FALSE(m->onLocalNetwork());
    EXPECT_EQ(m->localNetworkKey(), "");
    EXPECT_EQ(m->directoryRefreshes(), refreshesAtStart + 1);
}

}  // namespace
}  // namespace kv::client
