#!/usr/bin/env bash
# Builds and runs one sanitizer suite, printing its build and test seconds.
#   asan: the `ci` preset (the debug build under AddressSanitizer + UBSan),
#         every test but the player page's JavaScript-only ones (label "player").
#   tsan: the tests labelled "concurrency" under ThreadSanitizer. The preset
#         compiles with -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1: protobuf's
#         headers add members to MapFieldBase when they see
#         __SANITIZE_THREAD__, which no longer matches Debian's libprotobuf
#         (crashes in google.protobuf.Struct maps); _GLIBCXX_TSAN keeps
#         libstdc++'s shared_ptr in its TSan-visible form. Suppressions, each
#         with its reason: scripts/tsan-suppressions.txt.
# scripts/run-tests.sh sets the sanitizer options: any report fails the run.
set -uo pipefail
which=${1:?usage: run-sanitizers.sh asan|tsan}
cd "$(dirname "$0")/.."
case "$which" in
  asan) preset=ci; target=all; select=(-LE player) ;;
  tsan) preset=tsan; target=concurrency_tests; select=(-L concurrency) ;;
  *) echo "unknown suite $which" >&2; exit 2 ;;
esac
cmake --preset "$preset" >/dev/null || exit 1
start=$(date +%s)
nice cmake --build --preset "$preset" -j"${JOBS:-2}" --target "$target" || exit 1
built=$(date +%s)
./scripts/run-tests.sh "$preset" "${select[@]}"
status=$?
done=$(date +%s)
echo "$which: build $((built - start)) s, tests $((done - built)) s"
exit "$status"
