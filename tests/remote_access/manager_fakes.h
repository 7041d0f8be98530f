/*
 * Implements the manager's router, cloud, datagram socket and sleep interfaces with objects that
 * record calls in public members and answer from fields the test sets. A recorded call shows up at
 * once, while its completion arrives only when the scheduler runs the main queue, so a test must
 * advance or pump before looking at results. Some answers can be held back and released later, to
 * catch the manager halfway through an operation. Posted tasks keep a plain pointer to their fake,
 * which therefore has to live until they have run.
 */
#pragma once

// A scripted router, cloud and login manager for the remote-access manager on virtual time. Every
// completion is posted to the main queue, as the real operations complete.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/storage/temp_dir.h"
#include "remote_access/remote_access_manager.h"
#include "support/virtual_scheduler.h"

namespace kv::test {

using remote_access::Candidate;
using remote_access::CloudDone;
using remote_access::CloudFailure;
using remote_access::RemoteEndpoint;
using remote_access::SignalBatch;
namespace RemoteNet = traversal::RemoteNet;
namespace HolePunch = traversal::HolePunch;

// A signing key by its fill byte, and the public QUIC address the scripted router reports.
inline Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
inline const Candidate kQuicPublic{"203.0.113.7", 51920};

// The single error the scripted router gives, of the timeout kind whichever operation is turned
// down.
inline RemoteNet::Error refused() {
    return RemoteNet::Failure{RemoteNet::Failure::Kind::timeout, {}};
}

// The asynchronous answers read the fields when the posted task runs, not when the call is made,
// so a field changed in between changes the answer. The gateway and address queries return their
// fields directly.
class FakeRouter final : public remote_access::RouterNetwork {
  public:
    explicit FakeRouter(Scheduler& s) : main_(s.mainQueue()) {}

    // The network as the test sets it.
    std::optional<std::string> gateway = "192.168.1.1";
    std::optional<std::string> local = "192.168.1.20";
    std::vector<std::string> addresses = {"192.168.1.20"};
    std::vector<std::string> tunnelAddresses;
    std::optional<std::string> natPMPAddress;   // none: NAT-PMP does not answer
    std::optional<std::uint16_t> natPMPGrants;  // the external port granted; none: refused
    bool igdPresent = false;
    std::optional<std::string> upnpAddress;
    bool upnpAddsMapping = false;
    bool portReachable = false;
    std::optional<std::string> stunHost;  // the public address STUN reports
    std::optional<HolePunch::Mapping> quicMapping;
    bool punchesTakeTheirTime = false;  // else a punch ends at once
    // NAT-PMP's answer on the public address waits for releaseAddress(): a pass stays under way.
    bool holdAddress = false;
    // The same for the next NAT-PMP forwarding asked for.
    bool holdMap = false;

    // What the manager did.
    int discoveries = 0;
    // Holds the arguments of each AddPortMapping request, refused ones included.
    std::vector<std::vector<std::pair<std::string, std::string>>> addPortMappings;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> natPMPMaps;  // external port, lifetime
    std::vector<std::uint16_t> upnpDeletes;
    std::vector<std::pair<std::vector<Candidate>, int>> punches;
    int quicMappings = 0;
    std::function<void()> heldAddress;
    std::function<void()> heldMap;

