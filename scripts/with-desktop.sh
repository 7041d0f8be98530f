#!/bin/sh
# Runs a command on a private X desktop: Xvfb on a free display, a private session bus and a
# throw-away HOME; optionally the openbox window manager (KV_WM=1), a system tray at the top left
# corner, 24 pixels high (trayer, KV_TRAY=1), the accessibility bus (KV_ATSPI=1) and an unlocked
# gnome-keyring (KV_KEYRING=1); KV_XVFB_ARGS adds arguments to Xvfb's (such as "-extension XTEST").
# KV_XSERVER=xvnc runs TigerVNC's Xvnc instead, with no VNC port: unlike Xvfb, its screen can be
# resized through RandR (xrandr -s).
# Everything started here is stopped when the command ends.
# Usage: [KV_WM=1] [KV_TRAY=1] [KV_ATSPI=1] [KV_KEYRING=1] [KV_XVFB_ARGS=...] [KV_XSERVER=xvnc] scripts/with-desktop.sh <command> [arguments...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 <command> [arguments...]" >&2; exit 2; }
base=$(mktemp -d "${TMPDIR:-/tmp}/kv-desktop.XXXXXX")
mkdir -m 0700 "$base/home" "$base/run"
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
# -displayfd lets Xvfb pick a free display and tell us which.
# shellcheck disable=SC2086 # KV_XVFB_ARGS is a list of words
if [ "${KV_XSERVER:-xvfb}" = xvnc ]; then
  Xvnc -displayfd 3 -geometry 1920x1080 -depth 24 -rfbport -1 -SecurityTypes None -nolisten tcp \
    3>"$base/display" 2>"$base/xvfb.log" &
else
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset ${KV_XVFB_ARGS:-} 3>"$base/display" 2>"$base/xvfb.log" &
fi
xpid=$!
trap 'kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; rm -rf "$base"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
i=0
while [ ! -s "$base/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$base/display" ] || { echo "the X server did not start" >&2; cat "$base/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$base/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
set +e
dbus-run-session -- sh -c '
  if [ "${KV_KEYRING:-0}" = 1 ]; then
    # Unlocked from stdin, and claimed before anything asks: bus activation would start a
    # locked daemon whose unlock prompt nobody answers.
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
      gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 1
  fi
  if [ "${KV_ATSPI:-0}" = 1 ]; then
    export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge QT_ACCESSIBILITY=1
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    gdbus wait --session --timeout 10 org.a11y.Bus >/dev/null 2>&1
  fi
  if [ "${KV_WM:-0}" = 1 ]; then
    openbox >/dev/null 2>&1 &
    i=0
    while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && [ $i -lt 100 ]; do
      sleep 0.1; i=$((i + 1))
    done
  fi
  if [ "${KV_TRAY:-0}" = 1 ]; then
    # An XEmbed tray; its window exists once it owns the tray selection.
    trayer --edge top --align left --widthtype pixel --width 200 --heighttype pixel --height 24 \
      --SetDockType true --SetPartialStrut true --expand false --transparent false \
      >/dev/null 2>&1 &
    i=0
    while [ -z "$(xdotool search --classname trayer 2>/dev/null)" ] && [ $i -lt 100 ]; do
      sleep 0.1; i=$((i + 1))
    done
  fi
  exec "$@"' sh "$@"
status=$?
set -e
exit "$status"
