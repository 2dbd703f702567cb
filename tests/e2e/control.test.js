'use strict';
// The control API, driven from outside: a Paper configuration provisioned from
// a loopback artifact server (nginx) with a jlink Java runtime
// and the fixture server (tests/fixtures/mcserver) as server.jar, then started
// under that real JVM, reported ready, asked for its players, typed into,
// stopped, started and restarted.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const mc = require('minecraft-protocol');
const { startAgent, freePort, waitFor } = require('./lib/agent');
const { buildArtifacts, startArtifactServer, call, postJSON, status, waitForStatus } = require('./lib/provision');

const plainText = 'text/plain; charset=utf-8';
const accepted = '{"ok": true, "state": "installing"}';
const running = '{"ok": true, "state": "running"}';
const serverDir = '/opt/kvr/minecraft/paper/world';

function assertText(reply, status, message) {
  assert.deepEqual(
    { status: reply.status, body: reply.body, type: reply.headers['content-type'], nosniff: reply.headers['x-content-type-options'] },
    { status, body: `${message}\n`, type: plainText, nosniff: 'nosniff' },
  );
}

function assertConflict(reply, type, maintenance, message) {
  assert.equal(reply.status, 409, reply.body);
  assert.equal(reply.headers['content-type'], 'application/json');
  assert.match(reply.body, /^\{"error":"operation already in progress","maintenance":(true|false),"message":"[^"]*","operationSince":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","operationType":"[a-z_]+"\}\n$/);
  const body = JSON.parse(reply.body);
  assert.deepEqual({ type: body.operationType, maintenance: body.maintenance, message: body.message }, { type, maintenance, message });
}

// Waits for one more `message` line than the agent had written at `from`:
// the handlers log theirs once they hold the slot. (/status would not do: it
// waits for the process lock, which a stop holds for its whole run.)
async function waitForNewMessage(agent, message, from) {
  await waitFor(() => `${message}\n${agent.output()}`, () => agent.messages().slice(from).includes(message), 60000);
}

// The state lines of the agent's log, "old -> new", from `from` on.
function transitions(agent, from = 0) {
  return agent.messages().slice(from)
    .map((m) => /^\[state\] (?:vmid=\d+ )?(\w+ -> \w+)$/.exec(m))
    .filter(Boolean)
    .map((m) => m[1]);
}

describe('a fresh agent', () => {
  let agent;
  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
  });
  after(() => agent.kill());

  it('/status reports every empty value and no config', async () => {
    const reply = await call(agent, 'POST', '/status');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'application/json');
    assert.ok(reply.body.endsWith('}\n'));
    const body = JSON.parse(reply.body);
    assert.deepEqual(Object.keys(body), Object.keys(body).sort(), 'keys in byte order');
    assert.equal(Object.keys(body).length, 32);
    const { timestamp, ...rest } = body;
    assert.ok(Math.abs(timestamp - Date.now() / 1000) < 60, `timestamp ${timestamp}`);
    assert.deepEqual(rest, {
      codeServerInstalled: false, codeServerRunning: false, config: null, crashCount: 0, devProvisioned: false,
      devReadyAt: '', error: null, installStep: '', lastCrashClassification: '', lastCrashExitCode: 0,
      lastCrashLogTail: null, lastCrashSignal: 0, lastCrashTime: '', lastCrashUptimeSeconds: 0, lastReadyAt: '',
      maintenance: false, operationInProgress: false, operationMessage: '', operationProgress: null, operationStartedAt: '', operationType: '',
      processRunning: false, ready: false, readyError: '', readySource: '', runtimeInstallPath: '',
      runtimeInstalled: false, serverRoot: '', sleep: null, state: 'idle', workspaceRoot: '',
    });
  });

  it('refuses what it cannot do without a configuration', async () => {
    assertText(await call(agent, 'GET', '/ready'), 503, 'not configured');
    assertText(await call(agent, 'POST', '/start'), 400, 'no config: open /opt/kvr-agent/config/payload.json: no such file or directory');
    assertText(await call(agent, 'POST', '/restart'), 400, 'no config');
    assertText(await call(agent, 'POST', '/stop'), 500, 'stop error: server not running');
    assertText(await call(agent, 'GET', '/game/players'), 400, 'no config loaded');
    assertText(await call(agent, 'POST', '/console/command', { body: 'command=list', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } }),
      500, 'command error: server console not available');
    assertText(await call(agent, 'GET', '/config'), 405, 'POST only');
  });

  it('a bad body or a climbing name stores nothing', async () => {
    for (const [body, message] of [
      ['{"vmid":', 'bad json'],
      ['{"vmid":"5001"}', 'bad json'],
      [JSON.stringify({ vmid: 5001, game: 'minecraft', variant: 'paper', world: '../../../..' }), 'invalid world'],
      [JSON.stringify({ vmid: 5001, game: 'minecraft', variant: 'paper', world: 'w\nmotd=x' }), 'invalid world'],
      [JSON.stringify({ vmid: 5001, game: 'minecraft', variant: '..' }), 'invalid variant'],
      [JSON.stringify({ vmid: 5001, game: 'a\\b' }), 'invalid game'],
    ]) {
      assertText(await postJSON(agent, '/config', body), 400, message);
    }
    assert.equal(fs.existsSync(agent.procPath('/opt/kvr-agent/config/payload.json')), false);
    assert.equal((await status(agent)).operationInProgress, false);
  });

  it('/version names the build', async () => {
    const reply = await call(agent, 'GET', '/version');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'application/json');
    // Written before file logging starts, so on standard error.
    const starting = [...agent.messages('stderr'), ...agent.messages()].find((m) => m.startsWith('[agent] starting Korvane Agent '));
    assert.ok(starting, agent.output());
    const version = starting.slice('[agent] starting Korvane Agent '.length);
    assert.equal(reply.body, `{"version":${JSON.stringify(version)}}\n`);
    assertText(await call(agent, 'POST', '/version'), 405, 'GET only');
  });
});

