# What the end-to-end scripts that read the program's windows through the accessibility bus
# share, sourced by them: the program started with a settings file of its own, and their waiting
# and failing. They set korvaline (the program), window (atspi_window.py) and title (the window a
# failure dumps) first; this sets conf (the settings folder), log (the program's output), pid (the
# program's) and pids (what is left running at the exit is ended).

# Qt's windows on the accessibility bus even where no assistive software asked for it.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
conf="$XDG_CONFIG_HOME/korvaline"
log="$XDG_RUNTIME_DIR/korvaline.log"
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT

kv_start() {  # <role>
  mkdir -p "$conf"
  printf '{"macRole": {"string": "%s"}}\n' "$1" >"$conf/defaults.json"
  "$korvaline" >"$log" 2>&1 &
  pid=$!
  pids="$pids $pid"
}

fail() {
  echo "FAIL: $*" >&2
  echo "--- the window:" >&2
  "$window" dump "$title" >&2 || true
  echo "--- the settings:" >&2
  cat "$conf/defaults.json" >&2 || true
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

# grep reads the whole dump, so the reader never writes into a closed pipe.
shows() { "$window" dump "$title" | grep -E "$1" >/dev/null; }
stored() { grep -qE "\"$1\": *\\{ *\"$2\": *$3 *\\}" "$conf/defaults.json"; }
# Sets wid to the program's main window ("Korvaline": the onboarding or the client's) once shown.
main_window() { wid=$(xdotool search --onlyvisible --name '^Korvaline$' | head -1) && [ -n "$wid" ]; }
