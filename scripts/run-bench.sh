#!/usr/bin/env bash
# Runs every benchmark executable of a build folder, then the whole-program
# figures (tools/bench_agent.py, with the agent and watchdog of a build that
# points at the loopback simulator), and writes bench/RESULTS.md from that one
# run (tools/bench_report.py).
#   BENCH_IDLE_SECONDS   idle period of the footprint figures (default 300)
#   BENCH_AGENT_BUILD    build folder of agent and watchdog (default: the benchmarks' folder)
#   BENCH_PORT_RETRIES   tries when a fixed port is held by someone else (default 10, a minute apart)
set -uo pipefail
build=${1:-build/release}
agentBuild=${BENCH_AGENT_BUILD:-$build}
idle=${BENCH_IDLE_SECONDS:-300}
retries=${BENCH_PORT_RETRIES:-10}
cd "$(dirname "$0")/.."
out="$build/bench-run"
rm -rf "$out"
mkdir -p "$out"
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
status=0

# Programs that compare us with a reference in the same process. Their
# benchmarks run in short turns in random order, nine each, and the report
# takes the median: on a shared machine whose speed drifts over a minute, the
# benchmark that ran first would otherwise be favoured.
interleaved=" orvanenet_bench "

for exe in "$build"/bench/*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  name=$(basename "$exe")
  echo "== $name"
  extra=()
  if [[ "$interleaved" == *" $name "* ]]; then
    extra=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=9 --benchmark_min_time=0.2
           --benchmark_report_aggregates_only=true)
  fi
  if nm -C "$exe" 2>/dev/null | grep 'benchmark::RunSpecifiedBenchmarks' >/dev/null; then  # no -q: an early exit fails the pipe
    "$exe" "${extra[@]}" --benchmark_out="$out/$name.json" --benchmark_out_format=json | tee "$out/$name.txt" || status=1
  else
    "$exe" | tee "$out/$name.txt" || status=1
  fi
done

agent="$agentBuild/src/cmd/agent/agent"
watchdog="$agentBuild/src/cmd/watchdog/watchdog"
if [ -x "$agent" ] && [ -x "$watchdog" ]; then
  echo "== whole agent (${idle} s idle)"
  for ((i = 1; i <= retries; i++)); do
    python3 tools/bench_agent.py --agent "$agent" --watchdog "$watchdog" --idle "$idle" --out "$out/agent.json"
    rc=$?
    [ $rc -ne 2 ] && break
    echo "a fixed port is taken; trying again in 60 s ($i/$retries)"
    sleep 60
  done
  [ $rc -eq 0 ] || status=1
else
  echo "no agent/watchdog in $agentBuild: whole-agent figures skipped"
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
python3 - "$out/run.json" <<EOF
import json, sys
json.dump({"cpu": """$cpu""", "cores": "$(nproc)", "memory": "$mem", "date": "$(date -u '+%Y-%m-%d %H:%M UTC')",
           "commit": "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src bench || echo ' (with local changes)')",
           "build": "$build (release flags), whole agent from $agentBuild",
           "load_before": "$loadBefore", "load_after": "$(cut -d' ' -f1-3 /proc/loadavg)"}, open(sys.argv[1], "w"))
EOF
python3 tools/bench_report.py "$out" bench/RESULTS.md && echo "wrote bench/RESULTS.md"
exit $status
