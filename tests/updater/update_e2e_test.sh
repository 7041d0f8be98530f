#!/bin/sh
# The real program updates itself. A signed build 41 installed as a "Korvaline.app" folder finds
# build 42 on a local https site (its own authority), the user presses "Aggiorna" in the update
# window, and the copy the install helper reopens is build 42. Then, from 41 again, a staged copy
# altered after staging is refused by the helper: 41 stays and reopens and reports the failure.
# Usage (inside scripts/with-desktop.sh with KV_WM=1 KV_KEYRING=1):
#   update_e2e_test.sh <korvaline> <source folder> <screenshot folder>
set -eu
korvaline=$1
src=$2
shots=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-update-e2e.XXXXXX")
# The program's work folders land in a temporary folder of this run's own: what other runs leave
# in the shared one is none of this test's business.
export TMPDIR="$work/tmp"
mkdir -m 0700 "$TMPDIR"
server=""
cleanup() {
  # Whatever is already gone: a failed kill here must not fail a passed run.
  set +e
  [ -n "$server" ] && kill "$server" 2>/dev/null
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  # The reopened copies are no children of ours: their pids come from the log.
  if [ -f "$log" ]; then
    for p in $(sed -n 's/.* pid \([0-9]*\)\] avvio dopo .*/\1/p' "$log"); do kill "$p" 2>/dev/null; done
  fi
  rm -rf "$work"
  return 0
}
log="$XDG_DATA_HOME/Korvaline/update.log"
trap cleanup EXIT
mkdir -p "$shots"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$log"; do [ -f "$f" ] && { echo "== $f"; cat "$f"; }; done >&2
  exit 1
}
# wait_for <message> <condition>: up to 240 s.
wait_for() {
  deadline=$(($(date +%s) + 240))
  until eval "$2"; do
    [ "$(date +%s)" -le $deadline ] || fail "$1"
    sleep 0.05
  done
}
has() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }

cd "$work"
openssl genpkey -algorithm ed25519 -out release.pem 2>/dev/null

# bundle <folder> <build>: the program (without its debug sections, to pack faster) and its Info.
bundle() {
  mkdir -p "$1/bin" "$1/resources"
  objcopy --strip-debug "$korvaline" "$1/bin/korvaline"
  chmod 0755 "$1" "$1/bin" "$1/resources" "$1/bin/korvaline"
  printf 'Korvaline\n' >"$1/resources/README"
  printf '{"CFBundleIdentifier": "it.korvaline.remote", "CFBundleVersion": "%s", "CFBundleShortVersionString": "2.%s"}\n' \
    "$2" "$2" >"$1/Info.json"
  chmod 0644 "$1/resources/README" "$1/Info.json"
}
install41() {
  rm -rf apps
  mkdir -p apps
  bundle apps/Korvaline.app 41
  "$src/scripts/pack-release.sh" sign apps/Korvaline.app release.pem
}

mkdir site
bundle build42/Korvaline.app 42
fields=$(XZ_OPT=-0 "$src/scripts/pack-release.sh" pack build42/Korvaline.app release.pem site)
python3 - "$fields" >site/linux.json <<'PY'
import json, sys
release = json.loads(sys.argv[1])
release["notes"] = {"it": "Aggiornamento di prova: **build 42**."}
print(json.dumps({"schema": 1, "latest": release}))
PY
. "$src/tests/updater/https_site.sh"
serve_https_site site

mkdir -p "$XDG_CONFIG_HOME/korvaline"
settings() {
  printf '{"macRole": {"string": "client"}}\n' >"$XDG_CONFIG_HOME/korvaline/defaults.json"
}

# run41 <name>: starts the installed copy, waits for the offer and presses "Aggiorna".
run41() {
  "$work/apps/Korvaline.app/bin/korvaline" >"$work/$1.out" 2>&1 &
  echo $! >"$work/$1.pid"
  wait_for "no update window (the first check comes 20 s after start)" \
    'xdotool search --name "^Aggiornamento di Korvaline\$" >window 2>/dev/null'
  sleep 1
  import -window root "$shots/e2e-$1-offer.png"
  xdotool windowactivate --sync "$(head -n1 window)" key --clearmodifiers Return
}

# 1. 41 installs 42 and comes back as 42.
settings
install41
run41 install
wait_for "the copy after the update did not start" 'has "avvio dopo l'"'"'aggiornamento: ora build 42"'
grep -q '"CFBundleVersion": "42"' apps/Korvaline.app/Info.json || fail "Info.json is not 42's"
[ ! -e "$XDG_DATA_HOME/Korvaline/update-pending.json" ] || fail "the marker is still there"
ls -a apps | grep -q '^\.Korvaline-staging-' && fail "a staging folder is left"
ls "$TMPDIR" | grep -q "^Korvaline-Update-" && fail "a work folder is left"
order=$(sed -n 's/.*\[helper\] \(helper avviato\|bundle scambiato\|riapertura di\|aggiornamento completato\).*/\1/p' "$log" | tr '\n' '|')
[ "$order" = "helper avviato|bundle scambiato|riapertura di|aggiornamento completato|" ] ||
  fail "helper lines out of order: $order"
for line in "controllo: disponibile 2.42 (42)" "download di https://127.0.0.1:" \
  "sha256 verificato" "nuova versione pronta in" "helper avviato: chiusura per installare 2.42 (42)"; do
  has "$line" || fail "no line: $line"
done
new=$(sed -n 's/.* pid \([0-9]*\)\] avvio dopo l.aggiornamento: ora build 42/\1/p' "$log")
kill "$new"
wait_for "the updated copy did not quit" "! kill -0 $new 2>/dev/null"

# 2. From 41 again; the staged copy is altered before the helper checks it.
mv "$log" "$work/first-update.log"
settings
install41
run41 refused
wait_for "nothing was staged" 'has "nuova versione pronta in "'
app=$(cat "$work/refused.pid")
# Frozen, the application cannot quit, so the helper waits while the staged copy changes.
kill -STOP "$app" || fail "the application quit before the staged copy could be altered"
staged=$(sed -n 's/.*nuova versione pronta in //p' "$log")
printf ' ' >>"$staged/Info.json"
kill -CONT "$app"
wait_for "the installed copy did not reopen" 'has "avvio dopo un aggiornamento non riuscito a 42: resta 41"'
has "verifica fallita prima dello scambio: " || fail "the helper did not refuse the staged copy"
has "— resta la versione installata" || fail "no line on the kept version"
has "bundle scambiato" && fail "the altered copy was swapped in"
# The helper clears up after reopening the program.
wait_for "a work folder is left" '! ls "$TMPDIR" | grep -q "^Korvaline-Update-"'
grep -q '"CFBundleVersion": "41"' apps/Korvaline.app/Info.json || fail "41 is not installed"
ls -a apps | grep -q '^\.Korvaline-staging-' && fail "a staging folder is left"
echo "update e2e: ok"
exit 0
