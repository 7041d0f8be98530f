#!/bin/sh
# Runs a command on a private session bus with a throw-away HOME, so tests that register D-Bus
# services (a fake notification service, say) never reach the user's own session.
# Usage: scripts/with-session-bus.sh <command> [arguments...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 <command> [arguments...]" >&2; exit 2; }
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-bus.XXXXXX")
trap 'rm -rf "$base"' EXIT INT TERM
mkdir -m 0700 "$base/home" "$base/run"
chmod 0700 "$base"
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DBUS_SESSION_BUS_ADDRESS
set +e
dbus-run-session -- "$@"
status=$?
set -e
exit "$status"
