#!/bin/sh
# One computer of the account in a network namespace of its own, behind a router that reaches the
# test's PostgreSQL server (run under scripts/with-postgres.sh --netns). The command runs inside
# that namespace, as root, and may cut, restore and move the computer's link: KV_NS_LINK names
# it, KV_NS_ADDR is its address (/24), KV_NS_GATEWAY the router's. Names carry this shell's PID;
# everything goes on exit.
# Usage: in_cloud_home.sh <command> [arguments...]
set -u
. "$(dirname "$0")/../../support/pg_netns.sh"
R=kvcr$$ A=kvca$$
cleanup() { for ns in $A $R; do ip netns del "$ns" 2>/dev/null; done; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
kv_pg_homes $R $A || { echo "cannot make the namespaces (root needed)" >&2; exit 1; }
ip netns exec $A env KV_NS_LINK="${A}e" KV_NS_ADDR=198.18.30.2 KV_NS_GATEWAY=198.18.30.1 "$@"
