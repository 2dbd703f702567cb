#!/usr/bin/env bash
# Checks tests/sandbox/run from the host side: what a command writes inside
# stays inside, the network is loopback only, the repository and the working
# directory stay visible wherever they live, and sandboxes nest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
run=$here/run
repo=$(cd "$here/../.." && pwd -P)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
passed=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}

# --- writes to the fixed paths stay inside ---
probes=(/opt/kvr-sandbox-probe /etc/kvr-sandbox-probe /tmp/kvr-sandbox-probe
  /home/kvr-sandbox-probe /var/log/kvr-sandbox-probe /usr/local/bin/kvr-sandbox-probe)
for p in "${probes[@]}"; do
  if [[ -e $p ]]; then
    echo "host already has $p (left by a broken sandbox?): remove it first" >&2
    exit 1
  fi
done
host_passwd=$(sha256sum /etc/passwd)

writes_inside() {
  "$run" bash -c '
    for p; do echo probe >"$p" && [[ $(cat "$p") == probe ]] || exit 1; done
    useradd --no-create-home kvr-sandbox-probe && getent passwd kvr-sandbox-probe >/dev/null
  ' _ "${probes[@]}"
}
host_untouched() {
  local p
  for p in "${probes[@]}"; do [[ ! -e $p ]] || return 1; done
  [[ $(sha256sum /etc/passwd) == "$host_passwd" ]] && ! getent passwd kvr-sandbox-probe >/dev/null
}
check "writes to /opt /etc /tmp /home /var/log /usr/local/bin and useradd work inside" writes_inside
check "the host saw none of them" host_untouched
# Empty but for the way to the repository, when it lives below one of them.
fresh_dirs() {
  "$run" bash -c '
    find /opt /home /tmp /var/log -xdev -mindepth 1 | while read -r entry; do
      [[ $1 == "$entry" || $1 == "$entry"/* ]] || { echo "left over: $entry"; exit 1; }
    done' _ "$repo"
}
check "/opt, /home, /tmp and /var/log start empty" fresh_dirs
check "test host names resolve to 127.0.0.1" \
  "$run" bash -c '[[ $(getent hosts artifacts.test) == 127.0.0.1* &&
    $(getent hosts artifacts.korvane.internal) == 127.0.0.1* ]]'

# --- network ---
only_loopback_up() {
  local links
  links=$("$run" ip -o link show)
  [[ $(wc -l <<<"$links") == 1 && $links == "1: lo: <"*",UP,"* ]]
}
check "the network has only lo, and it is up" only_loopback_up

# --- process ---
exit_status() {
  local status=0
  "$run" bash -c 'exit 7' || status=$?
  [[ $status == 7 ]]
}
check "the exit status is the command's" exit_status
check "the environment passes through" \
  env KVR_SANDBOX_PROBE=passed "$run" bash -c '[[ $KVR_SANDBOX_PROBE == passed ]]'
check "the command runs in a fresh pid namespace under the sandbox's pid 1" \
  bash -c '[[ $("$1" readlink /proc/self/ns/pid) != "$(readlink /proc/self/ns/pid)" ]] &&
    "$1" grep -q sandbox/run /proc/1/cmdline' _ "$run"

# --- the repository and the working directory ---
check "the repository is visible" "$run" test -f "$repo/tests/sandbox/sandbox_test.sh"
check "the working directory is kept" \
  bash -c 'cd "$1" && [[ $("$2" pwd -P) == "$1" ]]' _ "$repo/tests" "$run"

# A clone under /tmp, run from another directory under /tmp: both must stay
# visible over the fresh /tmp, and nothing else of the host's /tmp.
mkdir -p "$scratch/clone/tests/sandbox" "$scratch/work"
cp "$run" "$scratch/clone/tests/sandbox/run"
touch "$scratch/clone/marker" "$scratch/work/marker" "$scratch/hidden"
clone_visible() {
  (cd "$scratch/work" && "$scratch/clone/tests/sandbox/run" bash -c '
    s=$1
    [[ $(pwd -P) == "$s/work" && -f marker && -f $s/clone/marker && ! -e $s/hidden ]] &&
      "$s/clone/tests/sandbox/run" --keep-net bash -c \
        '\''[[ $(pwd -P) == "$1/work" && -f marker && -f $1/clone/marker ]]'\'' _ "$s"
  ' _ "$scratch")
}
check "a clone under /tmp and a working directory under /tmp stay visible, nested too" clone_visible

# --- nesting ---
nested_shares_loopback() {
  "$run" bash -c '
    run=$1
    outer=$(readlink /proc/self/ns/net)
    [[ $("$run" --keep-net readlink /proc/self/ns/net) == "$outer" ]] &&
      [[ $("$run" readlink /proc/self/ns/net) != "$outer" ]] &&
      "$run" --keep-net bash -c "[[ \$(ip -o link show) == \"1: lo: <\"*\",UP,\"* ]]"
  ' _ "$run"
}
check "a nested --keep-net sandbox shares the loopback; a nested plain one does not" \
  nested_shares_loopback
nested_files_private() {
  "$run" bash -c '
    touch /opt/outer
    "$1" --keep-net bash -c "[[ ! -e /opt/outer ]] && touch /opt/inner" && [[ ! -e /opt/inner ]]
  ' _ "$run"
}
check "a nested sandbox gets its own /opt" nested_files_private

# --- refusals ---
not_root_refused() {
  local err status=0
  chmod 755 "$scratch" "$scratch/clone" "$scratch/clone/tests" "$scratch/clone/tests/sandbox"
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$scratch/clone/tests/sandbox/run" true 2>&1) || status=$?
  [[ $status != 0 && $err == *"must run as root"* ]]
}
check "a non-root caller is refused with a clear message" not_root_refused

echo "$passed passed, $failed failed"
(( failed == 0 ))
