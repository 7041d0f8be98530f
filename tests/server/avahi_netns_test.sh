#!/bin/sh
# Two network namespaces joined by a veth pair, each with its own system bus and Avahi daemon.
# Two probes in kvA announce the same name (the second must move to another name); kvB must see
# both, with the replaced TXT record. Exits 77 (skipped) where namespaces or Avahi are missing.
# Usage: avahi_netns_test.sh <advertise_probe>
set -u
probe=$1
command -v avahi-daemon >/dev/null && command -v avahi-browse >/dev/null || exit 77
ip netns add kvA 2>/dev/null || exit 77
ip netns add kvB
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-avahi.XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  sleep 0.3
  ip netns del kvA 2>/dev/null; ip netns del kvB 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT
ip link add kvA0 type veth peer name kvB0
ip link set kvA0 netns kvA; ip link set kvB0 netns kvB
ip -n kvA addr add 198.18.0.1/24 dev kvA0; ip -n kvB addr add 198.18.0.2/24 dev kvB0
for n in kvA kvB; do ip -n $n link set lo up; ip -n $n link set ${n}0 up; done
mkdir -p /run/avahi-daemon
for n in kvA kvB; do
  d="$base/$n"; mkdir -p "$d/run"
  printf '[server]\nhost-name=kv-%s\nallow-interfaces=%s0\nuse-ipv6=no\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n' \
    "$(echo $n | tr A-Z a-z)" "$n" > "$d/avahi.conf"
  ip netns exec $n dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address=unix:path=$d/bus --nofork --nopidfile &
  pids="$pids $!"
  i=0; while [ ! -S "$d/bus" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  ip netns exec $n unshare -m sh -c "mount --bind $d/run /run/avahi-daemon && DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/bus exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $d/avahi.conf" >"$d/avahi.log" 2>&1 &
  pids="$pids $!"
done
sleep 2
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$base/kvA/bus"
ip netns exec kvA "$probe" "Mac di prova" 4000 6 >"$base/first.out" 2>"$base/first.err" &
first=$!
sleep 1
ip netns exec kvA "$probe" "Mac di prova" 4001 5 >"$base/second.out" 2>"$base/second.err" &
second=$!
sleep 3
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$base/kvB/bus" ip netns exec kvB avahi-browse -rtp _korvaline._tcp >"$base/browse.out" 2>&1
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
[ $status -eq 0 ] || { cat "$base/browse.out" "$base/kvA/avahi.log" "$base/kvB/avahi.log"; }
exit $status
