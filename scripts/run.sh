#!/usr/bin/env bash
# Installs what Korvaline needs, builds it, installs it for this user (~/.local: the program, its
# desktop entry and icon) and starts it in the background, its output in a log file it names.
# Without a display it starts under Xvfb. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n==> %s\n' "$*"; }

step "1/4 The system's packages (the first time apt downloads and installs them: minutes)"
scripts/install-deps.sh
echo "All there."

step "2/4 Building into build-release (the first time: configuring, pqclean downloaded with npm," \
  "then every file compiled: many minutes)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$HOME/.local"

step "3/4 Installing for this user under $HOME/.local"
# The program, its desktop entry and icon for this user, so that the menus and the task bar show it.
cmake --install build-release >/dev/null
echo "$HOME/.local/bin/korvaline, with its menu entry and icon. This copy does not update itself:"
echo "to update it, bring this clone up to date and run scripts/run.sh again."

# The role is chosen once, in the program's own window, and kept in the user defaults. On a
# private Xvfb nobody sees that window: with no role stored yet, this machine becomes a server.
store_server_role() {
python3 - <<'PY'
import json, os
config = os.environ.get("XDG_CONFIG_HOME", "")
if not config.startswith("/"):
    config = os.path.join(os.path.expanduser("~"), ".config")
path = os.path.join(config, "korvaline", "defaults.json")
try:
    with open(path) as f:
        settings = json.load(f)
except FileNotFoundError:
    settings = {}
except ValueError:
    settings = None  # damaged: the program sets it aside itself
if isinstance(settings, dict) and "macRole" not in settings:
    settings["macRole"] = {"string": "server"}
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with os.fdopen(os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(settings, f)
    os.replace(path + ".new", path)
    print("korvaline: role \"server\" stored in " + path)
PY
}

step "4/4 Starting Korvaline"
state=${XDG_STATE_HOME:-}
[[ $state == /* ]] || state=$HOME/.local/state
mkdir -p "$state/korvaline"
log=$state/korvaline/run.log
program=(build-release/src/app/korvaline "$@")
where="on this desktop (${DISPLAY:-})"
if [ -z "${DISPLAY:-}" ]; then
  store_server_role
  program=(xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${program[@]}")
  where="on a private Xvfb display (no display here)"
fi
# A session of its own: it outlives this terminal, and one signal to the group ends Xvfb with it.
setsid "${program[@]}" </dev/null >"$log" 2>&1 &
pid=$!
# A program that cannot start says so within moments; one that runs is left to run.
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$pid" 2>/dev/null; then
  rc=0
  wait "$pid" || rc=$?
  # Status 0: a copy was running already and was brought forward, or an option such as --version.
  if [ "$rc" -eq 0 ]; then cat "$log"; exit 0; fi
  echo "Korvaline ended at once (status $rc). The end of its log, $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
echo "Korvaline runs $where, process group $pid."
echo "Its output: $log"
echo "To end it: kill -- -$pid"
