/*
 * Carries out the router, address and hole-punching requests of remote access by handing each one
 * to RemoteNet, HolePunch or the host helpers. Address lookups return their answer directly, while
 * network operations take a completion and pass it on with the main queue as the place to deliver
 * it. The scheduler, that queue and the STUN server list are set at construction and shared by the
 * calls. Only the query for a local port number does more: it opens a socket on a queue of its own
 * and has to take both down again.
 */
#include "remote_access/live_services.h"

#include "platform/net/network_path.h"
#include "platform/system/host_helpers.h"
#include "traversal/queue_release.h"

namespace kv::remote_access {

namespace {

// Holds the scheduler and its main queue by reference, so the scheduler must outlive this object
// and the operations it has started.
class LiveRouterNetwork final : public RouterNetwork {
  public:
    LiveRouterNetwork(Scheduler& scheduler, traversal::HolePunch::StunServers servers)
        : scheduler_(scheduler), main_(scheduler.mainQueue()), servers_(std::move(servers)) {}

    std::optional<std::string> defaultGateway() override { return RemoteNet::defaultGateway(); }
    std::optional<std::string> localAddress(const std::string& gateway) override {
        return RemoteNet::localAddress(gateway);
    }
    std::vector<std::string> localIPv4Addresses() override { return kv::localIPv4Addresses(); }
    bool isVPNInterfaceAddress(const std::string& address) override {
        return isTunnelInterfaceAddress(address);
    }

    void natPMPExternalAddress(
        const std::string& gateway,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        RemoteNet::natPMPExternalAddress(scheduler_, gateway, main_, std::move(done));
    }
    void natPMPMap(
        const std::string& gateway, std::uint16_t internalPort, std::uint16_t externalPort,
        std::uint32_t lifetime,
        std::function<void(Result<RemoteNet::Mapping, RemoteNet::Error>)> done) override {
        RemoteNet::natPMPMap(scheduler_, gateway, internalPort, externalPort, lifetime, main_,
                             std::move(done));
    }
    void discoverIGD(
        const std::string& gateway,
        std::function<void(Result<RemoteNet::IGDService, RemoteNet::Error>)> done) override {
        RemoteNet::discoverIGD(scheduler_, gateway, main_, std::move(done));
    }
    void externalIPAddress(
        const RemoteNet::IGDService& service,
        std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        RemoteNet::externalIPAddress(scheduler_, service, main_, std::move(done));
    }
    void soap(const RemoteNet::IGDService& service, std::string action,
              std::vector<std::pair<std::string, std::string>> arguments,
              std::function<void(Result<std::string, RemoteNet::Error>)> done) override {
        RemoteNet::soap(scheduler_, service, std::move(action), std::move(arguments), main_,
                        std::move(done));
    }
    void deletePortMapping(const RemoteNet::IGDService& service, std::uint16_t externalPort,
                           std::function<void()> done) override {
        RemoteNet::deletePortMapping(scheduler_, service, externalPort, main_, std::move(done));
    }
    void canReach(const std::string& host, std::uint16_t port, Seconds timeout,
                  std::function<void(bool)> done) override {
        RemoteNet::canReach(scheduler_, host, port, timeout, main_, std::move(done));
    }

    void mappingFromPort(
        std::uint16_t localPort,
        std::function<void(std::optional<traversal::HolePunch::Mapping>)> done) override {
        // The socket gets a serial queue made for this one query, which keeps its work in order
        // and off the main queue. Both outcomes below therefore have to dispose of that queue.
        auto queue = scheduler_.makeSerialQueue("korvaline.stun-port");
        auto opened = net::UdpPort::open(queue, localPort);
        if (!opened) {
            // A port that can't be opened, for instance because another socket already holds it,
            // is reported as no mapping: the caller gets nullopt and no separate error.
            traversal::releaseOnItself(std::move(queue), main_, [done] { done(std::nullopt); });
            return;
        }
        std::shared_ptr<net::UdpPort> port = *opened;
        // The completion owns the socket and the queue, which keeps both alive until the search
        // ends. It refers to the main queue and not to this object, so it can still answer after
        // the object is gone. It is mutable because it gives both of them away.
        traversal::HolePunch::mapping(
            scheduler_, port, servers_, main_,
            [port, queue, &main = main_, done](auto found) mutable {
                // The socket closes on its own queue before the answer goes on.
                queue->post([port = std::move(port)]() mutable { port.reset(); });
                // This comes after the close has been posted; on a serial queue the close
                // therefore runs ahead of later work.
                traversal::releaseOnItself(std::move(queue), main, [done, found] { done(found); });
            });
    }
    void mapping(std::shared_ptr<net::DatagramPort> port,
                 std::function<void(std::optional<traversal::HolePunch::Mapping>)> done) override {
        // The caller supplies the socket here, so unlike mappingFromPort nothing is opened or
        // closed.
        traversal::HolePunch::mapping(scheduler_, std::move(port), servers_, main_,
                                      std::move(done));
    }
    void punch(std::shared_ptr<net::DatagramPort> port, std::vector<Candidate> targets, int bursts,
               std::function<void(int)> done) override {
        traversal::HolePunch::punch(scheduler_, std::move(port), std::move(targets), bursts, {},
                                    main_, std::move(done));
    }

  private:
    Scheduler& scheduler_;
    Queue& main_;
    traversal::HolePunch::StunServers servers_;
};

}  // namespace

std::shared_ptr<RouterNetwork> makeLiveRouterNetwork(Scheduler& scheduler,
                                                     traversal::HolePunch::StunServers servers) {
    return std::make_shared<LiveRouterNetwork>(scheduler, std::move(servers));
}

}  // namespace kv::remote_access
