#!/usr/bin/env bash
# What one backend per account costs PostgreSQL: the same heartbeats offered at the same rate,
# once from one connection per account and once from a few connections shared by every account,
# in turns (A B A B), on a server pinned to its own cores. Prints, for each, the server's CPU per
# transaction over a steady window, then the ratio with its spread. (Latency is not compared: the
# rate's schedule starts before hundreds of connections are made, and the lag stays in it.)
# Run from the source tree, as root:
#   taskset -c 0-5 env KV_PG_FSYNC=on KV_PG_MAX_CONNECTIONS=1600 \
#     scripts/with-postgres.sh bench/pg_backends.sh [accounts] [rate] [shared] [rounds] [bench cpus]
# The server's cores are the ones the script runs on; pgbench runs on [bench cpus] (default 6,7).
set -euo pipefail
accounts=${1:-750} rate=${2:-1000} shared=${3:-40} rounds=${4:-3} bcpus=${5:-6,7}
dir=$(cd "$(dirname "$0")" && pwd)/pg_backends
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
command -v pgbench >/dev/null || { echo "$0: needs pgbench (Debian's postgresql-15)" >&2; exit 1; }
cpus=$(taskset -pc $$ | sed 's/.*: //')
busy() {  # busy ticks of the server's cores
  local list
  list=$(python3 -c "import sys,os; print(' '.join(str(c) for c in sorted(os.sched_getaffinity(0))))")
  awk -v l="$list" 'BEGIN{n=split(l,a," "); for(i=1;i<=n;i++) want["cpu" a[i]]=1}
    ($1 in want){t+=$2+$3+$4+$7+$8} END{print t}' /proc/stat
}
psql "$KV_PG_ADMIN" -q -v accounts="$accounts" -f "$dir/accounts.sql" >/dev/null
hz=$(getconf CLK_TCK)
run() {  # label clients shared
  local out="$work/$3.$RANDOM" c0 c1 t0 t1 first
  taskset -c "$bcpus" pgbench "$KV_PG_ADMIN" -n -M extended -f "$dir/heartbeat.sql" \
    -D accounts="$accounts" -D shared="$3" -c "$2" -j 2 -T 150 -R "$rate" -P 5 >"$out" 2>&1 &
  local pid=$!
  # Every client connected and the first transactions done, then ten seconds more.
  until awk '/^progress/ && $4 > 0 {f=1} END{exit !f}' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.5
  done
  first=$(awk '/^progress/ && $4 > 0 {print $2; exit}' "$out")
  sleep 10
  c0=$(busy); t0=$(date +%s.%N)
  sleep 30
  c1=$(busy); t1=$(date +%s.%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # pgbench's own counts over the same window (its 5 s progress lines)
  tps=$(awk -v a="$first" '/^progress/ && $2 > a + 10 && $2 <= a + 40 {s+=$4; n++}
    END{if (n) printf "%.1f\n", s/n; else print 0}' "$out")
  local per
  per=$(echo "scale=3; ($c1 - $c0) * 1000 / $hz / ($t1 - $t0) / $tps" | bc)
  printf '  %-28s %7.1f tx/s  %6s ms CPU a transaction\n' "$1" "$tps" "$per"
  echo "$per"  >>"$work/$3.per"
}
echo "heartbeats at $rate/s, $accounts accounts, server on cores $cpus:"
for _ in $(seq "$rounds"); do
  run "one per account ($accounts)" "$accounts" 0
  run "shared ($shared)" "$shared" 1
done
python3 - "$work/0.per" "$work/1.per" <<'PY'
import statistics, sys
a = [float(x) for x in open(sys.argv[1])]
b = [float(x) for x in open(sys.argv[2])]
r = [x / y for x, y in zip(a, b)]
print(f"ratio CPU a transaction, one per account / shared: {statistics.median(r):.2f} "
      f"(min {min(r):.2f}, max {max(r):.2f} over {len(r)} rounds)")
PY
