#!/bin/sh
# `korvaline --version` tells the version of the bundle it runs from (its Info.json), the same
# text the preferences and the update window show; outside a bundle, the build's own.
# Usage: version_test.sh <korvaline> <the build's version>
set -eu
korvaline=$1
built=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-version.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
n=0
# check <Info.json content or "-" for none> <expected output>
check() {
  n=$((n + 1))
  bundle="$work/$n/Korvaline beta.app"
  mkdir -p "$bundle/bin"
  # A hard link where it can be (the sanitizer build is large), /proc/self/exe names it anyway.
  ln "$korvaline" "$bundle/bin/korvaline" 2>/dev/null || cp "$korvaline" "$bundle/bin/korvaline"
  [ "$1" = - ] || printf '%s\n' "$1" >"$bundle/Info.json"
  got=$("$bundle/bin/korvaline" --version)
  if [ "$got" != "$2" ]; then
    echo "FAIL: with Info.json '$1': '$got', expected '$2'" >&2
    failed=1
  fi
  rm -rf "$(dirname "$bundle")"
}
check '{"CFBundleIdentifier":"it.korvaline.remote","CFBundleVersion":"50","CFBundleShortVersionString":"2.5"}' \
  "korvaline 2.5"
check '{"CFBundleVersion":"50"}' "korvaline 1.0.0"
check '{"CFBundleShortVersionString":2.5}' "korvaline 1.0.0"
check 'not json' "korvaline 1.0.0"
check - "korvaline 1.0.0"
got=$("$korvaline" --version)
[ "$got" = "korvaline $built" ] || { echo "FAIL: outside a bundle: '$got'" >&2; failed=1; }
[ "$failed" = 0 ] && echo "ok: the version is the bundle's"
exit "$failed"
