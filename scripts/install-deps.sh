#!/usr/bin/env bash
# Installs every Debian 12 package Korvaline builds, runs and tests with. Idempotent.
set -euo pipefail

packages=(
  # Build: both compilers (clang for the fuzz targets and the static analysis), ccache across runs
  g++ clang libclang-rt-14-dev clang-format clang-tidy ccache cmake ninja-build pkg-config git
  ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-svg-dev qt6-multimedia-dev qcoro-qt6-dev libgl1-mesa-dri
  # The symbols of our windows: a freedesktop icon theme with symbolic icons
  adwaita-icon-theme
  nlohmann-json3-dev libssl-dev openssl
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libavcodec-dev libavutil-dev libswscale-dev libx265-dev libyuv-dev ffmpeg
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-composite0-dev
  libxcb-damage0-dev libxcb-randr0-dev libxcb-dpms0-dev libxcb-xkb-dev libxkbcommon-x11-dev
  libatspi2.0-dev libavahi-client-dev libsecret-1-dev libsqlite3-dev zlib1g-dev
  # ZRLE's DEFLATE stream (ISA-L's igzip inflates it in about half zlib's time)
  libisal-dev
  libpq-dev postgresql-15 postgresql-client-15
  # The pooler the PostgreSQL tests and the fleet benchmark also run through
  pgbouncer
  # What the tests start: a private desktop, session bus, keyring and accessibility bus, fake
  # desktop services, network namespaces with their own Avahi daemons
  xvfb xauth x11-utils x11-xserver-utils xdotool
  # The terminal the end-to-end keys test records the server's keys and wheel clicks in
  xterm
  # VNC servers the VNC client is tested against
  tigervnc-standalone-server tigervnc-tools x11vnc
  # The reference decoder of the ZRLE benchmark (bench/ only)
  libvncserver-dev
  # The reference viewer of the render benchmark (bench/ only)
  tigervnc-viewer
  dbus gnome-keyring libsecret-tools libglib2.0-bin openbox at-spi2-core python3-dbusmock
  python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
  # The installed desktop entry's check
  desktop-file-utils
  # Screenshots of windows and menus the end-to-end scripts take (ImageMagick's import)
  imagemagick
  # The intro sound's test: a PulseAudio server with a null sink, recorded from its monitor
  pulseaudio pulseaudio-utils
  # The system tray the server role's icon is tested in
  trayer
  iproute2 avahi-daemon avahi-utils
  # NAT traversal tests: gateways, STUN and NAT-PMP/UPnP servers and clients
  nftables coturn miniupnpd-nftables natpmpc miniupnpc
  # The updater: release archives (tar.xz) through libarchive; the tests pack and sign them with
  # GNU tar, xz and python3, and serve them over https from python3
  libarchive-dev tar xz-utils python3
)
# PQClean comes through npm: the machine's Node.js when it has one, Debian's otherwise.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Keep apt from starting services on install (the tests start their own daemons); a policy
  # the machine already had stays, ours goes once apt is done.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
command -v npm >/dev/null || { echo "npm is still missing after the install" >&2; exit 1; }
