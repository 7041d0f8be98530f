#!/bin/sh
# Runs a command beside a private PulseAudio server whose only output is a null sink,
# "korvaline_null": what is played there can be recorded from its monitor source,
# "korvaline_null.monitor". PULSE_SERVER points the command at it; the server stops with it.
# Usage: scripts/with-pulse.sh <command> [arguments...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 <command> [arguments...]" >&2; exit 2; }
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-pulse.XXXXXX")
mkdir -m 0700 "$base/runtime" "$base/state"
socket="$base/runtime/native"
# No autospawn, no saved state, no hardware: only the modules named here.
printf 'autospawn = no\n' >"$base/client.conf"
PULSE_RUNTIME_PATH="$base/runtime" PULSE_STATE_PATH="$base/state" PULSE_CLIENTCONFIG="$base/client.conf" \
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --disallow-module-loading=no \
    --use-pid-file=no --system=no -n \
    -L "module-null-sink sink_name=korvaline_null rate=44100" \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" >"$base/pulse.log" 2>&1 &
ppid=$!
trap 'kill "$ppid" 2>/dev/null; wait "$ppid" 2>/dev/null; rm -rf "$base"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$base/client.conf"
i=0
while ! pactl info >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start" >&2; cat "$base/pulse.log" >&2; exit 1; }
pactl set-default-sink korvaline_null
set +e
"$@"
status=$?
set -e
exit "$status"
