#!/bin/sh
# Runs a command against a private PostgreSQL 15: a fresh cluster in a temporary folder, a Unix
# socket there and a loopback TCP port with TLS from a throw-away CA, stopped and removed at exit.
# PostgreSQL refuses to run as root, so under root the server runs as "nobody".
#
# The command sees:
#   KV_PG_ADMIN   conninfo of the cluster's superuser over the socket (trusted, no password), in
#                 the database made by docs/cloud-setup.sql (accounts: korvaline_admin.add_account)
#   KV_PG_HOST, KV_PG_PORT, KV_PG_DB   the loopback TLS endpoint and database
#   KV_PG_CA      the CA file that verifies the server (sslmode=verify-full)
#   KV_PG_CTL     "$KV_PG_CTL stop|start|restart|kill" controls the server (faults tests)
# With --pooler the accounts reach the server through PgBouncer, as a fleet of computers would:
# KV_PG_PORT is then PgBouncer's port (TLS with the same certificate), where the database pools
# server connections per transaction, and the command also sees
#   KV_PG_LISTEN_DB   the session-mode alias of the database, for the connections that LISTEN
#   KV_PG_SERVER_PORT the server's own port
# KV_PG_POOL_SIZE (default 1, and one in reserve for a transaction that holds it over a second)
# caps the server connections of one account's pool and KV_PG_POOL_MAX (default 300) those of the
# whole database: keep it above the accounts in use, or PgBouncer logs in anew for nearly every
# transaction (docs/CLOUD.md).
# With --netns the server is also reached from network namespaces: it listens on the root end of
# a veth pair of this run (an address of 203.0.113.0/24 no other run holds), which its
# certificate names too; the other end waits, down, in the root namespace for the test to move
# it (tests/support/pg_netns.sh). Needs root. The command then also sees:
#   KV_PG_NET_HOST   the server's address on that link
#   KV_PG_NET_LINK   the name of the far end, and KV_PG_NET_PEER the address (with /30) it takes
# Usage: scripts/with-postgres.sh [--netns] [--pooler] <command> [arguments...]
set -eu
netns="" pooler=""
while :; do
  case "${1:-}" in
    --netns) netns=1; shift ;;
    --pooler) pooler=1; shift ;;
    *) break ;;
  esac
done
[ "$#" -gt 0 ] || { echo "usage: $0 [--netns] [--pooler] <command> [arguments...]" >&2; exit 2; }
bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
[ -x "$bin/initdb" ] || { echo "$0: PostgreSQL 15 is not installed (postgresql-15)" >&2; exit 1; }

base=$(mktemp -d "${TMPDIR:-/tmp}/kv-pg.XXXXXX")
chmod 0755 "$base"
as_owner() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  as_owner() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
fi
link=""
cleanup() {
  [ ! -s "$base/pgbouncer.pid" ] || kill "$(cat "$base/pgbouncer.pid")" 2>/dev/null || true
  as_owner "$bin/pg_ctl" -D "$base/data" -m immediate stop >/dev/null 2>&1 || true
  # Deleting one end deletes the pair, wherever the test moved the other.
  [ -z "$link" ] || ip link del "$link" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The link of --netns: a /30 of 203.0.113.0/24 (past the addresses tests name as unreachable)
# that no interface of this namespace holds yet.
net_host="" hba_net=""
if [ -n "$netns" ]; then
  command -v ip >/dev/null || { echo "$0: --netns needs iproute2" >&2; exit 1; }
  link="kvpg$$"
  k=$(( $$ % 56 + 8 )) tries=0
  while :; do
    net_host="203.0.113.$((4 * k + 1))"
    if ! ip -4 -o addr show | grep -q " 203\.0\.113\.$((4 * k + 1))/"; then
      ip link add "$link" type veth peer name "${link}n" 2>/dev/null ||
        { echo "$0: cannot make a veth pair (root needed)" >&2; link=""; exit 1; }
      ip addr add "$net_host/30" dev "$link" && ip link set "$link" up && break
      ip link del "$link" 2>/dev/null || true
    fi
    tries=$((tries + 1))
    [ "$tries" -lt 56 ] || { echo "$0: no free address for the namespace link" >&2; link=""; exit 1; }
    k=$(( (k - 8 + 1) % 56 + 8 ))
  done
  hba_net="hostssl all all 203.0.113.$((4 * k))/30 scram-sha-256"
  net_peer="203.0.113.$((4 * k + 2))/30"
fi

mkdir -p "$base/tls" "$base/run"
tls="$base/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Korvaline test CA" -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost%s\n' "${net_host:+,IP:$net_host}" >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext" -out "$tls/server.crt" 2>/dev/null
chmod 0600 "$tls/server.key" "$tls/ca.key"
if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$base/run" "$tls/server.key" "$tls/server.crt"; fi
chmod 0755 "$base/run"

if [ "$(id -u)" -eq 0 ]; then chown nobody:nogroup "$base"; fi
as_owner "$bin/initdb" -D "$base/data" -U kvadmin -E UTF8 --no-locale --auth-local=trust \
  --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1 ||
  { cat "$base/initdb.log" >&2; exit 1; }
# Only the superuser comes in over the socket without a password; accounts log in over TLS.
cat >"$base/hba" <<EOF
local all kvadmin trust
local all all scram-sha-256
hostssl all all 127.0.0.1/32 scram-sha-256
$hba_net
EOF
as_owner cp "$base/hba" "$base/data/pg_hba.conf"

# A free port: the kernel's pick for a socket we close at once; a clash with another run is
# retried with another port.
pick_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
started=""
for attempt in 1 2 3 4 5; do
  port=$(pick_port)
  as_owner sh -c "cat >>'$base/data/postgresql.conf'" <<EOF
port = $port
listen_addresses = '127.0.0.1${net_host:+,$net_host}'
unix_socket_directories = '$base/run'
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
max_connections = ${KV_PG_MAX_CONNECTIONS:-400}
shared_buffers = 32MB
fsync = ${KV_PG_FSYNC:-off}
full_page_writes = off
EOF
  if as_owner "$bin/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 start >/dev/null; then
    started=1
    break
  fi
done
[ -n "$started" ] || { cat "$base/server.log" >&2; exit 1; }

cat >"$base/ctl" <<EOF
#!/bin/sh
# stop | start | restart | kill (every server process at once, as a crash: no checkpoint)
set -eu
run() { $( [ "$(id -u)" -eq 0 ] && echo "setpriv --reuid=nobody --regid=nogroup --clear-groups --" ) "\$@"; }
case "\$1" in
  kill) run "$bin/pg_ctl" -D "$base/data" -m immediate -w stop >/dev/null ;;
  start) run "$bin/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 start >/dev/null ;;
  stop) run "$bin/pg_ctl" -D "$base/data" -m fast -w stop >/dev/null ;;
  restart) run "$bin/pg_ctl" -D "$base/data" -l "$base/server.log" -m fast -w -t 60 restart >/dev/null ;;
  *) exit 2 ;;
