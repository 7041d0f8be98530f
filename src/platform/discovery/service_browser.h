#pragma once

// Finding services on the local network (DNS-SD): browsing one service type, and resolving one
// found instance to the addresses and port to dial. Everything runs on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/discovery/service_advertiser.h"

namespace kv {

// One service instance as the browse saw it; enough to resolve it again when it is dialled.
struct ServiceEndpoint {
    std::string name;  // the instance name, as people see it
    std::string type;  // "_korvaline._tcp"
    std::string domain;
    int interfaceIndex = -1;  // where it was seen; -1 for any
    int protocol = -1;        // the address family it was seen on; -1 for any
    bool operator==(const ServiceEndpoint&) const = default;
};

struct BrowseResult {
    ServiceEndpoint endpoint;
    // The instance's TXT record (keys in lower case, the first of a repeated key), for browses
    // that ask for it, once resolved; none before that.
    std::optional<ServiceAdvertiser::TxtRecord> txt;
};

struct ResolvedService {
    std::string hostName;
    std::vector<std::string> addresses;  // numeric, a link-local IPv6 one with its "%interface"
    std::uint16_t port = 0;
    ServiceAdvertiser::TxtRecord txt;
};

class ServiceBrowser {
  public:
    enum class State {
        ready,   // the daemon answers and the browse runs
        denied,  // the daemon refuses this program, or none runs
        failed,  // any other failure; the browse may come back by itself
    };
    // The complete current set, after every change.
    using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;
    using StateHandler = std::function<void(State)>;

    virtual ~ServiceBrowser() = default;
    // Handlers run on the main queue, never inside the caller's own call, never after cancel()
    // or destruction. `onState` may be empty. Call once.
    virtual void start(ResultsHandler onResults, StateHandler onState) = 0;
    virtual void cancel() = 0;
};

class ServiceDiscovery {
  public:
    virtual ~ServiceDiscovery() = default;
    // A browse of `type` ("_korvaline._tcp"), not yet started; with `resolveTxt` each instance
    // is resolved for its TXT record, and again when it changes.
    virtual std::unique_ptr<ServiceBrowser> makeBrowser(const std::string& type,
                                                        bool resolveTxt) = 0;
    // Resolves a found instance afresh. `done` runs exactly once on the main queue: none when
    // the instance cannot be resolved (gone, timed out, no daemon, or this object destroyed).
    virtual void resolve(const ServiceEndpoint& endpoint,
                         std::function<void(std::optional<ResolvedService>)> done) = 0;
};

// What a Korvaline advert's TXT record tells about the computer behind it.
struct LanAdvert {
    std::vector<std::string> hosts;       // "hosts" split at ",", empty pieces dropped
    std::uint16_t port = 51920;           // "port" when it is a valid 16-bit number
    std::optional<std::string> model;     // "model" when not empty
    std::optional<std::string> busyName;  // "busy" when not empty: who controls it
    std::optional<std::string> busyTag;   // "busyid", read only with busyName
    bool operator==(const LanAdvert&) const = default;
};

// None when the record has no "hosts": such a service counts as found but tells nothing.
std::optional<LanAdvert> parseLanAdvert(const ServiceAdvertiser::TxtRecord& txt);

}  // namespace kv
