#!/bin/sh
# Two network namespaces joined by a veth pair, each with its own system bus and Avahi daemon.
# Two probes in the first announce the same name (the second probe must move to another name);
# the other namespace must see both, with the replaced TXT record. Exits 77 (skipped) where
# namespaces or Avahi are missing; CI counts that as a failure.
# Usage: avahi_netns_test.sh <advertise_probe>
set -u
probe=$1
command -v avahi-daemon >/dev/null && command -v avahi-browse >/dev/null || exit 77
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-avahi.XXXXXX")
. "$(dirname "$0")/../support/avahi_namespaces.sh"
cleanup() {
  kv_avahi_down
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
kv_avahi_up "$base"; rc=$?
[ $rc -eq 0 ] || exit $rc
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$base/$A/bus"
ip netns exec $A "$probe" "Mac di prova" 4000 6 >"$base/first.out" 2>"$base/first.err" &
first=$!
sleep 1
ip netns exec $A "$probe" "Mac di prova" 4001 5 >"$base/second.out" 2>"$base/second.err" &
second=$!
sleep 3
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$base/$B/bus" ip netns exec $B avahi-browse -rtp _korvaline._tcp >"$base/browse.out" 2>&1
wait $first; rc1=$?
wait $second; rc2=$?
status=0
fail() { echo "FAIL: $*"; status=1; }
[ $rc1 -eq 0 ] || fail "first probe did not run ($rc1): $(cat "$base/first.err")"
[ $rc2 -eq 0 ] || fail "second probe did not run ($rc2): $(cat "$base/second.err")"
[ "$(cat "$base/first.out")" = "Mac di prova" ] || fail "first name: $(cat "$base/first.out")"
second_name=$(cat "$base/second.out")
[ -n "$second_name" ] && [ "$second_name" != "Mac di prova" ] || fail "second name: $second_name"
# avahi-browse -p escapes names: a space is \032.
first_seen=$(awk -F';' '$1 == "=" && $9 == "4000" { print $4 }' "$base/browse.out" | head -1)
second_seen=$(awk -F';' '$1 == "=" && $9 == "4001" { print $4 }' "$base/browse.out" | head -1)
[ "$first_seen" = 'Mac\032di\032prova' ] || fail "first not seen under its name: $first_seen"
grep '^=' "$base/browse.out" | grep ';4000;' | grep -q '"busy=dopo"' || fail "first without its new TXT"
[ -n "$second_seen" ] && [ "$second_seen" != "$first_seen" ] || fail "second not seen apart: $second_seen"
[ $status -eq 0 ] || { cat "$base/browse.out" "$base/$A/avahi.log" "$base/$B/avahi.log"; }
exit $status
