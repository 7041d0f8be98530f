// One complete in-process handshake, both roles: client create + hello, server hello handling,
// client server-hello handling, server finish. CPU time is the figure to watch; the steps are
// also timed apart to show where it goes.

#include <benchmark/benchmark.h>

#include "protocol/handshake.h"

namespace {

// Constructing this generates both key pairs, so the cost falls wherever the object is first
// created. The shared pointers let each handshake reuse the same two identities.
struct Identities {
    std::shared_ptr<const kv::DeviceIdentity> client = kv::DeviceIdentity::generate()->first;
    std::shared_ptr<const kv::DeviceIdentity> server = kv::DeviceIdentity::generate()->first;
};
// The static is built on the first call. Both benchmarks call this before entering their loop,
// which keeps key generation out of the timed iterations.
const Identities& identities() {
    static const Identities ids;
    return ids;
}

void BM_Handshake(benchmark::State& state) {
    const auto& ids = identities();
    for (auto _ : state) {
        auto client = kv::ClientHandshake::create(ids.client);
        auto hello = client->makeHello("bench", true);
        kv::ServerHandshake server(ids.server);
        auto envelope = server.handleClientHello(*hello, "Mac");
        auto outcome = client->handleServerHello(*envelope, std::nullopt);
        auto code = server.handleClientFinish(outcome->finish);
        // Both roles derive a pairing code, and equal codes show that the handshake agreed. The
        // test of code comes first because an absent result must not be dereferenced.
        if (!code || *code != outcome->pairingCode) state.SkipWithError("handshake failed");
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

void BM_HandshakeSteps(benchmark::State& state) {
    const auto& ids = identities();
    const int step = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<kv::ClientHandshake> client;
        kv::Bytes hello, envelope, finish;
        kv::ServerHandshake server(ids.server);
        // The steps before the measured one run with the clock paused, on fresh objects in each
        // iteration. For step 2, the hello and the envelope are prepared here and only
        // handleServerHello is timed. For step 0 client stays empty, as that case creates its own.
        if (step > 0) {
            client.emplace(*kv::ClientHandshake::create(ids.client));
            hello = *client->makeHello("bench", true);
        }
        if (step > 1) envelope = *server.handleClientHello(hello, "Mac");
        if (step > 2) finish = client->handleServerHello(envelope, std::nullopt)->finish;
        state.ResumeTiming();
        switch (step) {
            case 0: {
                auto c = kv::ClientHandshake::create(ids.client);
                benchmark::DoNotOptimize(c->makeHello("bench", true));
                break;
            }
            case 1:
                benchmark::DoNotOptimize(server.handleClientHello(hello, "Mac"));
                break;
            case 2:
                benchmark::DoNotOptimize(client->handleServerHello(envelope, std::nullopt));
                break;
            case 3:
                benchmark::DoNotOptimize(server.handleClientFinish(finish));
                break;
        }
    }
}
// 0 client create + hello, 1 server hello handling, 2 client server-hello handling, 3 server finish
BENCHMARK(BM_HandshakeSteps)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
