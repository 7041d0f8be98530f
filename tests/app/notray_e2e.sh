#!/bin/sh
# The real program on a desktop with no tray. Server role: the status window shows at launch
# with the tray's menu in its menu bar, its close button minimises it, from that menu
# "Preferenze…" and "Aiuto" open their windows, Ctrl+, in the help window opens the settings,
# and "Esci" ends the program. Client role: the main window's menu bar does the same for
# "Preferenze…" and "Esci", and its close button minimises it. Screenshots are saved.
# Runs inside scripts/with-desktop.sh with KV_WM=1 KV_ATSPI=1 KV_KEYRING=1 and no KV_TRAY.
# Usage: notray_e2e.sh server|client <korvaline> <screenshot folder>
set -eu
role=$1
korvaline=$2
shots=$3
# The tray scripts' waiting and failing, and their test of an open menu (any popup of ours).
. "$(dirname "$0")/../support/tray_e2e.sh"
failure_shot="$shots/$role-notray-e2e-failure.png"
mkdir -p "$shots" "$XDG_CONFIG_HOME/korvaline"
# No automatic update check: while one runs the updater's item cannot be chosen, and the keys
# below count the items that can.
printf '{"macRole":{"string":"%s"},"automaticUpdates":{"bool":false}}\n' "$role" \
  >"$XDG_CONFIG_HOME/korvaline/defaults.json"
log="$HOME/korvaline.log"
"$korvaline" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT

shown() { xdotool search --onlyvisible --name "^$1\$"; }
gone() { ! shown "$1"; }
activate() { timeout 5 xdotool windowactivate --sync "$1" 2>/dev/null || true; }
iconic() { xprop -id "$main" WM_STATE | grep -q 'window state: Iconic'; }
# The window manager's close (Alt+F4 in openbox), as the title bar's button sends it.
close_window() {  # <window>
  activate "$1"
  xdotool key --clearmodifiers alt+F4
}
# Opens the menu of the main window's menu bar and chooses the item <ups> up from the bottom.
choose() {  # <ups>
  # The window may still be coming back from the taskbar when first clicked: up to 5 clicks.
  tries=5
  while :; do
    activate "$main"
    xdotool mousemove --window "$main" 30 10 click 1
    waitfor 30 kv_tray_menu_open && break
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "the menu bar's menu did not open"
  done
  sleep 0.3
  [ -s "$shots/$role-notray-e2e-menu.png" ] || import -window root "$shots/$role-notray-e2e-menu.png"
  i=0
  while [ "$i" -lt "$1" ]; do xdotool key Up; sleep 0.15; i=$((i + 1)); done
  xdotool key Return
}

# Counted from the bottom of each role's menu.
if [ "$role" = server ]; then
  title='Stato di Korvaline' esci=1 aiuto=3 preferenze=6
else
  # "Disconnetti" shows only while connected.
  title='Korvaline' esci=1 preferenze=3
fi

waitfor 600 shown "$title" || fail "no main window at launch"
main=$(shown "$title" | head -n 1)
xprop -id "$main" _NET_WM_STATE | grep -q SKIP_TASKBAR &&
  fail "the main window is kept off the taskbar with no tray to come back from"
sleep 3  # past the client's splash
import -window "$main" "$shots/$role-notray-e2e-main.png"

close_window "$main"
waitfor 50 iconic || fail "closing the main window did not minimise it"
kill -0 "$pid" || fail "the program ended"

choose "$preferenze"
waitfor 100 shown 'Preferenze' || fail "\"Preferenze…\" opened no settings window"
sleep 0.5
import -window "$(shown 'Preferenze' | head -n 1)" "$shots/$role-notray-e2e-settings.png"

if [ "$role" = server ]; then
  close_window "$(shown 'Preferenze' | head -n 1)"
  waitfor 50 gone 'Preferenze' || fail "the settings window did not close"
  choose "$aiuto"
  waitfor 100 shown 'Aiuto' || fail "\"Aiuto\" opened no help window"
  activate "$(shown 'Aiuto' | head -n 1)"
  xdotool key --clearmodifiers ctrl+comma
  waitfor 100 shown 'Preferenze' || fail "Ctrl+, in the help window opened no settings window"
fi

choose "$esci"
i=0
while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
kill -0 "$pid" 2>/dev/null && fail "\"Esci\" did not end the program"
set +e
wait "$pid"
rc=$?
set -e
trap - EXIT
[ "$rc" -eq 0 ] || fail "the program ended with status $rc"
echo "ok: with no tray the $role's main window reached the menu's windows and Esci"
