#!/bin/sh
# Runs a command against a private, unlocked gnome-keyring on a private session bus, with a
# throw-away HOME, so tests never see or touch the user's own keyring.
# Usage: scripts/with-keyring.sh <command> [arguments...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 <command> [arguments...]" >&2; exit 2; }
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-keyring.XXXXXX")
trap 'rm -rf "$base"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 0700 "$base/home" "$base/run"
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
unset DBUS_SESSION_BUS_ADDRESS SECRET_BACKEND
# --unlock creates the login keyring from the password on stdin; without it the daemon would ask a
# prompter that needs a display. The daemon claims its bus name after forking: waiting for the name
# keeps the first call from starting a second daemon through bus activation.
set +e
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  gdbus wait --session --timeout 10 org.freedesktop.secrets &&
  exec "$@"' sh "$@"
status=$?
set -e
exit "$status"
