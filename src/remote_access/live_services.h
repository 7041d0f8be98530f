#pragma once

#include <memory>

#include "platform/cloud/database.h"
#include "platform/runtime/queue.h"
#include "remote_access/remote_access_services.h"

namespace kv::remote_access {

// The real router, addresses and sockets: RemoteNet, HolePunch over the public STUN servers, and
// this machine's interfaces (a tunnel interface is a VPN).
std::shared_ptr<RouterNetwork> makeLiveRouterNetwork(
    Scheduler& scheduler, traversal::HolePunch::StunServers servers = {});

// The directory and the signalling mailbox in the user's private cloud database; with no
// database every call fails at once.
std::shared_ptr<RemoteCloud> makeLiveRemoteCloud(Scheduler& scheduler,
                                                 std::shared_ptr<cloud::CloudDatabase> database);

}  // namespace kv::remote_access
