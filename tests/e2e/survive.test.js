'use strict';
// A real Minecraft server (flying-squid behind the launcher jar) outliving
// the agents that run it: one sandbox holds the files, /run and the server's
// holder (lib/holder.js), and agents are killed with SIGKILL and started
// again on them. A mineflayer bot stays joined throughout, and two console
// clients that reconnect with a tail after each restart receive every line
// the server wrote exactly once. Then a server that exits while no agent is
// there, and a holder that matches no stored configuration.
//
// The kill delays come from a printed seed: KVR_SURVIVE_SEED replays a run.
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const { freePort, waitFor, sleep, canConnect, agentBin, logPrefix } = require('./lib/agent');
const { Holder, ended, generator } = require('./lib/holder');
const { startArtifactServer, call, postJSON, status, waitForStatus } = require('./lib/provision');

const seed = Number(process.env.KVR_SURVIVE_SEED || crypto.randomInt(1, 2 ** 31));
console.log(`survive: KVR_SURVIVE_SEED=${seed}`);

const random = generator(seed);

const repo = path.resolve(__dirname, '..', '..');
const peers = path.join(repo, 'tests', 'peers');
const version = '1.21.1';
const vmid = 5001;
const serverDir = '/opt/kvr/minecraft/paper/world';
const configFile = '/opt/kvr-agent/config/payload.json';
const holderDir = '/run/kvr-holders';
const kills = 20;
const tickMs = 25;
const waiting = '[info] waiting for server console...';

const isReady = (s) => s.state === 'running' && s.ready && s.processRunning && !s.operationInProgress;

// The artifact tree: the launcher (tests/peers/Launcher.java) as the Paper
// jar, and a jlink runtime with one top folder.
function buildArtifacts(root) {
  const jarDir = path.join(root, 'minecraft', 'paper', version);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-launcher-'));
  fs.mkdirSync(jarDir, { recursive: true });
  execFileSync('javac', ['-nowarn', '--release', '17', '-d', path.join(work, 'classes'), path.join(peers, 'Launcher.java')]);
  execFileSync('jar', ['--create', '--file', path.join(jarDir, 'server.jar'), '--main-class', 'Launcher', '-C', path.join(work, 'classes'), '.']);
  execFileSync('jlink', ['--add-modules', 'java.base', '--strip-debug', '--no-header-files', '--no-man-pages',
    '--output', path.join(work, 'jdk-17-min')]);
  fs.mkdirSync(path.join(root, 'java'));
  execFileSync('tar', ['-czf', path.join(root, 'java', 'jdk-17.tar.gz'), '-C', work, 'jdk-17-min']);
  fs.rmSync(work, { recursive: true, force: true });
}

// The logger's messages of an agent started by the holder, without dates.
const messages = (agent) => agent.output().split('\n').map((l) => l.replace(logPrefix, ''));

async function waitForMessage(agent, match, timeoutMs = 30000) {
  return waitFor(() => `${match} from the agent:\n${agent.output()}`, () => messages(agent).find((m) => match.test(m)), timeoutMs);
}

// One console reader across the agents: each connection asks for the tail
// and is held against what this reader has seen so far. The server's lines
// "tick N" must arrive as 1, 2, 3, ... exactly once over all connections; a
// connection must run consecutively, and one made after lines were seen
// must begin at or before the last of them (its tail reaches back to it).
class Reader {
  constructor(name) {
    this.name = name;
    this.seen = [];
    this.faults = [];
    this.ws = null;
    this.closed = true;
  }

  get last() {
    return this.seen.length ? this.seen[this.seen.length - 1] : 0;
  }

