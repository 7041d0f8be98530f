// Record layer throughput on 64 KiB records: sealing and opening (compare with
// `openssl speed -evp aes-256-gcm -bytes 65536`, which scripts/bench.sh runs alongside), the
// connection's framed seal, and the frame decoder.

#include <benchmark/benchmark.h>

#include "protocol/frame.h"
#include "protocol/record_cipher.h"

namespace {

constexpr std::size_t kRecord = 64 * 1024;
const kv::Bytes kKey(32, 7);

void BM_RecordSeal(benchmark::State& state) {
    auto cipher = *kv::RecordCipher::make(kKey);
    kv::Bytes plaintext(kRecord, 0x42), out(kv::RecordCipher::sealedSize(kRecord));
    for (auto _ : state) {
        if (!cipher.seal(plaintext, out.data())) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RecordSeal);

void BM_RecordOpen(benchmark::State& state) {
    // Records must be opened in the order they were sealed; a batch is replayed with a fresh
    // receiver each time round.
    constexpr std::size_t kBatch = 256;
    auto sender = *kv::RecordCipher::make(kKey);
    std::vector<kv::Bytes> records;
    for (std::size_t i = 0; i < kBatch; ++i)
        records.push_back(*sender.seal(kv::Bytes(kRecord, std::uint8_t(i))));
    kv::Bytes out(kRecord);
    auto receiver = *kv::RecordCipher::make(kKey);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            receiver = *kv::RecordCipher::make(kKey);
            next = 0;
        }
        if (!receiver.open(records[next++], out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RecordOpen);

// What the connection does per video record: type byte + payload into one framed, sealed buffer.
void BM_RecordSealFrame(benchmark::State& state) {
    auto cipher = *kv::RecordCipher::make(kKey);
    kv::Bytes payload(kRecord - 1, 0x42);
    for (auto _ : state) {
        auto frame = cipher.sealFrame(kv::RecordType::videoFrame, payload);
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RecordSealFrame);

// Sealed 64 KiB records through the decoder, read in chunks of the given size: 1 MiB chunks
// carry whole frames (handed over in place), 16 KiB chunks make every frame span reads.
void BM_FrameDecode(benchmark::State& state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    kv::Bytes stream;
    for (int i = 0; i < 64; ++i)
        kv::append(stream, *kv::FrameEncoder::encode(kv::Bytes(kRecord, 1)));
    kv::FrameDecoder decoder;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            auto part = kv::ByteView(stream).subspan(at, std::min(chunk, stream.size() - at));
            auto r = decoder.feed(part, [&](std::uint8_t, kv::ByteView p) {
                benchmark::DoNotOptimize(p.data());
                ++frames;
            });
            if (!r) state.SkipWithError("decode failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FrameDecode)->Arg(16 * 1024)->Arg(1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
