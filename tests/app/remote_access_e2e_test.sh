#!/bin/sh
# The real program in the server role, on a desktop whose accessibility bus comes up only after
# the program started (so the onboarding opens): the onboarding's "Configura…" opens the
# remote-access window, read and pressed through the accessibility bus. Switched on, access is
# stored, the checks run and "Disattiva" is offered; switched off, "Attiva" is back. Run under
# scripts/with-desktop.sh (KV_WM=1, KV_KEYRING=1).
# Usage: remote_access_e2e_test.sh <korvaline> <atspi_window.py>
set -eu
korvaline=$1
window=$2
title="Accesso da fuori casa"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
conf="$XDG_CONFIG_HOME/korvaline"
mkdir -p "$conf"
printf '{"macRole": {"string": "server"}}\n' >"$conf/defaults.json"
log="$XDG_RUNTIME_DIR/korvaline.log"
"$korvaline" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- the window:" >&2
  "$window" dump "$title" >&2 || true
  echo "--- the program:" >&2
  cat "$log" >&2
  exit 1
}
# Runs the command every 0.2 s until it succeeds, for at most $1 seconds.
until_true() {
  limit=$(($1 * 5))
  shift
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt $limit ] || return 1
    sleep 0.2
  done
}
shows() { "$window" dump "$title" | grep -qE "$1"; }
stored() { grep -qE "\"remoteAccess\": *\\{ *\"bool\": *$1 *\\}" "$conf/defaults.json"; }

until_true 30 xdotool search --onlyvisible --name '^Korvaline$' || fail "no onboarding"
NO_AT_BRIDGE=0 /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
gdbus wait --session --timeout 10 org.a11y.Bus || fail "no accessibility bus"
until_true 30 "$window" press Korvaline "Configura…" || fail "no Configura… in the onboarding"

until_true 30 shows "^push button	Attiva$" || fail "no Attiva"
for text in "Verifiche" "Router di casa" "Rubrica cifrata nel cloud" \
  "Protezioni attive per l'accesso da Internet" \
  "Sessioni remote chiuse dopo 30 minuti di inattività"; do
  shows "^label	$text$" || fail "no \"$text\""
done
shows "^push button	(Disattiva|Ripeti verifiche|Crea invito)$" && fail "shown while off"

"$window" press "$title" Attiva || fail "Attiva not pressed"
until_true 30 shows "^push button	Disattiva$" || fail "no Disattiva"
shows "^push button	Ripeti verifiche$" || fail "no Ripeti verifiche"
until_true 10 stored true || fail "remoteAccess not stored"
# The first check's result, whatever this machine's network is.
until_true 30 shows "^label	(Router .* · computer .*|Nessun router: .*)$" || fail "no router row"
# The checks over (the button is back): a quit in the middle of one is not what this test is for.
until_true 60 "$window" enabled "$title" "Ripeti verifiche" || fail "the checks never ended"

"$window" press "$title" Disattiva || fail "Disattiva not pressed"
until_true 30 shows "^push button	Attiva$" || fail "no Attiva after Disattiva"
until_true 10 stored false || fail "remoteAccess still on"

kill -TERM "$pid"
wait "$pid" || fail "the program ended with status $?"
trap - EXIT
echo "remote access window: ok"
