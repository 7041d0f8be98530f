#!/bin/sh
# The desktop entry and icon as `cmake --install` lays them out: the entry validates, names the
# installed program and an icon that is installed under that name.
# Usage: desktop_entry_test.sh <build folder>
set -eu
build=$1
command -v desktop-file-validate >/dev/null || { echo "FAIL: desktop-file-validate missing (scripts/install-deps.sh installs desktop-file-utils)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-desktop-entry.XXXXXX")
trap 'rm -rf "$work"' EXIT
DESTDIR="$work" cmake --install "$build" --component desktop >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
entry=$(find "$work" -path '*/share/applications/korvaline.desktop')
[ -n "$entry" ] || { echo "FAIL: no korvaline.desktop installed" >&2; exit 1; }
desktop-file-validate "$entry" || { echo "FAIL: the entry does not validate" >&2; exit 1; }
for key in "Name=Korvaline" "Icon=korvaline" "Exec=$prefix/bin/korvaline" "Categories=Network;RemoteAccess;"; do
  grep -qxF "$key" "$entry" || { echo "FAIL: no line $key in the entry" >&2; cat "$entry" >&2; exit 1; }
done
[ -s "$work$prefix/share/icons/hicolor/scalable/apps/korvaline.svg" ] ||
  { echo "FAIL: no icon korvaline.svg in hicolor" >&2; exit 1; }
echo "ok: the desktop entry validates and its icon is installed"
