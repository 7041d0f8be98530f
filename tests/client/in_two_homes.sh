#!/bin/sh
# Two computers of one account, each in a network namespace of its own behind a router that
# reaches the test's PostgreSQL server (run under scripts/with-postgres.sh --netns). The test runs
# in the root namespace and starts each computer in its namespace (KV_NS_A, KV_NS_B); KV_NS_R is the
# router's, for a test that moves a computer to another network. Names carry this shell's PID;
# everything goes on exit.
# Usage: in_two_homes.sh <command> [arguments...]
set -u
. "$(dirname "$0")/../support/pg_netns.sh"
R=kvsr$$ A=kvsa$$ B=kvsb$$
cleanup() { for ns in $A $B $R; do ip netns del "$ns" 2>/dev/null; done; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
kv_pg_homes $R $A $B || { echo "cannot make the namespaces (root needed)" >&2; exit 1; }
KV_NS_A=$A KV_NS_B=$B KV_NS_R=$R "$@"
