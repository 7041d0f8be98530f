# The database of scripts/with-postgres.sh --netns, reached from network namespaces: sourced,
# kv_pg_attach <namespace> moves the far end of the server's link into that namespace, which
# then routes for the namespaces behind it (they need a route to $KV_PG_NET_HOST through it) and
# hides their addresses behind its own, the one the server's login rules accept.

kv_pg_attach() {  # <namespace>
  [ -n "${KV_PG_NET_LINK:-}" ] || { echo "kv_pg_attach: run under with-postgres.sh --netns" >&2; return 1; }
  ip link set "$KV_PG_NET_LINK" netns "$1" &&
    ip -n "$1" addr add "$KV_PG_NET_PEER" dev "$KV_PG_NET_LINK" &&
    ip -n "$1" link set "$KV_PG_NET_LINK" up &&
    ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1 &&
    ip netns exec "$1" nft -f - <<NFT
table ip kvcloud {
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "$KV_PG_NET_LINK" masquerade; }
}
NFT
}

# kv_pg_homes <router> <namespace>...: makes the router namespace (holding the database's link)
# and, behind it on one bridge (198.18.30.0/24), a namespace for each computer of the test.
kv_pg_homes() {
  r=$1
  shift
  ip netns add "$r" && ip -n "$r" link set lo up && kv_pg_attach "$r" &&
    ip -n "$r" link add br0 type bridge && ip -n "$r" addr add 198.18.30.1/24 dev br0 &&
    ip -n "$r" link set br0 up || return 1
  host=2
  for ns in "$@"; do
    ip netns add "$ns" && ip -n "$ns" link set lo up &&
      ip link add "${ns}e" type veth peer name "${ns}r" &&
      ip link set "${ns}e" netns "$ns" && ip link set "${ns}r" netns "$r" &&
      ip -n "$r" link set "${ns}r" master br0 && ip -n "$r" link set "${ns}r" up &&
      ip -n "$ns" addr add "198.18.30.$host/24" dev "${ns}e" && ip -n "$ns" link set "${ns}e" up &&
      ip -n "$ns" route add default via 198.18.30.1 || return 1
    host=$((host + 1))
  done
}
