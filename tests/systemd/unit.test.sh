#!/usr/bin/env bash
# tests/systemd/unit.test.sh [DEB]: the Debian package under a real systemd
# (as root), in a box of tests/systemd/box. Builds nothing: DEB defaults to
# the package tests/packaging/run leaves in build/dist.
#
# dpkg installs the package and its postinst enables and starts the unit;
# the agent answers /health; systemd reads the unit's type, kill mode and
# start limit as meant, and counts the agent as started only once it has
# said READY=1 (an agent that cannot listen is restarted and never active);
# `systemctl restart` gives a new main process that answers as soon as the
# restart returns, and shows what becomes of a child of the agent (a server
# started with POST /start); a SIGKILL is restarted by Restart=; `systemctl
# stop` stops it; dpkg -r stops and disables it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
box=$repo/tests/systemd/box
cache=${KVR_TEST_CACHE:-/var/cache/kvr-tests}/systemd
# How long any one awaited event may take.
bound=${KVR_UNIT_TEST_SECONDS:-60}
unit=kvr-agent.service

# What a child of the agent does when the agent restarts. KillMode=mixed
# sends SIGTERM to the agent alone, then SIGKILL to what is left of its
# cgroup; a child the agent started itself sees the hang-up of its terminal
# when the agent has closed it, or dies of the SIGKILL (a hang-up it caught
# is reported), and is gone. Once a holder keeps the server across agent
# restarts, this becomes "alive".
child_after_restart="gone"