    std::optional<std::string> defaultGateway() override { return gateway; }
    std::optional<std::string> localAddress(const std::string&) override { return local; }
    std::vector<std::string> localIPv4Addresses() override { return addresses; }
    bool isVPNInterfaceAddress(const std::string& a) override {
        return std::find(tunnelAddresses.begin(), tunnelAddresses.end(), a) !=
               tunnelAddresses.end();
    }
    void natPMPExternalAddress(
        const std::string&,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        // Two steps: calling the answer posts a task, and that task reads natPMPAddress and
        // completes. A released answer therefore still arrives through the queue, never from
        // inside releaseAddress().
        auto answer = [=, this] {
            post([=, this] { natPMPAddress ? done(*natPMPAddress) : done(fail(refused())); });
        };
        // There is one slot, so a test should have one address request waiting at a time; a second
        // would take the place of the first.
        if (holdAddress)
            heldAddress = answer;
        else
            answer();
    }
    // Lets a held answer go.
    void releaseAddress() {
        // Clearing the flag lets later address requests through. Each slot is emptied before its
        // answer is called, so a second release sends nothing twice. A holdMap that no request has
        // used yet stays armed.
        holdAddress = false;
        if (auto answer = std::exchange(heldAddress, nullptr)) answer();
        if (auto answer = std::exchange(heldMap, nullptr)) answer();
    }
    void natPMPMap(
        const std::string&, std::uint16_t, std::uint16_t external, std::uint32_t lifetime,
        std::function<void(Result<RemoteNet::Mapping, RemoteNet::Error>)> done) override {
        // Records what was asked for, while the answer carries what is granted: a request for port
        // 51920 with natPMPGrants at 45000 yields 45000. A lifetime of 0, NAT-PMP's way to delete
        // a mapping, is recorded and answered in the same way.
        natPMPMaps.emplace_back(external, lifetime);
        auto answer = [=, this] {
            post([=, this] {
                if (natPMPGrants)
                    done(RemoteNet::Mapping{RemoteNet::Mapping::Method::natPMP, *natPMPGrants,
                                            static_cast<double>(lifetime)});
                else
                    done(fail(refused()));
            });
        };
        // The flag resets itself here, so just one forwarding is held, whereas holdAddress stays
        // in force until the release.
        if (std::exchange(holdMap, false))
            heldMap = answer;
        else
            answer();
    }
    void discoverIGD(
        const std::string&,
        std::function<void(Result<RemoteNet::IGDService, RemoteNet::Error>)> done) override {
        ++discoveries;
        post([=, this] {
            if (igdPresent)
                done(RemoteNet::IGDService{QUrl("http://192.168.1.1:5000/ctl"), "WANIPConnection"});
            else
                done(fail(refused()));
        });
    }
    void externalIPAddress(
        const RemoteNet::IGDService&,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        post([=, this] { upnpAddress ? done(*upnpAddress) : done(fail(refused())); });
    }
    void soap(const RemoteNet::IGDService&, std::string action,
              std::vector<std::pair<std::string, std::string>> arguments,
              std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        // Other actions leave no record, yet upnpAddsMapping decides their outcome too. Success
        // brings an empty response body.
        if (action == "AddPortMapping") addPortMappings.push_back(arguments);
        post([=, this] { upnpAddsMapping ? done(std::string()) : done(fail(refused())); });
    }
    void deletePortMapping(const RemoteNet::IGDService&, std::uint16_t port,
                           std::function<void()> done) override {
        // Noted whether or not such a mapping was ever added; the completion carries no result.
        upnpDeletes.push_back(port);
        post(done);
    }
    void canReach(const std::string&, std::uint16_t, Seconds,
                  std::function<void(bool)> done) override {
        // The timeout is ignored: the answer comes on the next turn of the queue even when the
        // port counts as unreachable.
        post([=, this] { done(portReachable); });
    }
    void mappingFromPort(std::uint16_t port,
                         std::function<void(std::optional<HolePunch::Mapping>)> done) override {
        // A lower port fails the test but is still answered. The public port reported is 50000
        // whatever local port was asked for.
        EXPECT_GE(port, 49152);
        post([=, this] {
            if (stunHost)
                done(HolePunch::Mapping{{*stunHost, 50000}, {{*stunHost, 50000}}, true});
            else
                done(std::nullopt);
        });
    }
    void mapping(std::shared_ptr<net::DatagramPort>,
                 std::function<void(std::optional<HolePunch::Mapping>)> done) override {
        ++quicMappings;
        post([=, this] { done(quicMapping); });
    }
    void punch(std::shared_ptr<net::DatagramPort>, std::vector<Candidate> targets, int bursts,
               std::function<void(int)> done) override {
        // Both this total and the batch count need the size of targets, so they come before the
        // move into punches. With 300 targets and 3 bursts, sent is 900.
        const int sent = static_cast<int>(targets.size()) * bursts;
        // A real punch lasts a batch's bursts for every 256 targets.
        const auto batches = static_cast<int>((targets.size() + HolePunch::kPunchBatch - 1) /
                                              HolePunch::kPunchBatch);
        punches.emplace_back(std::move(targets), bursts);
        // Batches are rounded up: 300 targets give (300 + 255) / 256 = 2, so the punch lasts twice
        // the time of 3 burst intervals plus the slack. With no targets the delay is zero and done
        // gets 0.
        if (punchesTakeTheirTime)
            main_.postAfter(batches * (bursts * HolePunch::kBurstInterval + HolePunch::kBatchSlack),
                            [=] { done(sent); });
        else
            post([=] { done(sent); });
    }

