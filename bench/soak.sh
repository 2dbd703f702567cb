#!/usr/bin/env bash
# Soak: the agent with a running game server (the stand-in of bench/standin,
# printing 100 lines a second under the agent's terminal) under everything at
# once for SOAK_MINUTES (default 10): wrk on /status and on /health, 50
# console clients (one never reading), file reads, listings and downloads
# through /game/files, and a backup every minute. Prints one row per minute:
# requests and error replies, the console clients' lines, and the agent's
# VmRSS, open descriptors, threads and CPU; then whether those stayed flat.
#
#   bench/soak.sh                 (expects build/kvr-agent and build/bench/mc_standin;
#                                  KVR_AGENT_BIN, KVR_STANDIN_BIN override; builds nothing;
#                                  needs the e2e packages: npm ci in tests/e2e)
#   SOAK_MINUTES=2 bench/soak.sh  a shorter try
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
standin=${KVR_STANDIN_BIN:-$repo/build/bench/mc_standin}
minutes=${SOAK_MINUTES:-10}
# Cores for the agent (and its server) and for the load, kept apart.
agent_cpus=${SOAK_AGENT_CPUS:-0-3}
load_cpus=${SOAK_LOAD_CPUS:-4-7}
port=18893
base=http://127.0.0.1:$port
source "$repo/bench/lib.sh"

