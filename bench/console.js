'use strict';
// Console fan-out: a dev shell prints 100,000 numbered lines of ~100 bytes,
// one write each, to N clients reading as fast as they can (plus, in every
// other run, one client that never reads). Run by bench/console.sh inside the
// sandbox; see bench/README.md for what it prints.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const WebSocket = require('ws');
const { kib, cpuSeconds, holderPids } = require('./proc');

const kLines = 100000;
const kPad = 'x'.repeat(92); // "L000123 " + 92 + "\n": 101 bytes a line
const port = 18890;
const url = `ws://127.0.0.1:${port}/console/stream`;

// ---- a worker: some of the reading clients ----
if (!isMainThread) {
  const clients = [];
  parentPort.on('message', (msg) => {
    if (msg.type === 'open') {
      for (let i = 0; i < msg.count; i++) clients.push(openReader());
      Promise.all(clients.map((c) => c.opened)).then(() => parentPort.postMessage({ type: 'opened' }));
    } else if (msg.type === 'close') {
      for (const c of clients) c.ws.terminate();
      parentPort.postMessage({ type: 'closed' });
    }
  });

  function openReader() {
    const c = { seen: new Uint8Array(kLines), lines: 0, bytes: 0, messages: 0, begin: 0, carry: '', ws: new WebSocket(url) };
    c.opened = new Promise((resolve) => c.ws.once('open', resolve));
    c.ws.on('error', () => {});
    c.ws.on('message', (data) => {
      c.messages++;
      const parts = (c.carry + data.toString('latin1')).split('\n');
      c.carry = parts.pop();
      for (const raw of parts) {
        const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
        if (line.charCodeAt(0) === 76 /* L */ && line.length === 100 && line[7] === ' ') {
          const n = Number(line.slice(1, 7));
          if (!c.seen[n]) {
            c.seen[n] = 1;
            c.lines++;
            c.bytes += 101;
          }
          continue;
        }
        // The shell may put escapes in front (bracketed paste off).
        const begin = /BEGIN (\d+)$/.exec(line);
        if (begin) {
          c.begin = Number(begin[1]);
        } else if (line.startsWith('END ')) {
          parentPort.postMessage({ type: 'done', begin: c.begin, end: Number(line.slice(4)), received: Date.now(), lines: c.lines, bytes: c.bytes, messages: c.messages });
          c.messages = 0;
          c.seen.fill(0);
          c.lines = 0;
          c.bytes = 0;
        }
      }
    });
    return c;
  }
  return;
}

