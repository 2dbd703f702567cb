'use strict';
// Sleeping when empty through the built agent, with real clients: the fixture
// server is provisioned by POST /config with a short sleep time and falls
// asleep; while asleep its jar is swapped for flying-squid behind the
// launcher (file changes work while asleep), so that a mineflayer bot's join
// attempt wakes a server a player can really join.
//
// Every wait is for the event with a generous bound.
const assert = require('node:assert/strict');
const { execFile, execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor } = require('./lib/agent');
const { buildArtifacts, startArtifactServer, call, postJSON, waitForStatus } = require('./lib/provision');

const mc = require('minecraft-protocol');

const version = '1.21.1';
const serverDir = '/opt/kvr/minecraft/paper/world';
const peers = path.resolve(__dirname, '..', 'peers');
const wakeText = 'Starting - join again in a few seconds';
const motd = 'Zzz - knock to wake';

const asleep = (s) => s.sleep?.asleep === true && s.state === 'idle' && !s.processRunning && !s.operationInProgress;
const awake = (s) => s.state === 'running' && s.ready && s.processRunning && s.sleep?.asleep === false && !s.operationInProgress;

function launcherJar(dir) {
  execFileSync('javac', ['-nowarn', '--release', '17', '-d', path.join(dir, 'classes'), path.join(peers, 'Launcher.java')]);
  execFileSync('jar', ['--create', '--file', path.join(dir, 'server.jar'), '--main-class', 'Launcher', '-C', path.join(dir, 'classes'), '.']);
  return path.join(dir, 'server.jar');
}

// A mineflayer bot; resolves with how it ended: 'spawned' (it stays until
// quit()), or the text it was kicked with.
function bot(port, name) {
  const child = spawn('node', [path.join(peers, 'bot.js'), String(port), version, name], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const ended = new Promise((resolve) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('spawned')) resolve('spawned'); });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', () => resolve(out));
  });
  return { ended, quit: () => child.kill('SIGKILL'), output: () => out };
}

function gamedig(port) {
  return new Promise((resolve, reject) => {
    execFile('node', [path.join(__dirname, 'node_modules', 'gamedig', 'bin', 'gamedig.js'), '--type', 'minecraft', `127.0.0.1:${port}`],
      { env: { ...process.env, NODE_NO_WARNINGS: '1' }, timeout: 30000 }, (err, stdout) => (err ? reject(err) : resolve(JSON.parse(stdout))));
  });
}

