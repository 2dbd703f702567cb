#!/usr/bin/env bash
# bench/sleep.sh [ROUNDS]: sleeping when empty, in one run: the container's
# memory awake and asleep, the time from a join attempt on the asleep server
# to a successful join against a cold /start of the same server, and status
# ping latency asleep against awake. Needs root (the sandbox), java, javac,
# jar, node and tests/e2e/node_modules (scripts/setup); expects
# build/kvr-agent with kvr-holder beside it (KVR_AGENT_BIN overrides).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
source "$repo/bench/lib.sh"

if [[ ${1-} != --inside ]]; then
  rounds=${1:-3}
  for bin in "$agent_bin" "$(dirname "$agent_bin")/kvr-holder"; do
    [[ -x $bin ]] || { echo "sleep bench: no $bin: cmake --build build --target kvr-agent kvr-holder" >&2; exit 1; }
  done
  for tool in java javac jar node; do
    command -v "$tool" >/dev/null || { echo "sleep bench: $tool not found" >&2; exit 1; }
  done
  [[ -d $repo/tests/e2e/node_modules/minecraft-protocol ]] || { echo "sleep bench: run scripts/setup first" >&2; exit 1; }
  ((rounds >= 1 && rounds <= 20)) || { echo "sleep bench: ROUNDS must be 1 to 20" >&2; exit 1; }
  exec "$repo/tests/sandbox/run" env KVR_AGENT_BIN="$agent_bin" bash "$0" --inside "$rounds"
fi

# lib.sh's stored Paper configuration, the machine's Java as the runtime and
# the fixture server as server.jar, made to sleep after 8 s with nobody on.
server=/opt/kvr/minecraft/paper/world
install_standin_server "" "$(readlink -f "$(command -v java)")" 7002
sed -i 's/}$/,"sleep_after_seconds":8}/' /opt/kvr-agent/config/payload.json
bash "$repo/tests/fixtures/mcserver/build.sh" "$server"
# The launcher jar that runs flying-squid, for the joins (the fixture takes none).
work=$(mktemp -d)
javac -nowarn --release 17 -d "$work/classes" "$repo/tests/peers/Launcher.java"
jar --create --file "$work/launcher.jar" --main-class Launcher -C "$work/classes" .
exec node "$repo/bench/sleep.js" "$agent_bin" "$2" "$work/launcher.jar"
