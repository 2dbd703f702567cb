#!/usr/bin/env bash
# Fleet: 200 agents on one machine, each in its own network and mount
# namespace with its own /opt and /tmp and a stand-in game server
# (bench/standin), all on one bridge inside the sandbox. Prints the time until
# every agent listens and until every one answers /ready after a /start, the
# agents' resident memory (sum of VmRSS and of Pss), and their CPU time and
# wake-ups over an idle minute.
#
#   bench/fleet.sh            (expects build/kvr-agent and build/bench/mc_standin;
#                              KVR_AGENT_BIN, KVR_STANDIN_BIN override; builds nothing)
#   FLEET_AGENTS=20 FLEET_IDLE_SECONDS=10 bench/fleet.sh   a smaller, shorter try
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
agent_bin=${KVR_AGENT_BIN:-$repo/build/kvr-agent}
standin=${KVR_STANDIN_BIN:-$repo/build/bench/mc_standin}
count=${FLEET_AGENTS:-200}
idle_seconds=${FLEET_IDLE_SECONDS:-60}
work=/mnt/kvr-fleet  # the sandbox's scratch tmpfs: the agents' namespaces see it too
source "$repo/bench/lib.sh"

# ---- one agent, as the first process of its own namespaces ----
if [[ ${1-} == --agent ]]; then
  i=$2
  mount -t tmpfs -o mode=0755 kvr-fleet /opt
  mount -t tmpfs -o mode=1777 kvr-fleet /tmp
  install_standin_server "" "$standin" $((7000 + i))
  # The outer side moves our end of the veth pair in once it sees the namespace.
  wait_for "eth0 in agent $i" 30 ip link show eth0 >/dev/null 2>&1
  ip link set lo up
  ip addr add "10.77.1.$i/16" dev eth0
  ip link set eth0 up
  exec env KVR_AGENT_LISTEN=:18888 "$agent_bin" >"$work/agent-$i.out" 2>&1
fi

if [[ ${1-} != --inside ]]; then
  for bin in "$agent_bin" "$standin"; do
    [[ -x $bin ]] || { echo "fleet: no $bin: cmake --build build --target kvr-agent mc_standin" >&2; exit 1; }
  done
  ((count >= 1 && count <= 250)) || { echo "fleet: FLEET_AGENTS must be 1 to 250" >&2; exit 1; }
  for tool in curl ip unshare; do
    command -v "$tool" >/dev/null || { echo "fleet: $tool not found: run scripts/setup" >&2; exit 1; }
  done
  exec "$repo/tests/sandbox/run" env KVR_AGENT_BIN="$agent_bin" KVR_STANDIN_BIN="$standin" \
    FLEET_AGENTS="$count" FLEET_IDLE_SECONDS="$idle_seconds" bash "$0" --inside
fi

