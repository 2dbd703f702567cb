# Helpers shared by the benches of bench/ (sourced, not run).

# wait_for WHAT SECONDS COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails the bench when SECONDS pass first.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "bench: $what not within ${limit}s" >&2
      return 1
    fi
    sleep 0.1
  done
}

# answers_ok PORT: 127.0.0.1:PORT answers /health with "ok".
answers_ok() { [[ $(curl -s --max-time 1 "http://127.0.0.1:$1/health") == ok ]]; }

# proc_kib PID KEY: a "KEY: N kB" line of /proc/PID/status, in KiB.
proc_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
proc_threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"; }
proc_fds() { local fds=("/proc/$1/fd/"*); echo "${#fds[@]}"; }
# CPU time (user + system) of PID and its ended threads, in clock ticks.
proc_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# install_standin_server DIR STANDIN VMID: a stored Paper configuration whose
# install the agent takes as complete, with the stand-in game server
# (bench/standin) at the Java runtime's place, so /start runs it under the
# agent's terminal. DIR is the root the agent's fixed paths live under ("" for
# the real /opt).
install_standin_server() {
  local root=$1 standin=$2 vmid=$3
  local server=$root/opt/kvr/minecraft/paper/world
  mkdir -p "$root/opt/kvr-agent/config" "$root/opt/kvr/runtime" "$server/world/region"
  echo "{\"vmid\":$vmid,\"container_type\":\"game\",\"game\":\"minecraft\",\"variant\":\"paper\",\"version\":\"1.21.1\",\
\"world\":\"world\",\"ports\":[25565],\"memory_mb\":256}" >"$root/opt/kvr-agent/config/payload.json"
  ln -sfn "$standin" "$root/opt/kvr/runtime/java"
  : >"$server/server.jar"
  echo "eula=true" >"$server/eula.txt"
  printf 'server-port=25565\nlevel-name=world\nmotd=stand-in\n' >"$server/server.properties"
  printf '#!/bin/bash\nexec /opt/kvr/runtime/java -jar server.jar nogui\n' >"$server/start.sh"
  chmod 755 "$server/start.sh"
}
