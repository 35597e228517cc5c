#!/usr/bin/env bash
# Load or soak run of the whole agent against the loopback simulator
# (tools/reliability.py), with agent and watchdog of a build whose outside
# addresses point at the simulator.
#   run-reliability.sh load|soak [build dir, default build/bench]
#   LOAD_SECONDS (60), LOAD_CONNECTIONS (200), SOAK_MINUTES (30)
# Figures and every sample go to <build dir>/<mode>-run/<mode>-<UTC time>.json.
# The run takes the fixed ports 9999, 9998, 8443 and 8480. Where unshare is
# allowed it runs in a network namespace of its own, so that it neither waits
# for nor disturbs other users of those ports on this machine
# (RELIABILITY_SHARED_NET=1 runs it on the machine's loopback instead).
set -uo pipefail
mode=${1:?usage: run-reliability.sh load|soak [build dir]}
build=${2:-build/bench}
cd "$(dirname "$0")/.."
agent="$build/src/cmd/agent/agent" watchdog="$build/src/cmd/watchdog/watchdog"
[ -x "$agent" ] && [ -x "$watchdog" ] || { echo "no agent/watchdog in $build"; exit 1; }
cmd=(python3 tools/reliability.py "$mode" --agent "$agent" --watchdog "$watchdog" --out "$build/$mode-run")
case "$mode" in
  load) cmd+=(--seconds "${LOAD_SECONDS:-60}" --connections "${LOAD_CONNECTIONS:-200}") ;;
  soak) cmd+=(--minutes "${SOAK_MINUTES:-30}") ;;
  *) echo "mode is load or soak"; exit 2 ;;
esac
echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' (with local changes)'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${RELIABILITY_SHARED_NET:-0}" != 1 ]; then
  for flags in -n -rn; do
    if unshare $flags true 2>/dev/null; then
      exec unshare $flags -- sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
    fi
  done
  echo "no network namespace available: running on the machine's loopback"
fi
exec "${cmd[@]}"
