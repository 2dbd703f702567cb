#!/usr/bin/env bash
# HTTP load: the agent's /health against nginx answering the same two bytes,
# and its /status against nginx serving a static file holding a /status body,
# both on loopback in a private sandbox, measured with wrk at 1 and at 50
# connections. Prints req/s and p99 latency for both, the agent/nginx ratio,
# CPU time per 100,000 /status replies of both (from /proc), and the resident
# memory of the idle agent and of an idle nginx worker.
#
#   bench/http_load.sh        (expects a release build at build/kvr-agent;
#                              KVR_AGENT_BIN overrides; builds nothing)
#   BENCH_ROUNDS=3            rounds per server, path and size, alternating (default 2)
#   BENCH_SERVER_CPUS=0-1 BENCH_LOAD_CPUS=2-3   the cores of the server measured and of wrk
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
source "$repo/bench/lib.sh"
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
seconds=8
rounds=${BENCH_ROUNDS:-2}
server_cpus=${BENCH_SERVER_CPUS:-0-1}
load_cpus=${BENCH_LOAD_CPUS:-2-3}
agent_port=18888
nginx_port=18889

if [[ ${1-} != --inside ]]; then
  [[ -x $agent_bin ]] || { echo "http_load: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
  for tool in wrk nginx curl taskset; do
    command -v "$tool" >/dev/null || { echo "http_load: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  # Private network and files: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" env BENCH_ROUNDS="$rounds" BENCH_SERVER_CPUS="$server_cpus" \
    BENCH_LOAD_CPUS="$load_cpus" bash "$0" --inside
fi

work=$(mktemp -d)
cleanup() {
  kill -TERM "${agent_pid-}" "${nginx_pid-}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

KVR_AGENT_LISTEN=127.0.0.1:$agent_port taskset -c "$server_cpus" "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "ok"; }
    location = /status { default_type application/json; alias $work/status.json; }
  }
}
EOF
taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" -g 'daemon off;' &
nginx_pid=$!

# Both must answer "ok" before anything is measured (within 10 s).
for port in $agent_port $nginx_port; do
  wait_for "127.0.0.1:$port to answer" 10 answers_ok "$port" || {
    cat "$work/agent.out" "$work/nginx.err" >&2 || true
    exit 1
  }
done

ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
nginx_workers() { cat "/proc/$nginx_pid/task/"*/children | tr ' ' '\n' | grep .; }
# The CPU ticks of a server: the agent, or nginx's master and workers.
server_ticks() {
  local pid total=0
  if [[ $1 == agent ]]; then ticks "$agent_pid"; return; fi
  for pid in "$nginx_pid" $(nginx_workers); do total=$((total + $(ticks "$pid"))); done
  echo "$total"
}

# The agent's own /status body, served by nginx as a file: the same bytes.
curl -s --max-time 5 -o "$work/status.json" "http://127.0.0.1:$agent_port/status"
chmod 755 "$work" && chmod 644 "$work/status.json"  # nginx's workers run as nobody
status_bytes=$(stat -c %s "$work/status.json")
[[ $(curl -s --max-time 5 "http://127.0.0.1:$nginx_port/status" | wc -c) == "$status_bytes" ]] ||
  { echo "http_load: nginx does not serve the status body" >&2; exit 1; }
sleep 2
idle_rss=$(proc_kib "$agent_pid" VmRSS)
worker_rss=$(proc_kib "$(nginx_workers | head -n 1)" VmRSS)

# run NAME PORT PATH CONNECTIONS ROUND: wrk's report in $work/NAME-PATH-CONNECTIONS-ROUND.txt,
# followed by the server's CPU ticks during the run. wrk needs at least as many
# connections as threads.
run() {
  local name=$1 port=$2 path=$3 conns=$4 round=$5 threads=2 before
  (( conns >= threads )) || threads=$conns
  local out=$work/$name-$path-$conns-$round.txt
  echo "round $round: wrk -t$threads -c$conns -d${seconds}s --latency on $name /$path" >&2
  before=$(server_ticks "$name")
  taskset -c "$load_cpus" timeout $((seconds + 20)) wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
    "http://127.0.0.1:$port/$path" >"$out"
  echo "server_ticks $(($(server_ticks "$name") - before))" >>"$out"
}

load_rss=0
# Alternating rounds, so that a burst of load elsewhere on the machine hits
# both servers alike; the best round of each counts.
for ((round = 1; round <= rounds; round++)); do
  for path in health status; do
    for conns in 1 50; do
      run agent $agent_port $path $conns $round
      if [[ $path == health && $conns == 50 ]]; then
        r=$(proc_kib "$agent_pid" VmRSS)
        (( r > load_rss )) && load_rss=$r
      fi
      run nginx $nginx_port $path $conns $round
    done
  done
done
peak_rss=$(proc_kib "$agent_pid" VmHWM)

kill -0 "$agent_pid" 2>/dev/null || { echo "http_load: the agent died under load" >&2; cat "$work/agent.out" >&2; exit 1; }

reqs() { awk '$1 == "Requests/sec:" { print $2 }' "$1"; }
# The report of the best round of NAME PATH CONNECTIONS.
best() {
  local file top="" top_rate=0 rate
  for file in "$work/$1-$2-$3-"*.txt; do
    rate=$(reqs "$file")
    if awk -v a="$rate" -v b="$top_rate" 'BEGIN { exit !(a > b) }'; then top=$file top_rate=$rate; fi
  done
  echo "$top"
}
# wrk prints latencies as 812.00us, 1.23ms or 1.01s; in ms.
p99_ms() {
  awk '$1 == "99%" {
    v = $2 + 0
    if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /ms$/) v *= 1; else if ($2 ~ /m$/) v *= 60000; else if ($2 ~ /s$/) v *= 1000
    printf "%.3f", v
  }' "$1"
}
# CPU seconds per 100,000 replies of one report.
cpu_per_100k() {
  awk -v hz="$(getconf CLK_TCK)" '/requests in/ { r = $1 } $1 == "server_ticks" { t = $2 }
    END { printf "%.2f", t / hz / r * 100000 }' "$1"
}

