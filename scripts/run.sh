#!/usr/bin/env bash
# Installs what Korvaline needs, builds it, installs it for this user (~/.local: the program, its
# desktop entry and icon) and starts it. Without a display it starts under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$HOME/.local"
# The program, its desktop entry and icon for this user, so that the menus and the task bar show it.
cmake --install build-release >/dev/null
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
if [ -z "${DISPLAY:-}" ]; then
  store_server_role
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" build-release/src/app/korvaline "$@"
fi
exec build-release/src/app/korvaline "$@"
