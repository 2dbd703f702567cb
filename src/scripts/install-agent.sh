#!/usr/bin/env bash
# Installs the kvr-agent program of the current directory, with the
# kvr-holder beside it, as a systemd service.
set -e

UNIT_FILE="/etc/systemd/system/kvr-agent.service"

if [ ! -f ./kvr-agent ]; then
  echo "ERROR: No kvr-agent binary found in current directory!"
  exit 1
fi
if [ ! -f ./kvr-holder ]; then
  echo "ERROR: No kvr-holder binary found in current directory!"
  exit 1
fi

# Only a program that runs here and says it is the agent is installed: a
# wrong file (another machine's build, an archive, another program) would
# replace a working agent with one the service cannot start. The holder
# must be the same release's: the agent starts its servers through it. The
# copies that passed are the ones installed.
checked=$(mktemp -d)
trap 'rm -rf "${checked}"' EXIT
cp ./kvr-agent "${checked}/kvr-agent"
cp ./kvr-holder "${checked}/kvr-holder"
chmod 0755 "${checked}/kvr-agent" "${checked}/kvr-holder"
if ! version=$(timeout 10 "${checked}/kvr-agent" --version 2>/dev/null) || [[ ${version} != "kvr-agent "* ]]; then
  echo "ERROR: ./kvr-agent is not a kvr-agent program for this machine!"
  exit 1
fi
if ! holder_version=$(timeout 10 "${checked}/kvr-holder" --version 2>/dev/null) ||
  [[ ${holder_version} != "kvr-holder ${version#kvr-agent }" ]]; then
  echo "ERROR: ./kvr-holder is not the kvr-holder of this kvr-agent (${version#kvr-agent })!"
  exit 1
fi

echo "[1/6] Creating directories..."
mkdir -p /opt/kvr-agent /opt/kvr/server /opt/kvr/java

# Copies $1 to $2 (mode $3) through a temporary file beside it, flushed and
# renamed: the running program, or a link at $2, is replaced, never written
# through.
replace_file() {
  local tmp
  tmp=$(mktemp -p "$(dirname "$2")" .kvr-install.XXXXXX)
  if cp "$1" "${tmp}" && chmod "$3" "${tmp}" && sync "${tmp}" && mv -f "${tmp}" "$2"; then
    return 0
  fi
  rm -f "${tmp}"
  return 1
}

echo "[2/6] Installing the agent and holder programs..."
# The holder first: the agent finds its holder beside it once it runs.
replace_file "${checked}/kvr-holder" /opt/kvr-agent/kvr-holder 0755
replace_file "${checked}/kvr-agent" /opt/kvr-agent/kvr-agent 0755

echo "[3/6] Writing ${UNIT_FILE}..."
# The package's unit too (packaging/package.cmake reads it from here).
# Type=notify: started once the agent listens. KillMode=mixed: a stop or
# restart sends SIGTERM to the agent alone and SIGKILL to what is left of
# its own helpers; servers run under holders in their own scopes
# (kvr-holders.slice), which the agent's stop never reaches.
unit_text=$(cat <<'UNIT'
[Unit]
Description=Korvane Game Provisioning Agent
Wants=network-online.target
After=network-online.target
StartLimitIntervalSec=0

[Service]
Type=notify
NotifyAccess=main
User=root
WorkingDirectory=/opt/kvr-agent
ExecStart=/opt/kvr-agent/kvr-agent
Restart=always
RestartSec=2
KillMode=mixed
Environment=KVR_AGENT_PORT=18888
Environment=KVR_AGENT_ENV=production
TasksMax=infinity
LimitNOFILE=65535

[Install]
WantedBy=multi-user.target
UNIT
)
mkdir -p "$(dirname "${UNIT_FILE}")"
replace_file <(printf '%s\n' "${unit_text}") "${UNIT_FILE}" 0644

echo "[4/6] Reloading systemd..."
systemctl daemon-reload

echo "[5/6] Enabling and restarting kvr-agent..."
systemctl enable kvr-agent
# Returns once the agent listens (Type=notify), or fails if it exits first.
restarted=0
systemctl restart kvr-agent || restarted=$?

echo "[6/6] Checking the service..."
if [ "${restarted}" != 0 ] || ! systemctl is-active --quiet kvr-agent; then
  echo "ERROR: kvr-agent is not active"
  journalctl -u kvr-agent --no-pager -n 50
  exit 1
fi
echo "kvr-agent installed and running"
