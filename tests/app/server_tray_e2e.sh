#!/bin/sh
# The real program in the server role on a desktop with a tray: a click on its icon opens the
# menu, choosing "Mostra stato" opens the status window; both are saved as screenshots.
# Runs inside scripts/with-desktop.sh with KV_WM=1 KV_TRAY=1.
# Usage: server_tray_e2e.sh <korvaline> <screenshot folder>
set -eu
korvaline=$1
shots=$2
mkdir -p "$shots" "$XDG_CONFIG_HOME/korvaline"
printf '{"macRole":{"string":"server"}}\n' >"$XDG_CONFIG_HOME/korvaline/defaults.json"
log="$HOME/korvaline.log"
"$korvaline" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$log" >&2
  import -window root "$shots/e2e-failure.png" || true
  exit 1
}

# waitfor <tries of 0.1 s> <command...>
waitfor() {
  n=$1; shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# The centre of the program's icon once docked in the panel at the top left: a window of the
# program's class there.
icon_centre() {
  xwininfo -root -tree | awk '/\("korvaline" "Korvaline"\)/ {
    split($NF, at, "+"); split($(NF - 1), size, /[x+]/)
    if (at[2] >= 0 && at[3] >= 0 && at[3] < 24) { print at[2] + int(size[1] / 2), at[3] + int(size[2] / 2); found = 1; exit }
  } END { exit !found }'
}
waitfor 900 icon_centre || fail "the icon never reached the tray"
set -- $(icon_centre)
menu_open() {
  for w in $(xdotool search --onlyvisible --classname korvaline 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q _MENU && return 0
  done
  return 1
}
opened=0
for attempt in 1 2 3 4 5; do
  xdotool mousemove "$1" "$2" click 1
  if waitfor 30 menu_open; then opened=1; break; fi
done
[ "$opened" = 1 ] || fail "a click on the icon opened no menu"
sleep 0.3
import -window root -crop 700x320+0+0 "$shots/e2e-tray-menu.png"

# From the bottom: "Esci", "Aiuto", then "Mostra stato" (the lines above it vary with the state).
xdotool key --delay 150 Up Up Up Return
status_shown() { xdotool search --onlyvisible --name '^Stato di Korvaline$'; }
waitfor 100 status_shown || fail "\"Mostra stato\" opened no status window"
window=$(status_shown | head -n 1)
sleep 0.5
import -window "$window" "$shots/e2e-status.png"
kill -0 "$pid" || fail "the program ended"
echo "ok: tray menu opened by a click, status window shown"
