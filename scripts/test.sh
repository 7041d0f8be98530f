#!/usr/bin/env bash
# Installs what the tests need, builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
shared=${KV_SHARED_DIR:-}
if [ -z "$shared" ]; then
  for d in ../shared /work/shared; do [ -d "$d/vectors" ] && { shared=$(cd "$d" && pwd); break; }; done
fi
[ -n "$shared" ] || { echo "the shared folder with vectors/ was not found; set KV_SHARED_DIR" >&2; exit 1; }
scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_SHARED_DIR="$shared"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
# Tests that need a display start their own (scripts/with-desktop.sh); the rest need none.
unset DISPLAY QT_QPA_PLATFORM
cd build-test
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
