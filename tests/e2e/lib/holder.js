'use strict';
// One sandbox that outlives the agents run in it: `sleep infinity` holds a
// nested `tests/sandbox/run --keep-net` open, and each agent enters its
// mount and pid namespaces through nsenter. An agent killed with SIGKILL
// leaves its files where they were, and the next one starts on them.
//
// The holder is found as the one child of the sandbox's pid 1 whose program
// is sleep: pid 1 forks copies of itself (command substitutions) while it
// sets the sandbox up, and those carry the same command line, so a match on
// the command line can pick a copy that still sees the outer /opt.
//
// Kill points: `attachKiller(pid, syscall, n)` traces the process with
// strace and delivers SIGKILL on entry to its n-th call of `syscall` (strace
// counts per thread), so a point found once can be found again, and tells
// when the kill came, so a test can tell a kill inside an operation from one
// before it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { waitFor, canConnect, agentBin, childrenOf, sameFile, sandbox } = require('./agent');

const repo = path.resolve(__dirname, '..', '..', '..');
const sleepBin = fs.realpathSync('/bin/sleep');

// Resolves {code, signal} when `child` has ended.
const ended = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
  else child.once('close', (code, signal) => resolve({ code, signal }));
});

class Holder {
  static async start(env = {}) {
    const child = spawn(sandbox, ['--keep-net', 'sleep', 'infinity'], { cwd: repo, env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (t) => { stderr += t; });
    const pid = await waitFor(() => `the holder in its sandbox: ${stderr}`, () => {
      if (child.exitCode !== null) throw new Error(`sandbox ended: ${stderr}`);
      return childrenOf(child.pid).flatMap(childrenOf).find((p) => sameFile(`/proc/${p}/exe`, sleepBin));
    }, 15000, 10);
    return new Holder(child, pid);
  }

  constructor(child, pid) {
    this.child = child;
    this.pid = pid;
  }

  // A path inside the sandbox.
  root(file) {
    return `/proc/${this.pid}/root${file}`;
  }

  // Runs argv inside the sandbox; resolves {child, pid} with the host pid of
  // the program itself (nsenter forks into the pid namespace).
  async spawn(argv, { env = {}, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
    const child = spawn('nsenter', ['-t', String(this.pid), '-m', '-p', '--', ...argv], { cwd: repo, env: { ...process.env, ...env }, stdio });
    const exe = argv[0].includes('/') ? argv[0] : null;
    const pid = await waitFor(`${argv[0]} in the holder`, () => {
      const kids = childrenOf(child.pid);
      if (kids.length && (!exe || sameFile(`/proc/${kids[0]}/exe`, exe))) return kids[0];
      return child.exitCode !== null ? -1 : 0;
    }, 10000, 2);
    return { child, pid };
  }

  // Starts the agent on `port` with `env`; resolves once it accepts connections.
  async startAgent(port, env = {}) {
    const { child, pid } = await this.spawn([agentBin], { env: { ...env, KVR_AGENT_LISTEN: `127.0.0.1:${port}` } });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (t) => { out += t; });
    child.stderr.setEncoding('utf8').on('data', (t) => { out += t; });
    const agent = { child, pid, port, output: () => out, exited: ended(child) };
    await waitFor(() => `the agent on ${port}:\n${out}`, async () => {
      if (child.exitCode !== null) throw new Error(`agent exited ${child.exitCode}:\n${out}`);
      return canConnect('127.0.0.1', port);
    }, 15000);
    return agent;
  }

  // SIGKILL to `agent` (if still alive); resolves once nsenter has reaped it.
  async kill(agent) {
    try {
      process.kill(agent.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await agent.exited;
  }

  stop() {
    this.child.kill('SIGKILL');
  }
}

// strace on `pid` (every thread, and threads to come) that kills it on entry
// to the n-th call of `syscall` in any one thread. Resolves once attached;
// once `done`, `killedAt()` is when the kill came (see killedAt below).
async function attachKiller(pid, syscall, n) {
  const log = path.join(fs.mkdtempSync('/tmp/kvr-kill-'), 'trace');
  const tracer = spawn('strace', ['-f', '-qq', '-ttt', '-o', log, `-e`, `trace=${syscall}`,
    '-e', `inject=${syscall}:signal=KILL:when=${n}`, '-p', String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  tracer.stderr.setEncoding('utf8').on('data', (t) => { err += t; });
  await waitFor(() => `strace to attach to ${pid}: ${err}`, () => {
    if (tracer.exitCode !== null) throw new Error(`strace ended: ${err}`);
    return tracedBy(pid) === tracer.pid;
  }, 10000, 5);
  let text = '';
  const done = ended(tracer).then((status) => {
    text = fs.readFileSync(log, 'utf8');
    fs.rmSync(path.dirname(log), { recursive: true, force: true });
    return status;
  });
  return { stop: () => tracer.kill('SIGKILL'), done, killedAt: () => killedAt(text) };
}

// Of an strace -f -ttt log of a process killed on entry to a call: the
// earliest entry time (seconds since the epoch) among the calls that never
// returned, which is no later than the kill; null when every call returned.
function killedAt(text) {
  const pending = new Map();
  let earliest = null;
  const note = (t) => { earliest = earliest === null ? t : Math.min(earliest, t); };
  for (const line of text.split('\n')) {
    const m = /^(\d+)\s+([\d.]+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const [, tid, at, rest] = m;
    if (/^\w+\(.*<unfinished \.\.\.>$/.test(rest)) pending.set(tid, Number(at));
    else if (/^<\.\.\. \w+ resumed>.*= \?$/.test(rest)) note(pending.get(tid) ?? Number(at));
    else if (/^\w+\(.*= \?$/.test(rest)) note(Number(at));
  }
  return earliest;
}

function tracedBy(pid) {
  try {
    return Number(/TracerPid:\s*(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

// The calls of `syscalls` that `pid` makes while `work()` runs, as kill
// points: [syscall, n, at] for the n-th call of a syscall in one thread (the
// count strace's when= keeps), entered at `at` (seconds since the epoch).
async function killPoints(pid, syscalls, work) {
  const out = path.join(fs.mkdtempSync('/tmp/kvr-count-'), 'trace');
  const tracer = spawn('strace', ['-f', '-qq', '-ttt', '-o', out, '-e', `trace=${syscalls.join(',')}`, '-p', String(pid)],
    { stdio: 'ignore' });
  await waitFor(`strace to attach to ${pid}`, () => tracedBy(pid) === tracer.pid, 10000, 5);
  try {
    await work();
  } finally {
    tracer.kill('SIGINT');
    await ended(tracer);
  }
  const text = fs.readFileSync(out, 'utf8');
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  return pointsOf(text);
}

// Kill points of an strace -f log (with or without -ttt): each call's
// syscall, its number among that thread's calls of it, its entry time (NaN
// without -ttt) and its line.
function pointsOf(text) {
  const seen = new Map();
  const points = [];
  for (const line of text.split('\n')) {
    const m = /^(\d+)\s+(?:([\d.]+)\s+)?(\w+)\(/.exec(line);
    if (!m) continue;
    const key = `${m[1]} ${m[3]}`;
    seen.set(key, (seen.get(key) || 0) + 1);
    points.push([m[3], seen.get(key), Number(m[2]), line]);
  }
  return points;
}

// mulberry32: a small seeded generator, so a seed names the same kill points.
function generator(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { Holder, attachKiller, killPoints, pointsOf, ended, generator };
