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
// counts per thread), so a point found once can be found again.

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
// to the n-th call of `syscall` in any one thread. Resolves once attached.
async function attachKiller(pid, syscall, n) {
  const tracer = spawn('strace', ['-f', '-qq', '-o', '/dev/null', `-e`, `trace=${syscall}`,
    '-e', `inject=${syscall}:signal=KILL:when=${n}`, '-p', String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  tracer.stderr.setEncoding('utf8').on('data', (t) => { err += t; });
  await waitFor(() => `strace to attach to ${pid}: ${err}`, () => {
    if (tracer.exitCode !== null) throw new Error(`strace ended: ${err}`);
    return tracedBy(pid) === tracer.pid;
  }, 10000, 5);
  return { stop: () => tracer.kill('SIGKILL'), done: ended(tracer) };
}

function tracedBy(pid) {
  try {
    return Number(/TracerPid:\s*(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

// The calls of `syscalls` that `pid` makes while `work()` runs, as kill
// points: [syscall, n] for the n-th call of a syscall in one thread (the
// count strace's when= keeps).
async function killPoints(pid, syscalls, work) {
  const out = path.join(fs.mkdtempSync('/tmp/kvr-count-'), 'trace');
  const tracer = spawn('strace', ['-f', '-qq', '-o', out, '-e', `trace=${syscalls.join(',')}`, '-p', String(pid)],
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

// Kill points of an strace -f log: each call's syscall and its number among
// that thread's calls of it.
function pointsOf(text) {
  const seen = new Map();
  const points = [];
  for (const line of text.split('\n')) {
    const m = /^(\d+)\s+(\w+)\(/.exec(line);
    if (!m) continue;
    const key = `${m[1]} ${m[2]}`;
    seen.set(key, (seen.get(key) || 0) + 1);
    points.push([m[2], seen.get(key)]);
  }
  return points;
}

module.exports = { Holder, attachKiller, killPoints, pointsOf, ended };
