'use strict';
// Adoption after a SIGKILL: run by bench/holder/adopt.sh inside the sandbox,
// with the fixture server's configuration stored. See bench/README.md for
// what it prints.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const { performance } = require('node:perf_hooks');
const { kib, holderPids } = require('../proc');
const mcping = require('../mcping');
const statusPing = () => mcping.statusPing(gamePort);

const [agentBin, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg);
const port = 18894;
const gamePort = 25565;
const vmid = 7001;
const kCommands = 1000; // console lines typed per round, each answered by the server
const serverDir = '/opt/kvr/minecraft/paper/world';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 1 });

function request(method, path, body, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/x-www-form-urlencoded' };
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: keepAlive, timeout: timeoutMs }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (t) => { text += t; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: timeout`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Starts an agent; its log lines are kept with their arrival, in ms from the spawn.
function startAgent() {
  const t0 = performance.now();
  const child = spawn(agentBin, [], { env: { ...process.env, KVR_AGENT_LISTEN: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
  const agent = { child, t0, lines: [], exited: new Promise((resolve) => child.once('exit', resolve)) };
  let carry = '';
  const take = (text) => {
    const at = performance.now() - t0;
    const parts = (carry + text).split('\n');
    carry = parts.pop();
    for (const line of parts) agent.lines.push({ at, line });
  };
  child.stdout.setEncoding('utf8').on('data', take);
  child.stderr.setEncoding('utf8').on('data', take);
  agent.seen = (pattern) => agent.lines.find((l) => pattern.test(l.line));
  agent.log = () => agent.lines.map((l) => l.line).join('\n');
  return agent;
}

// Polls /status every 5 ms until the server shows running and ready; the
// time in ms from the agent's spawn.
async function readyAfter(agent, limitMs = 30000) {
  for (;;) {
    const now = performance.now() - agent.t0;
    if (now > limitMs) throw new Error(`not ready within ${limitMs} ms:\n${agent.log()}`);
    if (agent.child.exitCode !== null) throw new Error(`agent exited:\n${agent.log()}`);
    try {
      const reply = await request('GET', '/status');
      const status = JSON.parse(reply.text);
      if (status.state === 'running' && status.ready === true) return performance.now() - agent.t0;
    } catch {
      // not listening yet
    }
    await sleep(5);
  }
}

async function typeCommands(round) {
  for (let i = 0; i < kCommands; i++) {
    const reply = await request('POST', '/console/command', `command=${encodeURIComponent(`bench round ${round} line ${i} of the console`)}`);
    if (reply.status !== 204) throw new Error(`console command: ${reply.status} ${reply.text}`);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  let agent = startAgent();
  process.on('exit', () => { try { agent.child.kill('SIGKILL'); } catch { /* gone */ } });
  await readyOrListening(agent);
  const freshRss = kib(agent.child.pid, 'VmRSS');
  const started = await request('POST', '/start', '', 120000);
  if (started.status !== 200) throw new Error(`/start: ${started.status} ${started.text}\n${agent.log()}`);
  const serverPid = Number(fs.readFileSync(`${serverDir}/fixture.pid`, 'utf8'));
  const holders = holderPids();
  if (holders.length !== 1) throw new Error(`expected one holder, found ${holders.length}`);
  const holder = holders[0];
  const mem = { agentFresh: freshRss, agentStarter: kib(agent.child.pid, 'VmRSS'), holderStart: kib(holder, 'VmRSS'), holderStartAnon: kib(holder, 'RssAnon'), holderDetached: [], holderOutput: [], agentAdopted: [], agentAfterOutput: [] };
  // Warm the server's status path once, as a server that ran for a while has it.
  await statusPing();

  const rows = [];
  for (let round = 1; round <= rounds; round++) {
    await typeCommands(round);
    mem.holderOutput.push(kib(holder, 'VmRSS'));
    mem.agentAfterOutput.push(kib(agent.child.pid, 'VmRSS'));
    agent.child.kill('SIGKILL');
    await agent.exited;
    mem.holderDetached.push(kib(holder, 'VmRSS'));

    agent = startAgent();
    const ready = await readyAfter(agent);
    const ping = await statusPing();
    const adopted = agent.seen(new RegExp(`\\[holder\\] vmid=${vmid} server adopted pid=(\\d+)`));
    if (!adopted || !adopted.line.includes(`pid=${serverPid} `)) throw new Error(`server ${serverPid} not adopted:\n${agent.log()}`);
    const listening = agent.seen(/listening on/);
    const probed = agent.seen(/phase=probe result=ready/);
    mem.agentAdopted.push(kib(agent.child.pid, 'VmRSS'));
    rows.push({ round, ready, ping, adopted: adopted.at, listening: listening ? listening.at : NaN, probed: probed ? probed.at : NaN });
  }
  if (Number(fs.readFileSync(`${serverDir}/fixture.pid`, 'utf8')) !== serverPid || !fs.existsSync(`/proc/${serverPid}`)) {
    throw new Error('the server did not survive the rounds');
  }
  const answered = fs.readFileSync(`${serverDir}/logs/latest.log`, 'utf8').split('Unknown or incomplete command').length - 1;
  if (answered < rounds * kCommands) throw new Error(`the server answered ${answered} of ${rounds * kCommands} console lines`);
  const holderPeak = kib(holder, 'VmHWM');
  const holderParts = `RssAnon ${kib(holder, 'RssAnon')}, RssFile ${kib(holder, 'RssFile')}`;

  const f = (x) => x.toFixed(1);
  console.log(`adoption after SIGKILL: ${rounds} rounds, the fixture Java server, ${kCommands} console lines a round (${os.availableParallelism()} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')})`);
  console.log('round  ready ms  ping ms  adopted-logged ms  listening-logged ms  probe-ready-logged ms');
  for (const r of rows) {
    console.log(`${String(r.round).padStart(5)}  ${f(r.ready).padStart(8)}  ${f(r.ping).padStart(7)}  ${f(r.adopted).padStart(17)}  ${f(r.listening).padStart(19)}  ${f(r.probed).padStart(21)}`);
  }
  const ready = rows.map((r) => r.ready);
  const pings = rows.map((r) => r.ping);
  console.log(`exec to /status running+ready: median ${f(median(ready))} ms, max ${f(Math.max(...ready))} ms; ` +
    `one status ping: median ${f(median(pings))} ms, max ${f(Math.max(...pings))} ms; ` +
    `goal: under 200 ms + one ping (${f(200 + median(pings))} ms)`);
  const range = (xs) => `${Math.min(...xs)}..${Math.max(...xs)}`;
  console.log(`holder VmRSS KiB: after start ${mem.holderStart} (RssAnon ${mem.holderStartAnon}), after each round's output ${range(mem.holderOutput)}, ` +
    `with no agent ${range(mem.holderDetached)}, peak (VmHWM) ${holderPeak}, at the end ${holderParts}; goal idle <= 1024`);
  console.log(`agent VmRSS KiB: fresh without a server ${mem.agentFresh}, after its own /start ${mem.agentStarter}, ` +
    `adopting agents at ready ${range(mem.agentAdopted)} (median ${median(mem.agentAdopted)}), after a round's output ${range(mem.agentAfterOutput)}`);
  agent.child.kill('SIGTERM');
}

// The first agent has no server yet: waits for it to answer at all.
async function readyOrListening(agent) {
  const deadline = performance.now() + 15000;
  for (;;) {
    try {
      await request('GET', '/health');
      return;
    } catch {
      if (performance.now() > deadline) throw new Error(`agent not listening:\n${agent.log()}`);
      await sleep(20);
    }
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(`adopt bench: ${err.message}`);
  process.exit(1);
});
