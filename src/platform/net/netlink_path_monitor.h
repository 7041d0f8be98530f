#pragma once

// The path monitor over rtnetlink: link and address notifications are read on a queue of its
// own, the path is rebuilt there and its snapshot posted to the main queue when it changed.

#include <memory>
#include <string>

#include "platform/net/network_path.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"

namespace kv {

class NetlinkPathMonitor final : public PathMonitor {
  public:
    // `sysClassNet` tells the interfaces' types (tests point it at a fixture).
    explicit NetlinkPathMonitor(Scheduler& scheduler, std::string sysClassNet = "/sys/class/net");
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(Handler onSnapshot) override;

    struct State;

  private:
    Scheduler& scheduler_;
    std::string sysClassNet_;
    Handler handler_;
    std::shared_ptr<Queue> queue_;  // "korvaline.path"
    std::shared_ptr<State> state_;
    Lifetime<NetlinkPathMonitor> self_{this};
};

}  // namespace kv
