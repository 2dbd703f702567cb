'use strict';
// Supervision of a real server process through the built agent: a fixture
// server (tests/fixtures/mcserver) provisioned by POST /config under a jlink
// JVM that floods its terminal with nobody attached, and one that crashes and
// is brought back by the supervisor after the real back-off.
//
// Every wait is for the event with a generous bound: nothing here holds only
// on an idle machine.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor, logPrefix } = require('./lib/agent');
const { buildArtifacts, startArtifactServer, call, postJSON, waitForStatus } = require('./lib/provision');

const version = '1.21.1';
const serverDir = '/opt/kvr/minecraft/paper/world';
const oneMiB = 1 << 20;

// An agent with its own artifact base and a server configuration for it,
// the fixture's settings written where the server will run before /config.
async function provisionedAgent(artifacts, vmid, fixtureProperties) {
  const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/` } });
  const config = {
    vmid, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [await freePort()],
    artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
  };
  fs.mkdirSync(agent.procPath(serverDir), { recursive: true });
  fs.writeFileSync(agent.procPath(`${serverDir}/fixture.properties`), fixtureProperties);
  return { agent, config };
}

const isReady = (s) => s.state === 'running' && s.ready && s.processRunning && !s.operationInProgress;

// When the logger wrote the first `message` from index `from` on, to the second.
function loggedAt(agent, message, from = 0) {
  const line = agent.lines().slice(from).find((l) => l.replace(logPrefix, '') === message);
  assert.ok(line, `${message} not logged\n${agent.output()}`);
  return Date.parse(line.slice(0, 19).replaceAll('/', '-').replace(' ', 'T'));
}

describe('a supervised server', { concurrency: true }, () => {
  let artifacts;
  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root, version);
    artifacts = await startArtifactServer(root);
  });
  after(() => artifacts?.stop());

  describe('that prints 1 MiB at start-up with no console client', { concurrency: 1 }, () => {
    let agent;
    let config;
    before(async () => {
      ({ agent, config } = await provisionedAgent(artifacts, 5003, `startup-bytes=${oneMiB}\n`));
    });
    after(() => agent?.kill());

    it('still becomes ready and keeps taking commands', async () => {
      assert.equal((await postJSON(agent, '/config', config)).status, 202);
      const ready = await waitForStatus(agent, 'running and ready', isReady, { timeoutMs: 120000 });
      assert.equal(ready.readySource, 'minecraft_ping');
      const reply = await call(agent, 'GET', '/ready');
      assert.deepEqual({ status: reply.status, body: reply.body }, { status: 200, body: '{"ready":true}\n' });

      // Its log lines go to the terminal before latest.log, so they arrive only while the terminal is read.
      const latest = () => agent.readFile(`${serverDir}/logs/latest.log`);
      assert.equal((await call(agent, 'POST', '/console/command', { body: 'command=save-all flush', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } })).status, 204);
      await waitFor('"Saved the game" in latest.log', () => latest().includes('Saved the game'), 60000);
      // Draining with no session writes no console read lines.
      assert.deepEqual(agent.messages().filter((m) => m.startsWith('[console]')), []);
    });
  });

  describe('that crashes once', { concurrency: 1 }, () => {
    const vmid = 5002;
    let agent;
    let config;
    let firstPid;
    let crashedAtLine;
    before(async () => {
      // It crashes when told to, so that it is seen ready first however slow the start.
      ({ agent, config } = await provisionedAgent(artifacts, vmid, `startup-bytes=${oneMiB}\ncrash=exit:3\ncrash-on=command\n`));
    });
    after(() => agent?.kill());

    it('is recorded as a crash with its exit, class and log tail', async () => {
      assert.equal((await postJSON(agent, '/config', config)).status, 202);
      await waitForStatus(agent, 'running and ready', isReady, { timeoutMs: 120000 });
      firstPid = Number(agent.readFile(`${serverDir}/fixture.pid`));
      crashedAtLine = agent.lines().length;
      const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
      assert.equal((await call(agent, 'POST', '/console/command', { body: 'command=crash', headers: form })).status, 204);

      const crashed = await waitForStatus(agent, 'crashed', (s) => s.state === 'crashed', { timeoutMs: 60000 });
      // Read before the restart rewrites it.
      const logLines = agent.readFile(`${serverDir}/logs/latest.log`).split('\n').map((l) => l.trim()).filter(Boolean);
      const { lastCrashLogTail: tail, lastCrashTime, lastCrashUptimeSeconds: uptime } = crashed;
      const pick = (s, keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));
      assert.deepEqual(pick(crashed, ['state', 'error', 'ready', 'readyError', 'processRunning', 'crashCount', 'lastCrashExitCode',
        'lastCrashSignal', 'lastCrashClassification']), {
        state: 'crashed', error: 'exit status 3', ready: false, readyError: 'exit status 3', processRunning: false,
        crashCount: 1, lastCrashExitCode: 3, lastCrashSignal: 0, lastCrashClassification: 'nonzero_exit',
      });
      assert.match(lastCrashTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(Number.isInteger(uptime) && uptime >= 0, `uptime ${uptime}`);
      assert.deepEqual(tail, logLines.slice(-40));
      assert.match(tail[tail.length - 1], /\[Server thread\/INFO\]: Exiting with status 3$/);

      const ready = await call(agent, 'GET', '/ready');
      assert.deepEqual({ status: ready.status, body: ready.body }, { status: 503, body: 'not ready: crashed\n' });

      const restartLine = `[process] vmid=${vmid} restart attempt=1 delay=30s`;
      await agent.waitForMessage(restartLine);
      const want = [
        `[process] vmid=${vmid} server crashed exit_code=3 signal=0 uptime=${uptime}s`,
        `[process] vmid=${vmid} crash log tail:`,
        ...tail.slice(-20).map((line) => `[process] vmid=${vmid} ${line}`),
      ];
      const messages = agent.messages().slice(crashedAtLine);
      const at = messages.indexOf(want[0]);
      assert.ok(at >= 0, agent.output());
      assert.deepEqual(messages.slice(at, at + want.length), want);
      assert.ok(messages.indexOf(restartLine) > at + want.length, 'the back-off follows the report');

    });

    it('is started again after 30 s and becomes ready', async () => {
      assert.ok(firstPid, 'the crash test ran');
      const seen = [];
      const back = await waitForStatus(agent, 'running and ready again', isReady, { timeoutMs: 30000 + 120000, seen });
      assert.deepEqual(seen, ['crashed', 'running']);
      assert.deepEqual({ error: back.error, crashCount: back.crashCount, lastCrashExitCode: back.lastCrashExitCode },
        { error: null, crashCount: 1, lastCrashExitCode: 3 });
      assert.notEqual(Number(agent.readFile(`${serverDir}/fixture.pid`)), firstPid, 'a new server process');
      assert.equal((await call(agent, 'GET', '/ready')).status, 200);

      const delayed = loggedAt(agent, `[process] vmid=${vmid} restart attempt=1 delay=30s`, crashedAtLine);
      const started = loggedAt(agent, `[process] vmid=${vmid} server start requested dir=${serverDir}`, crashedAtLine);
      const seconds = (started - delayed) / 1000;
      assert.ok(seconds >= 30, `restarted ${seconds} s after the back-off began`);
      const after = agent.messages().slice(crashedAtLine);
      assert.deepEqual(after.filter((m) => /restart attempt=\d+ (failed|skipped)|restart limit/.test(m)), []);
      assert.equal(after.filter((m) => m === `[process] vmid=${vmid} server process started`).length, 1);
    });
  });
});
