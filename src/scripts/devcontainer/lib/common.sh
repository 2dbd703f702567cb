#!/usr/bin/env bash
# Runtime installer library. The agent runs it as the text in front of one
# runtime file, so these checks and assignments happen before that file's own
# lines; the directories are fixed here from the environment's values.
set -euo pipefail

: "${RUNTIME:?RUNTIME required}"
: "${RUNTIME_VERSION:?RUNTIME_VERSION required}"
: "${ARCHIVE_EXT:?ARCHIVE_EXT required}"
KVR_ARTIFACT_BASE_URL="${KVR_ARTIFACT_BASE_URL:-http://artifacts.korvane.internal:8080}"
KVR_RUNTIME_ROOT="${KVR_RUNTIME_ROOT:-/opt/kvr/runtimes}"
ARCHIVE_PREFIX="${ARCHIVE_PREFIX:-${RUNTIME}}"

RUNTIME_ROOT="${KVR_RUNTIME_ROOT}/${RUNTIME}"
DEST_DIR="${RUNTIME_ROOT}/${RUNTIME_VERSION}"
CURRENT_LINK="${RUNTIME_ROOT}/current"

log() {
  echo "[kvr-installer:${RUNTIME}] $*"
}

fail() {
  echo "[kvr-installer:${RUNTIME}] ERROR: $*" >&2
  exit 1
}

artifact_name() {
  echo "${ARCHIVE_PREFIX}-${RUNTIME_VERSION}.${ARCHIVE_EXT}"
}

artifact_url() {
  echo "${KVR_ARTIFACT_BASE_URL%/}/devcontainer/${RUNTIME}/${RUNTIME_VERSION}/$(artifact_name)"
}

# fetch URL OUT: curl, else wget.
fetch() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "$2" "$1"
  else
    fail "curl or wget is required"
  fi
}

# The download goes to a folder of its own under /tmp that only root can
# write: a fixed name in /tmp could be a link or a file planted by another
# user, which root would write through or unpack.
DOWNLOAD_DIR=""

download_artifact() {
  local url out
  url="$(artifact_url)"
  DOWNLOAD_DIR="$(mktemp -d "/tmp/kvr-${RUNTIME}.XXXXXX")"
  out="${DOWNLOAD_DIR}/$(artifact_name)"
  log "action=artifact_fetch step=download url=${url} target=${out}"
  fetch "${url}" "${out}"
  log "action=artifact_fetch step=download status=ok url=${url} target=${out}"
}

extract_artifact() {
  local out
  out="${DOWNLOAD_DIR}/$(artifact_name)"
  log "action=artifact_extract step=extract source=${out} target=${DEST_DIR}"
  mkdir -p "${DEST_DIR}"
  case "${ARCHIVE_EXT}" in
    tar.xz) tar -xJf "${out}" -C "${DEST_DIR}" --strip-components=1 ;;
    tar.gz) tar -xzf "${out}" -C "${DEST_DIR}" --strip-components=1 ;;
    *) fail "Unsupported archive type: ${ARCHIVE_EXT}" ;;
  esac
  log "action=artifact_extract step=extract status=ok source=${out} target=${DEST_DIR}"
}

# -n replaces an existing link instead of following it into its target.
link_runtime() {
  ln -sfn "${DEST_DIR}" "${CURRENT_LINK}"
  ln -sfn "${CURRENT_LINK}/bin" "${RUNTIME_ROOT}/bin"
}

write_profile() {
  local profile="/etc/profile.d/kvr-${RUNTIME}.sh"
  echo "export PATH=\"${RUNTIME_ROOT}/bin:\$PATH\"" > "${profile}"
  chmod +x "${profile}"
}

ensure_ssh_host_keys() {
  if ! command -v ssh-keygen >/dev/null 2>&1; then
    log "ssh-keygen not present, skipping SSH host key setup"
    return 0
  fi
  if compgen -G "/etc/ssh/ssh_host_*_key" >/dev/null; then
    log "SSH host keys already exist"
    return 0
  fi
  log "Generating SSH host keys"
  ssh-keygen -A
  {
    systemctl enable ssh || true
    systemctl restart ssh || systemctl restart sshd || true
  } >/dev/null 2>&1 || true
}

install_runtime() {
  log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} status=begin"
  mkdir -p "${RUNTIME_ROOT}"
  if [ -d "${DEST_DIR}" ]; then
    log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} status=already_installed"
  else
    download_artifact
    extract_artifact
  fi
  link_runtime
  write_profile
  chmod -R 0755 "${DEST_DIR}"
  ensure_ssh_host_keys
  log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} status=ok"
}