describe('a server that sleeps when empty', { concurrency: 1 }, () => {
  let artifacts;
  let agent;
  let port;
  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root, version);
    artifacts = await startArtifactServer(root);
    agent = await startAgent({ env: {
      KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/`,
      KVR_SLEEP_POLL_INTERVAL: '1s',
    } });
    port = await freePort();
    fs.mkdirSync(agent.procPath(serverDir), { recursive: true });
    fs.writeFileSync(agent.procPath(`${serverDir}/fixture.properties`), '');
  });
  after(() => { agent?.kill(); artifacts?.stop(); });

  it('falls asleep after the idle time and answers pings itself', async () => {
    const config = {
      vmid: 5011, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [port],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
      sleep_after_seconds: 8, sleep_motd: motd,
    };
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    const s = await waitForStatus(agent, 'asleep', asleep, { timeoutMs: 120000 });
    assert.equal(s.readyError, 'asleep');
    assert.equal(s.crashCount, 0);
    assert.deepEqual({ enabled: s.sleep.enabled, wakes: s.sleep.wakes }, { enabled: true, wakes: 0 });
    assert.match(s.sleep.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual([s.config.sleep_after_seconds, s.config.sleep_motd], [8, motd]);
    assert.ok(agent.messages().some((m) => /^\[sleep\] vmid=5011 asleep after \d+s with 0 players/.test(m)), agent.output());

    const ready = await call(agent, 'GET', '/ready');
    assert.deepEqual([ready.status, ready.body], [503, 'asleep\n']);
    const metrics = (await call(agent, 'GET', '/metrics')).body;
    assert.match(metrics, /^kvr_minecraft_asleep 1$/m);
    assert.match(metrics, /^kvr_minecraft_wakes_total 0$/m);

    const ping = await mc.ping({ host: '127.0.0.1', port, version });
    assert.equal(ping.description.text, motd);
    assert.deepEqual([ping.players.online, ping.version.name, ping.version.protocol], [0, version, 767]);
    const dig = await gamedig(port);
    assert.equal(dig.numplayers, 0);
    assert.ok(JSON.stringify(dig).includes(motd), JSON.stringify(dig));

    // A backup while asleep needs no save hooks and leaves the sleep alone.
    const backup = await call(agent, 'POST', '/game/backups');
    assert.ok(backup.status >= 200 && backup.status < 300, `${backup.status} ${backup.body}`);
    const still = JSON.parse((await call(agent, 'GET', '/status')).body);
    assert.deepEqual([still.sleep.asleep, still.state, still.processRunning], [true, 'idle', false]);
  });

  it('starts nothing for a flood of pings and half-open connections', async () => {
    const idle = Array.from({ length: 5 }, () => net.connect(port, '127.0.0.1'));
    try {
      const pings = await Promise.allSettled(Array.from({ length: 40 }, () => mc.ping({ host: '127.0.0.1', port, version, closeTimeout: 30000 })));
      assert.ok(pings.filter((p) => p.status === 'fulfilled').length > 0, 'no ping was answered');
    } finally {
      idle.forEach((c) => c.destroy());
    }
    const s = await waitForStatus(agent, 'still asleep', asleep);
    assert.equal(s.sleep.wakes, 0);
    assert.ok(!agent.messages().some((m) => m.includes('waking')), agent.output());
  });

  it('wakes on a join attempt; the next join gets in and shows; it sleeps again once they leave', async () => {
    // While asleep the server's files are the operator's: flying-squid goes in.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-launcher-'));
    fs.copyFileSync(launcherJar(dir), agent.procPath(`${serverDir}/server.jar`));
    fs.writeFileSync(agent.procPath(`${serverDir}/launch.args`), `node\n${path.join(peers, 'squid.js')}\n${port}\n${version}\n`);

    const knock = bot(port, 'knocker');
    const first = await knock.ended;
    assert.ok(first.includes(wakeText), first);
    await waitForStatus(agent, 'awake', awake, { timeoutMs: 90000 });
    assert.ok(agent.messages().includes('[sleep] vmid=5011 waking: login attempt'), agent.output());

    const player = bot(port, 'kvrbot');
    try {
      assert.equal(await player.ended, 'spawned', player.output());
      await waitFor('kvrbot in /game/players', async () => {
        const reply = await call(agent, 'GET', '/game/players');
        return reply.status === 200 && JSON.parse(reply.body).players.includes('kvrbot');
      }, 30000);
      const s = await waitForStatus(agent, 'awake with one wake', awake);
      assert.equal(s.sleep.wakes, 1);
    } finally {
      player.quit();
    }
    const s = await waitForStatus(agent, 'asleep again', asleep, { timeoutMs: 90000 });
    assert.deepEqual([s.sleep.wakes, s.crashCount], [1, 0]);
  });

  it('wakes on POST /start', async () => {
    const reply = await call(agent, 'POST', '/start');
    assert.equal(reply.status, 200, reply.body);
    const s = await waitForStatus(agent, 'awake', awake);
    assert.equal(s.sleep.wakes, 2);
  });

  it('POST /stop while asleep ends the sleep and frees the port', async () => {
    await waitForStatus(agent, 'asleep again', asleep, { timeoutMs: 90000 });
    assert.equal((await call(agent, 'POST', '/stop')).status, 204);
    const s = await waitForStatus(agent, 'stopped for good', (x) => x.sleep?.asleep === false && !x.processRunning);
    assert.deepEqual([s.state, s.sleep.wakes], ['idle', 2]);
    await assert.rejects(mc.ping({ host: '127.0.0.1', port, version }), /ECONNREFUSED/);
  });
});
