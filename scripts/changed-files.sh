#!/usr/bin/env bash
# The C++ sources and headers changed since <base> (default: the parent commit), working tree
# included, one a line. KV_CHANGED_BASE overrides the default; a branch checks against its main.
# Usage: scripts/changed-files.sh [base]
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-${KV_CHANGED_BASE:-HEAD~1}}
git rev-parse -q --verify "$base^{commit}" >/dev/null || exit 0  # no parent: nothing to compare
git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h'
