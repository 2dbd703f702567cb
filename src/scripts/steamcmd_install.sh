#!/usr/bin/env bash
# Prepares a container template with SteamCMD in /opt/kvr/steamcmd.
# STEAMCMD_URL: where the SteamCMD bootstrap archive is downloaded from.
set -e

STEAMCMD_DIR="/opt/kvr/steamcmd"
STEAMCMD_URL="${STEAMCMD_URL:-https://steamcdn-a.akamaihd.net/client/installer/steamcmd_linux.tar.gz}"

echo "[steamcmd] Installing SteamCMD..."
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends ca-certificates lib32gcc-s1 lib32stdc++6 curl wget tar python3-minimal

mkdir -p "${STEAMCMD_DIR}"
cd "${STEAMCMD_DIR}"
if [ ! -f steamcmd.sh ]; then
  echo "[steamcmd] Downloading SteamCMD..."
  curl -fsSL -o steamcmd_linux.tar.gz "${STEAMCMD_URL}"
  echo "[steamcmd] Extracting..."
  tar -xzf steamcmd_linux.tar.gz
  rm -f steamcmd_linux.tar.gz
fi
if [ ! -e /usr/local/bin/steamcmd ] && [ ! -L /usr/local/bin/steamcmd ]; then
  ln -s "${STEAMCMD_DIR}/steamcmd.sh" /usr/local/bin/steamcmd
fi

echo "[steamcmd] Running initial update..."
./steamcmd.sh +quit || true
echo "[steamcmd] SteamCMD install complete."
