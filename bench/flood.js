'use strict';
// Connection flood: FLOOD_CONNECTIONS clients (default 2000) each declare a
// 1 MiB configuration body and send all of it but the last byte, then 200
// more never end their request head. Reports the agent's resident memory
// (idle, peak) against its idle figure, what the clients were answered, and
// the /health round trip idle and while the flood holds its slots. Run by
// bench/flood.sh inside the sandbox; see bench/README.md.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const agentBin = process.argv[2];
const port = 18891;
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

const kib = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// One GET on a new connection: [status, milliseconds], or [0, ms] when it failed.
function get(target) {
  const began = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - began) / 1e6;
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve([res.statusCode, ms()]));
    });
    req.setTimeout(10000, () => req.destroy());
    req.on('error', () => resolve([0, ms()]));
  });
}

// The median /health round trip of `count` tries, and how many were answered 200.
async function health(count) {
  const times = [];
  let ok = 0;
  for (let i = 0; i < count; i += 1) {
    const [status, ms] = await get('/health');
    if (status === 200) ok += 1;
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  return { ok, count, median: times[Math.floor(times.length / 2)] };
}

function hold(head, body) {
  const socket = net.connect({ host: '127.0.0.1', port });
  const held = { socket, received: '', closed: false };
  socket.on('data', (chunk) => { held.received += chunk.toString('latin1'); });
  socket.on('error', () => {});
  socket.once('close', () => { held.closed = true; });
  socket.once('connect', () => {
    socket.write(head);
    if (body) socket.write(body);
  });
  return held;
}

async function main() {
  const agent = spawn(agentBin, [], { env: { ...process.env, KVR_AGENT_LISTEN: `127.0.0.1:${port}` }, stdio: ['ignore', 'ignore', 'inherit'] });
  process.on('exit', () => agent.kill('SIGKILL'));
  await waitFor('the agent to answer', async () => (await get('/health'))[0] === 200);
  const idle = kib(agent.pid, 'VmRSS');
  const calm = await health(50);

  const connections = Number(process.env.FLOOD_CONNECTIONS || 2000);
  const line = `${JSON.stringify({ vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' })}\n`;
  const body = Buffer.from(line.repeat(Math.ceil(MiB / line.length)).slice(0, MiB - 1));
  const head = `POST /config HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: ${MiB}\r\n\r\n`;
  const began = Date.now();
  const flood = [];
  for (let i = 0; i < connections; i += 1) flood.push(hold(head, body));
  await waitFor('the flood to be answered or held', () => flood.filter((h) => !h.closed && h.received === '').length <= 16);
  const settled = Date.now() - began;
  const stalled = [];
  for (let i = 0; i < 200; i += 1) stalled.push(hold('GET /version HTTP/1.1\r\nHost: agent\r\n'));
  await waitFor('the stalled heads to fill the lane', () => stalled.some((h) => h.closed));
  const flooded = await health(50);
  const peak = kib(agent.pid, 'VmHWM');

  const kinds = {};
  for (const h of flood) {
    const kind = h.received === '' ? (h.closed ? 'closed without a reply' : 'held (body taken)') : h.received.slice(h.received.lastIndexOf('\r\n\r\n') + 4).trim();
    kinds[kind] = (kinds[kind] || 0) + 1;
  }
  console.log(`flood of ${connections} connections with 1 MiB bodies, settled in ${settled} ms`);
  for (const [kind, count] of Object.entries(kinds)) console.log(`  ${String(count).padStart(5)}  ${kind}`);
  console.log(`agent RSS: idle ${idle} KiB, peak ${peak} KiB (+${((peak - idle) / 1024).toFixed(1)} MiB; goal under +64 MiB)`);
  console.log(`/health: idle ${calm.ok}/${calm.count} answered, median ${calm.median.toFixed(2)} ms; `
    + `during the flood ${flooded.ok}/${flooded.count}, median ${flooded.median.toFixed(2)} ms`);
  for (const h of [...flood, ...stalled]) h.socket.destroy();
  agent.kill('SIGTERM');
}

main().catch((err) => {
  console.error(`flood bench: ${err.message}`);
  process.exit(1);
});
