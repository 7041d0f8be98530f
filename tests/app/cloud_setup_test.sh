#!/bin/sh
# Two devices (each its own HOME and keyring) join one account on a shared PostgreSQL server
# with `korvaline cloud-setup`: both end with the same account key, a wrong passphrase is
# refused before anything is written, and secrets never reach the command line.
# Runs inside scripts/with-postgres.sh; usage: cloud_setup_test.sh <korvaline> <with-keyring.sh>
set -eu
korvaline=$1
with_keyring=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-cloud-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT

psql -qX -v ON_ERROR_STOP=1 "$KV_PG_ADMIN" >/dev/null <<SQL
CALL korvaline_admin.add_account('household');
ALTER ROLE household PASSWORD 'db-secret';
SQL
url="postgresql://household@localhost:$KV_PG_PORT/$KV_PG_DB?sslrootcert=$KV_PG_CA${KV_PG_LISTEN_DB:+&listen_dbname=$KV_PG_LISTEN_DB}"

# device <name> <password> <passphrase>: cloud-setup, then what the device's keychain and
# settings hold; its exit status is cloud-setup's.
device() {
  "$with_keyring" sh -c '
    out=$1; url=$2; korvaline=$3
    printf "%s\n%s\n" "$4" "$5" | "$korvaline" cloud-setup --url "$url" >"$out.out" 2>"$out.err"
    status=$?
    secret-tool lookup service it.korvaline account cloud-account-key >"$out.key" 2>/dev/null
    secret-tool lookup service it.korvaline account cloud-database-password >"$out.pw" 2>/dev/null
    cat "$XDG_CONFIG_HOME/korvaline/defaults.json" >"$out.defaults" 2>/dev/null
    exit $status' sh "$work/$1" "$url" "$korvaline" "$2" "$3"
}
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "== $f"; cat "$f"; done >&2; exit 1; }

device one db-secret "cavallo batteria" || fail "first device"
device two db-secret "cavallo batteria" || fail "second device"
[ -s "$work/one.key" ] || fail "no account key on the first device"
cmp -s "$work/one.key" "$work/two.key" || fail "the devices derived different keys"
[ "$(cat "$work/two.pw")" = db-secret ] || fail "password not in the keychain"
grep -q cloudDatabaseURL "$work/two.defaults" || fail "cloudDatabaseURL not set"
grep -q db-secret "$work/two.defaults" && fail "the password reached the settings file"

writes() { psql -qXAt "$KV_PG_ADMIN" -c "SELECT last_seq FROM household.counter"; }
before=$(writes)
if device three db-secret "cavallo batterie"; then fail "a wrong passphrase was accepted"; fi
grep -q "passphrase errata" "$work/three.err" || fail "no clear refusal"
[ ! -s "$work/three.key" ] || fail "a key was kept after a wrong passphrase"
[ ! -s "$work/three.defaults" ] || fail "settings written after a wrong passphrase"
[ "$(writes)" = "$before" ] || fail "a wrong passphrase wrote to the database"

if device four wrong-password "cavallo batteria"; then fail "a wrong password was accepted"; fi

# Another computer without TLS is refused before anything is asked.
if printf 'x\ny\n' | "$korvaline" cloud-setup --url "postgresql://household@192.0.2.1/k?sslmode=disable" \
  2>"$work/tls.err"; then fail "a URL without TLS was accepted"; fi
grep -q "verify-full" "$work/tls.err" || fail "no clear TLS refusal"
if printf 'x\ny\n' | "$korvaline" cloud-setup --url "postgresql://household:pw@localhost/k" \
  2>"$work/pw.err"; then fail "a URL with a password was accepted"; fi
echo "cloud-setup: ok"
