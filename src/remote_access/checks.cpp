// The check pass and its punch and port steps.

#include <QRandomGenerator>

#include "platform/system/host_helpers.h"
#include "protocol/knock.h"
#include "remote_access/remote_access_manager.h"
#include "traversal/awaitable.h"

namespace kv::remote_access {

using traversal::awaitable;
using traversal::HolePunch::Mapping;

namespace {

constexpr std::uint16_t kFirstEphemeralPort = 49152;
// The limit given to bounded() is itself excluded, so the ports run from 49152 to 65000.
constexpr std::uint32_t kEphemeralPorts = 15849;
// In seconds, for both the NAT-PMP lifetime and the UPnP lease: a forwarding that is not renewed
// runs out after an hour.
constexpr std::uint32_t kPortLifetime = 3600;
constexpr Seconds kManualCheckTimeout{3};

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string hostPort(const Candidate& c) { return c.host + ":" + std::to_string(c.port); }

}  // namespace

// Asks over NAT-PMP first and falls back to UPnP. A UPnP service found on the way stays in igd_,
// so openPort need not search for it again. It checks only that the manager still exists; whether
// the pass is still current is for refresh to check.
QCoro::Task<std::optional<std::string>> RemoteAccessManager::routerAddress(std::string gateway) {
    // A local copy, because after a co_await the manager may be gone and its members can't be read
    // to find that out.
    auto alive = alive_;
    auto natPMP = co_await awaitable<Result<std::string, RemoteNet::Error>>(
        [&](auto done) { env_.network->natPMPExternalAddress(gateway, std::move(done)); });
    if (!*alive) co_return std::nullopt;
    if (natPMP.ok()) co_return *natPMP;
    auto service = co_await awaitable<Result<RemoteNet::IGDService, RemoteNet::Error>>(
        [&](auto done) { env_.network->discoverIGD(gateway, std::move(done)); });
    if (!*alive || !service.ok()) co_return std::nullopt;
    igd_ = *service;
    auto address = co_await awaitable<Result<std::string, RemoteNet::Error>>(
        [&](auto done) { env_.network->externalIPAddress(*service, std::move(done)); });
    if (!*alive || !address.ok()) co_return std::nullopt;
    co_return *address;
}

// One pass over the steps in order: router, public address, punch, port, VPN, publish. Later steps
// read what earlier ones stored, so the order matters. After each co_await the epoch is checked
// before more work is done, and a pass that is no longer current leaves running_ and the step
// states alone. With force set, the old step states stay visible until each step overwrites its
// own.
QCoro::Task<> RemoteAccessManager::refresh(bool force) {
    if (running_) co_return;
    const Epoch pass = epoch();
    // The person asked: a keyring left alone after refusing is tried again now.
    if (!force && env_.keyring) env_.keyring->retryNow();
    if (!force && server_.retryQuic) server_.retryQuic();
    // Set before the first co_await, so a second call arriving while this pass is suspended
    // returns at the check above.
    setRunning(true);
    // A switching-off still removing the port and the card goes first, or it would remove this
    // pass's.
    co_await disablingDone();
    if (!pass.current()) co_return;
    if (!force)
        for (Step s : kAllSteps) setStep(s, StepState::pending());
    setStep(Step::router, StepState::running());

    // Router.
    const auto gateway = env_.network->defaultGateway();
    if (!gateway) {
        setStep(Step::router,
                StepState::failed("Nessun router: il computer non è collegato a una rete."));
        setRunning(false);
        co_return;
    }
    setGateway(gateway);
    // openPort hands this address to the router as the UPnP target; without it UPnP is skipped.
    setLocalIP(env_.network->localAddress(*gateway));
    setStep(Step::router,
            StepState::ok("Router " + *gateway + " · computer " + localIP_.value_or("\u2014")));
    setStep(Step::publicAddress, StepState::running());

    // What the router reports, then what the Internet sees.
    const std::optional<std::string> routerIP = co_await routerAddress(*gateway);
    if (!pass.current()) co_return;
    // A throwaway port is enough here because only the host of the answer is used. The port that
    // matters for punching is measured on the QUIC socket in checkPunch.
    const auto stunPort = static_cast<std::uint16_t>(
        kFirstEphemeralPort + QRandomGenerator::global()->bounded(kEphemeralPorts));
    const auto stun = co_await awaitable<std::optional<Mapping>>(
        [&](auto done) { env_.network->mappingFromPort(stunPort, std::move(done)); });
    if (!pass.current()) co_return;
    const std::optional<std::string> stunIP =
        stun ? std::optional<std::string>(stun->candidate.host) : std::nullopt;

    // The address seen from the Internet wins; the router's own report is the fallback.
    setPublicIP(stunIP ? stunIP : routerIP);
    // Tested first because the router's word alone settles it: a private or carrier-grade address
    // on its outer side means another NAT, even when STUN gave no answer. The next case needs both
    // addresses in order to compare them. With only one known, nothing contradicts it and the step
    // is ok.
    if (routerIP && (isLocalNetworkHost(*routerIP) || isCarrierGradeNATAddress(*routerIP))) {
        setStep(Step::publicAddress,
                StepState::warning("Il router è dietro un altro NAT (" + *routerIP +
                                   "): l'accesso diretto non è possibile. Usa una VPN come "
                                   "Tailscale."));
    } else if (routerIP && stunIP && *routerIP != *stunIP) {
        setStep(Step::publicAddress,
                StepState::warning("Doppio NAT o CGNAT dell'operatore (router " + *routerIP +
                                   ", Internet " + *stunIP + "): usa una VPN come Tailscale."));
    } else if (publicIP_) {
        setStep(Step::publicAddress, StepState::ok("IP pubblico " + *publicIP_));
    } else {
        setStep(Step::publicAddress,
                StepState::failed(
                    "Impossibile determinare l'IP pubblico (Internet non raggiungibile?)."));
    }

    // Punch.
    setStep(Step::punch, StepState::running());
    // Must finish before the port step, since openPort and the branches below read punchReady_.
    co_await checkPunch();
    if (!pass.current()) co_return;

    // Port.
    setStep(Step::port, StepState::running());
    bool direct = false;
    // Behind a second NAT a forwarding on this router would not be reachable from the Internet, so
    // the router is asked only when the address step ended ok. Otherwise direct stays false, and a
    // mapping_ kept from an earlier pass does not reach the card.
    if (stepState(Step::publicAddress).kind == StepState::Kind::ok) {
        co_await openPort(*gateway);
        if (!pass.current()) co_return;
        // Read after openPort, which sets or clears mapping_. A forward made by hand counts even
        // when the reachability check failed.
        direct = mapping_.has_value() || manualForwardDone_;
    } else if (punchReady_) {
        setStep(Step::port, StepState::ok("Non necessaria: collegamento automatico attivo."));
    } else {
        setStep(Step::port, StepState::warning("Saltato: con questo tipo di rete serve la VPN."));
    }

    // VPN.
    std::vector<std::string> vpn;
    // The carrier-grade range that means trouble on the router's outer side means a VPN on the
    // computer's own interfaces, since Tailscale assigns its addresses from it.
    for (const std::string& address : env_.network->localIPv4Addresses())
        if (isCarrierGradeNATAddress(address) || env_.network->isVPNInterfaceAddress(address))
            vpn.push_back(address);
    setVpnHosts(std::move(vpn));
    if (!vpnHosts_.empty()) {
        setStep(Step::vpn, StepState::ok("VPN attiva: " + joined(vpnHosts_, ", ")));
    } else if (punchReady_ || direct) {
        setStep(Step::vpn, StepState::ok("Non necessaria: accesso diretto attivo."));
    } else {
        setStep(Step::vpn, StepState::warning("Nessuna VPN attiva sul computer. Tailscale è la "
                                              "soluzione più semplice se l'accesso diretto non è "
                                              "possibile."));
    }

    // Gate.
    if (!direct && vpnHosts_.empty() && !punchReady_) {
        // With no route nothing is written, and a card published earlier is neither replaced nor
        // removed here.
        setStep(Step::publish,
                StepState::warning(
                    "In attesa di un percorso (collegamento automatico, porta aperta o VPN)."));
        setRunning(false);
        co_return;
    }
    // Switched off while the pass ran: nothing goes out under a disabled access.
    if (!enabled_) {
        setRunning(false);
        co_return;
    }

    // Card, then publish it or confirm it.
    setStep(Step::publish, StepState::running());
    const RemoteEndpoint card = buildCard(direct);
    // A card goes out when there is none yet, when the last one is unconfirmed, or when something
    // other than its time differs.
    bool changed = !publishedEndpoint_ || unconfirmed_;
    if (!changed) {
        RemoteEndpoint previous = *publishedEndpoint_;
        // buildCard stamps every card with the current time, so without this the comparison would
        // find a change on nearly every pass. A card that differs only in updatedAt is not
        // published again; only the beat is written.
        previous.updatedAt = card.updatedAt;
        changed = !(previous == card);
    }
    if (changed) {
        auto failure = co_await publishCard(card);
        // The switch-off may have come while the write was under way. An empty failure means the
        // card did reach the cloud, and that case is handed to landedAfterSwitchOff.
        if (!pass.current()) {
            if (!failure) landedAfterSwitchOff(pass);
            co_return;
        }
        // publishedEndpoint_ keeps its earlier value on this path, so the next pass compares
        // against that one and not against the card that failed.
        if (failure) {
            log("pubblicazione della scheda nel cloud fallita: " + failure->description);
            setStep(
                Step::publish,
                StepState::failed(failure->code == cloud::ErrorCode::accountTemporarilyUnavailable
                                      ? failure->localizedDescription
                                      : "Cloud: " + failure->localizedDescription));
            setRunning(false);
            co_return;
        }
        log(std::string("scheda pubblicata nel tuo cloud: automatico=") +
            (card.supportsPunch() ? "true" : "false") + ", computer " +
            (card.punch ? hostPort(*card.punch) : std::string("?")));
        unconfirmed_ = false;
    }
    // Its failure is no failure of the pass: the heartbeat loop writes the next one.
    const auto beat = co_await writeBeat(card.fingerprint);
    if (!pass.current()) {
        if (!beat && !enabled_) landedAfterSwitchOff(pass);
        co_return;
    }

    // Finish.
    publishedEndpoint_ = card;
    // Also set when the card was unchanged and not sent again, so it is the time of the last
    // completed pass, not of the last card write.
    setLastPublished(now());
    startHeartbeat();
    setStep(Step::publish, StepState::ok("Pubblicato: i tuoi dispositivi lo trovano da soli."));
    // Without a punch candidate in the card there is nothing for signaling to serve.
    if (punchReady_) startSignaling();
    setRunning(false);
}

// Builds the card from the members the earlier steps filled in, so it is only as fresh as the pass
// that calls it. Fields whose condition fails stay unset, which also lets refresh notice when a
// route disappears.
RemoteEndpoint RemoteAccessManager::buildCard(bool direct) const {
    RemoteEndpoint card;
    card.macName = macName_;
    card.fingerprint = fingerprint();
    if (direct) {
        card.publicHost = publicIP_;
        // The port actually granted comes first, since a NAT-PMP router may give another than the
        // one asked for: asked for 7000 and given 7001, the card says 7001. externalPort_ is used
        // when only a manual forward exists.
        card.publicPort = mapping_ ? mapping_->externalPort : externalPort_;
    }
    card.vpnHosts = vpnHosts_;
    card.updatedAt = now();
    // punchCandidate_ may be left over from an earlier pass; punchReady_ tells whether it holds
    // now.
    if (punchReady_) {
        card.punch = punchCandidate_;
        if (auto quic = server_.quic()) card.quicCertificate = quic->certificate;
    }
    card.online = true;
    std::vector<Bytes> ids;
    for (const Bytes& key : server_.accessKeys()) ids.push_back(Knock::keyID(key));
    // The card carries identifiers computed from the access keys, not the keys themselves.
    card.authorizedKeyIDs = std::move(ids);
    card.model = env_.model;
    card.controller = server_.controller();
    card.controllerTag = server_.controllerTag();
    if (card.controller) card.controllerPaused = server_.controllerPaused();
    return card;
}

// Finds the outside address of the QUIC socket and decides punchReady_. The question goes out
// through the server's own socket because a NAT mapping belongs to the local port it was opened
// from; an answer for another port would be no use to a peer.
QCoro::Task<> RemoteAccessManager::checkPunch() {
    const Epoch step = epoch();
    const auto quic = server_.quic();
    const auto socket = quic ? server_.quicSocket() : nullptr;
    if (!quic || !socket) {
        setPunchReady(false);
        // Without its identity, which lives in the keyring, QUIC does not start at all.
        setStep(Step::punch,
                StepState::failed(keyringRefusing()
                                      ? std::string(kKeyringText)
                                      : "Il canale QUIC del computer non è attivo (porta UDP " +
                                            std::to_string(kPeerPort) + " occupata?)."));
        co_return;
    }
    const auto found = co_await awaitable<std::optional<Mapping>>(
        [&](auto done) { env_.network->mapping(socket, std::move(done)); });
    // Leaves punchReady_ as it was: a result from an outdated pass must not overwrite newer state.
    if (!step.current()) co_return;
    if (!found) {
        setPunchReady(false);
        setStep(Step::punch,
                StepState::failed("Impossibile raggiungere i server STUN: Internet non "
                                  "disponibile?"));
        co_return;
    }
    setPunchCandidate(found->candidate);
    // Set for an unstable mapping too. Punching may still work then, so the candidate is published
    // and the step shows a warning instead of a failure.
    setPunchReady(true);
    if (found->isStable) {
        setStep(Step::punch,
                StepState::ok("Attivo: il router conserva la porta (" + hostPort(found->candidate) +
                              "). Nessuna configurazione necessaria."));
    } else {
        setStep(Step::punch,
                StepState::warning(
                    "Il router cambia porta per ogni destinazione (NAT simmetrico): il "
                    "collegamento automatico potrebbe non riuscire. Attiva UPnP nell'app del "
                    "router o usa Tailscale."));
    }
}

// Tries NAT-PMP, then UPnP, then falls back to a manual forward or to punching alone. The outcome
// is left in mapping_ and needsManualForward, and refresh derives from mapping_ whether the access
// is direct.
QCoro::Task<> RemoteAccessManager::openPort(std::string gateway) {
    const Epoch step = epoch();
    const std::uint16_t internal = server_.internalPort();
    const std::uint16_t external = externalPort_;
    const std::string toComputer = " \u2192 computer:" + std::to_string(internal);

    auto natPMP = co_await awaitable<Result<RemoteNet::Mapping, RemoteNet::Error>>([&](auto done) {
        env_.network->natPMPMap(gateway, internal, external, kPortLifetime, std::move(done));
    });
    // An outdated epoch can also mean the manager is gone, so alive is tested before enabled_ or
    // env_ is read. Lifetime 0 is NAT-PMP's way to delete a mapping. While access is still enabled
    // the forwarding is left in place.
    if (!step.current()) {
        // Granted after the switching-off removed the forwardings: nothing would remove this one.
        if (*step.alive && !enabled_ && natPMP.ok())
            env_.network->natPMPMap(gateway, internal, natPMP->externalPort, 0, [](auto) {});
        co_return;
    }
    if (natPMP.ok()) {
        setMapping(*natPMP);
        setNeedsManualForward(false);
        setStep(Step::port, StepState::ok("Aperta automaticamente (NAT-PMP): porta " +
                                          std::to_string(natPMP->externalPort) + toComputer));
        co_return;
    }

    // Still empty when NAT-PMP reported the address in routerAddress but then refused the mapping,
    // because UPnP was not searched for there.
    if (!igd_) {
        auto found = co_await awaitable<Result<RemoteNet::IGDService, RemoteNet::Error>>(
            [&](auto done) { env_.network->discoverIGD(gateway, std::move(done)); });
        if (!step.current()) co_return;
        igd_ = found.ok() ? std::optional<RemoteNet::IGDService>(*found) : std::nullopt;
    }
    if (igd_ && localIP_) {
        // A copy, so that the request and the clean-up after it address the same router even if
        // igd_ changes during the wait.
        const RemoteNet::IGDService service = *igd_;
        // A list of pairs and not a map, because UPnP expects the arguments of an action in their
        // declared order.
        std::vector<std::pair<std::string, std::string>> arguments = {
            {"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external)},
            {"NewProtocol", "TCP"},
            {"NewInternalPort", std::to_string(internal)},
            {"NewInternalClient", *localIP_},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", "Korvaline"},
            {"NewLeaseDuration", std::to_string(kPortLifetime)},
        };
        auto added = co_await awaitable<Result<std::string, RemoteNet::Error>>([&](auto done) {
            env_.network->soap(service, "AddPortMapping", std::move(arguments), std::move(done));
        });
        if (!step.current()) {
            // The same clean-up as for NAT-PMP: a forwarding granted after the switch-off is taken
            // back at once.
            if (*step.alive && !enabled_ && added.ok())
                env_.network->deletePortMapping(service, external, [] {});
            co_return;
        }
        if (added.ok()) {
            // AddPortMapping either grants the requested port or fails, so external is the port
            // that was opened.
            setMapping(RemoteNet::Mapping{RemoteNet::Mapping::Method::upnp, external,
                                          static_cast<double>(kPortLifetime)});
            setNeedsManualForward(false);
            setStep(Step::port, StepState::ok("Aperta automaticamente (UPnP): porta " +
                                              std::to_string(external) + toComputer));
            co_return;
        }
    }

    // Neither protocol worked. A mapping left from an earlier pass has to go, or refresh would
    // still count the access as direct.
    setMapping(std::nullopt);
    // A forward the person already made is not waved aside here; it goes on to the check below
    // even when punching works.
    if (punchReady_ && !manualForwardDone_) {
        setNeedsManualForward(false);
        setStep(Step::port,
                StepState::ok(
                    "Non necessaria: il collegamento automatico attraversa il router da solo."));
        co_return;
    }
    // Stays true after the person has marked the forward as done, because the router still does
    // not open the port by itself.
    setNeedsManualForward(true);
    if (!manualForwardDone_) {
        setStep(Step::port, StepState::warning("Il router non consente l'apertura automatica: "
                                               "apri la porta a mano (istruzioni qui sotto)."));
        co_return;
    }
    const std::string port = "Porta " + std::to_string(external);
    const std::string unconfirmed =
        port + " impostata a mano. Verifica finale da un telefono su rete cellulare.";
    if (!publicIP_) {
        // Nothing to check against: the forward is the person's word alone.
        setStep(Step::port, StepState::warning(unconfirmed));
        co_return;
    }
    // Copied because publicIP_ may change while the check is waiting.
    const std::string host = *publicIP_;
    const bool reached = co_await awaitable<bool>([&](std::function<void(bool)> done) {
        env_.network->canReach(host, external, kManualCheckTimeout, std::move(done));
    });
    if (!step.current()) co_return;
    // Many routers do not loop a connection from inside back to their own public address, so
    // a check from here that fails says little: the final word is the phone's, outside.
    setStep(Step::port, StepState::ok(reached ? port + " aperta (verificata)." : unconfirmed));
}

}  // namespace kv::remote_access
