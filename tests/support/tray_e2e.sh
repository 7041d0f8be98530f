# What the tray end-to-end scripts share, sourced by them: the program's icon in the panel
# scripts/with-desktop.sh starts with KV_TRAY=1 (top left, 24 pixels high), found and clicked as a
# user would, and their waiting and failing. They set pid (the program's), log (its output) and
# failure_shot (where the screen goes when they fail).

fail() {
  echo "FAIL: $*" >&2
  cat "$log" >&2
  import -window root "$failure_shot" || true
  exit 1
}

# kv_tray_start <korvaline>: the program in the server role, without automatic
# update checks (while one runs the updater's item cannot be chosen, and the scripts count the
# items that can); sets pid and log.
kv_tray_start() {
  mkdir -p "$XDG_CONFIG_HOME/korvaline"
  printf '{"macRole":{"string":"server"},"automaticUpdates":{"bool":false}}\n' \
    >"$XDG_CONFIG_HOME/korvaline/defaults.json"
  log="$HOME/korvaline.log"
  "$1" >"$log" 2>&1 &
  pid=$!
}

# waitfor <tries of 0.1 s> <command...>: while the program lives.
waitfor() {
  n=$1; shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# "<x> <y>", the centre of the program's docked icon: a window of its class inside the panel, no
# wider than an icon.
kv_tray_icon_centre() {
  xwininfo -root -tree | awk '/\("korvaline" "Korvaline"\)/ {
    split($NF, at, "+"); split($(NF - 1), size, /[x+]/)
    if (at[2] >= 0 && at[3] >= 0 && at[3] < 24 && size[1] < 64) {
      print at[2] + int(size[1] / 2), at[3] + int(size[2] / 2); found = 1; exit
    }
  } END { exit !found }'
}

# Succeeds while the program's menu is open: a shown window of the program that no window manager
# frames (Qt marks a parentless menu's window as a normal one, so its type does not tell), taller
# than the icon.
kv_tray_menu_open() {
  for kv_w in $(xdotool search --onlyvisible --classname korvaline 2>/dev/null); do
    kv_info=$(xwininfo -id "$kv_w" 2>/dev/null) || continue
    echo "$kv_info" | grep -q 'Override Redirect State: yes' || continue
    [ "$(echo "$kv_info" | awk '/Height:/ {print $2}')" -gt 40 ] && return 0
  done
  return 1
}

# Clicks the icon until its menu opens, at most <clicks> times, each given 3 s. The panel may
# still be placing the icon when it first shows, so each click aims where the icon is then.
kv_tray_open_menu() {  # <clicks>
  kv_clicks=$1
  while [ "$kv_clicks" -gt 0 ]; do
    if kv_at=$(kv_tray_icon_centre); then
      # Unquoted: "<x> <y>" are two arguments.
      xdotool mousemove $kv_at click 1
      kv_i=0
      while [ $kv_i -lt 30 ]; do
        kv_tray_menu_open && return 0
        sleep 0.1
        kv_i=$((kv_i + 1))
      done
    else
      sleep 0.3
    fi
    kv_clicks=$((kv_clicks - 1))
  done
  return 1
}
