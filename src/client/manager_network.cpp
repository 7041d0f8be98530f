// The network picture: what the path monitor reports, what a new local network means for
// discovery, and what a changed path means for a live or interrupted session.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::applyNetworkState(const NetworkSnapshot& snapshot) {
    // Every report after the first is a change of the way out (another network, another
    // address): the cloud's connections from the old one may lead nowhere.
    if (localNetworkKey_ && services_.cloud) services_.cloud->resetConnections();
    assign(onCellularOnly_, snapshot.cellularOnly, Property::onCellularOnly);
    assign(vpnActive_, snapshot.vpnActive, Property::vpnActive);
    assign(onLocalNetwork_, !snapshot.localNetworkKey.empty(), Property::onLocalNetwork);
    assign(peerToPeerOnly_, snapshot.peerToPeerOnly, Property::peerToPeerOnly);
    const bool restart = localNetworkKey_ && *localNetworkKey_ != snapshot.localNetworkKey;
    if (restart) restartBrowsing();
    localNetworkKey_ = snapshot.localNetworkKey;
    updateNetworkState(snapshot.satisfied, snapshot.interfaces);
}

void ConnectionManager::restartBrowsing() {
    ++browsingRestarts_;
    if (browser_) browser_->cancel();
    if (vncBrowser_) vncBrowser_->cancel();
    browser_.reset();
    vncBrowser_.reset();
    if (retiringBrowser_) retiringBrowser_->cancel();
    retiringBrowser_.reset();
    lanHosts_.clear();
    endpoints_.clear();
    assign(discoveredNames_, {}, Property::discoveredNames);
    servicesSeenHere_.clear();
    vncEndpoints_.clear();
    dropGoneTransientProfiles();
    startBrowsing();
    if (!onLocalNetwork_) refreshRemoteDirectory(Seconds(5));
}

void ConnectionManager::updateNetworkState(bool satisfied,
                                           const std::set<InterfaceType>& interfaces) {
    NetworkState next{satisfied, interfaces};
    if (networkState_ == next) return;
    networkState_ = std::move(next);
    if (!interruption_) {
        if (phase_.kind != Phase::Kind::connected || !peer_ || vncClient_) return;
        const auto cause = networkCause();
        if (!cause) return;
        appendTrace("rete cambiata: " + SessionInterruption::description(*cause));
        beginInterruption(*cause);
        return;
    }
    // A new network is a new chance: the count starts again, on a path given a moment to settle.
    cancelResume();
    SessionInterruption restarted = *interruption_;
    restarted.attempts = 0;
    assign(interruption_, std::optional(std::move(restarted)), Property::interruption);
    scheduleResume(satisfied ? std::chrono::seconds(1) : Duration::zero());
}

}  // namespace kv::client
