#!/usr/bin/env bash
# Builds a Release tree (build-bench) and runs the benchmarks; the record layer's seal and open
# throughput is set beside `openssl speed` for AES-256-GCM on the same 64 KiB blocks, the two in
# turns (KV_BENCH_ROUNDS rounds, 3 unless set), each ratio printed with its spread over the rounds.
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
build-bench/bench/handshake_bench --benchmark_out="$out/handshake.json" \
  --benchmark_out_format=json "$@"
rounds=$(( ${KV_BENCH_ROUNDS:-3} < 3 ? 3 : ${KV_BENCH_ROUNDS:-3} ))
for r in $(seq "$rounds"); do
  echo "round $r of $rounds: record_bench, then openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3"
  build-bench/bench/record_bench --benchmark_out="$out/record-$r.json" \
    --benchmark_out_format=json "$@"
  openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3 2>/dev/null | tee "$out/openssl-$r.txt" |
    tail -n 2
done

python3 - "$out" "$rounds" <<'PY'
import json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def load(file):
    # With --benchmark_repetitions, use the median of the repetitions.
    runs = json.load(open(f"{out}/{file}"))["benchmarks"]
    by = {b["name"]: b for b in runs if b.get("run_type") != "aggregate"}
    by.update({b["run_name"]: b for b in runs if b.get("aggregate_name") == "median"})
    return by
hs = load("handshake.json")
def openssl(r):
    # The last line reads "AES-256-GCM   <n>k": thousands of bytes per second for 65536-byte blocks.
    last = [l for l in open(f"{out}/openssl-{r}.txt") if l.strip()][-1]
    return float(re.findall(r"([\d.]+)k", last)[-1]) * 1000
ossl = [openssl(r) for r in range(1, rounds + 1)]
recs = [load(f"record-{r}.json") for r in range(1, rounds + 1)]
def spread(v):
    # As bench/figures.h prints a ratio: the median with the least and greatest round.
    return f"{statistics.median_high(v):.3f} (min {min(v):.3f}, max {max(v):.3f} over {len(v)} rounds)"
print()
print(f"openssl aes-256-gcm 64 KiB: {statistics.median_high(ossl) / 1e9:6.2f} GB/s (median)")
for name in ("BM_RecordSeal", "BM_RecordOpen", "BM_RecordSealFrame"):
    per = [rec[name]["bytes_per_second"] for rec in recs if name in rec]
    if len(per) == rounds:
        print(f"{name:20s}        {statistics.median_high(per) / 1e9:6.2f} GB/s (median)")
        print(f"  ratio {name} / openssl: {spread([p / o for p, o in zip(per, ossl)])} (goal >= 0.80)")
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
# sizes, and KV_FLEET_SECONDS change them). PgBouncer may open a server connection and its reserve
# for every account (four computers each): a lower cap would have it log in anew for nearly every
# transaction. The server keeps a hundred more for the listening and the administrator's.
# The open-file limit goes up to the hard limit for PgBouncer, which holds a descriptor for each
# device and each server connection (about 15,000 at 10,000 computers with the cap); the
# benchmark shares its devices out among worker processes that each fit under the same limit.
echo
fleet="${KV_FLEET_COMPUTERS:-1000,3000}"
cap=$(( ($(echo "$fleet" | tr ',' '\n' | sort -n | tail -1) + 3) / 4 * 2 ))
(ulimit -n "$(ulimit -Hn)" && KV_PG_FSYNC=on KV_PG_POOL_MAX="$cap" \
  KV_PG_MAX_CONNECTIONS=$((cap + 100)) scripts/with-postgres.sh --pooler \
  build-bench/bench/fleet_bench "$fleet" "${KV_FLEET_SECONDS:-60}")
