#!/usr/bin/env bash
# bench/holder/adopt.sh [ROUNDS]: how soon a new agent shows a server it
# adopted from a holder as running and ready, over ROUNDS (default 10) kills
# of the agent with SIGKILL, against one status ping to that server measured
# in the same run; and the memory of the holder and of the agents. The server
# is the fixture Java server (tests/fixtures/mcserver), started once through
# /start and kept by its holder across the kills. Needs root (the sandbox),
# javac and jar, node; expects build/kvr-agent with kvr-holder beside it
# (KVR_AGENT_BIN overrides); builds nothing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
source "$repo/bench/lib.sh"

if [[ ${1-} != --inside ]]; then
  rounds=${1:-10}
  for bin in "$agent_bin" "$(dirname "$agent_bin")/kvr-holder"; do
    [[ -x $bin ]] || { echo "adopt bench: no $bin: cmake --build build --target kvr-agent kvr-holder" >&2; exit 1; }
  done
  for tool in java javac jar node; do
    command -v "$tool" >/dev/null || { echo "adopt bench: $tool not found" >&2; exit 1; }
  done
  ((rounds >= 1 && rounds <= 100)) || { echo "adopt bench: ROUNDS must be 1 to 100" >&2; exit 1; }
  # Private network, /opt and /run: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" env KVR_AGENT_BIN="$agent_bin" bash "$0" --inside "$rounds"
fi

# The stored Paper configuration of lib.sh, with the machine's Java as the
# runtime and the fixture server as server.jar.
install_standin_server "" "$(readlink -f "$(command -v java)")" 7001
bash "$repo/tests/fixtures/mcserver/build.sh" /opt/kvr/minecraft/paper/world
exec node "$repo/bench/holder/adopt.js" "$agent_bin" "$2"
