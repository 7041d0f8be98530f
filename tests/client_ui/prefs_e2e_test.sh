#!/bin/sh
# The real program in the client role with its own XDG home: Ctrl+, in the client window opens
# the settings window, whose five tabs are read through the accessibility bus; a switch flipped
# there is in the defaults file at once; "Usa questo computer come Server…" stores the server
# role and relaunches, and the next copy comes up as a server. Run under scripts/with-desktop.sh
# (KV_WM=1, KV_ATSPI=1, KV_KEYRING=1).
# Usage: prefs_e2e_test.sh <korvaline> <atspi_window.py>
set -eu
korvaline=$1
window=$2
title="Preferenze"
. "$(dirname "$0")/../support/atspi_e2e.sh"
kv_start client

until_true 30 main_window || fail "no client window"
openSettings() {
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers ctrl+comma
  until_true 3 shows "^page tab	Generali$"
}
until_true 30 openSettings || fail "Ctrl+, opened no settings window"
for tab in Generali Connessione "Schermo remoto" Sicurezza Avanzate; do
  shows "^page tab	$tab$" || fail "no tab \"$tab\""
done
shows "^check box	Mostra nel pannello$" || fail "no tray switch"
# The updater's section, as in the server's preferences.
shows "^check box	Aggiornamenti automatici$" || fail "no updates section"

"$window" press "$title" "Mostra nel pannello" || fail "tray switch not pressed"
until_true 10 stored clientShowsMenubar bool false || fail "clientShowsMenubar not stored"

"$window" press "$title" Avanzate || fail "no Avanzate tab to press"
until_true 10 shows "^push button	Usa questo computer come Server…$" || fail "no role button"
# The program may be gone before the press's reply: the stored role tells.
"$window" press "$title" "Usa questo computer come Server…" || true
# This copy ends on its own and the next one starts.
until_true 30 sh -c "! kill -0 $pid" || fail "the client copy did not quit"
wait "$pid" || fail "the client copy ended with status $?"
until_true 10 stored macRole string '"server"' || fail "role not stored"
line=$(grep -o 'Riavvio richiesto (posix_spawn = 0, pid [0-9]*)' \
  "$XDG_DATA_HOME/Korvaline/permissions.log") || fail "no relaunch line"
next=$(echo "$line" | sed 's/.*pid \([0-9]*\))/\1/')
pids="$pids $next"
# The relaunch's shell becomes the next copy of the program.
isNext() { [ "$(readlink "/proc/$next/exe")" = "$(readlink -f "$korvaline")" ]; }
until_true 30 isNext || fail "pid $next did not become the next copy"
sleep 2
kill -0 "$next" 2>/dev/null || fail "the server copy ended at start"
kill -TERM "$next"
until_true 20 sh -c "! kill -0 $next" || fail "the server copy did not quit on SIGTERM"
trap - EXIT
echo "client preferences e2e: ok"
