#!/usr/bin/env bash
# Creates a workspace user with a Workspace folder in its home.
set -e

DEV_USER="devuser"
WORKSPACE="/home/${DEV_USER}/Workspace"

echo "[workspace] ensuring dev user and workspace"
if ! id "${DEV_USER}" >/dev/null 2>&1; then
  useradd -m -s /bin/bash "${DEV_USER}"
  echo "[workspace] created user ${DEV_USER}"
fi
mkdir -p "${WORKSPACE}"
chown -R "${DEV_USER}:${DEV_USER}" "/home/${DEV_USER}"
echo "[workspace] ready (${DEV_USER}:${WORKSPACE})"
