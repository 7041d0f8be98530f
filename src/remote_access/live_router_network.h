#pragma once

#include <memory>

#include "platform/runtime/queue.h"
#include "remote_access/remote_access_services.h"

namespace kv::remote_access {

// The real router, addresses and sockets: RemoteNet, HolePunch over the public STUN servers, and
// this machine's interfaces (a tunnel interface is a VPN).
std::shared_ptr<RouterNetwork> makeLiveRouterNetwork(
    Scheduler& scheduler, traversal::HolePunch::StunServers servers = {});

}  // namespace kv::remote_access
