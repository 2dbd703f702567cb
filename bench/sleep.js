'use strict';
// Sleeping when empty: run by bench/sleep.sh inside the sandbox with the
// fixture server's configuration stored (sleep after 8 s). See
// bench/README.md for what it prints.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { kib, holderPids } = require('./proc');
const { statusPing } = require('./mcping');
const mc = require('../tests/peers/peers')('minecraft-protocol');

const [agentBin, roundsArg, launcherJar] = process.argv.slice(2);
const rounds = Number(roundsArg);
const port = 18895;
const gamePort = 25565;
const version = '1.21.1';
const kPings = 200;
const kRetryMs = 250;
const wakeText = 'Starting - join again in a few seconds';
const serverDir = '/opt/kvr/minecraft/paper/world';
const squid = path.resolve(__dirname, '..', 'tests', 'peers', 'squid.js');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function request(method, urlPath, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, timeout: timeoutMs }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (t) => { text += t; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath}: timeout`)));
    req.on('error', reject);
    req.end();
  });
}

async function waitStatus(what, pred, limitMs = 90000) {
  const deadline = performance.now() + limitMs;
  for (;;) {
    try {
      const s = JSON.parse((await request('GET', '/status')).text);
      if (pred(s)) return s;
    } catch {
      // not answering yet
    }
    if (performance.now() > deadline) throw new Error(`${what}: not within ${limitMs} ms`);
    await sleep(50);
  }
}
const asleep = (s) => s.sleep?.asleep === true && !s.processRunning && !s.operationInProgress;
const awake = (s) => s.state === 'running' && s.ready && s.processRunning && !s.operationInProgress;
const stopped = (s) => s.sleep?.asleep === false && !s.processRunning && !s.operationInProgress;

// VmRSS of the agent, its holders and every process in a process group
// started by a holder (the server and its children), in KiB. Shared pages
// count once per process, as a container's sum of RSS does.
function containerRss(agentPid) {
  const stats = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map((p) => {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      return { pid: Number(p), ppid: Number(f[1]), pgid: Number(f[2]) };
    } catch {
      return null;
    }
  }).filter(Boolean);
  const holders = holderPids();
  const groups = new Set(stats.filter((s) => holders.includes(s.ppid)).map((s) => s.pgid));
  const server = stats.filter((s) => groups.has(s.pgid) && !holders.includes(s.pid)).map((s) => s.pid);
  const sum = (pids) => pids.reduce((n, pid) => { try { return n + kib(pid, 'VmRSS'); } catch { return n; } }, 0);
  const parts = { agent: sum([agentPid]), holder: sum(holders), server: sum(server), serverProcs: server.length };
  return { ...parts, total: parts.agent + parts.holder + parts.server };
}

// One login as a player; resolves { ok, client } on the play login, or
// { ok: false, reason } when the server refused, ended or was not there.
function attempt(name) {
  return new Promise((resolve) => {
    let reason = '';
    const client = mc.createClient({ host: '127.0.0.1', port: gamePort, username: name, version, auth: 'offline', hideErrors: true });
    const done = (r) => { clearTimeout(timer); resolve(r); };
    const timer = setTimeout(() => { client.end(); done({ ok: false, reason: 'timeout' }); }, 15000);
    client.on('login', () => done({ ok: true, client }));
    client.on('disconnect', (p) => { reason = String(p.reason); });
    client.on('kick_disconnect', (p) => { reason = String(p.reason); });
    client.on('error', (e) => done({ ok: false, reason: reason || e.code || e.message }));
    client.on('end', () => done({ ok: false, reason: reason || 'ended' }));
  });
}

// Tries to join every kRetryMs after a failure until it gets in; the time in
// ms from t0, the attempts and the first attempt's outcome.
async function joinFrom(t0, name, limitMs = 90000) {
  const outcomes = [];
  for (;;) {
    const r = await attempt(name);
    outcomes.push(r.ok ? 'joined' : r.reason);
    if (r.ok) return { ms: performance.now() - t0, attempts: outcomes.length, first: outcomes[0], client: r.client };
    if (performance.now() - t0 > limitMs) throw new Error(`no join within ${limitMs} ms: ${outcomes.slice(-3).join(' | ')}`);
    await sleep(kRetryMs);
  }
}

async function pings(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await statusPing(gamePort));
  return out;
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const p99 = (xs) => sorted(xs)[Math.ceil(0.99 * xs.length) - 1];
const f = (x, d = 1) => x.toFixed(d);
const mem = (m) => `${f(m.total / 1024)} MiB (agent ${f(m.agent / 1024)}, holder ${f(m.holder / 1024)}, server ${f(m.server / 1024)} in ${m.serverProcs} processes)`;

async function main() {
  const child = spawn(agentBin, [], { env: { ...process.env, KVR_AGENT_LISTEN: `127.0.0.1:${port}`, KVR_SLEEP_POLL_INTERVAL: '500ms' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (t) => { log += t; });
  child.stderr.setEncoding('utf8').on('data', (t) => { log += t; });
  process.on('exit', () => { try { child.kill('SIGKILL'); } catch { /* gone */ } });
  const agentPid = child.pid;
  await waitStatus('agent up', () => true, 15000);
  console.log(`sleep bench: ${rounds} rounds (${os.availableParallelism()} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')})`);

  // The fixture Java server: memory awake and asleep.
  const started = await request('POST', '/start', 120000);
  if (started.status !== 200) throw new Error(`/start: ${started.status} ${started.text}\n${log}`);
  await sleep(2000);
  const fixtureAwake = containerRss(agentPid);
  const fixturePings = await pings(kPings);
  await waitStatus('fixture asleep', asleep);
  const fixtureAsleep = containerRss(agentPid);
  const fixtureAsleepPings = await pings(kPings);
  console.log(`fixture server (one JVM): awake ${mem(fixtureAwake)}; asleep ${mem(fixtureAsleep)}`);
  console.log(`  status ping ms, median/p99 of ${kPings}: awake ${f(median(fixturePings), 2)}/${f(p99(fixturePings), 2)}, asleep ${f(median(fixtureAsleepPings), 2)}/${f(p99(fixtureAsleepPings), 2)}`);

  // flying-squid behind the launcher JVM from here on: it takes logins.
  fs.copyFileSync(launcherJar, `${serverDir}/server.jar`);
  fs.writeFileSync(`${serverDir}/launch.args`, `${process.execPath}\n${squid}\n${gamePort}\n${version}\n`);
  const warm = await joinFrom(performance.now(), 'warmup');
  if (!String(warm.first).includes(wakeText)) throw new Error(`first attempt while asleep got: ${warm.first}`);
  warm.client.end();
  console.log(`flying-squid: first wake (makes the world) joined after ${f(warm.ms, 0)} ms, ${warm.attempts} attempts`);

  const rows = [];
  for (let round = 1; round <= rounds; round++) {
    const row = { round };
    await waitStatus('asleep', asleep);
    row.asleep = containerRss(agentPid);
    row.asleepPings = await pings(kPings);
    let t0 = performance.now();
    const wake = await joinFrom(t0, `bench${round}`);
    if (!String(wake.first).includes(wakeText)) throw new Error(`first attempt while asleep got: ${wake.first}`);
    row.wake = wake;
    row.awake = containerRss(agentPid);
    row.awakePings = await pings(kPings);
    wake.client.end();
    await waitStatus('awake', awake);
    if ((await request('POST', '/stop', 30000)).status !== 204) throw new Error('/stop failed');
    await waitStatus('stopped', stopped);
    t0 = performance.now();
    const start = request('POST', '/start', 120000).then((r) => ({ r, ms: performance.now() - t0 }));
    const cold = await joinFrom(t0, `cold${round}`);
    const startReply = await start;
    if (startReply.r.status !== 200) throw new Error(`/start: ${startReply.r.status} ${startReply.r.text}`);
    cold.startMs = startReply.ms;
    cold.client.end();
    row.cold = cold;
    rows.push(row);
  }
  const s = JSON.parse((await request('GET', '/status')).text);

  console.log('round  wake->join ms (attempts)  cold /start->join ms (attempts, /start replied ms)  RSS awake MiB  RSS asleep MiB  ping awake med/p99  ping asleep med/p99');
  for (const r of rows) {
    console.log(`${String(r.round).padStart(5)}  ${`${f(r.wake.ms, 0)} (${r.wake.attempts})`.padStart(24)}  ${`${f(r.cold.ms, 0)} (${r.cold.attempts}, ${f(r.cold.startMs, 0)})`.padStart(50)}  ` +
      `${f(r.awake.total / 1024).padStart(13)}  ${f(r.asleep.total / 1024).padStart(14)}  ${`${f(median(r.awakePings), 2)}/${f(p99(r.awakePings), 2)}`.padStart(18)}  ${`${f(median(r.asleepPings), 2)}/${f(p99(r.asleepPings), 2)}`.padStart(19)}`);
  }
  const all = (key) => rows.flatMap((r) => r[key]);
  console.log(`join: wake median ${f(median(rows.map((r) => r.wake.ms)), 0)} ms, cold start median ${f(median(rows.map((r) => r.cold.ms)), 0)} ms (attempts ${kRetryMs} ms apart after a failure)`);
  console.log(`status ping over all rounds, median/p99 ms: awake ${f(median(all('awakePings')), 2)}/${f(p99(all('awakePings')), 2)}, asleep ${f(median(all('asleepPings')), 2)}/${f(p99(all('asleepPings')), 2)}`);
  console.log(`flying-squid memory, last round: awake with one player ${mem(rows.at(-1).awake)}; asleep ${mem(rows.at(-1).asleep)}`);
  // The first wake and one a round; a /start after /stop is no wake.
  if (s.sleep?.wakes !== rounds + 1) throw new Error(`the agent counted ${s.sleep?.wakes} wakes, expected ${rounds + 1}`);
  console.log(`agent: ${s.sleep.wakes} wakes, crashes ${s.crashCount}; /start replies on the readiness probe, which retries every 3 s`);
  child.kill('SIGTERM');
}

main().then(() => process.exit(0), (err) => {
  console.error(`sleep bench: ${err.message}`);
  process.exit(1);
});
