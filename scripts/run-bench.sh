#!/usr/bin/env bash
# Runs every benchmark executable of a build folder and prints its figures.
set -uo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."
status=0
for exe in "$build"/bench/*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" || status=1
done
exit $status
