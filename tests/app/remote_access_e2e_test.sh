#!/bin/sh
# The real program in the server role, on a desktop whose accessibility bus comes up only after
# the program started (so the onboarding opens): the onboarding's "Configura…" opens the
# remote-access window, read and pressed through the accessibility bus. Switched on, access is
# stored, the checks run and "Disattiva" is offered; switched off, "Attiva" is back; switched on
# again and quit in the middle of the checks, the program ends cleanly. Run under
# scripts/with-desktop.sh (KV_WM=1, KV_KEYRING=1).
# Usage: remote_access_e2e_test.sh <korvaline> <atspi_window.py>
set -eu
korvaline=$1
window=$2
title="Accesso da fuori casa"
. "$(dirname "$0")/../support/atspi_e2e.sh"
kv_start server

until_true 30 main_window || fail "no onboarding"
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
until_true 10 stored remoteAccess bool true || fail "remoteAccess not stored"
# The first check's result, whatever this machine's network is.
until_true 30 shows "^label	(Router .* · computer .*|Nessun router: .*)$" || fail "no router row"
# The checks over (the button is back).
until_true 60 "$window" enabled "$title" "Ripeti verifiche" || fail "the checks never ended"

"$window" press "$title" Disattiva || fail "Disattiva not pressed"
until_true 30 shows "^push button	Attiva$" || fail "no Attiva after Disattiva"
until_true 10 stored remoteAccess bool false || fail "remoteAccess still on"

# Switched on again and quit at once, in the middle of the checks: the program still ends cleanly
# (nothing of the checks left behind for the sanitizers to find at the exit).
"$window" press "$title" Attiva || fail "Attiva not pressed again"
until_true 30 shows "^push button	Disattiva$" || fail "no Disattiva the second time"
kill -TERM "$pid"
wait "$pid" || fail "the program ended with status $?"
trap - EXIT
echo "remote access window: ok"
