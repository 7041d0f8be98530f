# Two network namespaces joined by a veth pair (198.18.0.1 and 198.18.0.2), each with its own
# system bus and Avahi daemon. Names are this run's own, so a run killed half-way, or another one
# at the same time, cannot collide.
#
# Sourced: kv_avahi_up <base folder> makes them and sets A, B (the namespaces) and pids;
# kv_avahi_down removes them. Run as avahi_namespaces.sh daemon-start|daemon-stop <base> <ns>,
# it starts or stops that namespace's daemon (the stop waits until it is gone).

kv_avahi_daemon_start() {  # <base> <namespace>
  d="$1/$2"
  rm -f "$d/avahi.log"
  ip netns exec "$2" unshare -m sh -c "mount --bind $d/run /run/avahi-daemon && DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/bus exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $d/avahi.conf" >"$d/avahi.log" 2>&1 &
  echo $! >"$d/avahi.pid"
  i=0; until grep -q "Server startup complete" "$d/avahi.log" || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done
  grep -q "Server startup complete" "$d/avahi.log"
}

kv_avahi_daemon_stop() {  # <base> <namespace>
  p=$(cat "$1/$2/avahi.pid" 2>/dev/null) || return 0
  kill "$p" 2>/dev/null
  i=0; while kill -0 "$p" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
  rm -f "$1/$2/avahi.pid"
}

kv_avahi_up() {  # <base>
  base=$1
  A=kva$$ B=kvb$$
  pids=""
  command -v avahi-daemon >/dev/null || return 77
  ip netns add $A 2>/dev/null || return 77
  ip netns add $B || return 1
  ip link add ${A}0 type veth peer name ${B}0 || return 1
  ip link set ${A}0 netns $A; ip link set ${B}0 netns $B
  ip -n $A addr add 198.18.0.1/24 dev ${A}0; ip -n $B addr add 198.18.0.2/24 dev ${B}0
  for n in $A $B; do ip -n $n link set lo up; ip -n $n link set ${n}0 up; done
  mkdir -p /run/avahi-daemon
  for n in $A $B; do
    d="$base/$n"; mkdir -p "$d/run"
    # IPv4 only, also in what is published: an AAAA record for the link's fe80:: address, sent
    # over IPv4 by default, could answer a resolution before the 198.18.0.x one.
    printf '[server]\nhost-name=kv-%s\nallow-interfaces=%s0\nuse-ipv6=no\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n' \
      "$n" "$n" > "$d/avahi.conf"
    ip netns exec $n dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address=unix:path=$d/bus --nofork --nopidfile &
    pids="$pids $!"
    i=0; while [ ! -S "$d/bus" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  done
  for n in $A $B; do kv_avahi_daemon_start "$base" $n || return 1; done
}

kv_avahi_down() {
  for n in $A $B; do kv_avahi_daemon_stop "$base" $n; done
  for p in $pids; do kill "$p" 2>/dev/null; done
  sleep 0.3
  ip link del ${A}0 2>/dev/null
  ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
}

case "${1:-}" in
  daemon-start) kv_avahi_daemon_start "$2" "$3"; exit $? ;;
  daemon-stop) kv_avahi_daemon_stop "$2" "$3"; exit $? ;;
esac