esac
EOF
chmod 0755 "$base/ctl"

# The database as the README has an administrator make it.
"$bin/psql" -qX -v ON_ERROR_STOP=1 -h "$base/run" -p "$port" -U kvadmin -d postgres \
  -f "$(dirname "$0")/../docs/cloud-setup.sql" >/dev/null

export KV_PG_ADMIN="host=$base/run port=$port user=kvadmin dbname=korvaline"
export KV_PG_HOST=127.0.0.1 KV_PG_PORT="$port" KV_PG_DB=korvaline KV_PG_CA="$tls/ca.crt"
export KV_PG_CTL="$base/ctl"

# PgBouncer in front: it logs accounts in with the SCRAM secret the server keeps (auth_query as
# the superuser, over the socket) and reaches the server over the socket as them.
if [ -n "$pooler" ]; then
  command -v pgbouncer >/dev/null || { echo "$0: --pooler needs pgbouncer" >&2; exit 1; }
  started=""
  for attempt in 1 2 3 4 5; do
    bport=$(pick_port)
    as_owner sh -c "cat >'$base/pgbouncer.ini'" <<EOF
[databases]
korvaline = host=$base/run port=$port dbname=korvaline auth_user=kvadmin pool_size=${KV_PG_POOL_SIZE:-1} reserve_pool=1
korvaline_listen = host=$base/run port=$port dbname=korvaline auth_user=kvadmin pool_mode=session
[pgbouncer]
listen_addr = 127.0.0.1${net_host:+,$net_host}
listen_port = $bport
unix_socket_dir =
pidfile = $base/pgbouncer.pid
logfile = $base/pgbouncer.log
auth_type = scram-sha-256
auth_query = SELECT usename, passwd FROM pg_shadow WHERE usename = \$1
pool_mode = transaction
default_pool_size = 20
reserve_pool_timeout = 1
max_db_connections = ${KV_PG_POOL_MAX:-300}
max_client_conn = 20000
server_idle_timeout = 300
server_login_retry = 1
tcp_keepidle = 10
tcp_keepintvl = 3
tcp_keepcnt = 3
tcp_user_timeout = 10000
client_tls_sslmode = require
client_tls_cert_file = $tls/server.crt
client_tls_key_file = $tls/server.key
admin_users = kvadmin
EOF
    if as_owner pgbouncer -d "$base/pgbouncer.ini" 2>"$base/pgbouncer.err"; then
      for _ in $(seq 50); do
        "$bin/pg_isready" -q -h 127.0.0.1 -p "$bport" -d korvaline && { started=1; break; }
        sleep 0.1
      done
      [ -n "$started" ] && break
      [ ! -s "$base/pgbouncer.pid" ] || kill "$(cat "$base/pgbouncer.pid")" 2>/dev/null || true
    fi
  done
  [ -n "$started" ] || { cat "$base/pgbouncer.err" "$base/pgbouncer.log" >&2; exit 1; }
  export KV_PG_SERVER_PORT="$port" KV_PG_PORT="$bport" KV_PG_LISTEN_DB=korvaline_listen
fi
if [ -n "$netns" ]; then
  export KV_PG_NET_HOST="$net_host" KV_PG_NET_LINK="${link}n" KV_PG_NET_PEER="$net_peer"
fi
set +e
"$@"
status=$?
set -e
exit "$status"
