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
# restart returns. A server started with POST /start runs under its holder
# in kvr-holders.slice and keeps its pid and a client's TCP connection
# through a restart, a SIGKILL of the agent (restarted by Restart=), a
# self-update, a rollback by the update's guard and `systemctl stop` of the
# agent, each new agent adopting it; `systemctl stop` of the agent and the
# slice stops it. dpkg -r stops and disables the agent.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
box=$repo/tests/systemd/box
cache=${KVR_TEST_CACHE:-/var/cache/kvr-tests}/systemd
# How long any one awaited event may take.
bound=${KVR_UNIT_TEST_SECONDS:-60}
unit=kvr-agent.service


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
artifact_server=
finish() {
  local status=$?
  [[ -z $artifact_server ]] || kill "$artifact_server" 2>/dev/null || true
  if (( status != 0 )); then
    in_box journalctl -u "$unit" --no-pager -n 60 >&2 2>/dev/null || true
    in_box sh -c 'ls -la /opt/kvr-agent /opt/kvr-agent/releases/* /opt/kvr-agent/state' >&2 2>/dev/null || true
    in_box journalctl --no-pager -n 80 --grep 'guard|rolling|probe|kvr-agent-' >&2 2>/dev/null || true
    in_box sh -c 'grep -h "\[update\]" /opt/kvr-agent/logs/*.log | tail -20' >&2 2>/dev/null || true
  fi
  "$box" stop "$dir" || status=1
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
started=$SECONDS
box_pid=$("$box" start --packages "$depends" "$dir")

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

# ---- an artifact server on the box's loopback, for the self-updates ----
# The host's node in the box's network namespace; the files are the host's.
artifacts=$dir/artifacts
stamped=$repo/build/e2e-agents
for v in 1.1.0 1.2.0; do [[ -x $stamped/kvr-agent-$v ]] || fail "$stamped/kvr-agent-$v missing: build the kvr-agent-* targets"; done
# 1.2.0 is good; "1.3.0" is the 1.1.0 agent, so the guard finds the wrong
# version on /version and rolls it back.
for pair in 1.2.0:1.2.0 1.3.0:1.1.0; do
  v=${pair%%:*} from=${pair##*:}
  mkdir -p "$artifacts/agents/$v"
  cp "$stamped/kvr-agent-$from" "$artifacts/agents/$v/kvr-agent"
  (cd "$artifacts/agents/$v" && sha256sum kvr-agent >kvr-agent.sha256)
done
# manifest STABLE: the manifest naming STABLE as the stable version.
manifest() {
  printf '{"schema_version":1,"latest":"%s","min_supported":"0.0.0","channels":{"stable":"%s"},"artifacts":{' "$1" "$1"
  printf '"1.2.0":{"linux_amd64":{"binary":"1.2.0/kvr-agent","sha256":"1.2.0/kvr-agent.sha256"}},'
  printf '"1.3.0":{"linux_amd64":{"binary":"1.3.0/kvr-agent","sha256":"1.3.0/kvr-agent.sha256"}}}}'
}
nsenter -t "$box_pid" -n node -e '
  const http = require("http"), fs = require("fs"), path = require("path");
  const root = process.argv[1];
  http.createServer((req, res) => {
    const file = path.join(root, path.normalize(req.url).replace(/^\/+/, ""));
    fs.readFile(file, (err, body) => { res.writeHead(err ? 404 : 200); res.end(err ? "" : body); });
  }).listen(8099, "127.0.0.1");' "$artifacts" &
artifact_server=$!
in_box mkdir -p /etc/systemd/system/$unit.d
in_box sh -c "cat >/etc/systemd/system/$unit.d/artifacts.conf" <<'CONF'
[Service]
Environment=KVR_ARTIFACT_BASE_URL=http://127.0.0.1:8099
CONF
in_box systemctl daemon-reload
in_box systemctl restart "$unit"
wait_for "/health with the artifact server set" answers

# ---- a game server started by POST /start, with a client connected ----
# A game other than Minecraft runs start.sh in its server folder and is
# running once launched: here a TCP echo server (perl is in every Debian
# root) that notes its pid and every signal it gets.
server=/opt/kvr/boxgame/vanilla/world
in_box sh -c "umask 077 && mkdir -p /opt/kvr-agent/config && cat >/opt/kvr-agent/config/payload.json" <<'JSON'
{"vmid":5001,"container_type":"game","game":"boxgame","variant":"vanilla","world":"world"}
JSON
in_box sh -c "mkdir -p $server && cat >$server/start.sh" <<'SH'
#!/bin/bash
echo $$ >/run/box-child.pid
exec perl -MIO::Socket::INET -e '
  $SIG{$_} = eval "sub { open my \$f, q(>>), q(/run/box-child.signals); print \$f qq($_\\n); exit 0 }" for qw(TERM HUP INT);
  my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1:25599", Listen => 1, ReuseAddr => 1) or die "listen: $!";
  while (my $c = $l->accept) { while (my $line = <$c>) { print $c $line } }'
SH
expect_eq "POST /start" "$(in_box curl -sS --max-time 30 -X POST "http://127.0.0.1:$port/start")" '{"ok": true, "state": "running"}'
child_started() { in_box test -s /run/box-child.pid; }
wait_for "the server's pid file" child_started
child=$(in_box cat /run/box-child.pid)
holder=$(in_box sed -n 's/^PPid:[[:space:]]*//p' "/proc/$child/status")
expect_eq "the server's parent" "$(in_box cat "/proc/$holder/comm")" kvr-holder
# A dash in a slice name nests it: kvr-holders.slice sits in kvr.slice.
[[ $(cgroup_of "$child") =~ ^/kvr\.slice/kvr-holders\.slice/run-[^/]+\.scope$ ]] || fail "the server's cgroup: $(cgroup_of "$child")"
# The client sends a numbered line every 0.1 s and notes each echo; a lost
# connection ends it with "lost".
in_box sh -c 'nohup perl -MIO::Socket::INET -e '"'"'
  $| = 1; my $s = IO::Socket::INET->new("127.0.0.1:25599") or die "connect: $!";
  for (my $n = 1;; $n++) { print $s "ping $n\n"; my $r = <$s>; if (!defined $r) { print "lost\n"; exit 1 } print "pong $n\n"; select undef, undef, undef, 0.1 }
'"'"' >/run/box-client.log 2>&1 &'
pongs() { in_box sh -c 'grep -c ^pong /run/box-client.log || true'; }
# still_served WHAT: the same server process, adopted and running, and the
# client's echoes going on after WHAT.
still_served() {
  local what=$1 before
  in_box test -d "/proc/$child" || fail "$what: the server ($child) is gone"
  adopted() {
    local got
    got=$(in_box curl -fsS --max-time 5 "http://127.0.0.1:$port/status" 2>/dev/null) || return 1
    [[ $got =~ \"processRunning\":\ ?true && $got =~ \"state\":\ ?\"running\" ]]
  }
  wait_for "$what: /status running with the server" adopted
  before=$(pongs)
  more() { (( $(pongs) > before )); }
  wait_for "$what: the client's echoes" more
  ! in_box grep -q lost /run/box-client.log || fail "$what: the client lost its connection"
  in_box test ! -s /run/box-child.signals || fail "$what: the server got $(in_box cat /run/box-child.signals)"
}
first_pongs() { (( $(pongs) > 0 )); }
wait_for "the client's first echo" first_pongs
say "server $child under holder $holder in $(cgroup_of "$child"), client connected"

# ---- restart: a new main process, answering again, the server kept ----
in_box systemctl restart "$unit"
# The restart job ends with READY=1, sent once the agent listens.
expect_eq "state as the restart returns" "$(state)" "ActiveState=active SubState=running"
expect_eq "/health as the restart returns" "$(health)" ok
second=$(main_pid)
[[ $second =~ ^[1-9][0-9]*$ && $second != "$first" ]] || fail "MainPID after restart: $second (before: $first)"
in_box test ! -e "/proc/$first" || fail "the old agent ($first) is still there after the restart"
still_served "systemctl restart"
say "restarted: MainPID $first -> $second, server $child kept and adopted"

# ---- a killed agent comes back (Restart=) ----
restarts=$(in_box systemctl show -p NRestarts --value "$unit")
in_box systemctl kill -s KILL "$unit"
replaced() { local p; p=$(main_pid); [[ $p != 0 && $p != "$second" ]] && is_running; }
wait_for "a new agent after SIGKILL" replaced
expect_eq "NRestarts after SIGKILL" "$(in_box systemctl show -p NRestarts --value "$unit")" "$((restarts + 1))"
wait_for "/health after SIGKILL" answers
still_served "SIGKILL of the agent"
say "killed: brought back as MainPID $(main_pid), server $child kept"

# ---- self-update, then a rollback by the guard ----
version() { in_box curl -fsS --max-time 5 "http://127.0.0.1:$port/version" 2>/dev/null; }
# update STABLE: publishes STABLE and applies it.
update() {
  manifest "$1" >"$artifacts/agents/manifest.json"
  local reply
  reply=$(in_box curl -sS --max-time 60 -X POST "http://127.0.0.1:$port/agent/update")
  [[ $reply =~ \"status\":\ ?\"updated\" ]] || fail "update to $1: $reply"
}
running_version() { [[ $(version) =~ \"version\":\ ?\"v?${want//./\\.}\" ]]; }
update 1.2.0
want=1.2.0 wait_for "the agent 1.2.0 after the update" running_version
still_served "the self-update to 1.2.0"
say "updated to 1.2.0: server $child kept"
update 1.3.0
want=1.1.0 wait_for "the release published as 1.3.0 running" running_version
still_served "the self-update to the bad release"
# The guard asks the new agent after its delay, finds the wrong version and
# starts the previous release again.
rolled_back() {
  [[ $(in_box curl -fsS --max-time 5 "http://127.0.0.1:$port/agent/update/status" 2>/dev/null) =~ \"rejected\":\ ?\"1\.3\.0\" ]] &&
    want=1.2.0 running_version
}
bound=$((bound + 60)) wait_for "the guard's rollback to 1.2.0" rolled_back
still_served "the guard's rollback"
say "rolled back to 1.2.0 by the guard: server $child kept"

# ---- stop: the agent only ----
in_box systemctl stop "$unit"
expect_eq "state after stop" "$(state)" "ActiveState=inactive SubState=dead"
expect_eq "MainPID after stop" "$(main_pid)" 0
status=0
in_box curl -sS --max-time 5 "http://127.0.0.1:$port/health" >/dev/null 2>&1 || status=$?
expect_eq "curl /health after stop (7: connection refused)" "$status" 7
in_box test -d "/proc/$child" || fail "the server ($child) went with the agent's stop"
before=$(pongs)
more() { (( $(pongs) > before )); }
wait_for "the client's echoes with the agent stopped" more
say "stopped: inactive/dead, nothing on port $port, server $child still serving"

# ---- stopping everything: the agent and the slice ----
in_box systemctl start "$unit"
still_served "a start after the stop"
in_box systemctl stop "$unit" kvr-holders.slice
gone() { ! in_box test -d "/proc/$child"; }
wait_for "the server gone after stopping the slice" gone
expect_eq "the slice after its stop" "$(in_box systemctl show -p ActiveState --value kvr-holders.slice)" inactive
say "stopped everything: the agent and server $child"

# ---- removal: the prerm stops and disables a running agent ----
in_box systemctl start "$unit"
wait_for "active/running before dpkg -r" is_running
in_box dpkg -r kvr-agent >/dev/null
expect_eq "the unit after dpkg -r" "$(in_box systemctl show -p LoadState,ActiveState "$unit" | paste -sd' ' -)" \
  "LoadState=not-found ActiveState=inactive"
[[ -z $(in_box find /etc/systemd/system -name "$unit") ]] || fail "dpkg -r left the unit enabled"
say "removed: stopped, disabled, unit gone"

say "all checks passed in $((SECONDS - started))s"