describe('/game/players against a third-party status server', () => {
  let agent;
  let server;
  before(async () => {
    const port = await freePort();
    server = mc.createServer({ host: '127.0.0.1', port, 'online-mode': false, version: '1.20.4', maxPlayers: 42,
      beforePing: (response) => {
        response.players = { max: 42, online: 2, sample: [{ name: 'Steve', id: '8667ba71-b85a-4004-af54-457a9734eed7' }, { name: 'Alex', id: 'ec561538-f3fd-461d-aff5-086b22154bce' }] };
        return response;
      } });
    await new Promise((resolve) => server.once('listening', resolve));
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    // Stored as /config would store it, without provisioning: only the port matters here.
    const config = { vmid: 5010, container_type: 'game', version: '1.20.4', game: 'minecraft', variant: 'paper', world: 'world', ports: [port] };
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'), JSON.stringify(config), { mode: 0o600 });
  });
  after(() => {
    agent.kill();
    server.close();
  });

  it('reads the sample of a real server', async () => {
    const reply = await call(agent, 'GET', '/game/players');
    assert.equal(reply.status, 200, reply.body);
    assert.equal(reply.headers['content-type'], 'application/json');
    assert.equal(reply.body, '{"max":42,"online":2,"players":["Steve","Alex"]}\n');
  });
});

