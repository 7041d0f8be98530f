#!/bin/sh
# The real program in the server role with remote access switched on, against a keyring daemon
# that refuses every call (a locked keyring whose prompt the person dismisses): in the first
# minute and more the keyring is asked only a few times, not in a loop, and the remote-access
# window names the keyring. Run under scripts/with-desktop.sh (KV_WM=1, no KV_KEYRING).
# Usage: keyring_refused_e2e_test.sh <korvaline> <atspi_window.py> <screenshot folder>
set -eu
korvaline=$1
window=$2
shots=$3
title="Accesso da fuori casa"
here=$(dirname "$0")
. "$here/../support/atspi_e2e.sh"
calls="$XDG_RUNTIME_DIR/keyring-calls"
: >"$calls"

"$here/refusing_keyring.py" "$calls" &
pids="$pids $!"
gdbus wait --session --timeout 10 org.freedesktop.secrets || { echo "FAIL: no keyring" >&2; exit 1; }

# Each keychain call of the program opens a session with the daemon (or asks it something else)
# at least once; property reads are the client library's own.
asked() { grep -c '^org\.freedesktop\.Secret\.' "$calls" || true; }

started=$(date +%s)
kv_start server
until_true 30 main_window || fail "no onboarding"
NO_AT_BRIDGE=0 /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids="$pids $!"
gdbus wait --session --timeout 10 org.a11y.Bus || fail "no accessibility bus"
until_true 30 "$window" press Korvaline "Configura…" || fail "no Configura… in the onboarding"
until_true 30 shows "^push button	Attiva$" || fail "no Attiva"
"$window" press "$title" Attiva || fail "Attiva not pressed"
until_true 30 shows "^push button	Disattiva$" || fail "no Disattiva"

# A refused keyring is left alone for a minute after the first refusals: 70 s in, the calls are
# the first attempts (the program's start, the switch the person pressed) and one more at most.
while [ $(($(date +%s) - started)) -lt 70 ]; do sleep 1; done
n=$(asked)
[ "$n" -le 5 ] || fail "the keyring was asked $n times in 70 s: $(sort "$calls" | uniq -c)"
[ "$n" -ge 1 ] || fail "the keyring was never asked"

# As a pattern: its brackets and full stop escaped.
text="Il portachiavi è bloccato o non disponibile: sbloccalo \\(o crealo\\) e riprova\\."
until_true 60 shows "^label	$text$" || fail "the keyring is not named"
mkdir -p "$shots"
import -window "$(xdotool search --onlyvisible --name "^$title\$" | head -n 1)" \
  "$shots/keyring-refused-e2e.png" || true

kill -TERM "$pid"
wait "$pid" || fail "the program ended with status $?"
echo "keyring refused: asked $n times in 70 s, named in the window: ok"
