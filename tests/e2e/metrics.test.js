'use strict';
// The collector labels that POST /config writes and the /metrics exposition,
// from outside: the agent finds a collector configuration in its /etc, a fake
// systemctl first on its PATH (recording its arguments) and a listener on
// 127.0.0.1:12345 standing in for the service; promtool checks the scrape.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor } = require('./lib/agent');
const { call, postJSON, waitForStatus } = require('./lib/provision');

// The agent's sandbox copies the runner's /etc when it starts; these are
// removed from the runner's again once it has.
const fakeDir = '/etc/kvr-e2e-alloy';
const alloyConfig = `prometheus.remote_write "default" {
  endpoint {
    url = "https://push.example/api/v1/push"
    basic_auth {
      password = "p\\"}{ass"
    }
  }
  // external labels are managed by the agent
  external_labels = { vmid = "1" }
}
`;
const wantConfig = `prometheus.remote_write "default" {
  endpoint {
    url = "https://push.example/api/v1/push"
    basic_auth {
      password = "p\\"}{ass"
    }
  }
  // external labels are managed by the agent
  external_labels = {
    job       = "integrations/unix",
    instance  = "10.0.0.5:12345",
    collector = "alloy",
    role      = "game-container",
    vmid      = "5001",
  }
}
`;
const config = {
  vmid: 5001, container_type: 'game', container_ip: '10.0.0.5', game: 'minecraft', variant: 'paper',
  version: '1.21.1', world: 'world',
};

describe('collector labels and /metrics', () => {
  let agent;
  let service;

  before(async () => {
    fs.mkdirSync('/etc/alloy', { recursive: true });
    fs.writeFileSync('/etc/alloy/config.alloy', alloyConfig, { mode: 0o640 });
    fs.mkdirSync(`${fakeDir}/bin`, { recursive: true });
    fs.writeFileSync(`${fakeDir}/bin/systemctl`, `#!/bin/sh\necho "$*" >> ${fakeDir}/calls\n`, { mode: 0o755 });
    service = net.createServer((socket) => socket.destroy());
    await new Promise((resolve, reject) => service.once('error', reject).listen(12345, '127.0.0.1', resolve));
    const port = await freePort();
    try {
      agent = await startAgent({
        env: {
          KVR_AGENT_LISTEN: `127.0.0.1:${port}`,
          PATH: `${fakeDir}/bin:${process.env.PATH}`,
          // Provisioning fails at once; only the labels matter here.
          KVR_ARTIFACT_BASE_URL: 'http://127.0.0.1:1',
        },
      });
    } finally {
      fs.rmSync('/etc/alloy', { recursive: true, force: true });
      fs.rmSync(fakeDir, { recursive: true, force: true });
    }
  });

  after(() => {
    agent?.kill();
    service?.close();
  });

  const calls = () => (fs.existsSync(agent.procPath(`${fakeDir}/calls`)) ? agent.readFile(`${fakeDir}/calls`) : '');

  it('rewrites only the labels block, restarts and checks the service once, and not again for the same config', async () => {
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    assert.equal(agent.readFile('/etc/alloy/config.alloy'), wantConfig);
    assert.equal(agent.stat('/etc/alloy/config.alloy').mode & 0o7777, 0o640);
    assert.equal(calls(), 'restart alloy\nis-active --quiet alloy\n');
    assert.ok(agent.messages().includes('[alloy] vmid=5001 action=restart status=success labels=collector="alloy" '
      + 'instance="10.0.0.5:12345" job="integrations/unix" role="game-container" vmid="5001"'), agent.output());

    await waitForStatus(agent, 'the provisioning worker to end', (s) => !s.operationInProgress);
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    await agent.waitForMessage('[alloy] vmid=5001 action=render status=unchanged');
    assert.equal(calls(), 'restart alloy\nis-active --quiet alloy\n');
    assert.equal(agent.readFile('/etc/alloy/config.alloy'), wantConfig);
    await waitForStatus(agent, 'the provisioning worker to end', (s) => !s.operationInProgress);
  });

  it('serves /metrics in the text format that promtool accepts', async () => {
    const reply = await call(agent, 'GET', '/metrics');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    execFileSync('promtool', ['check', 'metrics'], { input: reply.body });
    const { version } = JSON.parse((await call(agent, 'GET', '/version')).body);
    assert.match(reply.body, new RegExp(`^kvr_agent_build_info\\{version="${version.replace(/\./g, '\\.')}"\\} 1$`, 'm'));
    // The failed provisioning left the agent in "error", with no server.
    assert.match(reply.body, /^kvr_agent_state\{state="error"\} 1$/m);
    assert.match(reply.body, /^kvr_server_state\{state="stopped"\} 1$/m);
    assert.match(reply.body, /^kvr_agent_operation_in_progress 0$/m);
    assert.equal((await call(agent, 'POST', '/metrics')).status, 405);
  });
});
