#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, the sanitizers) and runs every one on its seeds for
# a bounded time, as many at once as there are cores. A crash, leak or timeout fails the run; its
# input is kept under build-fuzz/artifacts.
# Usage: scripts/fuzz.sh [seconds per target]   (default 60; KV_FUZZ_SECONDS overrides, too)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${KV_FUZZ_SECONDS:-60}}
launcher=()
command -v ccache >/dev/null &&
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
strict=(); [ "${KV_CI:-0}" = 1 ] && strict=(-DKV_WERROR=ON)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_SANITIZE=ON -DKV_FUZZ=ON \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF "${launcher[@]}" "${strict[@]}" >/dev/null
cmake --build build-fuzz --target kv_fuzzers --parallel "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"
build-fuzz/fuzz/kv_fuzz_seeds "$work/seeds"

run_one() {  # <fuzzer binary>
  local bin=$1 name=${1##*/fuzz_} dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  mkdir -p "$work/corpus/$name" "$work/seeds/$name"
  if "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "${dict[@]}" "$work/corpus/$name" "$work/seeds/$name" \
      >"$work/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
      grep -o '[0-9]*$') runs, clean"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$work/$name.log" >&2
    return 1
  fi
}
export -f run_one
export seconds work artifacts
ls build-fuzz/fuzz/fuzz_* | xargs -P "$(nproc)" -I{} bash -c 'run_one {}'
