// The security monitor under attack: admission checks during a connection flood, and the cost of
// one handled event with a full (500-event) log file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/storage/storage.h"
#include "platform/storage/temp_dir.h"
#include "security/security_monitor.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct NullLog final : SystemLog {
    void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

std::vector<std::string> addresses(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(n <= 65536 ? "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)
                                 : "2001:db8::" + std::to_string(i));
    return out;
}

// A connection every 100 ns from a rotating set of distinct addresses: past the rate limit every
// check is refused and folded into the running burst. Counters show the tables stay bounded.
void BM_AdmissionFlood(benchmark::State& state) {
    test::VirtualScheduler scheduler;
    test::TempDir dir;
    NullLog log;
    SecurityMonitor monitor({scheduler, log, nullptr, nullptr, dir.path()});
    const auto list = addresses(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        scheduler.sleep(100ns);  // the continuous clock the windows use
        benchmark::DoNotOptimize(monitor.shouldAllow(list[i]));
        if (++i == list.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["burstSources"] = static_cast<double>(monitor.burstSourceCount());
    state.counters["blocked"] = static_cast<double>(monitor.blockedCount());
}
BENCHMARK(BM_AdmissionFlood)->Arg(10'000)->Arg(1'000'000);

// Admitted connections that fail (a brute force below the rate limit), five from each address in
// turn: each fifth failure blocks an address; blocks end and failures age out as time passes.
void BM_FailureFlood(benchmark::State& state) {
    test::VirtualScheduler scheduler;
    test::TempDir dir;
    NullLog log;
    SecurityMonitor monitor({scheduler, log, nullptr, nullptr, dir.path()});
    const auto list = addresses(10'000);
    std::size_t i = 0;
    for (auto _ : state) {
        scheduler.sleep(50ms);  // 20 connections a second: all admitted
        const std::string& address = list[(i / 5) % list.size()];
        if (monitor.shouldAllow(address)) monitor.recordFailure(address);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failureTable"] = static_cast<double>(monitor.failureTableSize());
    state.counters["failureTimes"] = static_cast<double>(monitor.trackedFailureTimes());
    state.counters["blocked"] = static_cast<double>(monitor.blockedCount());
}
BENCHMARK(BM_FailureFlood);

std::vector<SecurityEvent> fullLog() {
    std::vector<SecurityEvent> events;
    for (int i = 0; i < 500; ++i)
        events.push_back(SecurityEvent::make(
            SecurityEvent::Kind::authFailed, Date{800'000'000.0 - i}, "Studio di Anna",
            "Tentativo di accesso bloccato",
            "Il dispositivo «iPad di Marco» non ha superato la verifica crittografica.", 1,
            {"192.0.2." + std::to_string(i % 256)}));
    return events;
}

// One handled event: log line, insertion, the whole 500-event file encoded and replaced
// atomically (flushed to disk), no notification service, no upload.
void BM_HandleEventWithFullLog(benchmark::State& state) {
    test::VirtualScheduler scheduler;
    test::TempDir dir;
    NullLog log;
    if (!writeFileAtomically(dir / "security-log.json", *encodeSecurityLog(fullLog()))) {
        state.SkipWithError("the security log could not be written");
        return;
    }
    SecurityMonitor monitor({scheduler, log, nullptr, nullptr, dir.path()});
    for (auto _ : state) {
        monitor.record(SecurityEvent::Kind::authFailed, "198.51.100.7",
                       "Tentativo di accesso bloccato", "Verifica crittografica fallita.");
        scheduler.advance(11s);  // past the hold-back, and slow enough never to make a burst
    }
    if (monitor.recent().size() != 500) state.SkipWithError("log not full");
    state.counters["fileBytes"] =
        static_cast<double>(std::filesystem::file_size(monitor.logFile()));
}
BENCHMARK(BM_HandleEventWithFullLog)->Unit(benchmark::kMicrosecond);

// The encoding part of it alone.
void BM_EncodeFullLog(benchmark::State& state) {
    const auto events = fullLog();
    for (auto _ : state) benchmark::DoNotOptimize(encodeSecurityLog(events));
}
BENCHMARK(BM_EncodeFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv

BENCHMARK_MAIN();
