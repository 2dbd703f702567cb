#!/usr/bin/env bash
# File transfers: downloads and uploads through the agent's file routes
# against nginx moving the same bytes, both on loopback in a private sandbox,
# measured with curl. Prints MB/s for both, the agent/nginx ratio, and the
# agent's resident memory above idle during each direction.
#
#   bench/files.sh            (expects a release build at build/kvr-agent;
#                              KVR_AGENT_BIN overrides; builds nothing)
#   BENCH_ROUNDS=5 bench/files.sh   rounds per server and direction (default 3)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
source "$repo/bench/lib.sh"
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
rounds=${BENCH_ROUNDS:-3}
agent_port=18891
nginx_port=18892
gib=$((1024 * 1024 * 1024))
# The largest upload the agent takes (a jar in mods); four of them make up
# the gigabyte each server receives.
jar=262144000
uploads=4

if [[ ${1-} != --inside ]]; then
  [[ -x $agent_bin ]] || { echo "files bench: no agent at $agent_bin: build the release tree first" >&2; exit 1; }
  for tool in nginx curl; do
    command -v "$tool" >/dev/null || { echo "files bench: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  # Private network and files: loopback only, nothing left behind.
  exec "$repo/tests/sandbox/run" bash "$0" --inside
fi

work=$(mktemp -d)  # the sandbox's tmpfs
cleanup() {
  kill -TERM "${agent_pid-}" "${nginx_pid-}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The agent's tree: a game container whose server directory holds the file
# to download and a mods folder to upload into.
tree=/opt/kvr/minecraft/paper/world
mkdir -p /opt/kvr-agent/config "$tree/mods" "$work/put"
echo '{"vmid":9001,"container_type":"game","game":"minecraft","variant":"paper","world":"world"}' \
  >/opt/kvr-agent/config/payload.json
# Real pages, not a sparse file: both servers send what a disk-backed file
# in the page cache would give them. nginx serves the same file.
head -c "$gib" /dev/zero >"$tree/download.bin"
head -c "$jar" /dev/urandom >"$work/upload.jar"

KVR_AGENT_LISTEN=127.0.0.1:$agent_port "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!

# nginx as a file server would be set up: sendfile for downloads; PUT
# through the DAV module, which takes the body into its client-body
# temporary file and renames it into place, as the agent's upload does.
# Its workers run as root here, like the agent, to write where it does.
cat >"$work/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_max_body_size 2g;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /health { return 200 "ok"; }
    location /download.bin { root $tree; }
    location /put/ { root $work; dav_methods PUT; }
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" -g 'daemon off;' &
nginx_pid=$!

# Both must answer "ok" before anything is measured (within 10 s).
for port in $agent_port $nginx_port; do
  wait_for "127.0.0.1:$port to answer" 10 answers_ok "$port" || {
    cat "$work/agent.out" "$work/nginx.err" >&2 || true
    exit 1
  }
done

# Resets VmHWM to the current VmRSS, so that it then gives the peak of what follows.
reset_peak() { echo 5 >"/proc/$agent_pid/clear_refs"; }

agent_url=http://127.0.0.1:$agent_port
nginx_url=http://127.0.0.1:$nginx_port

# Each prints the bytes per second of one transfer and fails on a bad reply.
download() {
  local out
  out=$(curl -sS --fail --max-time 300 -o /dev/null -w '%{size_download} %{speed_download}' "$1")
  [[ ${out%% *} == "$gib" ]] || { echo "files bench: $1 sent ${out%% *} bytes" >&2; return 1; }
  echo "${out##* }"
}
# A gigabyte in four uploads of the largest jar; the rate over all four.
upload() {
  local kind=$1 start end i
  start=$(date +%s.%N)
  for ((i = 0; i < uploads; i++)); do
    if [[ $kind == agent ]]; then
      curl -sS --fail --max-time 300 -o /dev/null -F "file=@$work/upload.jar" \
        "$agent_url/game/files/upload?path=mods/bench.jar&overwrite=true" || return 1
    else
      curl -sS --fail --max-time 300 -o /dev/null -T "$work/upload.jar" "$nginx_url/put/bench.jar" || return 1
    fi
  done
  end=$(date +%s.%N)
  awk -v b=$((jar * uploads)) -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", b / (e - s) }'
}

sleep 1
idle_rss=$(proc_kib "$agent_pid" VmRSS)
declare -A best=()
peak_down=0 peak_up=0
# Alternating rounds, so that a burst of load elsewhere on the machine hits
# both servers alike; the best round of each counts.
for ((round = 1; round <= rounds; round++)); do
  for kind in agent nginx; do
    [[ $kind == agent ]] && reset_peak
    url=$agent_url/game/files/download?path=download.bin
    [[ $kind == nginx ]] && url=$nginx_url/download.bin
    rate=$(download "$url") || exit 1
    [[ $kind == agent ]] && { p=$(proc_kib "$agent_pid" VmHWM); (( p > peak_down )) && peak_down=$p; }
    echo "round $round: $kind download $(awk -v r="$rate" 'BEGIN { printf "%.0f", r / 1e6 }') MB/s" >&2
    (( ${rate%.*} > ${best[$kind-down]:-0} )) && best[$kind-down]=${rate%.*}

    [[ $kind == agent ]] && reset_peak
    rate=$(upload "$kind") || { cat "$work/nginx.err" >&2; exit 1; }
    [[ $kind == agent ]] && { p=$(proc_kib "$agent_pid" VmHWM); (( p > peak_up )) && peak_up=$p; }
    echo "round $round: $kind upload $(awk -v r="$rate" 'BEGIN { printf "%.0f", r / 1e6 }') MB/s" >&2
    (( rate > ${best[$kind-up]:-0} )) && best[$kind-up]=$rate
  done
done

cmp -s "$work/upload.jar" "$tree/mods/bench.jar" || { echo "files bench: the agent stored other bytes" >&2; exit 1; }
cmp -s "$work/upload.jar" "$work/put/bench.jar" || { echo "files bench: nginx stored other bytes" >&2; exit 1; }
kill -0 "$agent_pid" 2>/dev/null || { echo "files bench: the agent died" >&2; cat "$work/agent.out" >&2; exit 1; }

echo
printf '%-28s %12s %12s %13s %8s\n' "" "agent MB/s" "nginx MB/s" "agent/nginx" "goal"
line() {
  local what=$1 a=$2 n=$3 goal=$4
  printf '%-28s %12.0f %12.0f %13.2f %8s\n' "$what" "$(awk -v v="$a" 'BEGIN { print v / 1e6 }')" \
    "$(awk -v v="$n" 'BEGIN { print v / 1e6 }')" "$(awk -v a="$a" -v n="$n" 'BEGIN { print a / n }')" "$goal"
}
line "download 1 GiB" "${best[agent-down]}" "${best[nginx-down]}" ">= 0.9"
line "upload 4 x 250 MiB" "${best[agent-up]}" "${best[nginx-up]}" ">= 0.8"
kib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
echo
echo "agent VmRSS idle $(kib "$idle_rss"); peak above idle: download $(kib $((peak_down - idle_rss))), upload $(kib $((peak_up - idle_rss))) (goal < 2 MiB)"
echo "best of $rounds alternating rounds; curl, both servers and everything else on the machine share its cores"
