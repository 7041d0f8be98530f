// libFuzzer target: the knock a client sends ahead of its hello, parsed and checked against a
// verifier that holds one access key, at a fixed time near the knocks in the seeds.

#include <mutex>

#include "protocol/knock.h"
#include "server/knock_verifier.h"
#include "support/virtual_scheduler.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static test::VirtualScheduler clock;
    static KnockVerifier verifier(clock);
    static std::once_flag keys;
    std::call_once(keys, [] {
        clock.setWallStart(Date::fromSince1970(1'700'000'000));
        verifier.setKeys({Bytes(32, 0x4b)});
    });
    if (auto parsed = Knock::parse(ByteView(data, size))) {
        if (parsed->body.size() != Knock::kBodySize || parsed->mac.size() != Knock::kMacSize)
            std::abort();
        (void)verifier.verifyLocked(*parsed);
    }
    return 0;
}
