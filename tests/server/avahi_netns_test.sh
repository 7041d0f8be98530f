#!/bin/sh
# Two network namespaces joined by a veth pair, each with its own system bus and Avahi daemon.
# Two probes in the first announce the same name (the second probe must move to another name);
# the other namespace must see both, with the replaced TXT record. Exits 77 (skipped) where
# namespaces or Avahi are missing; CI counts that as a failure.
# Usage: avahi_netns_test.sh <advertise_probe>
set -u
probe=$1
command -v avahi-daemon >/dev/null && command -v avahi-browse >/dev/null || exit 77
# Names of this run only: a run killed half-way, or another one at the same time, cannot collide.
A=kva$$ B=kvb$$
ip netns add $A 2>/dev/null || exit 77
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-avahi.XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  sleep 0.3
  ip link del ${A}0 2>/dev/null
  ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ip netns add $B || exit 1
ip link add ${A}0 type veth peer name ${B}0 || exit 1
ip link set ${A}0 netns $A; ip link set ${B}0 netns $B
ip -n $A addr add 198.18.0.1/24 dev ${A}0; ip -n $B addr add 198.18.0.2/24 dev ${B}0
for n in $A $B; do ip -n $n link set lo up; ip -n $n link set ${n}0 up; done
mkdir -p /run/avahi-daemon
for n in $A $B; do
  d="$base/$n"; mkdir -p "$d/run"
  printf '[server]\nhost-name=kv-%s\nallow-interfaces=%s0\nuse-ipv6=no\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n' \
    "$n" "$n" > "$d/avahi.conf"
  ip netns exec $n dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address=unix:path=$d/bus --nofork --nopidfile &
  pids="$pids $!"
  i=0; while [ ! -S "$d/bus" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  ip netns exec $n unshare -m sh -c "mount --bind $d/run /run/avahi-daemon && DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/bus exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $d/avahi.conf" >"$d/avahi.log" 2>&1 &
  pids="$pids $!"
done
for n in $A $B; do
  i=0; until grep -q "Server startup complete" "$base/$n/avahi.log" || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done
done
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