echo
echo "$(nproc) cores, servers on $server_cpus, wrk on $load_cpus, best of $rounds rounds;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %12s %12s %13s %8s %13s %13s %12s %12s\n' "" "agent req/s" "nginx req/s" "agent/nginx" "goal" \
  "agent p99 ms" "nginx p99 ms" "agent cpu_s" "nginx cpu_s"
for path in health status; do
  for conns in 1 50; do
    a=$(best agent $path $conns) n=$(best nginx $path $conns)
    goal=""
    [[ $conns == 50 ]] && goal=$([[ $path == health ]] && echo ">= 1.0" || echo ">= 0.8")
    printf '%-22s %12.0f %12.0f %13.2f %8s %13s %13s %12s %12s\n' "/$path, $conns conn$([[ $conns == 1 ]] || echo s)" \
      "$(reqs "$a")" "$(reqs "$n")" "$(awk -v a="$(reqs "$a")" -v n="$(reqs "$n")" 'BEGIN { print a / n }')" "$goal" \
      "$(p99_ms "$a")" "$(p99_ms "$n")" "$(cpu_per_100k "$a")" "$(cpu_per_100k "$n")"
  done
done
echo "cpu_s: CPU seconds (user + system, /proc/PID/stat; nginx: master and workers) per 100,000 replies;"
echo "goal at /status, 50 connections: the agent's at most nginx's. The /status body is $status_bytes bytes."
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo
echo "agent VmRSS: idle $(mib "$idle_rss") (goal <= 5.6 MiB and <= an idle nginx worker's: $(mib "$worker_rss")),"
echo "  at the end of a /health 50-connection run $(mib "$load_rss"), peak VmHWM $(mib "$peak_rss")"

for report in "$work"/*.txt; do
  if grep -qE 'Socket errors|Non-2xx' "$report"; then
    echo "note: $(basename "$report" .txt): $(grep -E 'Socket errors|Non-2xx' "$report" | tr -s ' ' | paste -sd ';')"
  fi
done
