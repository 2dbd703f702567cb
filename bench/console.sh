#!/usr/bin/env bash
# Console fan-out: 100,000 numbered lines printed in a dev shell, one write
# each, to 1, 10 and 50 clients reading as fast as they can, each with and
# without one more client that never reads. Prints, per run, the lines each
# reader lost, what each got per second against what the terminal produced,
# the agent's CPU seconds and its peak RSS.
#
#   bench/console.sh        (expects a release build at build/kvr-agent;
#                            KVR_AGENT_BIN overrides; builds nothing; needs
#                            the e2e packages: npm ci in tests/e2e)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
[[ -x $agent_bin ]] || { echo "console bench: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
[[ -d $repo/tests/e2e/node_modules/ws ]] || { echo "console bench: no ws package: run npm ci in tests/e2e" >&2; exit 1; }
# Private network and files: loopback only, nothing left behind.
NODE_PATH=$repo/tests/e2e/node_modules exec "$repo/tests/sandbox/run" node "$repo/bench/console.js" "$agent_bin"
