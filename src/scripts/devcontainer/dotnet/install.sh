#!/usr/bin/env bash
# The agent runs this with the library text in front of it; .NET comes from
# its own installer script, so the library's entry point is not used.
RUNTIME=dotnet
RUNTIME_ROOT="/opt/kvr/runtimes/dotnet"
DEST_DIR="${RUNTIME_ROOT}/${RUNTIME_VERSION}"
CURRENT_LINK="${RUNTIME_ROOT}/current"
INSTALLER_URL="${KVR_ARTIFACT_BASE_URL%/}/devcontainer/dotnet/dotnet-install.sh"
# A folder of its own under /tmp, which only root can write (see the library).
INSTALLER_DIR=""
trap '[ -z "${INSTALLER_DIR}" ] || rm -rf "${INSTALLER_DIR}"' EXIT

mkdir -p "${RUNTIME_ROOT}"
if [ -d "${DEST_DIR}" ]; then
  log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} status=already_installed"
else
  mkdir -p "${DEST_DIR}"
  INSTALLER_DIR="$(mktemp -d /tmp/kvr-dotnet.XXXXXX)"
  INSTALLER_TMP="${INSTALLER_DIR}/dotnet-install.sh"
  log "action=artifact_fetch step=download_installer url=${INSTALLER_URL} target=${INSTALLER_TMP}"
  fetch "${INSTALLER_URL}" "${INSTALLER_TMP}"
  log "action=artifact_fetch step=download_installer status=ok url=${INSTALLER_URL} target=${INSTALLER_TMP}"
  chmod +x "${INSTALLER_TMP}"
  log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} step=install status=begin"
  bash "${INSTALLER_TMP}" --channel "${RUNTIME_VERSION}" --install-dir "${DEST_DIR}"
fi

ln -sfn "${DEST_DIR}" "${CURRENT_LINK}"
echo "export PATH=\"${CURRENT_LINK}:\$PATH\"" > /etc/profile.d/kvr-dotnet.sh
chmod +x /etc/profile.d/kvr-dotnet.sh
chmod -R 0755 "${DEST_DIR}"
log "action=artifact_install runtime=${RUNTIME} version=${RUNTIME_VERSION} target=${DEST_DIR} status=ok"