  private:
    void post(std::function<void()> f) { main_.post(std::move(f)); }
    Queue& main_;
};

// Keeps two views of the writes: published, beats and removed show what the manager handed over,
// failed attempts included, while storedCard and storedBeat show what reached the directory.
// Comparing them reveals writes that failed, are still held or landed in another order.
class FakeCloud final : public remote_access::RemoteCloud {
  public:
    explicit FakeCloud(Scheduler& s) : main_(s.mainQueue()) {}

    // Failures the next calls of each kind meet; an empty queue means success.
    std::deque<CloudFailure> publishFailures, beatFailures, fetchFailures, pongFailures,
        answerFailures;
    // What each read of a zone returns, in order; an empty queue reads nothing new.
    std::map<std::string, std::deque<SignalBatch>> batches;

    std::vector<RemoteEndpoint> published;
    std::vector<std::pair<Bytes, Date>> beats;
    std::vector<Bytes> removed;
    // The token is kept with the zone name, so a test can check that a read carries on from the
    // token the previous one returned.
    std::vector<std::pair<std::string, std::optional<cloud::ChangeToken>>> fetches;
    std::vector<cloud::RecordID> deleted;
    std::vector<HolePunch::Pong> pongs;
    std::vector<std::pair<HolePunch::Answer, cloud::ZoneID>> answers;

    // Sees each card as it is handed over.
    std::function<void(const RemoteEndpoint&)> onPublish;

    // The directory as the writes reach it, in the order they complete.
    std::optional<RemoteEndpoint> storedCard;
    std::optional<Date> storedBeat;
    // The next so many publications and beats wait for releaseWrites(), still on their way.
    int holdPublications = 0;
    int holdBeats = 0;

    void publish(const RemoteEndpoint& card, CloudDone done) override {
        // Recorded before the hook runs, so onPublish already finds the card at the back of
        // published.
        published.push_back(card);
        if (onPublish) onPublish(card);
        write(publishFailures, std::move(done), holdPublications,
              [this, card] { storedCard = card; });
    }
    void beat(const Bytes& fingerprint, Date at, CloudDone done) override {
        beats.emplace_back(fingerprint, at);
        write(beatFailures, std::move(done), holdBeats, [this, at] { storedBeat = at; });
    }
    void remove(const Bytes& fingerprint, CloudDone done) override {
        removed.push_back(fingerprint);
        // A removal cannot be made to fail or wait. A publication held before it and released
        // after it therefore puts the card back in storedCard, which is how a late write shows
        // itself.
        main_.post([this, done] {
            storedCard.reset();
            storedBeat.reset();
            done(std::nullopt);
        });
    }
    std::size_t heldCount() const { return heldWrites.size(); }
    // Lets the held writes reach the directory.
    void releaseWrites() {
        // Posted in the order they were handed over, so they land in that order. The hold counters
        // are left alone: any holds not yet used up still catch later writes.
        for (auto& complete : std::exchange(heldWrites, {})) main_.post(complete);
    }
    void fetchSignals(const cloud::ZoneID& zone, std::optional<cloud::ChangeToken> token,
                      std::function<void(Result<SignalBatch, CloudFailure>)> done) override {
        fetches.emplace_back(zone.zoneName, token);
        // A failed read uses up no scripted batch; the next successful read of the zone gets it.
        if (!fetchFailures.empty()) {
            auto f = fetchFailures.front();
            fetchFailures.pop_front();
            main_.post([=] { done(fail(f)); });
            return;
        }
        SignalBatch batch;
        auto& queue = batches[zone.zoneName];
        if (!queue.empty()) {
            batch = queue.front();
            queue.pop_front();
        }
        // Replaces whatever token the scripted batch had with one byte counting the reads so far,
        // over all zones and with failures included: the third read returns 3. It wraps to 0 at
        // the 256th.
        batch.token = cloud::ChangeToken{Bytes{static_cast<std::uint8_t>(fetches.size())}};
        main_.post([=] { done(batch); });
    }
    void deleteSignalRecords(std::vector<cloud::RecordID> ids, CloudDone done) override {
        deleted.insert(deleted.end(), ids.begin(), ids.end());
        succeed(std::move(done));
    }
    void sendPong(const HolePunch::Pong& pong, CloudDone done) override {
        pongs.push_back(pong);
        finish(pongFailures, std::move(done));
    }
    void sendAnswer(const HolePunch::Answer& answer, const cloud::ZoneID& zone,
                    CloudDone done) override {
        answers.emplace_back(answer, zone);
        finish(answerFailures, std::move(done));
    }

