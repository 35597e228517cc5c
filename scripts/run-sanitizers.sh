#!/usr/bin/env bash
# Builds and runs one sanitizer preset.
#   asan: every test under AddressSanitizer + UBSan (any report fails the test).
#   tsan: the tests labelled "concurrency" under ThreadSanitizer.
# Tests of the player page run only JavaScript (node, chromium) and are left
# out of both (label "player").
set -uo pipefail
preset=${1:?usage: run-sanitizers.sh asan|tsan}
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
case "$preset" in
  asan) target=all; select=(-LE player) ;;
  tsan) target=concurrency_tests; select=(-L concurrency) ;;
  *) echo "unknown preset $preset" >&2; exit 2 ;;
esac
cmake --preset "$preset" >/dev/null || exit 1
start=$(date +%s)
nice cmake --build --preset "$preset" -j"${JOBS:-2}" --target "$target" || exit 1
built=$(date +%s)
ctest --preset "$preset" "${select[@]}" 2>&1 | tee "build/ctest-$preset.log"
status=${PIPESTATUS[0]}
done=$(date +%s)
echo "---"
grep -E '^[0-9]+% tests passed' "build/ctest-$preset.log" || echo "no test summary"
echo "$preset: build $((built - start)) s, tests $((done - built)) s"
exit "$status"
