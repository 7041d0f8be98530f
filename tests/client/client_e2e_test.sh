#!/bin/sh
# Two computers of one user (each its own settings) run the real program in the client role: a
# profile saved on one reaches the other at its next start, and the other's own profile comes back
# the same way. Either on one computer's shared cloud file and keyring (run inside
# scripts/with-keyring.sh), or each in a network namespace of its own with a keyring of its own,
# joined with `korvaline cloud-setup` to an account on the test's PostgreSQL server (run by
# in_two_homes.sh under scripts/with-postgres.sh --netns; each start is a new keyring, so each
# joins again with the passphrase).
# Usage: client_e2e_test.sh <korvaline> [<with-keyring.sh>]
set -eu
korvaline=$1
with_keyring=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-client-e2e.XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen
if [ -n "${KV_NS_A:-}" ]; then
  role=client_e2e_$$
  psql -qX -v ON_ERROR_STOP=1 "$KV_PG_ADMIN" >/dev/null <<SQL
CALL korvaline_admin.add_account('$role');
ALTER ROLE $role PASSWORD 'db-secret';
SQL
  url="postgresql://$role@$KV_PG_NET_HOST:$KV_PG_PORT/$KV_PG_DB?sslrootcert=$KV_PG_CA${KV_PG_LISTEN_DB:+&listen_dbname=$KV_PG_LISTEN_DB}"
else
  cloud="$XDG_DATA_HOME/Korvaline/cloud/iCloud.it.korvaline.remote.sqlite"
fi

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "== $f"; cat "$f"; }; done >&2
  exit 1
}

# computer <name> <profile name> <uuid>: settings of a client with one profile of its own.
computer() {
  mkdir -p "$work/$1/korvaline"
  python3 - "$work/$1/korvaline/defaults.json" "$2" "$3" <<'PY'
import base64, json, sys
path, name, uuid = sys.argv[1:]
profiles = [{"id": uuid, "name": name, "hosts": [name.lower() + ".local"], "port": 51920}]
data = base64.b64encode(json.dumps(profiles).encode()).decode()
json.dump({"macRole": {"string": "client"}, "profiles": {"data": data}}, open(path, "w"))
PY
}

# start <name>: runs the program with that computer's settings (in namespace A or B).
start() {
  if [ -n "${KV_NS_A:-}" ]; then
    if [ "$1" = a ]; then ns=$KV_NS_A; else ns=$KV_NS_B; fi
    ip netns exec "$ns" "$with_keyring" sh -c '
      export XDG_CONFIG_HOME=$1
      printf "db-secret\ncavallo batteria\n" | "$2" cloud-setup --url "$3" || exit 1
      echo $$ >"$4"
      exec "$2"' sh "$work/$1" "$korvaline" "$url" "$work/$1.pid" >"$work/$1.$$.log" 2>&1 &
    pids="$pids $!"
    last=$!
    wait_for "computer $1 never started" "[ -s '$work/$1.pid' ] || ! kill -0 $last 2>/dev/null"
    [ -s "$work/$1.pid" ] || fail "computer $1 could not join the account"
    return
  fi
  XDG_CONFIG_HOME="$work/$1" "$korvaline" >"$work/$1.$$.log" 2>&1 &
  pids="$pids $!"
  last=$!
}
stop() {
  if [ -n "${KV_NS_A:-}" ]; then
    for f in "$work"/*.pid; do kill "$(cat "$f")"; rm -f "$f"; done
  else
    kill "$last"
  fi
  wait "$last" 2>/dev/null || true
}

# names <name>: the profile names the computer's settings hold, in order.
names() {
  python3 - "$work/$1/korvaline/defaults.json" <<'PY' 2>/dev/null || true
import base64, json, sys
d = json.load(open(sys.argv[1]))
print(",".join(p["name"] for p in json.loads(base64.b64decode(d["profiles"]["data"]))))
PY
}

# record_seq: the sync record's version in the shared cloud, or nothing.
record_seq() {
  if [ -n "${KV_NS_A:-}" ]; then
    psql -qXAt "$KV_PG_ADMIN" -c \
      "SELECT seq FROM $role.records WHERE zone='Profiles' AND name='mac-profiles-v1'" 2>/dev/null || true
    return
  fi
  python3 - "$cloud" <<'PY' 2>/dev/null || true
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=5)
r = c.execute("SELECT seq FROM records WHERE zone='Profiles' AND name='mac-profiles-v1'").fetchone()
print(r[0] if r else "")
PY
}

# wait_for <what> <shell condition>: checks every 0.1 s, up to 60 s.
wait_for() {
  i=0
  until eval "$2"; do
    i=$((i + 1))
    [ "$i" -lt 600 ] || fail "$1"
    sleep 0.1
  done
}

computer a Studio 6F9619FF-8B86-D011-B42D-00C04FC964FF
computer b Portatile 0D9E3F5A-1B2C-4D5E-8F90-A1B2C3D4E5F6

# The first computer pushes its list.
start a
wait_for "the first computer pushed nothing" '[ -n "$(record_seq)" ]'
stop

# The second one finds it at its start, after its own, and pushes both.
seq=$(record_seq)
start b
wait_for "the second computer never received the first one's profile" \
  '[ "$(names b)" = "Portatile,Studio" ]'
wait_for "the second computer pushed nothing" '[ "$(record_seq)" != "$seq" ]'
stop

# The first one, at its next start, has the second one's profile too.
start a
wait_for "the first computer never received the second one's profile" \
  '[ "$(names a)" = "Studio,Portatile" ]'
stop
grep -q "client role started" "$work"/a.*.log || fail "no start line"
echo "client e2e: ok"
