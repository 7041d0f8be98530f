#!/bin/sh
# The real program in the client role on a desktop with a tray: with "clientShowsMenubar" unset
# (on) its icon docks, a click on it opens the client's menu (saved as a screenshot) and "Esci"
# in it ends the program; with the setting off the client window opens and no icon docks.
# Before that, in its window, "Dispositivi" → "+" → an address → "Aggiungi" lists the computer.
# Runs inside scripts/with-desktop.sh with KV_WM=1 KV_TRAY=1 KV_ATSPI=1.
# Usage: client_tray_e2e.sh <korvaline> <screenshot folder> <program_windows.py>
set -eu
korvaline=$1
shots=$2
windows=$3
. "$(dirname "$0")/../support/tray_e2e.sh"
failure_shot="$shots/client-tray-e2e-failure.png"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
mkdir -p "$shots" "$XDG_CONFIG_HOME/korvaline"
log="$HOME/korvaline.log"
pid=
trap '[ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; } || true' EXIT
start() {  # <defaults.json content>
  printf '%s\n' "$1" >"$XDG_CONFIG_HOME/korvaline/defaults.json"
  "$korvaline" >"$log" 2>&1 &
  pid=$!
  waitfor 600 grep -q "client role started" "$log" || fail "the client role did not start"
  waitfor 300 client_window || fail "no client window"
}
stop() {
  kill "$pid"
  wait "$pid" || true
  pid=
}
client_window() { xdotool search --onlyvisible --name '^Korvaline$'; }
# "<x> <y>" of the middle of what the accessibility bus shows in the program's window <title>
# with <role> and <name>.
centre_of() {
  /usr/bin/python3 "$windows" "$pid" | awk -F '\t' -v t="$1" -v r="$2" -v n="$3" '
    $1 == t && $2 == r && $3 == n && $6 > 0 { print $4 + int($6 / 2), $5 + int($7 / 2); found = 1; exit }
    END { exit !found }'
}
click_on() {  # <title> <role> <name>
  waitfor 200 centre_of "$@" || fail "no $2 \"$3\" in \"$1\""
  set -- $(centre_of "$@")
  xdotool mousemove --sync "$1" "$2" click 1
}

# The setting unset: the icon, and its menu on a click.
start '{"macRole":{"string":"client"}}'

# A computer added from the devices page (the name left empty: it is named after its address).
# The splash covers the window for its first seconds: the section is chosen again until the
# page shows.
tries=0
until centre_of Korvaline "push button" "Aggiungi computer" >/dev/null 2>&1; do
  tries=$((tries + 1)); [ $tries -le 20 ] || fail "\"Dispositivi\" never showed the devices page"
  click_on Korvaline "list item" Dispositivi
  sleep 1
done
click_on Korvaline "push button" "Aggiungi computer"
click_on "Aggiungi computer" text "Indirizzo LAN/VPN"
xdotool type --delay 50 " 127.0.0.1 "
sleep 0.3
import -window "$(xdotool search --onlyvisible --name '^Aggiungi computer$' | head -n 1)" \
  "$shots/client-tray-e2e-add-sheet.png"
click_on "Aggiungi computer" "push button" Aggiungi
waitfor 100 centre_of Korvaline "push button" 127.0.0.1 || fail "the added computer is not listed"
sleep 0.3
import -window "$(client_window | head -n 1)" "$shots/client-tray-e2e-devices.png"
waitfor 300 kv_tray_icon_centre || fail "the icon never reached the tray"
kv_tray_open_menu 5 || fail "a click on the icon opened no menu"
sleep 0.3
import -window root -crop 700x320+0+0 "$shots/client-tray-e2e-menu.png"
# From the bottom: "Esci" ends the program through its quit path.
xdotool key --delay 150 Up Return
gone() { ! kill -0 "$pid"; }
n=100
while ! gone 2>/dev/null; do
  n=$((n - 1)); [ "$n" -gt 0 ] || fail "\"Esci\" did not end the program"; sleep 0.1
done
wait "$pid" || fail "the program ended with status $?"
pid=

# The setting off: the window without an icon.
start '{"macRole":{"string":"client"},"clientShowsMenubar":{"bool":false}}'
sleep 3
! kv_tray_icon_centre >/dev/null || fail "an icon docked with the setting off"
kill -0 "$pid" || fail "the program ended"
stop
echo "ok: the icon docks and opens its menu with the setting on, stays away with it off"
