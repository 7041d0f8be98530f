#!/bin/sh
# SIGTERM (a logout) ends the real program while the update offer of its first automatic check
# is open, every time: 20 copies in the client role, each with folders of its own, find build 42
# on a local https site, show the offer and get SIGTERM. A quit that a window turned down left
# the copy running for good, in about half of the runs.
# Usage (inside scripts/with-desktop.sh with KV_WM=1 KV_KEYRING=1):
#   quit_e2e_test.sh <korvaline> <source folder>
set -eu
korvaline=$1
src=$2
runs=${KV_QUIT_RUNS:-20}
# Copies at once: the first check comes 20 s after start, so one at a time would take minutes.
batch=4
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-quit-e2e.XXXXXX")
server=""
cleanup() {
  set +e
  [ -n "$server" ] && kill "$server" 2>/dev/null
  for f in "$work"/*/pid; do [ -f "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*/out; do [ -s "$f" ] && { echo "== $f"; tail -n 30 "$f"; }; done >&2
  exit 1
}
# wait_for <message> <condition>: up to 120 s.
wait_for() {
  deadline=$(($(date +%s) + 120))
  until eval "$2"; do
    [ "$(date +%s)" -le $deadline ] || fail "$1"
    sleep 0.1
  done
}

cd "$work"
# Only offered, never downloaded: the archive need not exist.
mkdir site
printf '{"schema": 1, "latest": {"build": 42, "version": "2.42", "url": "Korvaline-42.tar.xz", "sha256": "%s", "size": 100}}\n' \
  "$(printf 'a%.0s' $(seq 64))" >site/linux.json
. "$src/tests/updater/https_site.sh"
serve_https_site site

# start <run>: a copy in the client role with its own home, configuration, data and TMPDIR.
start() {
  d="$work/$1"
  mkdir -p "$d/home" "$d/config/korvaline" "$d/data" "$d/cache" "$d/tmp"
  printf '{"macRole": {"string": "client"}}\n' >"$d/config/korvaline/defaults.json"
  HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    TMPDIR="$d/tmp" "$korvaline" >"$d/out" 2>&1 &
  echo $! >"$d/pid"
}
# A child that has ended stays a zombie until it is waited for.
ended() { ! kill -0 "$1" 2>/dev/null || grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; }
offer_shown() { xdotool search --all --onlyvisible --pid "$(cat "$work/$1/pid")" --name '^Aggiornamento di Korvaline$' >/dev/null 2>&1; }

run=0
while [ "$run" -lt "$runs" ]; do
  first=$((run + 1))
  last=$((run + batch))
  [ "$last" -le "$runs" ] || last=$runs
  for i in $(seq "$first" "$last"); do start "$i"; done
  for i in $(seq "$first" "$last"); do
    wait_for "run $i: no update offer (the first check comes 20 s after start)" "offer_shown $i"
  done
  for i in $(seq "$first" "$last"); do kill -TERM "$(cat "$work/$i/pid")"; done
  for i in $(seq "$first" "$last"); do
    pid=$(cat "$work/$i/pid")
    wait_for "run $i: still running after SIGTERM with the update offer open" "ended $pid"
    status=0
    wait "$pid" || status=$?
    rm "$work/$i/pid"
    [ "$status" -eq 0 ] || fail "run $i: exited with $status after SIGTERM"
  done
  run=$last
done
echo "quit e2e: ok ($runs runs)"
exit 0