if [[ ${1-} != --inside ]]; then
  for bin in "$agent_bin" "$standin"; do
    [[ -x $bin ]] || { echo "soak: no $bin: cmake --build build --target kvr-agent mc_standin" >&2; exit 1; }
  done
  [[ -d $repo/tests/e2e/node_modules/ws ]] || { echo "soak: no ws package: run npm ci in tests/e2e" >&2; exit 1; }
  for tool in wrk curl node taskset; do
    command -v "$tool" >/dev/null || { echo "soak: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  ((minutes >= 1 && minutes <= 120)) || { echo "soak: SOAK_MINUTES must be 1 to 120" >&2; exit 1; }
  # Private network and files: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" env KVR_AGENT_BIN="$agent_bin" KVR_STANDIN_BIN="$standin" SOAK_MINUTES="$minutes" \
    SOAK_AGENT_CPUS="$agent_cpus" SOAK_LOAD_CPUS="$load_cpus" bash "$0" --inside
fi

work=$(mktemp -d)  # the sandbox's tmpfs
cleanup() {
  kill -TERM "${agent_pid-}" "${console_pid-}" "${files_pid-}" 2>/dev/null || true
  wait 2>/dev/null || true  # the sandbox ends the server and anything left
}
trap cleanup EXIT

# The server: a world of 16 MiB to back up (half random, as chunk data is,
# half zeros) and a 16 MiB file to download beside it.
install_standin_server "" "$standin" 8001
server=/opt/kvr/minecraft/paper/world
for r in 0 1 2 3; do
  { head -c 2M /dev/urandom; head -c 2M /dev/zero; } >"$server/world/region/r.$r.0.mca"
done
head -c 16M /dev/urandom >"$server/download.bin"
download_bytes=$(stat -c %s "$server/download.bin")

STANDIN_PRINT_MS=10 KVR_AGENT_LISTEN=127.0.0.1:$port taskset -c "$agent_cpus" "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!
answers() { [[ $(curl -s --max-time 2 "$base/health") == ok ]]; }
wait_for "agent /health" 10 answers || { cat "$work/agent.out" >&2; exit 1; }
[[ $(curl -s --max-time 90 -X POST "$base/start") == *'"state": "running"'* ]] ||
  { echo "soak: /start failed" >&2; tail -n 20 "$work/agent.out" >&2; exit 1; }

end=$((SECONDS + minutes * 60))
t0=$SECONDS
minute_now() { echo $(((SECONDS - t0) / 60 + 1)); }

# Console clients, for the whole soak.
NODE_PATH=$repo/tests/e2e/node_modules taskset -c "$load_cpus" \
  node "$repo/bench/soak.js" "ws://127.0.0.1:$port/console/stream" 50 $((minutes * 60)) >"$work/console.txt" &
console_pid=$!

# File traffic, for the whole soak: a read, a listing, a stat and a download
# a round, about five rounds a second; one line per reply: MINUTE ok|bad WHAT.
files_loop() {
  local round=0 code out
  while ((SECONDS < end && round < 100000)); do
    round=$((round + 1))
    for what in "read?path=server.properties" "list?path=world/region" "stat?path=download.bin"; do
      code=$(curl -s -o /dev/null --max-time 10 -w '%{http_code}' "$base/game/files/$what") || code=000
      [[ $code == 200 ]] && echo "$(minute_now) ok" || echo "$(minute_now) bad $what $code"
    done
    out=$(curl -s -o /dev/null --max-time 30 -w '%{http_code} %{size_download}' "$base/game/files/download?path=download.bin") ||
      out="000 0"
    [[ $out == "200 $download_bytes" ]] && echo "$(minute_now) ok" || echo "$(minute_now) bad download $out"
    sleep 0.2
  done
}
(taskset -cp "$load_cpus" $BASHPID >/dev/null && files_loop) >"$work/files.txt" &
files_pid=$!

sample() {  # MINUTE: one line of the agent's figures
  echo "$1 $(proc_kib "$agent_pid" VmRSS) $(proc_fds "$agent_pid") $(proc_threads "$agent_pid") $(proc_ticks "$agent_pid")"
}
sample 0 >"$work/samples.txt"
hz=$(getconf CLK_TCK)

for ((m = 1; m <= minutes; m++)); do
  minute_end=$((t0 + m * 60))
  wrk_pids=()
  for path in status health; do
    taskset -c "$load_cpus" timeout 90 wrk -t1 -c10 -d$((minute_end - SECONDS))s "$base/$path" >"$work/wrk-$path-$m.txt" 2>&1 &
    wrk_pids+=($!)
  done
  # One backup a minute, while the rest goes on.
  backup=$(curl -s --max-time 55 -o "$work/backup-$m.json" -w '%{http_code} %{time_total}' -X POST "$base/game/backups") ||
    backup="000 0"
  echo "$m $backup" >>"$work/backups.txt"
  sleep $((minute_end - 5 - SECONDS > 0 ? minute_end - 5 - SECONDS : 0))
  kill -0 "$agent_pid" 2>/dev/null || { echo "soak: the agent died in minute $m" >&2; tail -n 40 "$work/agent.out" >&2; exit 1; }
  sample "$m" >>"$work/samples.txt"
  wait "${wrk_pids[@]}" || true
done
wait "$console_pid" "$files_pid" || true

# wrk's count of replies other than 2xx/3xx, and of socket errors.
wrk_count() { awk '/requests in/ { r = $1 } END { print r + 0 }' "$1"; }
wrk_errors() {
  awk '/Non-2xx/ { e += $NF } /Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 } END { print e + 0 }' "$1"
}

echo
echo "soak: $minutes min, $(nproc) cores (agent and server on cores $agent_cpus, clients on $load_cpus), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%3s %10s %10s %7s %9s %6s %10s %6s %9s %6s %7s %4s %7s %6s\n' min /status /health errors files+dl bad backup_s \
  lines lost/rdr closed rss_MiB fds threads cpu_s
bad_total=0
while read -r m rss fds threads ticks; do
  if ((m == 0)); then
    printf '%3s %10s %10s %7s %9s %6s %10s %6s %9s %6s %7s %4s %7s %6s\n' 0 - - - - - - - - - "$(mib "$rss")" "$fds" "$threads" \
      "$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }')"
    prev=$ticks
    continue
  fi
  s=$(wrk_count "$work/wrk-status-$m.txt") h=$(wrk_count "$work/wrk-health-$m.txt")
  e=$(($(wrk_errors "$work/wrk-status-$m.txt") + $(wrk_errors "$work/wrk-health-$m.txt")))
  f_ok=$(awk -v m="$m" '$1 == m && $2 == "ok"' "$work/files.txt" | wc -l)
  f_bad=$(awk -v m="$m" '$1 == m && $2 == "bad"' "$work/files.txt" | wc -l)
  read -r _ b_code b_time < <(awk -v m="$m" '$1 == m' "$work/backups.txt")
  [[ $b_code == 200 ]] && b_show=$(printf '%.1f' "$b_time") || { b_show="failed:$b_code"; f_bad=$((f_bad + 1)); }
  c=$(awk -v m="$m" '$1 == "console" && $2 == m' "$work/console.txt")
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$c"; }
  bad_total=$((bad_total + e + f_bad))
  printf '%3s %10s %10s %7s %9s %6s %10s %6s %9s %6s %7s %4s %7s %6s\n' "$m" "$s" "$h" "$e" "$f_ok" "$f_bad" "$b_show" \
    "$(field lines_min)" "$(field lost)" "$(field closed)" "$(mib "$rss")" "$fds" "$threads" \
    "$(awk -v t=$((ticks - prev)) -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }')"
  prev=$ticks
done <"$work/samples.txt"
echo "columns: wrk requests per minute (10 connections each), error replies and socket errors of both; file replies"
echo "(read, list, stat, 16 MiB download) ok and bad (a failed backup counts as bad); backup create seconds;"
echo "lines: the fewest stand-in lines a console reader got (49 readers, one more never reads) and the most it"
echo "skipped; closed: streams ended early so far; the agent's VmRSS, descriptors and threads 5 s before the minute's"
echo "end, and its CPU seconds in the minute"
grep -E '^[0-9]+ bad' "$work/files.txt" | sort | uniq -c | head -n 5 || true

# Flat: from minute 2 on (the first minute warms the heap, the pool and the
# page cache) the last row holds no more than the second plus a small margin.
read -r _ rss2 fds2 thr2 _ < <(awk '$1 == 2' "$work/samples.txt")
read -r _ rssn fdsn thrn _ < <(tail -n 1 "$work/samples.txt")
if ((minutes >= 3)); then
  verdict=flat
  ((rssn - rss2 > 1024)) && verdict="RSS grew by $(mib $((rssn - rss2))) MiB"
  ((fdsn - fds2 > 4)) && verdict="descriptors grew by $((fdsn - fds2))"
  ((thrn - thr2 > 4)) && verdict="threads grew by $((thrn - thr2))"
  echo "minute 2 to $minutes: RSS $(mib "$rss2") -> $(mib "$rssn") MiB, fds $fds2 -> $fdsn, threads $thr2 -> $thrn: $verdict"
fi
kill -0 "$agent_pid" 2>/dev/null && echo "agent alive at the end; error replies and bad file replies: $bad_total"
