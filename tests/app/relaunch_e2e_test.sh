#!/bin/sh
# The role picker of the real program on a private desktop: choosing a role with the mouse and
# confirming with Return stores the role, logs the relaunch and ends this copy; the next copy
# starts from the same path (with spaces) in that role. A server on a desktop without a tray shows
# its status window, which takes the focus from the picker that is gone.
# Usage (under scripts/with-desktop.sh with KV_WM=1; for the server also KV_ATSPI=1, no KV_TRAY):
#   relaunch_e2e_test.sh <korvaline> [client|server]
set -eu
role=${2:-client}
fail() { echo "FAIL: $*" >&2; [ -f "$HOME/out.log" ] && cat "$HOME/out.log" >&2; exit 1; }
waitUntil() {  # <tries of 0.1 s> <command...>
  n=$1; shift
  while ! "$@" 2>/dev/null; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1
  done
}

dir="$HOME/Programmi di prova/korvaline \$HOME"
mkdir -p "$dir"
ln "$1" "$dir/korvaline" 2>/dev/null || cp "$1" "$dir/korvaline"
program="$dir/korvaline"

"$program" >"$HOME/out.log" 2>&1 &
old=$!
findPicker() { wid=$(xdotool search --name '^Benvenuto$' | head -1) && [ -n "$wid" ]; }
waitUntil 300 findPicker || fail "no role picker"
xdotool windowactivate --sync "$wid" || true
eval "$(xdotool getwindowgeometry --shell "$wid")"
# The server and client cards are the left and right of the two 280 x 220 cards; their middles
# lie 140 px in from the edges of the 600 px content and about 250 px above the window's bottom
# edge (button, footnote and their spacing below it).
card=$((X + 490))
[ "$role" = server ] && card=$((X + 180))
xdotool mousemove --sync "$card" $((Y + HEIGHT - 250)) click 1
sleep 0.3
xdotool key --window "$wid" Return

# This copy ends on its own.
wait "$old" || fail "the first copy exited with $?"
grep -q "\"macRole\":{\"string\":\"$role\"}" "$XDG_CONFIG_HOME/korvaline/defaults.json" ||
  fail "role not stored: $(cat "$XDG_CONFIG_HOME/korvaline/defaults.json")"
log="$XDG_DATA_HOME/Korvaline/permissions.log"
line=$(grep -o 'Riavvio richiesto (posix_spawn = 0, pid [0-9]*)' "$log") || fail "no relaunch line"
new=$(echo "$line" | sed 's/.*pid \([0-9]*\))/\1/')
[ "$new" != "$old" ] || fail "same pid"

# The next copy is the shell's pid, running the program from its path with spaces.
if [ "$role" = server ]; then
  findStatus() { status=$(xdotool search --onlyvisible --name '^Stato di Korvaline$' | head -1) &&
    [ -n "$status" ]; }
  waitUntil 600 findStatus || fail "the next copy showed no status window"
  focused() { [ "$(xdotool getwindowfocus)" = "$status" ]; }
  waitUntil 100 focused ||
    fail "the status window $status has no focus; $(xdotool getwindowfocus) has, active $(xdotool getactivewindow)"
else
  started() { grep -q "client role started" "$HOME/out.log"; }
  waitUntil 600 started || fail "the next copy did not start in the client role"
fi
[ "$(readlink "/proc/$new/exe")" = "$program" ] || fail "pid $new runs $(readlink "/proc/$new/exe")"
kill -TERM "$new"
gone() { ! kill -0 "$new"; }
waitUntil 200 gone || fail "the $role copy did not quit on SIGTERM"
echo "relaunch e2e: ok (old pid $old, new pid $new)"
