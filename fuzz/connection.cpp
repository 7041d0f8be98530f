// libFuzzer target: what a client sends to a server's connection. The first byte picks (modulo 3)
// where it lands: 0 raw bytes before any handshake, 1 records sealed with the session's keys after
// a real handshake (each as a 2-byte big-endian length and its plaintext), 2 raw bytes after the
// handshake. Whatever arrives, the connection either carries on or closes; it never crashes.

#include "memory_transport.h"
#include "peer_test_support.h"
#include "support/virtual_scheduler.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    const ByteView input(data + 1, size - 1);
    const auto& ids = test::Identities::shared();

    test::VirtualScheduler sched;
    PeerConnection::ServerSecurity security;
    security.identity = ids.server;
    security.macName = test::kMacName;
    security.isTrusted = [&ids](const IdentityPublic& id) { return id == ids.client->publicKey(); };
    auto [rawEnd, serverEnd] = test::MemoryEnd::makePair();
    auto raw = std::make_unique<test::RawPeer>(std::make_unique<test::MemoryTransport>(rawEnd));
    auto server = PeerConnection::create(std::make_unique<test::MemoryTransport>(serverEnd),
                                         std::move(security), sched);
    server->start();
    raw->start(sched.makeSerialQueue("raw"));
    sched.runUntilIdle();

    if (mode == 0) {
        raw->sendBytes(Bytes(input.begin(), input.end()));
    } else {
        raw->sendClientHello(false);
        sched.runUntilIdle();
        if (!raw->finishClient()) std::abort();
        sched.runUntilIdle();
        if (mode == 1) {
            for (std::size_t at = 0; at + 2 <= input.size();) {
                const std::size_t length = std::size_t(input[at]) << 8 | input[at + 1];
                at += 2;
                const std::size_t take = std::min(length, input.size() - at);
                raw->sendSealed(input.subspan(at, take));
                at += take;
            }
        } else {
            raw->sendBytes(Bytes(input.begin(), input.end()));
        }
    }
    sched.runUntilIdle();
    server->cancel();
    sched.runUntilIdle();
    server.reset();
    raw.reset();
    sched.runUntilIdle();
    return 0;
}
