#!/bin/sh
# Runs a command in a network namespace of its own, with /sys showing that namespace's
# interfaces; the namespace and all it holds go when the command ends. Exits 77 (skipped) where
# namespaces cannot be made; CI counts that as a failure.
# Usage: in_private_netns.sh <command> [arguments...]
unshare -n -m true 2>/dev/null || exit 77
exec unshare -n -m sh -c 'mount -t sysfs sysfs /sys && KV_PRIVATE_NETNS=1 exec "$0" "$@"' "$@"
