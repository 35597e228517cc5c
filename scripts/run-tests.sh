#!/usr/bin/env bash
# Runs the whole suite of one preset and prints CTest's summary line.
set -uo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
ctest --preset "$preset" 2>&1 | tee "build/ctest-$preset.log"
status=${PIPESTATUS[0]}
echo "---"
grep -E '^[0-9]+% tests passed' "build/ctest-$preset.log" || echo "no test summary"
exit "$status"
