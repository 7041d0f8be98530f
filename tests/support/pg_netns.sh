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
