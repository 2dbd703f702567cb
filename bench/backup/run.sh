#!/usr/bin/env bash
# bench/backup/run.sh [MIB]
#
# Backup create and restore of the agent against GNU tar, bsdtar and pigz,
# one after the other on the same synthetic world (MIB MiB, default 1024:
# region-like files of random chunks, zero padding and repetitive text, which
# gzip -6 shrinks to about 54 %). Prints wall and CPU seconds of each and the
# ratios the goals are stated in. Runs itself inside tests/sandbox/run, so the
# world, the archives and the backup log live in the sandbox's tmpfs.
# Needs the release build: build/bench/backup_bench (BACKUP_BENCH=path).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
if [[ ${KVR_BENCH_INSIDE-} != 1 ]]; then
  export KVR_BENCH_INSIDE=1
  exec "$repo/tests/sandbox/run" bash "$repo/bench/backup/run.sh" "$@"
fi

mib=${1:-1024}
bench=${BACKUP_BENCH:-$repo/build/bench/backup_bench}
work=/tmp/kvr-backup-bench
for tool in tar bsdtar pigz /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "no $bench: cmake --build build --target backup_bench" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work/world"
"$bench" gen "$work/world" "$mib"
bytes=$(du -sb "$work/world" | cut -f1)
paths=(world server.properties ops.json)

declare -A wall cpu
# measure NAME CMD...: runs CMD once (the world is in the page cache, having
# just been written), recording wall and user+system seconds.
measure() {
  local name=$1 w u s
  shift
  sync
  /usr/bin/time -o "$work/time" -f '%e %U %S' "$@" >/dev/null 2>"$work/stderr" ||
    { echo "$name failed:" >&2; cat "$work/stderr" >&2; exit 1; }
  read -r w u s <"$work/time"
  wall[$name]=$w
  cpu[$name]=$(echo "$u + $s" | bc)
}

fresh() { rm -rf "$work/x" && mkdir -p "$work/x"; }

measure "agent create" "$bench" create "$work/world" "$work/agent.tar.gz"
measure "tar -czf" tar -czf "$work/gnu.tar.gz" -C "$work/world" "${paths[@]}"
rm -f "$work/gnu.tar.gz"
measure "bsdtar -czf" bsdtar -czf "$work/bsd.tar.gz" -C "$work/world" "${paths[@]}"
rm -f "$work/bsd.tar.gz"
measure "tar | pigz -6" sh -c "tar -cf - -C '$work/world' ${paths[*]} | pigz -6 > '$work/pigz.tar.gz'"
pigz_size=$(stat -c %s "$work/pigz.tar.gz")
rm -f "$work/pigz.tar.gz"
agent_size=$(stat -c %s "$work/agent.tar.gz")

# The agent's archive read by the others: listing and integrity.
tar -tzf "$work/agent.tar.gz" >/dev/null
bsdtar -tf "$work/agent.tar.gz" >/dev/null
pigz -t "$work/agent.tar.gz"

fresh; measure "agent restore" "$bench" restore "$work/agent.tar.gz" "$work/x"
diff -r "$work/world/world" "$work/x/world" >/dev/null || { echo "restore differs" >&2; exit 1; }
fresh; measure "tar -xzf" tar -xzf "$work/agent.tar.gz" -C "$work/x"
fresh; measure "bsdtar -xf" bsdtar -xf "$work/agent.tar.gz" -C "$work/x"
rm -rf "$work/x"

# A world without a nether starts with its player statistics, so its first
# gzip member is compressible text far larger than one read: every reader
# thread count must bring it back whole.
rm -rf "$work/stats" && mkdir -p "$work/stats"
"$bench" gen "$work/stats" 64 --no-nether
"$bench" create "$work/stats" "$work/stats.tar.gz" 2>/dev/null
for workers in 1 2 4; do
  fresh
  KVR_BACKUP_WORKERS=$workers "$bench" restore "$work/stats.tar.gz" "$work/x" ||
    { echo "restore of the statistics-first world failed with $workers workers" >&2; exit 1; }
  diff -r "$work/stats/world" "$work/x/world" >/dev/null ||
    { echo "restore of the statistics-first world differs with $workers workers" >&2; exit 1; }
done
rm -rf "$work/x" "$work/stats" "$work/stats.tar.gz"

mb() { echo "scale=1; $bytes / 1000000 / $1" | bc; }
echo
echo "world: $((bytes / 1000000)) MB, $(nproc) cores, agent workers: ${KVR_BACKUP_WORKERS:-default (half the cores)}"
echo "archive: agent $((agent_size / 1000000)) MB ($((100 * agent_size / bytes)) %), pigz $((pigz_size / 1000000)) MB"
printf '%-16s %8s %8s %10s %12s %7s\n' step wall_s cpu_s MB/s MB/cpu_s cores
for name in "agent create" "tar -czf" "bsdtar -czf" "tar | pigz -6" "agent restore" "tar -xzf" "bsdtar -xf"; do
  printf '%-16s %8s %8s %10s %12s %7s\n' "$name" "${wall[$name]}" "${cpu[$name]}" "$(mb "${wall[$name]}")" \
    "$(mb "${cpu[$name]}")" "$(echo "scale=1; ${cpu[$name]} / ${wall[$name]}" | bc)"
done
echo
ratio() { echo "scale=2; $1 / $2" | bc; }
echo "create wall, pigz / agent (goal >= 1):           $(ratio "${wall[tar | pigz -6]}" "${wall[agent create]}")"
echo "create cores used by the agent (goal <= $(echo "scale=1; $(nproc) / 2" | bc)):     $(ratio "${cpu[agent create]}" "${wall[agent create]}")"
echo "create per CPU-second, agent / GNU tar (goal >= 3): $(ratio "${cpu[tar -czf]}" "${cpu[agent create]}")"
echo "restore wall, bsdtar / agent (goal >= 1):        $(ratio "${wall[bsdtar -xf]}" "${wall[agent restore]}")"
rm -rf "$work"
