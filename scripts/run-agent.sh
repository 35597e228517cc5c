#!/usr/bin/env bash
# The agent's main job on this machine, with every outside party played by the
# simulator on loopback: builds both programs, installs them as agent.exe and
# watchdog.exe in an installation folder under the checkout, starts the
# simulator, the watchdog and the agent, and deploys a demo strategy when the
# agent connects. Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

cmake --preset default >/dev/null
cmake --build --preset default -j2 --target agent watchdog

root="$repo/.run"
install="$root/programfiles/Orvane/Agent"
mkdir -p "$root/appdata" "$install"
install -m 0755 build/debug/src/cmd/agent/agent "$install/agent.exe"
install -m 0755 build/debug/src/cmd/watchdog/watchdog "$install/watchdog.exe"
export APPDATA="$root/appdata" PROGRAMFILES="$root/programfiles"

pids=()
cleanup() {
  trap - INT TERM EXIT
  # The watchdog may have started a fresh agent: stop every process of ours.
  pkill -f "$install/agent.exe" 2>/dev/null || true
  pkill -f "$install/watchdog.exe" 2>/dev/null || true
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "stopped"
}
trap cleanup INT TERM EXIT

rm -f "$root/simulator/ready.json"
node tools/simulator/simulator.mjs --state "$root/simulator" --deploy-on-connect &
pids+=($!)
for _ in $(seq 100); do [ -f "$root/simulator/ready.json" ] && break; sleep 0.1; done
[ -f "$root/simulator/ready.json" ] || { echo "the simulator did not start"; exit 1; }

# The agent trusts the simulator's own CA for the management link.
export SSL_CERT_FILE="$root/simulator/ca.pem"
"$install/watchdog.exe" &
pids+=($!)
"$install/agent.exe" &
pids+=($!)

cat <<MSG

  Player page (plays the demo content):  http://localhost:9999/player/
  Agent status:                          http://localhost:9999/status
  Watchdog status:                       http://localhost:9998/status
  What the simulator received:           http://localhost:8480/control/state
                                         ($root/simulator/records/*.jsonl)
  Agent log:                             $APPDATA/Orvane/Agent/log/agent.json

  Ctrl-C stops everything.
MSG
wait
