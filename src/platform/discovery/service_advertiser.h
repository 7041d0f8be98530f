#pragma once

// Announcing one service on the local network (DNS-SD): a name, a type, a port and a TXT record.

#include <cstdint>
#include <map>
#include <string>

namespace kv {

class ServiceAdvertiser {
  public:
    using TxtRecord = std::map<std::string, std::string>;
    struct Service {
        std::string name;  // for people; the daemon may pick another on a name conflict
        std::string type;  // "_korvaline._tcp."
        std::uint16_t port = 0;
        TxtRecord txt;
    };

    virtual ~ServiceAdvertiser() = default;
    // Replaces any service published before.
    virtual void publish(const Service& service) = 0;
    // The TXT record of the published service; nothing when none is published.
    virtual void updateTxt(const TxtRecord& txt) = 0;
    virtual void stop() = 0;
};

}  // namespace kv