describe('a Paper server through its whole life', () => {
  const version = '1.21.1';
  let artifacts;
  let agent;
  let gamePort;
  let config;

  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root, version);
    artifacts = await startArtifactServer(root);
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/` } });
    gamePort = await freePort();
    config = {
      vmid: 5001, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [gamePort],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
      steam_user: 'nobody', steam_pass: 'hunter2', admin_pass: 'sekrit',
    };
    // The fixture's own settings: the player sample it reports.
    fs.mkdirSync(agent.procPath(serverDir), { recursive: true });
    fs.writeFileSync(agent.procPath(`${serverDir}/fixture.properties`), 'players=alice,bob\n');
  });
  after(() => {
    agent?.kill();
    artifacts?.stop();
  });

  it('POST /config installs, starts and reports ready; a second POST meanwhile is refused', async () => {
    const from = agent.messages().length;
    const reply = await postJSON(agent, '/config', config);
    assert.deepEqual({ status: reply.status, body: reply.body, type: reply.headers['content-type'], length: reply.headers['content-length'] },
      { status: 202, body: accepted, type: 'application/json', length: '35' });

    assertConflict(await postJSON(agent, '/config', { ...config, vmid: 5999 }), 'provision', true, 'provisioning container');
    const stored = JSON.parse(agent.readFile('/opt/kvr-agent/config/payload.json'));
    assert.equal(stored.vmid, 5001, 'the refused POST stored nothing');

    const seen = [];
    const done = await waitForStatus(agent, 'running and ready with the slot free',
      (s) => s.state === 'running' && s.ready && !s.operationInProgress, { timeoutMs: 120000, seen });
    assert.ok(seen.includes('installing') && seen.indexOf('installing') < seen.indexOf('running'), seen.join(' '));
    assert.deepEqual(transitions(agent, from), ['idle -> installing', 'installing -> idle', 'idle -> starting', 'starting -> running'],
      agent.output());
    assert.equal(done.processRunning, true);
    assert.equal(done.readySource, 'minecraft_ping');
    assert.equal(done.installStep, '');
    assert.equal(done.serverRoot, serverDir);
    assert.match(done.lastReadyAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    // The stored record in its declared key order, its secrets left out.
    const raw = (await call(agent, 'GET', '/status')).body;
    const wantConfig = JSON.stringify({
      vmid: 5001, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [gamePort],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256, steam_user: 'nobody',
    });
    assert.ok(raw.includes(`"config":${wantConfig},"crashCount":0,`), raw);

    const messages = agent.messages();
    assert.ok(messages.includes(`[http] vmid=5001 action=config status=received type=game runtime= game=minecraft variant=paper version=${version}`));
    assert.ok(messages.includes('[http] vmid=5001 async provision+start complete'), agent.output());
    for (const secret of ['hunter2', 'sekrit']) {
      assert.equal(agent.stdout.includes(secret), false, `${secret} in the log`);
      assert.equal(agent.readFile('/opt/kvr-agent/logs/lifecycle.log').includes(secret), false);
    }
    const lifecycle = agent.readFile('/opt/kvr-agent/logs/lifecycle.log');
    for (const word of ['phase=config_async attempt=1', 'phase=start attempt=1 elapsed_ms=']) assert.ok(lifecycle.includes(word), lifecycle);
    assert.match(lifecycle, /phase=start attempt=1 elapsed_ms=\d+ process_started/);
  });

  it('/ready and /game/players answer from the running fixture', async () => {
    const ready = await call(agent, 'GET', '/ready');
    assert.deepEqual({ status: ready.status, body: ready.body, type: ready.headers['content-type'] },
      { status: 200, body: '{"ready":true}\n', type: 'application/json' });
    const players = await call(agent, 'GET', '/game/players');
    assert.equal(players.status, 200, players.body);
    assert.equal(players.body, '{"max":20,"online":2,"players":["alice","bob"]}\n');
  });

  it('/console/command reaches the server in every form and refuses bad commands', async () => {
    const latest = () => agent.readFile(`${serverDir}/logs/latest.log`);
    const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
    const json = { 'Content-Type': 'application/json' };
    const sent = [
      { name: 'form', target: '/console/command', body: 'command=save-off', headers: form, line: 'Automatic saving is now disabled' },
      { name: 'JSON cmd', target: '/console/command', body: '{"cmd":"save-on"}', headers: json, line: 'Automatic saving is now enabled' },
      { name: 'query', target: '/console/command?cmd=save-all+flush', headers: {}, line: 'Saved the game' },
      { name: 'é and 512 bytes', target: '/console/command', body: JSON.stringify({ command: `say é${'x'.repeat(506)}` }), headers: json, line: 'Unknown or incomplete command' },
    ];
    for (const c of sent) {
      const before = latest().split(c.line).length;
      const reply = await call(agent, 'POST', c.target, { body: c.body, headers: c.headers });
      assert.deepEqual({ status: reply.status, body: reply.body }, { status: 204, body: '' }, c.name);
      await waitFor(`${c.line} in latest.log after ${c.name}`, () => latest().split(c.line).length > before, 60000);
    }
    assertText(await call(agent, 'POST', '/console/command', { body: JSON.stringify({ command: 'x'.repeat(513) }), headers: json }),
      400, 'command exceeds 512 byte limit');
    assertText(await call(agent, 'POST', '/console/command', { body: 'command=say%09hi', headers: form }), 400, 'command contains control characters');
    assertText(await call(agent, 'POST', '/console/command', { body: `{"command":"${'x'.repeat(4100)}"}`, headers: json }), 400, 'bad json');
    assertText(await call(agent, 'POST', '/console/command', { body: 'command=%zz', headers: form }), 400, 'bad form');
    assertText(await call(agent, 'POST', '/console/command'), 400, 'cmd required');
  });

  it('POST /config while the server runs ends in "server already running" and keeps the server', async () => {
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    const after = await waitForStatus(agent, 'the worker to end', (s) => !s.operationInProgress && s.state === 'error');
    assert.equal(after.error, 'server already running');
    assert.equal(after.processRunning, true);
    assertText(await call(agent, 'GET', '/ready'), 503, 'not ready: error');
    assert.equal((await call(agent, 'GET', '/game/players')).status, 200, 'the same server still answers');
    assert.ok(agent.messages().includes('[http] vmid=5001 start error: server already running'));
  });

  it('/stop stops it, refusing other work meanwhile; a second /stop finds nothing', async () => {
    const from = agent.messages().length;
    const stopping = call(agent, 'POST', '/stop');
    await waitForNewMessage(agent, '[http] vmid=5001 action=stop status=requested', from);
    assertConflict(await call(agent, 'POST', '/start'), 'stop', false, 'stopping server');
    const reply = await stopping;
    assert.deepEqual({ status: reply.status, body: reply.body }, { status: 204, body: '' });
    const stopped = await waitForStatus(agent, 'idle without a process', (s) => s.state === 'idle' && !s.processRunning);
    assert.equal(stopped.ready, false);
    assertText(await call(agent, 'GET', '/ready'), 503, 'server process not running');
    assertText(await call(agent, 'POST', '/stop'), 500, 'stop error: server not running');
  });

  it('/restart of a stopped server starts it; /start of a running one is refused and changes nothing', async () => {
    const reply = await call(agent, 'POST', '/restart');
    assert.deepEqual({ status: reply.status, body: reply.body, type: reply.headers['content-type'] },
      { status: 200, body: running, type: 'application/json' });
    assert.equal((await call(agent, 'GET', '/ready')).status, 200);

    const from = agent.messages().length;
    assertText(await call(agent, 'POST', '/start'), 500, 'start error: server already running');
    const after = await status(agent);
    assert.deepEqual({ state: after.state, ready: after.ready, error: after.error }, { state: 'running', ready: true, error: null });
    assert.deepEqual(transitions(agent, from), ['running -> starting', 'starting -> running'], 'put back');
  });

  it('/restart while running stops and starts it again; /stop meanwhile is refused', async () => {
    const pidBefore = Number(agent.readFile(`${serverDir}/fixture.pid`));
    const from = agent.messages().length;
    const restarting = call(agent, 'POST', '/restart');
    await waitForNewMessage(agent, '[http] vmid=5001 action=restart status=requested', from);
    assertConflict(await call(agent, 'POST', '/stop'), 'restart', false, 'restarting server');
    const reply = await restarting;
    assert.deepEqual({ status: reply.status, body: reply.body }, { status: 200, body: running });
    assert.notEqual(Number(agent.readFile(`${serverDir}/fixture.pid`)), pidBefore, 'a new server process');
    assert.match(agent.readFile('/opt/kvr-agent/logs/lifecycle.log'), /phase=restart_manual attempt=1 elapsed_ms=\d+ ready\n/);
    const players = await call(agent, 'GET', '/game/players');
    assert.equal(players.body, '{"max":20,"online":2,"players":["alice","bob"]}\n');
  });

  it('/stop then /start brings it back', async () => {
    assert.equal((await call(agent, 'POST', '/stop')).status, 204);
    await waitForStatus(agent, 'idle', (s) => s.state === 'idle' && !s.processRunning);
    const reply = await call(agent, 'POST', '/start');
    assert.deepEqual({ status: reply.status, body: reply.body }, { status: 200, body: running });
    const s = await status(agent);
    assert.deepEqual({ state: s.state, ready: s.ready, processRunning: s.processRunning }, { state: 'running', ready: true, processRunning: true });
  });

  it('a server that stops reading its console: commands get 503, /stop still kills it and frees the slot', async () => {
    const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
    const command = (text) => call(agent, 'POST', '/console/command', { body: `command=${encodeURIComponent(text)}`, headers: form });
    assert.equal((await command('stop-reading')).status, 204);
    await waitFor('the fixture to stop reading', () => agent.readFile(`${serverDir}/logs/latest.log`).includes('No longer reading the console'), 60000);
    // A terminal's input holds some KiB: far fewer commands than these fill it.
    let reply;
    for (let i = 0; i < 5000; i++) {
      reply = await command(`say ${'x'.repeat(400)}`);
      if (reply.status !== 204) break;
    }
    assertText(reply, 503, 'command error: console input full');

    const from = agent.messages().length;
    const stopping = call(agent, 'POST', '/stop');
    await waitForNewMessage(agent, '[http] vmid=5001 action=stop status=requested', from);
    assert.equal((await call(agent, 'GET', '/status')).status, 200, '/status answers during the stop');
    assert.deepEqual({ status: (await stopping).status }, { status: 204 });
    const stopped = await waitForStatus(agent, 'idle without a process', (s) => s.state === 'idle' && !s.processRunning);
    assert.deepEqual({ crashCount: stopped.crashCount, error: stopped.error }, { crashCount: 0, error: null });
    const messages = agent.messages().slice(from);
    for (const cmd of ['save-all flush', 'stop']) {
      assert.ok(messages.includes(`[process] stop command not written cmd="${cmd}" err=console input full`), agent.output());
    }
    assertText(await call(agent, 'GET', '/ready'), 503, 'server process not running');
    assert.deepEqual((await call(agent, 'POST', '/start')).status, 200, 'the stop slot is free again');
  });
});
