#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the sources changed since <base> (see scripts/changed-files.sh),
# or over every source with --all (only those under the folders named after it, when any); any
# finding fails. Needs a configured build tree for its compile commands.
# Usage: scripts/tidy.sh <build-dir> [base | --all [folder...]]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: scripts/tidy.sh <build-dir> [base | --all [folder...]]}
[ -f "$dir/compile_commands.json" ] || { echo "tidy: no $dir/compile_commands.json" >&2; exit 1; }
# clang-tidy sees each source on its own: a unity source of the build becomes the sources it
# includes, each with its target's flags, and GCC's precompiled header is left out (clang cannot
# read it, and a source must include what it uses anyway).
db=$(mktemp -d "${TMPDIR:-/tmp}/kv-tidy.XXXXXX")
trap 'rm -rf "$db"' EXIT
python3 - "$dir/compile_commands.json" >"$db/compile_commands.json" <<'PY'
import json, re, shlex, sys
out = []
for e in json.load(open(sys.argv[1])):
    args = shlex.split(e["command"])
    i = 0
    while i < len(args):
        if args[i] == "-include" and args[i + 1].endswith("cmake_pch.hxx"):
            del args[i:i + 2]
        elif args[i] == "-Winvalid-pch":
            del args[i]
        else:
            i += 1
    sources = [e["file"]]
    if "/Unity/unity_" in e["file"]:
        sources = re.findall(r'^#include "([^"]+)"', open(e["file"]).read(), re.M)
    for src in sources:
        out.append({"directory": e["directory"], "file": src,
                    "arguments": [src if a == e["file"] else a for a in args]})
json.dump(out, sys.stdout, indent=0)
PY
if [ "${2:-}" = --all ]; then
  shift 2
  folders=("${@%/}")
  ((${#folders[@]})) || folders=(src tests bench)
  mapfile -t sources < <(git ls-files -- "${folders[@]/%//*.cpp}")
else
  mapfile -t changed < <(scripts/changed-files.sh "${2:-}")
  sources=()
  for f in "${changed[@]}"; do
    case $f in
      *.cpp) sources+=("$f") ;;
      # A changed header is checked through the source of the same name, when there is one.
      *.h) [ -f "${f%.h}.cpp" ] && sources+=("${f%.h}.cpp") ;;
    esac
  done
fi
# Only what the build compiles: fuzz/ is built by clang in a tree of its own.
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u |
  while read -r f; do [ -n "$f" ] && grep -q "\"file\": \"$PWD/$f\"" "$db/compile_commands.json" &&
    echo "$f"; done)
((${#sources[@]})) || { echo "tidy: nothing to check"; exit 0; }
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option \
    2>/dev/null >"$dir/tidy.log" || {
    grep -E 'error:|warning:' "$dir/tidy.log" >&2 || cat "$dir/tidy.log" >&2
    echo "tidy: findings above" >&2
    exit 1
  }
echo "tidy: ${#sources[@]} sources clean"
