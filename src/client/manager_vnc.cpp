// Sessions with a computer's own VNC service: the attempt, its limit and what the client's
// reports do to the model. The picture goes from the client into the frame store directly.

#include <map>
#include <set>

#include "client/connection_manager.h"
#include "platform/keychain/keychain.h"
#include "platform/net/tcp_transport.h"
#include "security/security_event.h"
#include "viewer/frame_store.h"
#include "viewer/vnc_client.h"

namespace kv::client {

std::string ConnectionManager::vncPasswordAccount(const QUuid& id) { return "mac-" + uuidText(id); }

namespace {

constexpr Duration kVNCAttemptLimit = std::chrono::seconds(15);

}  // namespace

bool ConnectionManager::saveVNCCredentials(const QUuid& id, const std::string& username,
                                           const std::string& password) {
    const bool stored =
        services_.keychain.save(password, vncPasswordAccount(id), settings_.iCloudSync());
    if (!stored) logger_.error("password VNC non salvata nel portachiavi");
    if (const MacProfile* saved = savedProfile(id)) {
        // Only the account name: what adverts told about it stays theirs.
        if (!saved->vnc) return stored;
        std::vector<MacProfile> list = profiles_;
        for (MacProfile& p : list)
            if (p.id == id) p.vnc->username = username;
        setProfiles(std::move(list));
        return stored;
    }
    std::optional<MacProfile> found = shownProfile(id);
    if (!found || !found->vnc) return stored;
    found->vnc->username = username;
    saveProfile(std::move(*found));
    // The choice of a computer only found on the network was not remembered; now it can be.
    if (selectedID_ == id) setSelectedID(id);
    return stored;
}

void ConnectionManager::connectVNC(const MacProfile& profile, const std::string& user,
                                   std::uint16_t port, const std::string& password) {
    // The endpoint the browser sees now comes first: it is where the service answers today.
    std::vector<AttemptTarget> targets;
    std::vector<VNCEndpoint> candidates;
    std::set<std::pair<std::string, std::uint16_t>> seen;
    if (profile.serviceName) {
        if (auto it = vncEndpoints_.find(*profile.serviceName); it != vncEndpoints_.end()) {
            targets.push_back(AttemptTarget::advertised(it->second));
            // Port 0 names no host and port: the dialer knows it as the advertised one.
            candidates.push_back({it->second.name, 0});
            seen.emplace(it->second.name, 0);
        }
    }
    const std::uint16_t vncPort = port != 0 ? port : kDefaultVNCPort;
    for (const auto& host : profile.hosts) {
        if (host.empty() || !seen.emplace(host, vncPort).second) continue;
        targets.push_back(AttemptTarget::hostAndPort(host, vncPort));
        candidates.push_back({host, vncPort});
    }
    if (candidates.empty()) {
        setPhase(Phase::failed(vncUnreachableExplanation()));
        return;
    }

    if (vncClient_) std::exchange(vncClient_, nullptr)->stop();
    // The session is this computer's: what the windows name, and what its failure tells of.
    connectingProfileID_ = profile.id;
    setPhase(Phase::connecting());
    frames_->clear();

    // Made here, on the main thread, like every attempt's transport; the client starts them on
    // its own queue when it dials.
    auto transports = std::make_shared<
        std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<net::StreamTransport>>>();
    for (std::size_t i = 0; i < targets.size(); ++i)
        (*transports)[{candidates[i].host, candidates[i].port}] =
            attemptFactory_->makeTransport(targets[i]);
    auto dialer = [transports](const VNCEndpoint& e) -> std::unique_ptr<net::StreamTransport> {
        auto it = transports->find({e.host, e.port});
        if (it != transports->end() && it->second) return std::move(it->second);
        return net::TcpTransport::connect(e.host, e.port, /*ipv4Only=*/true);
    };

    auto client = VNCClient::make(services_.scheduler, std::move(candidates),
                                  VNCCredentials{user, password}, frames_, std::move(dialer));
    std::weak_ptr<ConnectionManager*> weakManager = lifetime_;
    std::weak_ptr<VNCClient> weakClient = client;
    Queue* main = &mainQueue();
    // The client reports on its own queue; the model is touched on the main thread only, and
    // the hop keeps neither the manager nor the client alive.
    auto hop = [weakManager, weakClient, main](auto step) {
        main->post([weakManager, weakClient, step = std::move(step)] {
            auto self = weakManager.lock();
            if (self && *self) step(**self, weakClient.lock());
        });
    };
    client->onReady = [hop, id = profile.id](const std::string&, int, int, bool viaOther) {
        hop([id, viaOther](ConnectionManager& m, const std::shared_ptr<VNCClient>& c) {
            m.vncReady(c, id, viaOther);
        });
    };
    client->onResize = [hop](int width, int height) {
        hop([width, height](ConnectionManager& m, const std::shared_ptr<VNCClient>&) {
            m.vncResized(width, height);
        });
    };
    client->onCursor = [hop](NormalizedPoint p) {
        hop([p](ConnectionManager& m, const std::shared_ptr<VNCClient>&) {
            if (m.onCursor_) m.onCursor_(QPointF(p.x, p.y));
        });
    };
    client->onClose = [hop](std::optional<VNCError> error) {
        const bool askPassword = error && (error->kind == VNCError::Kind::authFailed ||
                                           error->kind == VNCError::Kind::needsUsername);
        std::optional<std::string> text;
        if (error) text = error->description();
        hop([askPassword, text](ConnectionManager& m, const std::shared_ptr<VNCClient>& c) {
            m.vncClosed(c, askPassword, text);
        });
    };
    vncClient_ = client;
    client->start();

    timeout_.cancel();
    timeout_ = startTask([weakClient](TaskContext t) -> QCoro::Task<> {
        auto w = t.sleep(kVNCAttemptLimit);
        co_await w;
        auto* m = t.manager();
        auto c = weakClient.lock();
        if (m && c) m->vncTimedOut(c);
    });
}

void ConnectionManager::vncTimedOut(const std::shared_ptr<VNCClient>& client) {
    if (phase_.kind != Phase::Kind::connecting || vncClient_ != client) return;
    std::exchange(vncClient_, nullptr)->stop();
    setPhase(Phase::failed(vncUnreachableExplanation()));
}

std::string ConnectionManager::vncUnreachableExplanation() const {
    // What keeps this device off the local network keeps it from any computer there.
    if (localNetworkDenied_ && onLocalNetwork_) return unreachableExplanation();
    return kVNCUnreachableText;
}

void ConnectionManager::vncReady(const std::shared_ptr<VNCClient>& reporter, const QUuid& profileID,
                                 bool viaOther) {
    if (!reporter || reporter != vncClient_) return;
    // A computer only found on the network that we reached becomes one of the user's.
    confirmAdvertFacts(profileID);
    assign(viaVPN_, viaOther, Property::viaVPN);
    assign(remoteAddress_, std::optional<std::string>(), Property::remoteAddress);
    assign(sessionOnCellular_, false, Property::sessionOnCellular);
    assign(sessionPeerToPeer_, false, Property::sessionPeerToPeer);
    timeout_.cancel();
    assign(isVNCSession_, true, Property::isVNCSession);
    setPhase(Phase::connected());
}

void ConnectionManager::vncResized(int width, int height) {
    if (!streamInfo_) return;
    StreamInfo info = *streamInfo_;
    info.width = width;
    info.height = height;
    assign(streamInfo_, std::optional<StreamInfo>(info), Property::streamInfo);
}

void ConnectionManager::vncClosed(const std::shared_ptr<VNCClient>& reporter, bool askPassword,
                                  const std::optional<std::string>& text) {
    if (!reporter || reporter != vncClient_) return;
    vncClient_.reset();
    assign(isVNCSession_, false, Property::isVNCSession);
    assign(streamInfo_, std::optional<StreamInfo>(), Property::streamInfo);
    // The ended session's last picture must not stand for a live one: the window covers the
    // empty store with why it ended.
    frames_->clear();
    // Nothing else will end the attempt: its limit only acts while this client is current.
    timeout_.cancel();
    if (askPassword) {
        setPhase(Phase::failed(text.value_or(std::string())));
        assign(passwordRequest_, selectedProfile(), Property::passwordRequest);
        return;
    }
    if (phase_.kind == Phase::Kind::connecting) {
        setPhase(Phase::failed(text.value_or(kVNCUnreachableText)));
        return;
    }
    setPhase(Phase::failed("Connessione con il computer interrotta."));
}

}  // namespace kv::client
