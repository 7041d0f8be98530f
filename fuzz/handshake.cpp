// libFuzzer target: the handshake messages a peer sends, and the identity JSON inside them. The
// first byte picks the message (modulo 3): 0 a client hello to a server, 1 a server hello to a
// client that sent its own, 2 a client finish after a real hello. The rest is the message.

#include "protocol/handshake.h"
#include "peer_test_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView message(data + 1, size - 1);
    const auto& ids = test::Identities::shared();
    switch (data[0] % 3) {
        case 0: {
            ServerHandshake server(ids.server);
            (void)server.handleClientHello(message, test::kMacName);
            (void)json::decode<IdentityPublic>(message);
            break;
        }
        case 1: {
            auto client = ClientHandshake::create(ids.client);
            if (!client || !client->makeHello(test::kDeviceName, false)) std::abort();
            (void)client->handleServerHello(message, std::nullopt);
            break;
        }
        default: {
            auto client = ClientHandshake::create(ids.client);
            if (!client) std::abort();
            auto hello = client->makeHello(test::kDeviceName, true);
            ServerHandshake server(ids.server);
            if (!hello || !server.handleClientHello(*hello, test::kMacName)) std::abort();
            (void)server.handleClientFinish(message);
            break;
        }
    }
    return 0;
}
