#!/usr/bin/env bash
# bench/holder/run.sh [LINES]: terminal output through kvr-holder against the
# agent's direct pty drain, and the holder's memory. Needs root (the sandbox).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KVR_BUILD_DIR:-$repo/build}
cmake --build "$build" --target kvr-holder holder_bench >/dev/null
exec "$repo/tests/sandbox/run" "$build/bench/holder_bench" "$build/kvr-holder" "${1:-300000}"
