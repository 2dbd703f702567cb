#!/usr/bin/env bash
# Memory after provisioning: the agent's resident set while a provisioned
# server runs and nobody is connected. Provisions a Paper configuration from a
# loopback nginx (the fixture server as server.jar, a jlink Java runtime),
# waits until the server is running and ready, lets the agent settle, and
# prints VmRSS idle before, right after ready, and settled, with the largest
# mappings of the settled agent (from /proc/<pid>/smaps).
#
#   bench/provision_memory.sh [SETTLE_SECONDS]   (default 20; expects a release
#                                 build at build/kvr-agent, KVR_AGENT_BIN overrides)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
settle=${1:-20}
agent_port=18888
nginx_port=18890
game_port=25570
version=1.21.1

if [[ ${1-} != --inside && ${2-} != --inside ]]; then
  [[ -x $agent_bin ]] || { echo "provision_memory: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
  for tool in nginx curl javac jar jlink tar; do
    command -v "$tool" >/dev/null || { echo "provision_memory: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  # Private network and files: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" env KVR_AGENT_BIN="$agent_bin" bash "$0" "$settle" --inside
fi

work=$(mktemp -d)
cleanup() {
  kill -TERM "${agent_pid-}" "${nginx_pid-}" 2>/dev/null || true
  pkill -TERM -P "${agent_pid-0}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The artifact tree: the fixture server and a Java runtime with one top folder.
root=$work/artifacts
bash "$repo/tests/fixtures/mcserver/build.sh" "$root/minecraft/paper/$version" >&2
jlink --add-modules java.base,java.management --strip-debug --no-header-files --no-man-pages \
  --output "$work/jdk/jdk-17-min"
mkdir -p "$root/java"
tar -czf "$root/java/jdk-17.tar.gz" -C "$work/jdk" jdk-17-min

mkdir -p "$work/temp"
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" &
nginx_pid=$!

KVR_AGENT_LISTEN=127.0.0.1:$agent_port KVR_ARTIFACT_BASE_URL=http://127.0.0.1:$nginx_port/ \
  "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!

source "$repo/bench/lib.sh"  # wait_for
# Fails the bench with the end of the agent's log.
wait_or_fail() { wait_for "$@" || { tail -n 40 "$work/agent.out" >&2; exit 1; }; }
answers() { [[ $(curl -s --max-time 1 "$1") == "$2" ]]; }
wait_or_fail "agent /health" 10 answers "http://127.0.0.1:$agent_port/health" ok
wait_or_fail "nginx" 10 curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/java/jdk-17.tar.gz"

rss_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }
idle_rss=$(rss_kib VmRSS)

curl -s -o /dev/null -X POST -H 'Content-Type: application/json' "http://127.0.0.1:$agent_port/config" --data \
  "{\"vmid\":5001,\"container_type\":\"game\",\"game\":\"minecraft\",\"variant\":\"paper\",\"version\":\"$version\",\
\"world\":\"world\",\"ports\":[$game_port],\"artifact_path\":\"minecraft/paper/$version/server.jar\",\
\"java_path\":\"/java/jdk-17.tar.gz\",\"memory_mb\":256}"
running() {
  local s
  s=$(curl -s --max-time 2 "http://127.0.0.1:$agent_port/status")
  [[ $s == *'"state":"running"'* && $s == *'"ready":true'* && $s == *'"operationInProgress":false'* ]]
}
wait_or_fail "a running, ready server" 180 running
ready_rss=$(rss_kib VmRSS)
sleep "$settle"
settled_rss=$(rss_kib VmRSS)
peak_rss=$(rss_kib VmHWM)
threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$agent_pid/status")

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo "agent VmRSS: idle $(mib "$idle_rss"), at ready $(mib "$ready_rss"), after ${settle}s $(mib "$settled_rss")" \
  "(peak VmHWM $(mib "$peak_rss"), $threads threads)"
echo "largest mappings after ${settle}s (Rss kB, Private_Dirty kB, mapping):"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; next }
  $1 == "Rss:" { rss[name] += $2 }
  $1 == "Private_Dirty:" { dirty[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d %8d  %s\n", rss[n], dirty[n], n }
' "/proc/$agent_pid/smaps" | sort -rn | head -n 15
