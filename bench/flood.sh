#!/usr/bin/env bash
# Connection flood: many clients holding large unfinished bodies, then
# clients that never end their request head. Prints the agent's memory idle
# and at its peak, what the clients got, and /health idle and under the flood.
#
#   bench/flood.sh          (expects a release build at build/kvr-agent;
#                            KVR_AGENT_BIN overrides; FLOOD_CONNECTIONS=2000)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
[[ -x $agent_bin ]] || { echo "flood bench: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
# Private network and files: loopback only, nothing left behind.
exec "$repo/tests/sandbox/run" node "$repo/bench/flood.js" "$agent_bin"
