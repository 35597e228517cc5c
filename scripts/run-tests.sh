#!/usr/bin/env bash
# Runs the suite of one preset and prints CTest's summary line.
#   run-tests.sh [preset] [ctest arguments...]
# In a sanitizer build (the `ci` preset is ASan+UBSan, `tsan` is TSan) every
# report fails its process, and every process also writes its report into
# build/sanitizer-<preset>/: the programs the tests start (the agent under the
# watchdog in the whole-program tests, helper peers) may end unseen by the
# test, so any report file there fails the run as well.
set -uo pipefail
preset=${1:-default}
shift || true
cd "$(dirname "$0")/.."
reports="$PWD/build/sanitizer-$preset"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan:log_exe_name=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:log_exe_name=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt:log_path=$reports/tsan:log_exe_name=1}
ctest --preset "$preset" "$@" 2>&1 | tee "build/ctest-$preset.log"
status=${PIPESTATUS[0]}
echo "---"
grep -E '^[0-9]+% tests passed' "build/ctest-$preset.log" || echo "no test summary"
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitizer reports (build/sanitizer-$preset):"
  for f in $found; do
    echo "=== $f"
    head -n 80 "$f"
  done
  status=1
fi
exit "$status"
