#!/bin/sh
# The real program in the server role on a desktop with a tray: a click on its icon opens the
# menu, choosing "Mostra stato" in it opens the status window; both are saved as screenshots.
# Runs inside scripts/with-desktop.sh with KV_WM=1 KV_TRAY=1 (and KV_KEYRING=1).
# Usage: server_tray_e2e.sh <korvaline> <screenshot folder>
set -eu
korvaline=$1
shots=$2
. "$(dirname "$0")/../support/tray_e2e.sh"
failure_shot="$shots/server-tray-e2e-failure.png"
mkdir -p "$shots"
kv_tray_start "$korvaline"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT

waitfor 900 kv_tray_icon_centre || fail "the icon never reached the tray"
kv_tray_open_menu 5 || fail "a click on the icon opened no menu"
sleep 0.3
import -window root -crop 700x320+0+0 "$shots/server-tray-e2e-menu.png"

# From the bottom: "Esci", "Controlla aggiornamenti…", "Aiuto", then "Mostra stato" (the lines
# above it vary with the state).
xdotool key --delay 150 Up Up Up Up Return
status_shown() { xdotool search --onlyvisible --name '^Stato di Korvaline$'; }
waitfor 100 status_shown || fail "\"Mostra stato\" opened no status window"
sleep 0.5
import -window "$(status_shown | head -n 1)" "$shots/server-tray-e2e-status.png"
kv_tray_menu_open && fail "the menu stayed open"
kill -0 "$pid" || fail "the program ended"
echo "ok: the tray menu opened by a click, \"Mostra stato\" showed the status window"
