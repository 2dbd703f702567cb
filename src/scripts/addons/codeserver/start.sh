#!/usr/bin/env bash
# Starts the installed code-server in the background as the dev user and
# records its pid; the agent does not supervise it.
set -euo pipefail

CODE_SERVER_PORT="${CODE_SERVER_PORT:-6000}"
CODE_SERVER_WORKSPACE="${CODE_SERVER_WORKSPACE:-/home/dev/workspace}"
CODE_SERVER_AUTH="${CODE_SERVER_AUTH:-password}"

SERVICE_ROOT="/opt/kvr/services/code-server"
BIN="${SERVICE_ROOT}/bin/code-server"
MARKER="/opt/kvr/.kvr/addons/code-server.installed"
PID_FILE="/opt/kvr/.kvr/addons/code-server.pid"
PASSWORD_FILE="/opt/kvr/.kvr/addons/code-server.password"
SERVICE_LOG="/opt/kvr/logs/code-server.log"
CONFIG_DIR="/home/dev/.config/code-server"
CONFIG_FILE="${CONFIG_DIR}/config.yaml"
BIND_ADDR="0.0.0.0:${CODE_SERVER_PORT}"

# Runs sh script $1 (with arguments) as dev when that user exists: the dev
# home is dev's to change, so root never writes there through a link dev made.
as_dev() {
  local script=$1
  shift
  if id dev >/dev/null 2>&1; then
    su dev -s /bin/sh -c "${script}" -- sh "$@"
  else
    sh -c "${script}" sh "$@"
  fi
}

write_config() {
  # shellcheck disable=SC2016 # the inner sh expands them
  as_dev 'mkdir -p "$1" "$2" && printf "bind-addr: %s\nauth: %s\ndisable-telemetry: true\n" "$4" "$5" > "$3.tmp" && mv -f "$3.tmp" "$3"' \
    "${CODE_SERVER_WORKSPACE}" "${CONFIG_DIR}" "${CONFIG_FILE}" "0.0.0.0:${CODE_SERVER_PORT}" "${CODE_SERVER_AUTH}"
}

# One single-quoted word for /bin/sh, whatever $1 holds.
shell_word() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

log() {
  echo "[code-server] $*"
}

fail() {
  echo "[code-server][ERROR] $*"
  exit 1
}

# True when pid $1 runs code-server on our bind address.
is_code_server() {
  local pid=$1 cmdline
  [[ "${pid}" =~ ^[0-9]+$ ]] && [ "${pid}" -gt 0 ] || return 1
  cmdline="$(tr '\0' ' ' 2>/dev/null < "/proc/${pid}/cmdline")" || return 1
  [[ "${cmdline}" == *code-server*"0.0.0.0:${CODE_SERVER_PORT}"* ]]
}

recorded_pid() {
  tr -d '[:space:]' < "${PID_FILE}" 2>/dev/null || true
}

find_code_server() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    if is_code_server "${pid}"; then
      echo "${pid}"
      return 0
    fi
  done
  return 1
}

log "starting service"
[ -e "${MARKER}" ] || fail "addon marker missing at ${MARKER}"
[ -x "${BIN}" ] || fail "binary missing or not executable at ${BIN}"

mkdir -p "$(dirname "${PID_FILE}")" "$(dirname "${SERVICE_LOG}")"
write_config
chown -R dev:dev "${CODE_SERVER_WORKSPACE}" 2>/dev/null || true
touch "${SERVICE_LOG}"
chown dev:dev "${SERVICE_LOG}" 2>/dev/null || true
chown -R dev:dev "${CONFIG_DIR}" 2>/dev/null || true

if [ -f "${PID_FILE}" ] && is_code_server "$(recorded_pid)"; then
  log "already running"
  exit 0
fi

rm -f "${PID_FILE}"
launch=("${BIN}" --bind-addr "${BIND_ADDR}" --auth "${CODE_SERVER_AUTH}" --disable-telemetry "${CODE_SERVER_WORKSPACE}")
quoted=""
for word in "${launch[@]}"; do
  quoted+="$(shell_word "${word}") "
done
quoted="${quoted% }"
log "action=service_launch command=\"${quoted}\""

# The password travels in the environment, never on a command line.
if [ -s "${PASSWORD_FILE}" ]; then
  PASSWORD="$(cat "${PASSWORD_FILE}")"
  export PASSWORD
fi
export HOME=/home/dev USER=dev LOGNAME=dev
# code-server serves from a child process that outlives a killed parent by
# seconds; in a session of its own the recorded pid leads a process group
# that the agent's stop can kill whole. setsid execs in place (the launched
# process is no group leader), so the background pid stays the editor's.
new_session=()
if command -v setsid >/dev/null 2>&1; then new_session=(setsid); fi
if id dev >/dev/null 2>&1; then
  # su keeps the environment (PASSWORD included) without "-".
  su dev -s /bin/sh -c "nohup ${new_session[*]} ${quoted} > $(shell_word "${SERVICE_LOG}") 2>&1 < /dev/null & echo \$!" > "${PID_FILE}.tmp"
  mv "${PID_FILE}.tmp" "${PID_FILE}"
else
  nohup "${new_session[@]}" "${launch[@]}" > "${SERVICE_LOG}" 2>&1 < /dev/null &
  echo "$!" > "${PID_FILE}"
fi

sleep 2
if ! is_code_server "$(recorded_pid)"; then
  if found="$(find_code_server)"; then
    printf '%s' "${found}" > "${PID_FILE}"
  fi
fi
if ! is_code_server "$(recorded_pid)"; then
  echo "[code-server][ERROR] process exited after launch"
  tail -n 40 "${SERVICE_LOG}" 2>/dev/null || true
  rm -f "${PID_FILE}"
  exit 1
fi
log "action=service_launch status=ok pid=$(recorded_pid)"