  connect(port) {
    const conn = { from: this.last, prev: null, rest: '' };
    this.closed = false;
    this.recent = '';
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/console/stream?tail=65536`);
    this.ws.on('message', (data) => {
      const text = data.toString('latin1');
      if (text === '' || text === waiting) return;
      this.recent = (this.recent + text).slice(-8192);
      const lines = (conn.rest + text).split('\n');
      conn.rest = lines.pop();
      for (const line of lines) {
        // flying-squid redraws its prompt ("> " and cursor moves) before a line.
        const m = /(?:^|[^a-z])tick (\d+)\r?$/.exec(line);
        if (m) this.take(conn, Number(m[1]));
      }
    });
    this.ws.on('error', () => {});
    this.ws.on('close', () => { this.closed = true; });
  }

  take(conn, n) {
    const fault = (what) => this.faults.push(`${this.name} (connected after tick ${conn.from}): ${what}`);
    if (conn.prev === null && conn.from > 0 && n > conn.from) fault(`tail began at tick ${n}, past the last line seen`);
    if (conn.prev !== null && n !== conn.prev + 1) fault(`tick ${n} after tick ${conn.prev} in one connection`);
    conn.prev = n;
    if (n <= this.last) return;
    if (n !== this.last + 1) fault(`tick ${n} after tick ${this.last}: lines lost`);
    this.seen.push(n);
  }

  // Waits for a line this reader has not seen before (with `beyond`, past it).
  async progress(beyond = this.last) {
    await waitFor(() => `${this.name} to see a line past tick ${beyond}; faults ${JSON.stringify(this.faults)}`,
      () => this.last > beyond, 60000, 10);
  }

  async waitForText(text) {
    await waitFor(() => `${JSON.stringify(text)} on ${this.name}: ${JSON.stringify(this.recent.slice(-600))}`, () => this.recent.includes(text), 60000, 10);
  }

  async waitClosed() {
    await waitFor(`${this.name} disconnected`, () => this.closed, 30000, 10);
  }

  close() {
    this.ws?.terminate();
  }
}

describe('a server that outlives its agents', { concurrency: 1 }, () => {
  let artifacts;
  let holder;
  let agent;
  let env;
  let gamePort;
  let bot;
  let botErr = '';
  let firstReadyAt;
  let serverPid;
  const readers = [new Reader('reader A'), new Reader('reader B')];

  const startAgent = async () => {
    agent = await holder.startAgent(await freePort(), env);
    return agent;
  };

  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root);
    artifacts = await startArtifactServer(root);
    env = { KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/` };
    holder = await Holder.start();
    gamePort = await freePort();
    fs.mkdirSync(holder.root(serverDir), { recursive: true });
    fs.writeFileSync(holder.root(`${serverDir}/launch.args`),
      ['node', path.join(peers, 'squid.js'), String(gamePort), version, String(tickMs)].join('\n') + '\n');
    await startAgent();
    const config = {
      vmid, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [gamePort],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
    };
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    await waitForStatus(agent, 'the first start running and ready', isReady, { timeoutMs: 180000 });
    firstReadyAt = Date.now();
  });
  after(() => {
    for (const reader of readers) reader.close();
    bot?.kill('SIGKILL');
    if (agent) process.kill(agent.pid, 'SIGKILL');
    holder?.stop();
    artifacts?.stop();
  });

  it('keeps its player and every console line through 20 kills of the agent', async () => {
    bot = spawn('node', [path.join(peers, 'bot.js'), String(gamePort), version, 'survivor'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let botOut = '';
    bot.stdout.setEncoding('utf8').on('data', (t) => { botOut += t; });
    bot.stderr.setEncoding('utf8').on('data', (t) => { botErr += t; });
    const botEnded = ended(bot);
    const botGone = () => /^(end|kicked):/m.test(botErr) || bot.exitCode !== null || bot.signalCode !== null;
    await waitFor(() => `the bot to spawn: ${botOut}${botErr}`, () => {
      if (botGone()) throw new Error(`bot left: ${botErr}`);
      return botOut.includes('spawned');
    }, 120000);

    for (const reader of readers) reader.connect(agent.port);
    await Promise.all(readers.map((r) => r.progress()));

    for (let kill = 1; kill <= kills; kill++) {
      // Random points: anywhere in the live stream, and now and then an agent
      // killed again before it had even listened (while it adopts).
      await sleep(Math.floor(random() * 1500));
      await holder.kill(agent);
      await Promise.all(readers.map((r) => r.waitClosed()));
      if (random() < 0.3) {
        const { child, pid } = await holder.spawn([agentBin], { env: { ...env, KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` }, stdio: 'ignore' });
        await sleep(Math.floor(random() * 300));
        if (pid > 0) process.kill(pid, 'SIGKILL');
        await ended(child);
      }

      await startAgent();
      for (const reader of readers) reader.connect(agent.port);
      const ready = await waitForStatus(agent, `running and ready after kill ${kill}`, isReady, { timeoutMs: 60000 });
      assert.deepEqual({ crashCount: ready.crashCount, lastCrashClassification: ready.lastCrashClassification }, { crashCount: 0, lastCrashClassification: '' },
        `kill ${kill}: no crash recorded`);
      const adopted = await waitForMessage(agent, new RegExp(`^\\[holder\\] vmid=${vmid} server adopted pid=(\\d+) started_at=`));
      const pid = Number(/pid=(\d+)/.exec(adopted)[1]);
      serverPid ??= pid;
      assert.equal(pid, serverPid, `kill ${kill}: the same server adopted`);
      await Promise.all(readers.map((r) => r.progress()));
      assert.deepEqual(readers.flatMap((r) => r.faults), [], `kill ${kill}`);
      assert.ok(!botGone(), `kill ${kill}: the bot left: ${botErr}`);
    }

    // Whatever the server wrote by now must reach both readers, in order, once.
    const written = () => fs.readFileSync(holder.root(`${serverDir}/ticks.log`), 'utf8').split('\n').filter(Boolean);
    const upTo = written().length;
    await Promise.all(readers.map((r) => r.progress(upTo)));
    const file = written();
    for (const reader of readers) {
      assert.deepEqual(reader.seen.map((n) => `tick ${n}`), file.slice(0, reader.seen.length), reader.name);
      assert.ok(reader.seen.length >= upTo);
    }
    assert.deepEqual(readers.flatMap((r) => r.faults), []);
    assert.ok(!botGone(), `the bot left: ${botErr}`);
    bot.kill('SIGKILL');
    await botEnded;
    for (const reader of readers) reader.close();
  });

  it('judges a server that exited while no agent was there, then restarts it', async () => {
    assert.ok(serverPid, 'the server was adopted before');
    await holder.kill(agent);
    const killedAt = Date.now();
    // The launcher and squid together, as an OOM kill of the group would.
    const { child } = await holder.spawn(['bash', '-c', `kill -KILL -- -${serverPid}`]);
    let killErr = '';
    child.stderr.setEncoding('utf8').on('data', (t) => { killErr += t; });
    assert.deepEqual(await ended(child), { code: 0, signal: null }, killErr);
    await waitFor('the game port to close', async () => !(await canConnect('127.0.0.1', gamePort)), 30000);

    await startAgent();
    await waitForMessage(agent, new RegExp(`^\\[holder\\] vmid=${vmid} server adopted pid=${serverPid} started_at=\\S+ \\(exited while no agent was there\\)$`));
    await waitForMessage(agent, new RegExp(`^\\[process\\] vmid=${vmid} server crashed exit_code=-?\\d+ signal=9 `));
    const crashed = await status(agent);
    assert.deepEqual({ signal: crashed.lastCrashSignal, classification: crashed.lastCrashClassification, crashCount: crashed.crashCount },
      { signal: 9, classification: 'killed', crashCount: 1 });
    // Its uptime counts from the holder's start, not from the adoption.
    assert.ok(crashed.lastCrashUptimeSeconds >= Math.floor((killedAt - firstReadyAt) / 1000),
      `uptime ${crashed.lastCrashUptimeSeconds} s`);
    await waitForMessage(agent, new RegExp(`^\\[process\\] vmid=${vmid} restart attempt=1 delay=30s$`));

    // Killed during the back-off: the holder still keeps the exit, so the
    // next agent judges it again and makes the restart.
    await holder.kill(agent);
    await startAgent();
    await waitForMessage(agent, new RegExp(`^\\[holder\\] vmid=${vmid} server adopted pid=${serverPid} started_at=\\S+ \\(exited while no agent was there\\)$`));
    await waitForMessage(agent, new RegExp(`^\\[process\\] vmid=${vmid} restart attempt=1 delay=30s$`));

    await waitForStatus(agent, 'the restarted server running and ready', isReady, { timeoutMs: 180000 });
    assert.ok(messages(agent).includes(`[process] vmid=${vmid} server process started`), agent.output());
  });

  it('finishes a stop that an earlier agent began, and counts no crash', async () => {
    // The kill must come while the stop runs: one that lands after the old
    // agent saw the exit (it then collected the holder) is tried again.
    let killed;
    for (let attempt = 1; ; attempt++) {
      const reader = new Reader(`stop reader ${attempt}`);
      readers.push(reader);
      reader.connect(agent.port);
      // Attached first: a stream that connects during the stop waits for its end.
      await reader.progress();
      const stopping = call(agent, 'POST', '/stop').catch(() => null);
      // The stop is marked on the holder before its first command is typed.
      await reader.waitForText('save-all flush');
      // Mostly before the "stop" command, typed 2 s after this one.
      await sleep(Math.floor(random() * 1500));
      await holder.kill(agent);
      killed = agent;
      await stopping;
      reader.close();
      const missed = messages(agent).includes(`[process] vmid=${vmid} server exited after intentional stop`) ||
        fs.readdirSync(holder.root(holderDir)).length === 0;
      await startAgent();
      if (!missed) break;
      assert.ok(attempt < 6, 'every kill came after the stop had ended');
      const started = await call(agent, 'POST', '/start');
      assert.equal(started.status, 200, started.body);
    }

    try {
      await waitForMessage(agent, new RegExp(`^\\[holder\\] vmid=${vmid} server adopted pid=\\d+ started_at=`));
    } catch (err) {
      err.message += `\nthe agent killed during the stop:\n${killed.output()}`;
      throw err;
    }
    await waitForMessage(agent, new RegExp(`^\\[process\\] vmid=${vmid} server exited after intentional stop$`), 60000);
    const after = await waitForStatus(agent, 'idle', (s) => s.state === 'idle' && !s.processRunning);
    // A crash record lives in the agent that judged it: this one starts with none.
    assert.deepEqual({ crashCount: after.crashCount, lastCrashTime: after.lastCrashTime }, { crashCount: 0, lastCrashTime: '' });
    assert.ok(!messages(agent).some((m) => m.includes('server crashed')), agent.output());
  });

  it('stops a holder that matches no stored configuration', async () => {
    const started = await call(agent, 'POST', '/start');
    assert.equal(started.status, 200, started.body);
    await holder.kill(agent);
    const sockets = fs.readdirSync(holder.root(holderDir));
    assert.equal(sockets.length, 1, `one holder left: ${sockets}`);
    const config = JSON.parse(fs.readFileSync(holder.root(configFile), 'utf8'));
    fs.writeFileSync(holder.root(configFile), JSON.stringify({ ...config, vmid: vmid + 1 }));

    await startAgent();
    await waitForMessage(agent, new RegExp(`^\\[holder\\] ${holderDir}/${sockets[0]} role=server vmid=${vmid} type="game" dir="${serverDir}" matches no stored configuration: stopping pid=\\d+$`));
    await waitForMessage(agent, new RegExp(`^\\[holder\\] ${holderDir}/${sockets[0]} stopped: `), 60000);
    await waitFor('the holder socket removed', () => !fs.existsSync(holder.root(`${holderDir}/${sockets[0]}`)), 30000);
    await waitFor('the game port to close', async () => !(await canConnect('127.0.0.1', gamePort)), 30000);
    const s = await status(agent);
    assert.deepEqual({ state: s.state, processRunning: s.processRunning }, { state: 'idle', processRunning: false });
  });
});
