#!/bin/sh
# Runs the client model's local-network tests against namespace B's Avahi daemon, with services
# published in namespace A. Exits 77 (skipped) where namespaces or Avahi are missing; CI counts
# that as a failure.
# Usage: lan_test.sh <client_lan_test> [gtest arguments...]
set -u
command -v avahi-daemon >/dev/null && command -v avahi-publish >/dev/null || exit 77
support="$(cd "$(dirname "$0")/../support" && pwd)"
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-client-lan.XXXXXX")
. "$support/avahi_namespaces.sh"
cleanup() {
  kv_avahi_down
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
kv_avahi_up "$base"; rc=$?
[ $rc -eq 0 ] || exit $rc
export KV_NS_A=$A KV_NS_B=$B KV_AVAHI_BASE=$base KV_AVAHI_SCRIPT="$support/avahi_namespaces.sh"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$base/$B/bus"
"$@"
