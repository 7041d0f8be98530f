#!/bin/sh
# The real program run from a bundle whose Info.json says 2.5: the preferences' "Info" row, opened
# from the tray menu, shows v2.5, the bundle's version (read through the accessibility bus).
# Runs inside scripts/with-desktop.sh with KV_WM=1 KV_TRAY=1 KV_ATSPI=1 (and KV_KEYRING=1).
# Usage: info_version_e2e.sh <korvaline> <atspi_window.py> <screenshot folder>
set -eu
korvaline=$1
window=$2
shots=$3
. "$(dirname "$0")/../support/tray_e2e.sh"
failure_shot="$shots/info-version-e2e-failure.png"
mkdir -p "$shots"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
bundle=$(mktemp -d "${TMPDIR:-/tmp}/kv-info.XXXXXX")
mkdir -p "$bundle/Korvaline.app/bin"
ln "$korvaline" "$bundle/Korvaline.app/bin/korvaline" 2>/dev/null ||
  cp "$korvaline" "$bundle/Korvaline.app/bin/korvaline"
printf '{"CFBundleIdentifier":"it.korvaline.remote","CFBundleVersion":"50","CFBundleShortVersionString":"2.5"}\n' \
  >"$bundle/Korvaline.app/Info.json"
kv_tray_start "$bundle/Korvaline.app/bin/korvaline"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$bundle"' EXIT

waitfor 900 kv_tray_icon_centre || fail "the icon never reached the tray"
kv_tray_open_menu 5 || fail "a click on the icon opened no menu"
sleep 0.3
# From the bottom: "Esci", "Controlla aggiornamenti…", "Aiuto", "Mostra stato", the remote-access
# item, then "Preferenze…".
xdotool key --delay 150 Up Up Up Up Up Up Return
prefs_shown() { xdotool search --onlyvisible --name '^Preferenze$'; }
waitfor 100 prefs_shown || fail "\"Preferenze…\" opened no preferences window"
shows_version() { "$window" dump Preferenze | grep -qx "label	v2.5"; }
waitfor 100 shows_version || {
  "$window" dump Preferenze >&2 || true
  fail "the Info row does not show v2.5"
}
import -window "$(prefs_shown | head -n 1)" "$shots/info-version-e2e.png"
echo "ok: the preferences show the bundle's version"