say() { echo "unit: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# expect_eq WHAT GOT WANT
expect_eq() { [[ $2 == "$3" ]] || fail "$1: got $(printf %q "$2"), want $(printf %q "$3")"; }
in_box() { "$box" run "$dir" "$@"; }
# wait_for WHAT CMD...: CMD until it succeeds, for at most $bound seconds.
wait_for() {
  local what=$1 deadline=$((SECONDS + bound))
  shift
  until "$@"; do
    (( SECONDS < deadline )) || fail "$what: not within ${bound}s"
    sleep 0.2
  done
}

if (( $# )); then
  deb=$1
else
  debs=("$repo"/build/dist/kvr-agent_*_amd64.deb)
  if (( ${#debs[@]} != 1 )) || [[ ! -f ${debs[0]} ]]; then
    fail "want one package in build/dist (tests/packaging/run builds it); found: ${debs[*]}"
  fi
  deb=${debs[0]}
fi
[[ -f $deb ]] || fail "$deb: no such package"

# The box's root carries what the package depends on: dpkg -i installs
# nothing else, and the box has no network.
# debootstrap takes real packages only: a name that some package only
# provides (trixie's libcurl4t64 provides libcurl4) becomes the installed
# package that provides it; the package was built against it.
real_package() {
  local name=$1 provider
  if dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^ii'; then
    echo "$name"
    return
  fi
  provider=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' | awk -F'|' -v want="$name" '
    $1 ~ /^ii/ {
      n = split($3, p, ",")
      for (i = 1; i <= n; i++) {
        sub(/^ +/, "", p[i]); sub(/[ (:].*/, "", p[i])
        if (p[i] == want) { print $2; exit }
      }
    }')
  echo "${provider:-$name}"
}
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:.*//; s/[[:space:]]//g' |
  sed '/^$/d' | while read -r name; do real_package "$name"; done | paste -sd, -)

mkdir -p "$cache"
dir=$(mktemp -d "$cache/unit-XXXXXX")
finish() {
  local status=$?
  if (( status != 0 )); then
    in_box journalctl -u "$unit" --no-pager -n 60 >&2 2>/dev/null || true
  fi
  "$box" stop "$dir" || status=1
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
started=$SECONDS
"$box" start --packages "$depends" "$dir" >/dev/null

# ---- install: the postinst enables and starts the unit ----
in_box mkdir -p /root/pkg
"$box" copy "$dir" "$deb" /root/pkg
in_box dpkg -i "/root/pkg/$(basename "$deb")" >/dev/null
expect_eq "is-enabled after dpkg -i" "$(in_box systemctl is-enabled "$unit")" enabled

state() { in_box systemctl show -p ActiveState,SubState "$unit" | paste -sd' ' -; }
is_running() { [[ $(state) == "ActiveState=active SubState=running" ]]; }
# The process's cgroup in the unified hierarchy (the box's namespace).
cgroup_of() { in_box sed -n 's/^0:://p' "/proc/$1/cgroup"; }
main_pid() { in_box systemctl show -p MainPID --value "$unit"; }
port=$(in_box systemctl show -p Environment --value "$unit" | tr ' ' '\n' | sed -n 's/^KVR_AGENT_PORT=//p')
[[ $port =~ ^[0-9]+$ ]] || fail "no KVR_AGENT_PORT in the unit's environment"
health() { in_box curl -fsS --max-time 5 "http://127.0.0.1:$port/health" 2>/dev/null; }
answers() { [[ $(health) == ok ]]; }

wait_for "active/running after dpkg -i" is_running
wait_for "/health after dpkg -i" answers
first=$(main_pid)
# systemd tracks the agent in the unit's own cgroup.
expect_eq "the agent's cgroup" "$(cgroup_of "$first")" "/system.slice/$unit"
say "installed: active/running, MainPID $first, /health ok on port $port"

# ---- the unit as systemd reads it ----
expect_eq "the unit's settings" \
  "$(in_box systemctl show -p Type,KillMode,NotifyAccess,StartLimitIntervalUSec "$unit" | sort | paste -sd' ' -)" \
  "KillMode=mixed NotifyAccess=main StartLimitIntervalUSec=0 Type=notify"

# ---- active only once ready ----
# With the port taken (a listening socket unit), each agent exits before it
# says READY=1: systemd restarts it again and again and never counts it as
# active. A simple unit would be active from each fork on.
entered() { in_box systemctl show -p ActiveEnterTimestampMonotonic --value "$unit"; }
restarts() { in_box systemctl show -p NRestarts --value "$unit"; }
active_since=$(entered)
in_box systemctl stop "$unit"
in_box systemd-run --quiet --unit=kvr-port-taker --socket-property=ListenStream="$port" /bin/true
restarts_before=$(restarts)
in_box systemctl start --no-block "$unit"
retried() { (( $(restarts) >= restarts_before + 2 )); }
wait_for "two restarts of an agent that cannot listen" retried
expect_eq "entered active while the port was taken" "$(entered)" "$active_since"
[[ $(state) != "ActiveState=active "* ]] || fail "active without READY=1: $(state)"
in_box systemctl stop kvr-port-taker.socket
wait_for "active/running once the port is free" is_running
answers || fail "active, but /health does not answer"
[[ $(entered) != "$active_since" ]] || fail "active, but no new ActiveEnterTimestamp"
first=$(main_pid)
say "not active while unable to listen ($(restarts) restarts), active once listening: MainPID $first"

# ---- a child of the agent: a game server started by POST /start ----
# A game other than Minecraft runs start.sh in its server folder and is
# running once launched. The child notes its pid, then each signal it gets.
server=/opt/kvr/boxgame/vanilla/world
in_box sh -c "umask 077 && mkdir -p /opt/kvr-agent/config && cat >/opt/kvr-agent/config/payload.json" <<'JSON'
{"vmid":5001,"container_type":"game","game":"boxgame","variant":"vanilla","world":"world"}
JSON
in_box sh -c "mkdir -p $server && cat >$server/start.sh" <<'SH'
#!/bin/bash
sleep infinity &
sleeper=$!
for sig in TERM HUP INT; do
  trap "echo $sig >>/run/box-child.signals; kill $sleeper; exit 0" "$sig"
done
echo $$ >/run/box-child.pid
wait
SH
expect_eq "POST /start" "$(in_box curl -sS --max-time 30 -X POST "http://127.0.0.1:$port/start")" '{"ok": true, "state": "running"}'
child_started() { in_box test -s /run/box-child.pid; }
wait_for "the server's pid file" child_started
child=$(in_box cat /run/box-child.pid)
expect_eq "the server's parent" "$(in_box sed -n 's/^PPid:[[:space:]]*//p' "/proc/$child/status")" "$first"
expect_eq "the server's cgroup" "$(cgroup_of "$child")" "/system.slice/$unit"

# ---- restart: a new main process, answering again ----
in_box systemctl restart "$unit"
# The restart job ends with READY=1, sent once the agent listens.
expect_eq "state as the restart returns" "$(state)" "ActiveState=active SubState=running"
expect_eq "/health as the restart returns" "$(health)" ok
second=$(main_pid)
[[ $second =~ ^[1-9][0-9]*$ && $second != "$first" ]] || fail "MainPID after restart: $second (before: $first)"
in_box test ! -e "/proc/$first" || fail "the old agent ($first) is still there after the restart"
say "restarted: MainPID $first -> $second, /health ok"

# Whatever it became, the child's fate is settled once the restart is done:
# systemd stopped the old cgroup before it started the new agent.
child_fate() {
  local stat
  stat=$(in_box cat "/proc/$child/stat" 2>/dev/null || true)
  # A zombie has ended too; it is reaped by whoever is its parent now.
  if [[ -n $stat && $(awk '{ print $3 }' <<<"${stat##*)}") != Z ]]; then
    echo alive
    return
  fi
  echo gone
}
fate=$(child_fate)
say "the agent's child on restart (KillMode=$(in_box systemctl show -p KillMode --value "$unit")): $fate;" \
  "signals it got: $(in_box sh -c 'paste -sd" " /run/box-child.signals 2>/dev/null' || echo none)"
expect_eq "the agent's child after systemctl restart" "$fate" "$child_after_restart"

# ---- a killed agent comes back (Restart=) ----
restarts=$(in_box systemctl show -p NRestarts --value "$unit")
in_box systemctl kill -s KILL "$unit"
replaced() { local p; p=$(main_pid); [[ $p != 0 && $p != "$second" ]] && is_running; }
wait_for "a new agent after SIGKILL" replaced
expect_eq "NRestarts after SIGKILL" "$(in_box systemctl show -p NRestarts --value "$unit")" "$((restarts + 1))"
wait_for "/health after SIGKILL" answers
say "killed: brought back as MainPID $(main_pid), /health ok"

# ---- stop ----
in_box systemctl stop "$unit"
expect_eq "state after stop" "$(state)" "ActiveState=inactive SubState=dead"
expect_eq "MainPID after stop" "$(main_pid)" 0
status=0
in_box curl -sS --max-time 5 "http://127.0.0.1:$port/health" >/dev/null 2>&1 || status=$?
expect_eq "curl /health after stop (7: connection refused)" "$status" 7
say "stopped: inactive/dead, nothing on port $port"

# ---- removal: the prerm stops and disables a running agent ----
in_box systemctl start "$unit"
wait_for "active/running before dpkg -r" is_running
in_box dpkg -r kvr-agent >/dev/null
expect_eq "the unit after dpkg -r" "$(in_box systemctl show -p LoadState,ActiveState "$unit" | paste -sd' ' -)" \
  "LoadState=not-found ActiveState=inactive"
[[ -z $(in_box find /etc/systemd/system -name "$unit") ]] || fail "dpkg -r left the unit enabled"
say "removed: stopped, disabled, unit gone"

say "all checks passed in $((SECONDS - started))s"
