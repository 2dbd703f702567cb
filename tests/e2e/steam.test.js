'use strict';
// A Steam game, driven from outside: POST /config for Valheim with Steam
// credentials, a SteamCMD stand-in at the template's path that records its
// arguments and drops a dedicated-server stand-in into the game directory,
// and the start.sh the agent writes running that program.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor } = require('./lib/agent');
const { postJSON, status, waitForStatus } = require('./lib/provision');

// Arguments NUL-separated, so blanks inside one stay visible.
const fakeSteamCmd = `#!/bin/bash
set -euo pipefail
printf '%s\\0' "$@" > /tmp/steamcmd.args
while [ $# -gt 0 ]; do
  if [ "$1" = +force_install_dir ]; then dir=$2; fi
  shift
done
cat > "$dir/valheim_server.x86_64" <<'EOF'
#!/bin/bash
printf '%s\\0' "$PWD" "$@" > /tmp/valheim.args
exec sleep 600
EOF
chmod +x "$dir/valheim_server.x86_64"
echo "Success! App '896660' fully installed."
`;

describe('a Valheim container', () => {
  let agent;
  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    const steamcmd = agent.procPath('/opt/kvr/steamcmd/steamcmd.sh');
    fs.mkdirSync(path.dirname(steamcmd), { recursive: true });
    fs.writeFileSync(steamcmd, fakeSteamCmd, { mode: 0o755 });
  });
  after(() => agent.kill());

  it('is installed through SteamCMD and runs its dedicated server from start.sh', async () => {
    const config = {
      vmid: 8300, container_type: 'game', game: 'Valheim', world: 'my world', ports: [2460],
      steam_user: ' builder ', steam_pass: 'pa ss', steam_auth: 'K7Q2X',
    };
    const reply = await postJSON(agent, '/config', config);
    assert.equal(reply.status, 202, reply.body);
    await agent.waitForMessage('[http] vmid=8300 async provision+start complete', 60000);

    const dir = '/opt/kvr/valheim/vanilla/my world';
    assert.deepEqual(agent.readFile('/tmp/steamcmd.args').split('\0').slice(0, -1), [
      '+login', 'builder', 'pa', 'ss', 'K7Q2X',
      '+force_install_dir', dir, '+app_update', '896660', 'validate', '+quit',
    ]);
    assert.equal(agent.readFile(`${dir}/start.sh`),
      `#!/bin/bash\ncd '${dir}'\nexec ./valheim_server.x86_64 -nographics -batchmode -port 2460\n`);

    await waitFor(() => `the server program\n${agent.output()}`, () => fs.existsSync(agent.procPath('/tmp/valheim.args')), 20000);
    assert.deepEqual(agent.readFile('/tmp/valheim.args').split('\0').slice(0, -1),
      [dir, '-nographics', '-batchmode', '-port', '2460']);
    const s = await waitForStatus(agent, 'running', (st) => st.state === 'running');
    assert.equal(s.processRunning, true);
    assert.equal(s.serverRoot, dir);
    for (const secret of ['pa ss', 'K7Q2X']) {
      assert.ok(!agent.stdout.includes(secret) && !agent.stderr.includes(secret), `${secret} is in no log`);
    }
    assert.ok(!agent.readFile('/opt/kvr-agent/logs/agent.log').includes('K7Q2X'));
    assert.equal((await status(agent)).error, null);
  });
});
