#!/usr/bin/env bash
# Fails when lines changed since <base> (see scripts/changed-files.sh) are not laid out as
# .clang-format says; prints the fix. Untouched lines are left as they are.
# Usage: scripts/check-format.sh [base]
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-${KV_CHANGED_BASE:-HEAD~1}}
git rev-parse -q --verify "$base^{commit}" >/dev/null || exit 0
mapfile -t files < <(scripts/changed-files.sh "$base")
((${#files[@]})) || { echo "format: nothing changed"; exit 0; }
fix=$(git diff -U0 --no-color "$base" -- "${files[@]}" | clang-format-diff -p1 -style=file)
if [ -n "$fix" ]; then
  printf '%s\n' "$fix"
  echo "format: the changed lines above differ from .clang-format (apply with clang-format-diff -i -p1)" >&2
  exit 1
fi
echo "format: ${#files[@]} changed files clean"
