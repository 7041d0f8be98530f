#!/usr/bin/env bash
# Lays out an installable bundle folder from a built program (docs/UPDATES.md):
#   scripts/make-bundle.sh <korvaline binary> <out/Korvaline.app> <build> [version]
# writes <bundle>/bin/korvaline and Info.json; then scripts/pack-release.sh signs and packs it.
set -euo pipefail
binary=${1:?usage: make-bundle.sh <korvaline binary> <Korvaline.app> <build> [version]}
bundle=${2:?bundle folder}
build=${3:?build number}
version=${4:-1.0.$build}
[[ $bundle == *.app ]] || { echo "make-bundle: the folder's name ends in .app" >&2; exit 1; }
[[ $build =~ ^[0-9]+$ ]] || { echo "make-bundle: the build is a whole number" >&2; exit 1; }
[ -e "$bundle" ] && { echo "make-bundle: $bundle exists" >&2; exit 1; }
mkdir -p -m 0755 "$bundle" "$bundle/bin"
install -m 0755 "$binary" "$bundle/bin/korvaline"
python3 - "$bundle/Info.json" "$build" "$version" <<'PY'
import json, sys
path, build, version = sys.argv[1:4]
with open(path, "w") as f:
    json.dump({"CFBundleIdentifier": "it.korvaline.remote", "CFBundleVersion": build,
               "CFBundleShortVersionString": version}, f, indent=1)
    f.write("\n")
PY
chmod 0644 "$bundle/Info.json"