  private:
    void write(std::deque<CloudFailure>& failures, CloudDone done, int& hold,
               std::function<void()> store) {
        // The outcome is settled at the handover, even for a held write: failures queued later do
        // not touch it.
        std::optional<CloudFailure> f;
        if (!failures.empty()) {
            f = failures.front();
            failures.pop_front();
        }
        // The directory changes just before done is called, so the manager's reaction already sees
        // the new state; a failed write leaves the directory as it was.
        auto complete = [=] {
            if (!f) store();
            done(f);
        };
        // hold refers to the caller's counter, so publications and beats are counted apart. With
        // holdPublications at 1 the first card waits while the second goes straight through and
        // lands before it.
        if (hold > 0) {
            --hold;
            heldWrites.push_back(complete);
        } else {
            main_.post(complete);
        }
    }
    std::vector<std::function<void()>> heldWrites;

    // Like write(), for signals that have no place in the directory: no stored state and no
    // holding.
    void finish(std::deque<CloudFailure>& failures, CloudDone done) {
        std::optional<CloudFailure> f;
        if (!failures.empty()) {
            f = failures.front();
            failures.pop_front();
        }
        main_.post([=] { done(f); });
    }
    void succeed(CloudDone done) {
        main_.post([=] { done(std::nullopt); });
    }
    Queue& main_;
};

// Stands for the QUIC listener's socket; the scripted router never sends through it.
class FakeDatagramPort final : public net::DatagramPort {
  public:
    std::uint16_t localPort() const override { return 51920; }
    // Drops the bytes and never calls the completion, so nothing may wait on it.
    void send(const std::string&, std::uint16_t, Bytes, SendCompletion) override {}
    TimerHandle expect(const std::string&, std::uint16_t, Receiver) override { return {}; }
};

// The login manager's holds and its sleep and wake signals.
class FakeSleep final : public session::SystemSleep {
  public:
    // Its lifetime is the hold: the count rises on construction and falls on destruction. It
    // refers to a counter inside FakeSleep, so it must not outlive that object.
    struct Hold final : session::SleepHold {
        Hold(int& count) : count_(count) { ++count_; }
        ~Hold() override { --count_; }
        bool active() const override { return true; }
        int& count_;
    };
    int idleHolds = 0;
    int delayHolds = 0;
    // Empty until the manager registers one; a test calls it to play the sleep and wake signals.
    std::function<void(bool)> handler;

    std::unique_ptr<session::SleepHold> preventIdleSleep(const std::string& reason) override {
        // Keeps the latest reason only; the reason for a delay is not recorded.
        idleReason = reason;
        return std::make_unique<Hold>(idleHolds);
    }
    std::unique_ptr<session::SleepHold> delaySleep(const std::string&) override {
        return std::make_unique<Hold>(delayHolds);
    }
    void setSleepHandler(std::function<void(bool)> h) override { handler = std::move(h); }
    std::string idleReason;
};

}  // namespace kv::test
