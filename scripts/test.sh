#!/usr/bin/env bash
# Installs what the tests need, builds everything with the sanitizers and runs every test.
# KV_CI=1 (set by .ci/run) makes it strict: warnings are errors, a skipped or not-run test fails the
# run, and the format check, the static analysis and a bounded run of every fuzz target come on top.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=${KV_CI:-0}
scripts/install-deps.sh
shared=${KV_SHARED_DIR:-}
if [ -z "$shared" ] && [ -d ../shared/vectors ]; then shared=$(cd ../shared && pwd); fi
[ -n "$shared" ] && [ -d "$shared/vectors" ] ||
  { echo "no vectors/ in ../shared; set KV_SHARED_DIR to the folder that holds it" >&2; exit 1; }

# The compiler cache lives outside the clone, so a fresh clone on the same machine reuses it.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvaline/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
strict=(); [ "$ci" = 1 ] && strict=(-DKV_WERROR=ON)

if [ "$ci" = 1 ]; then
  scripts/check-format.sh
fi
scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON \
  -DKV_SHARED_DIR="$shared" "${launcher[@]}" "${strict[@]}"
if [ "$ci" = 1 ]; then
  scripts/tidy.sh build-test
  scripts/fuzz.sh "${KV_FUZZ_SECONDS:-30}"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
# Tests that need a display start their own (scripts/with-desktop.sh); the rest need none.
unset DISPLAY QT_QPA_PLATFORM
log=$(mktemp "${TMPDIR:-/tmp}/kv-ctest.XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
(cd build-test && ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 600 "$@") |
  tee "$log" || status=$?
# ctest counts a skipped test as passed; in CI one that did not run is a failure.
if grep -q '^The following tests did not run:' "$log"; then
  if [ "$ci" = 1 ]; then
    echo "CI: every test must run; skipped or not run:" >&2
    sed -n '/^The following tests did not run:/,/^$/p' "$log" >&2
    status=1
  else
    echo "note: some tests were skipped here; in CI (KV_CI=1) that fails the run" >&2
  fi
fi
exit "$status"
