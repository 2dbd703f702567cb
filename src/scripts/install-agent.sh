#!/usr/bin/env bash
# Installs the kvr-agent program of the current directory as a systemd service.
set -e

UNIT_FILE="/etc/systemd/system/kvr-agent.service"

if [ ! -f ./kvr-agent ]; then
  echo "ERROR: No kvr-agent binary found in current directory!"
  exit 1
fi

echo "[1/6] Creating directories..."
mkdir -p /opt/kvr-agent /opt/kvr/server /opt/kvr/java

echo "[2/6] Installing the agent program..."
cp ./kvr-agent /opt/kvr-agent/kvr-agent
chmod +x /opt/kvr-agent/kvr-agent

echo "[3/6] Writing ${UNIT_FILE}..."
cat > "${UNIT_FILE}" <<'UNIT'
[Unit]
Description=Korvane Game Provisioning Agent
After=network.target
Wants=network-online.target

[Service]
Type=simple
User=root
WorkingDirectory=/opt/kvr-agent
ExecStart=/opt/kvr-agent/kvr-agent
Restart=always
RestartSec=2
Environment=KVR_AGENT_PORT=18888
Environment=KVR_AGENT_ENV=production
TasksMax=infinity
LimitNOFILE=65535

[Install]
WantedBy=multi-user.target
UNIT

echo "[4/6] Reloading systemd..."
systemctl daemon-reload

echo "[5/6] Enabling and restarting kvr-agent..."
systemctl enable kvr-agent
systemctl restart kvr-agent

echo "[6/6] Checking the service..."
sleep 1
if ! systemctl is-active --quiet kvr-agent; then
  echo "ERROR: kvr-agent is not active"
  journalctl -u kvr-agent --no-pager -n 50
  exit 1
fi
echo "kvr-agent installed and running"
