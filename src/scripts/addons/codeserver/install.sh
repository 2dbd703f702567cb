#!/usr/bin/env bash
# Installs code-server from the artifact server into the service root and
# writes its configuration; the agent starts it separately (start.sh).
set -euo pipefail

KVR_ARTIFACT_BASE_URL="${KVR_ARTIFACT_BASE_URL:-http://artifacts.korvane.internal:8080}"
KVR_CODESERVER_ARTIFACT="${KVR_CODESERVER_ARTIFACT:-code-server.tar.gz}"
CODE_SERVER_PORT="${CODE_SERVER_PORT:-6000}"
CODE_SERVER_WORKSPACE="${CODE_SERVER_WORKSPACE:-/home/dev/workspace}"
CODE_SERVER_AUTH="${CODE_SERVER_AUTH:-password}"

SERVICE_ROOT="/opt/kvr/services/code-server"
BIN="${SERVICE_ROOT}/bin/code-server"
BIN_LINK="/usr/local/bin/code-server"
MARKER="/opt/kvr/.kvr/addons/code-server.installed"
# The editor's password: root-only, handed to code-server in its environment
# at each launch, so the configuration file never holds it.
PASSWORD_FILE="/opt/kvr/.kvr/addons/code-server.password"
CONFIG_DIR="/home/dev/.config/code-server"
CONFIG_FILE="${CONFIG_DIR}/config.yaml"
ARTIFACT_NAME="${KVR_CODESERVER_ARTIFACT}"
ARTIFACT_URL="${KVR_ARTIFACT_BASE_URL%/}/addons/code-server/${ARTIFACT_NAME}"
# The download goes to a folder of its own under /tmp that only root can
# write: a fixed name in /tmp could be a link or a file planted by dev.
DOWNLOAD_DIR=""
ARTIFACT_TMP=""
EXTRACT_DIR=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "${DOWNLOAD_DIR}" ]; then rm -rf "${DOWNLOAD_DIR}"; fi
  if [ -n "${EXTRACT_DIR}" ]; then rm -rf "${EXTRACT_DIR}"; fi
}
trap cleanup EXIT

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

log() {
  echo "[code-server] $*"
}

fail() {
  local status=$1
  shift
  echo "[code-server][ERROR] $*"
  exit "${status}"
}

log "starting install"
mkdir -p "$(dirname "${MARKER}")"

if [ ! -x "${BIN}" ]; then
  log "action=artifact_install target=${SERVICE_ROOT} status=begin"
  DOWNLOAD_DIR="$(mktemp -d /tmp/kvr-code-server.XXXXXX)"
  ARTIFACT_TMP="${DOWNLOAD_DIR}/${ARTIFACT_NAME}"

  log "action=artifact_fetch step=download url=${ARTIFACT_URL} target=${ARTIFACT_TMP}"
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL -o "${ARTIFACT_TMP}" "${ARTIFACT_URL}"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "${ARTIFACT_TMP}" "${ARTIFACT_URL}"
  else
    fail 1 "curl or wget is required"
  fi
  log "action=artifact_fetch step=download status=ok url=${ARTIFACT_URL} target=${ARTIFACT_TMP}"

  rm -rf "${SERVICE_ROOT}"
  mkdir -p "${SERVICE_ROOT}"

  log "action=artifact_extract step=extract source=${ARTIFACT_TMP} target=${SERVICE_ROOT}"
  EXTRACT_DIR="$(mktemp -d)"
  case "${ARTIFACT_NAME}" in
    *.tar.gz | *.tgz) tar -xzf "${ARTIFACT_TMP}" -C "${EXTRACT_DIR}" ;;
    *.zip)
      if command -v unzip >/dev/null 2>&1; then
        unzip -q "${ARTIFACT_TMP}" -d "${EXTRACT_DIR}"
      elif command -v bsdtar >/dev/null 2>&1; then
        bsdtar -xf "${ARTIFACT_TMP}" -C "${EXTRACT_DIR}"
      else
        fail 127 "unzip or bsdtar is required for zip artifacts"
      fi
      ;;
    *) fail 1 "unsupported artifact format: ${ARTIFACT_NAME}" ;;
  esac
  RELEASE_DIR=""
  for candidate in "${EXTRACT_DIR}"/code-server*; do
    if [ -d "${candidate}" ] && [ ! -L "${candidate}" ]; then
      RELEASE_DIR="${candidate}"
      break
    fi
  done
  [ -n "${RELEASE_DIR}" ] || fail 1 "failed to locate extracted directory"
  for entry in "${RELEASE_DIR}"/*; do
    [ -e "${entry}" ] || [ -L "${entry}" ] || continue
    mv "${entry}" "${SERVICE_ROOT}/"
  done
  rm -rf "${EXTRACT_DIR}"
  log "action=artifact_extract step=extract status=ok source=${ARTIFACT_TMP} target=${SERVICE_ROOT}"

  [ -f "${BIN}" ] || fail 1 "artifact missing expected binary path ${BIN}; expected a runnable release archive, got an incompatible archive"
  chmod +x "${BIN}"
  ln -sfn "${BIN}" "${BIN_LINK}"
fi

write_config
chown -R dev:dev "${CONFIG_DIR}" 2>/dev/null || true
log "action=config_write path=${CONFIG_FILE} status=ok"

if [ ! -s "${PASSWORD_FILE}" ]; then
  (
    umask 077
    head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "${PASSWORD_FILE}.tmp"
    mv "${PASSWORD_FILE}.tmp" "${PASSWORD_FILE}"
  )
fi

: > "${MARKER}"
if [ -n "${DOWNLOAD_DIR}" ]; then rm -rf "${DOWNLOAD_DIR}"; fi
log "action=artifact_install target=${SERVICE_ROOT} status=ok"
