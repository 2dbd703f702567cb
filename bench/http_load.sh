#!/usr/bin/env bash
# HTTP load: the agent's /health against nginx answering the same two bytes,
# both on loopback in a private sandbox, measured with wrk at 1 and at 50
# connections. Prints req/s and p99 latency for both, the agent/nginx ratio,
# and the agent's resident memory idle and at the end of the 50-connection run.
#
#   bench/http_load.sh        (expects a release build at build/kvr-agent;
#                              KVR_AGENT_BIN overrides; builds nothing)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
seconds=10
agent_port=18888
nginx_port=18889

if [[ ${1-} != --inside ]]; then
  [[ -x $agent_bin ]] || { echo "http_load: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
  for tool in wrk nginx curl; do
    command -v "$tool" >/dev/null || { echo "http_load: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  # Private network and files: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" bash "$0" --inside
fi

work=$(mktemp -d)
cleanup() {
  kill -TERM "${agent_pid-}" "${nginx_pid-}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

KVR_AGENT_LISTEN=127.0.0.1:$agent_port "$agent_bin" >"$work/agent.out" 2>&1 &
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
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" -g 'daemon off;' &
nginx_pid=$!

# Both must answer "ok" before anything is measured (within 10 s).
deadline=$((SECONDS + 10))
for port in $agent_port $nginx_port; do
  while (( SECONDS < deadline )); do
    [[ $(curl -s --max-time 1 "http://127.0.0.1:$port/health") == ok ]] && continue 2
    sleep 0.05
  done
  echo "http_load: nothing answers on 127.0.0.1:$port" >&2
  cat "$work/agent.out" "$work/nginx.err" >&2 || true
  exit 1
done

rss_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
idle_rss=$(rss_kib "$agent_pid" VmRSS)

# run NAME PORT CONNECTIONS: wrk's report in $work/NAME-CONNECTIONS.txt.
# wrk needs at least as many connections as threads.
run() {
  local name=$1 port=$2 conns=$3 threads=2
  (( conns >= threads )) || threads=$conns
  echo "wrk -t$threads -c$conns -d${seconds}s --latency on $name" >&2
  timeout $((seconds + 20)) wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
    "http://127.0.0.1:$port/health" >"$work/$name-$conns.txt"
}

run agent $agent_port 1
run nginx $nginx_port 1
run agent $agent_port 50 &
wrk_pid=$!
sleep $((seconds - 1))
load_rss=$(rss_kib "$agent_pid" VmRSS)
wait "$wrk_pid"
peak_rss=$(rss_kib "$agent_pid" VmHWM)
run nginx $nginx_port 50

kill -0 "$agent_pid" 2>/dev/null || { echo "http_load: the agent died under load" >&2; cat "$work/agent.out" >&2; exit 1; }

reqs() { awk '$1 == "Requests/sec:" { print $2 }' "$work/$1.txt"; }
# wrk prints latencies as 812.00us, 1.23ms or 1.01s; in ms.
p99_ms() {
  awk '$1 == "99%" {
    v = $2 + 0
    if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /ms$/) v *= 1; else if ($2 ~ /m$/) v *= 60000; else if ($2 ~ /s$/) v *= 1000
    printf "%.3f", v
  }' "$work/$1.txt"
}

echo
printf '%-15s %12s %12s %13s %14s %14s\n' "" "agent req/s" "nginx req/s" "agent/nginx" "agent p99 ms" "nginx p99 ms"
for conns in 1 50; do
  a=$(reqs "agent-$conns") n=$(reqs "nginx-$conns")
  printf '%-15s %12.0f %12.0f %13.2f %14s %14s\n' "$conns connection$([[ $conns == 1 ]] || echo s)" \
    "$a" "$n" "$(awk -v a="$a" -v n="$n" 'BEGIN { print a / n }')" "$(p99_ms "agent-$conns")" "$(p99_ms "nginx-$conns")"
done
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo
echo "agent VmRSS: idle $(mib "$idle_rss"), end of the 50-connection run $(mib "$load_rss") (peak VmHWM $(mib "$peak_rss"))"

for report in "$work"/*.txt; do
  if grep -qE 'Socket errors|Non-2xx' "$report"; then
    echo "note: $(basename "$report" .txt): $(grep -E 'Socket errors|Non-2xx' "$report" | tr -s ' ' | paste -sd ';')"
  fi
done
