#!/usr/bin/env bash
# Builds a Release tree (build-bench) and runs the benchmarks; the record layer's seal and open
# throughput is set beside `openssl speed` for AES-256-GCM on the same 64 KiB blocks.
# Usage: scripts/bench.sh [extra Google Benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
benches=(record_bench handshake_bench)
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF \
  -DKV_BUILD_BENCH=ON >/dev/null
# Only the benchmarks and what they link, so unrelated targets cannot hold the figures up.
cmake --build build-bench --parallel "$(nproc)" --target "${benches[@]}" cloud_bench fleet_bench

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs (figures are noisy on a busy machine)"
for b in "${benches[@]}"; do
  "build-bench/bench/$b" --benchmark_out="$out/${b%_bench}.json" --benchmark_out_format=json "$@"
done

echo
echo "openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3"
openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3 2>/dev/null | tee "$out/openssl.txt" | tail -n 2

python3 - "$out" <<'PY'
import json, re, sys
out = sys.argv[1]
def load(file):
    # With --benchmark_repetitions, use the median of the repetitions.
    runs = json.load(open(f"{out}/{file}"))["benchmarks"]
    by = {b["name"]: b for b in runs if b.get("run_type") != "aggregate"}
    by.update({b["run_name"]: b for b in runs if b.get("aggregate_name") == "median"})
    return by
rec = load("record.json")
hs = load("handshake.json")
# The last line reads "AES-256-GCM   <n>k": thousands of bytes per second for 65536-byte blocks.
last = [l for l in open(f"{out}/openssl.txt") if l.strip()][-1]
ossl = float(re.findall(r"([\d.]+)k", last)[-1]) * 1000
print()
print(f"openssl aes-256-gcm 64 KiB: {ossl / 1e9:6.2f} GB/s")
for name in ("BM_RecordSeal", "BM_RecordOpen", "BM_RecordSealFrame"):
    b = rec.get(name)
    if b:
        bps = b["bytes_per_second"]
        print(f"{name:20s}        {bps / 1e9:6.2f} GB/s  = {100 * bps / ossl:5.1f} % of openssl (goal >= 80 %)")
h = hs.get("BM_Handshake")
if h:
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[h.get("time_unit", "ns")]
    print(f"full handshake, CPU time: {h['cpu_time'] * scale:6.2f} ms (goal < 4 ms)")
PY

# The cloud database on a private PostgreSQL: layer against bare libpq, notification latency,
# 100 devices for 60 s (KV_CLOUD_BENCH_DEVICES / KV_CLOUD_BENCH_SECONDS change them).
echo
scripts/with-postgres.sh build-bench/bench/cloud_bench "${KV_CLOUD_BENCH_DEVICES:-100}" \
  "${KV_CLOUD_BENCH_SECONDS:-60}"

# A fleet of computers with remote access on through PgBouncer: heartbeat and fetch latency,
# failures, server connections and the knee (KV_FLEET_COMPUTERS, a comma-separated list of fleet
# sizes, and KV_FLEET_SECONDS change them).
echo
(ulimit -n "$(ulimit -Hn)" && KV_PG_FSYNC=on scripts/with-postgres.sh --pooler \
  build-bench/bench/fleet_bench "${KV_FLEET_COMPUTERS:-1000,3000}" "${KV_FLEET_SECONDS:-60}")