# ---- the sandbox: the bridge, the agents, the measurements ----
mkdir -p "$work"
declare -a pids=()
cleanup() {
  ((${#pids[@]})) && kill -TERM "${pids[@]}" 2>/dev/null
  wait 2>/dev/null || true  # the sandbox ends the stand-ins and anything left
}
trap cleanup EXIT

ip link add kvrbr0 type bridge
ip addr add 10.77.0.1/16 dev kvrbr0
ip link set kvrbr0 up

own_net=$(readlink /proc/self/ns/net)
in_own_net() { [[ -e /proc/$1/ns/net && $(readlink "/proc/$1/ns/net") != "$own_net" ]]; }
now_ms() { date +%s%3N; }

t0=$(now_ms)
for ((i = 1; i <= count; i++)); do
  unshare --net --mount --propagation private -- bash "$0" --agent "$i" &
  pid=$!
  pids+=("$pid")
  wait_for "the namespace of agent $i" 10 in_own_net "$pid"
  ip link add "kvf$i" type veth peer name eth0 netns "$pid"
  ip link set "kvf$i" master kvrbr0 up
done
t_launched=$(now_ms)

urls() { local i; for ((i = 1; i <= count; i++)); do echo "http://10.77.1.$i:18888$1"; done; }
# answering PATH STATUS: how many agents answer PATH with STATUS, all asked at once.
answering() {
  local args=() url
  while read -r url; do args+=(-o /dev/null "$url"); done < <(urls "$1")
  curl -s -Z --parallel-max 250 --max-time 5 -w '%{http_code}\n' "${args[@]}" 2>/dev/null | grep -c "^$2\$" || true
}
all_answer() { [[ $(answering "$1" "$2") == "$count" ]]; }
wait_for "all agents listening" 120 all_answer /health 200 || { tail -n 5 "$work"/agent-*.out >&2; exit 1; }
t_listening=$(now_ms)

# /start waits for readiness; all at once, as a host rebooting its containers would.
start_args=()
while read -r url; do start_args+=(-o /dev/null "$url"); done < <(urls /start)
t_start=$(now_ms)
started=$(curl -s -Z --parallel-max 250 --max-time 90 -X POST -w '%{http_code}\n' "${start_args[@]}" 2>/dev/null | grep -c '^200$' || true)
wait_for "all agents ready" 120 all_answer /ready 200 || { echo "fleet: $(answering /ready 200) of $count ready" >&2; exit 1; }
t_ready=$(now_ms)

# Everything quiet for a moment before the idle minute: nobody talks to the
# agents from here on, and the stand-ins print nothing.
sleep 5
schedstat_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }'; }
sample() {  # prints: ticks schedstat_ns wakeups
  local pid t=0 n=0 w=0
  for pid in "${pids[@]}"; do
    t=$((t + $(proc_ticks "$pid"))) n=$((n + $(schedstat_ns "$pid"))) w=$((w + $(wakeups "$pid")))
  done
  echo "$t $n $w"
}
read -r ticks0 ns0 wake0 < <(sample)
s0=$(now_ms)
sleep "$idle_seconds"
read -r ticks1 ns1 wake1 < <(sample)
s1=$(now_ms)

rss=0 pss=0 threads=0 standin_rss=0 alive=0
for pid in "${pids[@]}"; do
  [[ -e /proc/$pid ]] || continue
  alive=$((alive + 1))
  rss=$((rss + $(proc_kib "$pid" VmRSS)))
  pss=$((pss + $(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup")))
  threads=$((threads + $(proc_threads "$pid")))
  for child in $(cat /proc/"$pid"/task/*/children); do
    standin_rss=$((standin_rss + $(proc_kib "$child" VmRSS)))
  done
done

hz=$(getconf CLK_TCK)
window=$(((s1 - s0)))
echo
echo "fleet: $count agents, one network and mount namespace each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %s\n' "agents alive at the end" "$alive of $count"
printf '%-44s %.1f s\n' "launch of all namespaces" "$(awk -v a="$t0" -v b="$t_launched" 'BEGIN { print (b - a) / 1000 }')"
printf '%-44s %.1f s\n' "first launch to all listening (/health)" "$(awk -v a="$t0" -v b="$t_listening" 'BEGIN { print (b - a) / 1000 }')"
printf '%-44s %.1f s (%s of %s /start replies 200)\n' "/start to all answering /ready" \
  "$(awk -v a="$t_start" -v b="$t_ready" 'BEGIN { print (b - a) / 1000 }')" "$started" "$count"
printf '%-44s %.1f s\n' "first launch to all answering /ready" "$(awk -v a="$t0" -v b="$t_ready" 'BEGIN { print (b - a) / 1000 }')"
printf '%-44s %s MiB (%s MiB each)\n' "agents' VmRSS, sum" "$(mib "$rss")" "$(mib $((rss / alive)))"
printf '%-44s %s MiB (%s MiB each)\n' "agents' Pss, sum (shared pages split)" "$(mib "$pss")" "$(mib $((pss / alive)))"
printf '%-44s %s MiB\n' "stand-in servers' VmRSS, sum (not counted)" "$(mib "$standin_rss")"
printf '%-44s %s (%s each)\n' "agents' threads" "$threads" "$((threads / alive))"
awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v n=$((ns1 - ns0)) -v w=$((wake1 - wake0)) -v ms="$window" -v c="$count" 'BEGIN {
  printf "%-44s %.3f s by /proc stat, %.4f s by schedstat = %.3f%% of one core (goal < 1%%)\n",
    "idle CPU of all agents over " ms / 1000 " s", t / hz, n / 1e9, 100 * n / 1e9 / (ms / 1000)
  printf "%-44s %d (%.2f per agent per second)\n", "voluntary context switches in that window", w, w / c / (ms / 1000)
}'
