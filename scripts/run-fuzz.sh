#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time.
#   run-fuzz.sh <build dir> <seconds per target> [target names...]
# The seed corpus of fuzz/corpus/<name> is read, never written: new inputs go
# to <build dir>/corpus/<name>, crashes to <build dir>/artifacts/<name>/.
# A crash input worth keeping goes into fuzz/corpus/<name>/ once fixed, so
# that the test fuzz_replay.<name> replays it in every build.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
shift 2 || true
root="$(cd "$(dirname "$0")/.." && pwd)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && names+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${names[@]}"; do
  work="$build/corpus/$name" artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$name" > "$build/fuzz-$name.log" 2>&1; then
    failed+=("$name")
    tail -40 "$build/fuzz-$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-$name.log" | tr '\n' ' '
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "no crash in ${#names[@]} targets"
