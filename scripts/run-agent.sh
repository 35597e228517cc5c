#!/usr/bin/env bash
# Builds the programs and runs the agent with its data and installation folders
# under the checkout (.run/), never in a system folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target agent
root="$PWD/.run"
mkdir -p "$root/appdata" "$root/programfiles/Orvane/Agent"
export APPDATA="$root/appdata" PROGRAMFILES="$root/programfiles"
echo "data folder: $APPDATA/Orvane/Agent   log: $APPDATA/Orvane/Agent/log/agent.json"
exec ./build/debug/src/cmd/agent/agent "$@"
