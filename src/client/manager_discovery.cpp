// Computers on the local network, from the browsers of our own service and of VNC services.
// Adverts are unauthenticated: they never rewrite a saved profile. What they tell about a saved
// one stays in memory until that computer pairs or welcomes us; a computer no saved profile
// answers to is shown as a transient profile that nothing saves or syncs.

#include <algorithm>

#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "security/security_event.h"

namespace kv::client {

// Own services and VNC services have a browser each. The VNC callback holds only a weak reference
// to the manager and its main queue: the results are copied into a posted task, and the reference
// is locked there, so results that arrive after the manager has gone are dropped. Without a
// discovery service nothing is browsed.
void ConnectionManager::startBrowsing() {
    if (!services_.discovery) return;
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    Queue* main = &mainQueue();
    browser_ = makeServiceBrowser({});
    vncBrowser_ = services_.discovery->makeBrowser(kVNCServiceType, false);
    vncBrowser_->start(
        [weak, main](const std::vector<BrowseResult>& results) {
            main->post([weak, results] {
                if (auto self = weak.lock(); self && *self) (*self)->applyVNCResults(results);
            });
        },
        {});
}

// Only ready and denied say anything about the permission; in other states the last known value
// stays.
void ConnectionManager::applyBrowserState(ServiceBrowser::State state) {
    if (state == ServiceBrowser::State::ready)
        assign(localNetworkDenied_, false, Property::localNetworkDenied);
    else if (state == ServiceBrowser::State::denied)
        assign(localNetworkDenied_, true, Property::localNetworkDenied);
}

// Each call brings the whole list of adverts, so the maps are built anew and replace the old ones:
// a computer missing from the results loses its host and controller here. Models are applied last,
// on top of the profiles the merge has made.
void ConnectionManager::applyServiceResults(const std::vector<BrowseResult>& results) {
    std::map<std::string, ServiceEndpoint> services;
    std::map<std::string, LanHost> hosts;
    std::map<std::string, std::string> models;
    std::map<std::string, Controller> controllers;
    for (const BrowseResult& r : results) {
        // Taken before the advert is read: a service with no readable TXT record still counts as
        // discovered, only without host, model or controller.
        services.emplace(r.endpoint.name, r.endpoint);
        if (!r.txt) continue;
        auto advert = parseLanAdvert(*r.txt);
        if (!advert) continue;
        hosts[r.endpoint.name] = LanHost{advert->hosts, advert->port};
        if (advert->model) models[r.endpoint.name] = *advert->model;
        if (advert->busyName)
            controllers[r.endpoint.name] = Controller{*advert->busyName, advert->busyTag};
    }

    if (controllers != lanControllers_) {
        assign(lanControllers_, std::move(controllers), Property::lanControllers);
        // Reads lanControllers_, so it comes after the assignment, and only when someone took or
        // left a computer.
        clearCooldownsOfFreeMacs();
    }
    lanHosts_ = std::move(hosts);
    mergeServicesIntoProfiles(std::move(services));
    // After the merge, so that a computer seen for the first time shows its model at once.
    for (const auto& [service, model] : models) {
        const std::string& name = service;
        // Asked again for each model, since the previous turn may have changed the profiles. It is
        // a copy, so the iterator stays valid while transient_ is replaced below.
        auto shown = shownProfiles();
        auto it = std::find_if(shown.begin(), shown.end(),
                               [&](const MacProfile& p) { return p.serviceName == name; });
        if (it == shown.end() || it->model == model) continue;
        // A saved profile gets the model as a fact in memory, its own record untouched; a
        // transient one has no saved record to protect and is changed itself.
        if (savedProfile(it->id)) {
            advertFacts_[it->id].model = model;
            emit changed(Property::profiles);
        } else {
            std::vector<MacProfile> transient = transient_;
            for (MacProfile& p : transient)
                if (p.id == it->id) p.model = model;
            setTransient(std::move(transient));
        }
    }
}

bool ConnectionManager::hasVNCPassword(const QUuid& id) const {
    auto stored = services_.keychain.read(vncPasswordAccount(id));
    // A keychain that does not answer may hold one: keep the VNC settings then.
    if (!stored) return true;
    // No entry and an entry with empty text both count as no password.
    return *stored && !(*stored)->empty();
}

// Each discovered name ends in one of four ways: a saved profile that already answers to it, a
// transient one that does, a saved one with the same display name, or a new transient profile. The
// order matters: a new profile is made only when nothing known fits, or the same computer would
// show twice.
void ConnectionManager::mergeServicesIntoProfiles(std::map<std::string, ServiceEndpoint> services) {
    std::set<std::string> names;
    for (const auto& [name, endpoint] : services) names.insert(name);
    // Names are only added here, while discoveredNames_ is replaced: a computer that stops
    // advertising leaves the second but stays in the first, which seenOnThisNetwork reads.
    servicesSeenHere_.insert(names.begin(), names.end());
    endpoints_ = std::move(services);
    assign(discoveredNames_, std::move(names), Property::discoveredNames);

    std::vector<MacProfile> transient = transient_;
    bool factsChanged = false;
    for (const std::string& name : discoveredNames_) {
        // Compared with the advert facts applied, so a profile matched by display name on an
        // earlier pass is found here by the service name it was given then.
        auto saved = std::find_if(profiles_.begin(), profiles_.end(), [&](const MacProfile& p) {
            return applyAdvertFacts(p).serviceName == name;
        });
        if (saved != profiles_.end()) {
            const MacProfile shown = applyAdvertFacts(*saved);
            // The computer now advertises our own service, so VNC settings without a password are
            // set aside, as a fact and not in the saved profile.
            if (shown.vnc && !hasVNCPassword(saved->id)) {
                advertFacts_[saved->id].dropVNC = true;
                factsChanged = true;
            }
            continue;
        }
        auto loose = std::find_if(transient.begin(), transient.end(),
                                  [&](const MacProfile& p) { return p.serviceName == name; });
        if (loose != transient.end()) {
            // A card first offered for VNC becomes one for our service in place: its id stays, and
            // with it any selection.
            if (loose->vnc && !hasVNCPassword(loose->id)) loose->vnc.reset();
            continue;
        }
        // Display names are a weaker match, so only a profile with no service name and no VNC
        // settings qualifies. A saved "Studio" never seen on the network takes the advert
        // "Studio"; one already tied to another service does not.
        auto byName = std::find_if(profiles_.begin(), profiles_.end(), [&](const MacProfile& p) {
            return !applyAdvertFacts(p).serviceName && !p.vnc && p.name == name;
        });
        if (byName != profiles_.end()) {
            advertFacts_[byName->id].serviceName = name;
            factsChanged = true;
            continue;
        }
        MacProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serviceName = name;
        transient.push_back(std::move(p));
    }
    // Stored before the clean-up below, which reads transient_. The selection is checked last,
    // when the list has settled.
    setTransient(std::move(transient));
    if (factsChanged) emit changed(Property::profiles);
    dropGoneTransientProfiles();
    mergeDuplicateProfiles();
    selectFirstWhenSelectionIsGone();
}

void ConnectionManager::applyVNCResults(const std::vector<BrowseResult>& results) {
    std::map<std::string, ServiceEndpoint> found;
    for (const BrowseResult& r : results) found.emplace(r.endpoint.name, r.endpoint);
    vncEndpoints_ = std::move(found);
    offerVNCServices();
}

// With VNC not allowed no card is added, but the clean-up and the selection check still run.
void ConnectionManager::offerVNCServices() {
    if (settings_.allowVNC()) {
        std::vector<MacProfile> transient = transient_;
        const auto shown = shownProfiles();
        for (const auto& [service, endpoint] : vncEndpoints_) {
            const std::string& name = service;
            // Any shown profile with this service name is enough, VNC or not, so a computer that
            // advertises both services gets one card. The list need not be read again inside the
            // loop, because the map's names are unique.
            if (std::any_of(shown.begin(), shown.end(),
                            [&](const MacProfile& p) { return p.serviceName == name; }))
                continue;
            MacProfile p;
            p.id = QUuid::createUuid();
            p.name = name;
            p.serviceName = name;
            // The presence of VNC settings also decides where dropGoneTransientProfiles looks for
            // the name: vncEndpoints_ instead of discoveredNames_.
            p.vnc = MacProfile::VNCSettings{"", kDefaultVNCPort};
            transient.push_back(std::move(p));
        }
        setTransient(std::move(transient));
    }
    dropGoneTransientProfiles();
    selectFirstWhenSelectionIsGone();
}

void ConnectionManager::dropGoneTransientProfiles() {
    std::vector<MacProfile> kept;
    for (const MacProfile& p : transient_) {
        const bool advertised =
            p.serviceName && (p.vnc ? vncEndpoints_.contains(*p.serviceName)
                                    : discoveredNames_.contains(*p.serviceName));
        // The selected profile and the one being connected stay even when their advert goes;
        // otherwise selectedID_ or connectingProfileID_ would name a profile no longer in the
        // list.
        if (advertised || selectedID_ == p.id || connectingProfileID_ == p.id) kept.push_back(p);
    }
    setTransient(std::move(kept));
}

// Peer-to-peer reach is excluded here and answered by isPeerToPeerReachable, so the two are never
// true together.
bool ConnectionManager::isOnLocalNetwork(const MacProfile& profile) const {
    if (!onLocalNetwork_ || peerToPeerOnly_) return false;
    const MacProfile p = applyAdvertFacts(profile);
    if (!p.serviceName) return false;
    return p.vnc ? vncEndpoints_.contains(*p.serviceName)
                 : discoveredNames_.contains(*p.serviceName);
}

// Asks whether the service was ever recorded, not whether it is advertised now: a computer that
// has gone quiet still counts.
bool ConnectionManager::seenOnThisNetwork(const MacProfile& profile) const {
    if (!onLocalNetwork_) return false;
    const MacProfile p = applyAdvertFacts(profile);
    return !p.vnc && p.serviceName && servicesSeenHere_.contains(*p.serviceName);
}

bool ConnectionManager::isPeerToPeerReachable(const MacProfile& profile) const {
    const MacProfile p = applyAdvertFacts(profile);
    return peerToPeerOnly_ && !p.vnc && p.serviceName && discoveredNames_.contains(*p.serviceName);
}

void ConnectionManager::clearCooldownsOfFreeMacs() {
    bool cleared = false;
    for (const MacProfile& profile : shownProfiles()) {
        const auto until = storedCooldownEnd(profile.id);
        if (!until || until->since1970() <= 0) continue;
        // Free where it is seen: its advert on the local network, else its answer to the probe.
        const bool local = isOnLocalNetwork(profile);
        // An unknown presence answer is not a free computer: away from the local network it takes
        // a definite yes and no controller reported by the probe.
        const bool free =
            local ? profile.serviceName && !lanControllers_.contains(*profile.serviceName)
                  : presenceAnswer(profile) == true && !probeController_;
        if (!free) continue;
        if (!services_.defaults.remove(kCooldownPrefix + uuidText(profile.id)))
            logger_.error("attesa d'accesso non rimossa");
        pendingNotifications_.cancel(kCooldownNotificationPrefix + uuidText(profile.id));
        cleared = true;
    }
    // Raised once however many cooldowns ended: the new value is only a signal to read them again.
    if (cleared) assign(cooldownSignal_, cooldownSignal_ + 1, Property::cooldownSignal);
}

}  // namespace kv::client