// ---- the main thread: the agent, the runs, the report ----
const agentBin = process.argv[2];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function post(pathName, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: pathName, headers: { 'Content-Type': 'application/json' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// The holder of the dev shell, when the agent runs it under one (else null).
const holderPid = () => holderPids()[0] ?? null;

async function main() {
  const agent = spawn(agentBin, [], { env: { ...process.env, KVR_AGENT_LISTEN: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  agent.stdout.setEncoding('utf8').on('data', (t) => { log += t; });
  agent.stderr.setEncoding('utf8').on('data', (t) => { log += t; });
  process.on('exit', () => agent.kill('SIGKILL'));
  await waitFor('the agent to listen', () => post('/nothing', {}).then(() => true, () => false));
  if (await post('/config', { vmid: 6001, container_type: 'dev', runtime: 'node', version: '20' }) !== 202) throw new Error('config refused');
  // The subscriber counts the agent logged after `mark`.
  const added = (mark) => [...log.slice(mark).matchAll(/conn add conns=(\d+)/g)].map((m) => Number(m[1]));

  const workers = Array.from({ length: Math.min(8, Math.max(1, os.availableParallelism() - 2)) }, () => new Worker(__filename));
  const results = [];
  for (const readers of (process.env.BENCH_READERS || '1,10,50').split(',').map(Number)) {
    for (const stalled of [false, true]) {
      const before = log.length;
      const done = [];
      const onDone = (msg) => { if (msg.type === 'done') done.push(msg); };
      workers.forEach((w) => w.on('message', onDone));
      // Readers spread over the workers.
      await Promise.all(workers.map((w, i) => {
        const count = Math.floor(readers / workers.length) + (i < readers % workers.length ? 1 : 0);
        if (count === 0) return null;
        return new Promise((resolve) => {
          const onOpened = (msg) => { if (msg.type === 'opened') { w.off('message', onOpened); resolve(); } };
          w.on('message', onOpened);
          w.postMessage({ type: 'open', count });
        });
      }));
      let stall = null;
      if (stalled) {
        stall = new WebSocket(url);
        stall.on('error', () => {});
        await new Promise((resolve) => stall.once('open', resolve));
        stall._socket.pause();
      }
      const want = readers + (stalled ? 1 : 0);
      await waitFor(`${want} subscribers`, () => added(before).includes(want));
      // A typist of its own, so that no reader's pace is that of a writer.
      const typist = new WebSocket(url);
      typist.on('error', () => {});
      await new Promise((resolve) => typist.once('open', resolve));
      await waitFor(`${want + 1} subscribers`, () => added(before).includes(want + 1));

      fs.writeFileSync(`/proc/${agent.pid}/clear_refs`, '5'); // restart the peak RSS
      const holder = holderPid();
      const cpu0 = cpuSeconds(agent.pid);
      const holderCpu0 = holder ? cpuSeconds(holder) : 0;
      typist.send(`perl -MTime::HiRes=time -e 'my $p="${kPad}"; syswrite STDOUT, sprintf("BEGIN %.0f\\n", time*1000); ` +
        `for my $i (0..${kLines - 1}) { syswrite STDOUT, sprintf("L%06d %s\\n", $i, $p) } syswrite STDOUT, sprintf("END %.0f\\n", time*1000)'\n`);
      await waitFor('every reader to see the end', () => done.length === readers, 120000);
      const cpu = cpuSeconds(agent.pid) - cpu0;
      const holderCpu = holder ? cpuSeconds(holder) - holderCpu0 : null;
      const hwm = kib(agent.pid, 'VmHWM');
      workers.forEach((w) => w.off('message', onDone));

      const { begin, end } = done[0];
      const producedRate = (kLines * 101) / ((end - begin) / 1000);
      const lost = done.map((d) => kLines - d.lines);
      const ratios = done.map((d) => (d.bytes / ((d.received - begin) / 1000)) / producedRate);
      results.push({ readers, stalled, seconds: (end - begin) / 1000, producedRate, lostMax: Math.max(...lost), lostSum: lost.reduce((a, b) => a + b, 0),
        ratioMin: Math.min(...ratios), messageBytes: done.reduce((a, d) => a + d.bytes, 0) / done.reduce((a, d) => a + d.messages, 0), ratioMean: ratios.reduce((a, b) => a + b, 0) / ratios.length, cpu, holderCpu, hwm });

      const mark = log.length;
      await Promise.all(workers.map((w) => new Promise((resolve) => {
        const onClosed = (msg) => { if (msg.type === 'closed') { w.off('message', onClosed); resolve(); } };
        w.on('message', onClosed);
        w.postMessage({ type: 'close' });
      })));
      if (stall) stall.terminate();
      typist.terminate();
      await waitFor('every stream gone', () => log.slice(mark).includes('conn remove conns=0'));
    }
  }
  workers.forEach((w) => w.terminate());

  const mb = (r) => (r / 1e6).toFixed(1);
  console.log(`console fan-out: ${kLines} lines of 101 bytes, one write each (${os.availableParallelism()} cores, ${workers.length} client threads)`);
  console.log('readers  stalled  terminal MB/s  lines/s  lost/reader (max, total)  delivered/terminal (min, mean)  bytes/message  agent CPU s  holder CPU s  peak RSS MiB');
  for (const r of results) {
    console.log(`${String(r.readers).padStart(7)}  ${(r.stalled ? 'yes' : 'no').padStart(7)}  ${mb(r.producedRate).padStart(13)}  ${(r.producedRate / 101).toFixed(0).padStart(7)}  ` +
      `${`${r.lostMax}, ${r.lostSum}`.padStart(24)}  ${`${r.ratioMin.toFixed(3)}, ${r.ratioMean.toFixed(3)}`.padStart(30)}  ` +
      `${r.messageBytes.toFixed(0).padStart(13)}  ` +
      `${r.cpu.toFixed(2).padStart(11)}  ${(r.holderCpu === null ? '-' : r.holderCpu.toFixed(2)).padStart(12)}  ${(r.hwm / 1024).toFixed(1).padStart(12)}`);
  }
  agent.kill('SIGTERM');
}

main().then(() => process.exit(0), (err) => {
  console.error(`console bench: ${err.message}`);
  process.exit(1);
});
