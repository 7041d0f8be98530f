#pragma once

// Browsing and resolving through the Avahi daemon (libavahi-client), on the main thread's event
// loop. A daemon that is missing or refuses this program makes every browse `denied` until it
// runs again; browses then start over by themselves.

#include <memory>

#include "platform/discovery/service_browser.h"
#include "platform/runtime/queue.h"

namespace kv {

class SystemLog;

class AvahiServiceDiscovery final : public ServiceDiscovery {
  public:
    // Main thread only; `main` is the main queue, `clock` dates Avahi's timeouts.
    AvahiServiceDiscovery(Queue& main, const Clock& clock, SystemLog& log);
    ~AvahiServiceDiscovery() override;
    AvahiServiceDiscovery(const AvahiServiceDiscovery&) = delete;
    AvahiServiceDiscovery& operator=(const AvahiServiceDiscovery&) = delete;

    std::unique_ptr<ServiceBrowser> makeBrowser(const std::string& type, bool resolveTxt) override;
    void resolve(const ServiceEndpoint& endpoint,
                 std::function<void(std::optional<ResolvedService>)> done) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv
