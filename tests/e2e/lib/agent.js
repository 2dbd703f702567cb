'use strict';
// Drives the built kvr-agent from outside, as the control plane would.
//
// Each agent runs in its own nested `tests/sandbox/run --keep-net`: a fresh
// /opt, /etc, /tmp, ... of its own, on the loopback of the sandbox the test
// runner lives in (tests/e2e/run). The agent is the sandbox command itself,
// so the process found below that sandbox is the agent: signals go straight
// to it and its exit status comes back through the sandbox unchanged.
//
// Its files are read through /proc/PID/root, the agent's own view of the file
// system, while it runs; once it has exited its sandbox is gone, and the same
// log lines are on its standard output (the logger writes every line to both
// after "[agent] file logging enabled").

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { checkReply } = require('./openapi');

const repo = path.resolve(__dirname, '..', '..', '..');
const sandbox = path.join(repo, 'tests', 'sandbox', 'run');
const agentBin = path.resolve(process.env.KVR_AGENT_BIN || path.join(repo, 'build', 'kvr-agent'));

// "2026/04/18 23:18:26 " in front of every logger line.
const logPrefix = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it returns a truthy value; after
// `timeoutMs` throws, naming `what` (a text, or a function giving one).
async function waitFor(what, probe, timeoutMs = 10000, everyMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await sleep(everyMs);
  }
}

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function sameFile(a, b) {
  try {
    const x = fs.statSync(a);
    const y = fs.statSync(b);
    return x.dev === y.dev && x.ino === y.ino;
  } catch {
    return false;
  }
}

// True when something accepts TCP connections on host:port.
function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const running = new Set();
process.on('exit', () => {
  for (const agent of running) agent.kill();
});

// With KVR_E2E_SANITIZER_LOG set (a file), the standard error of every agent
// whose sanitizer reported something is appended to it once the agent has
// ended, with the test file that ran it: a sanitizer's own log_path cannot
// tell the agents apart, as each has the same pid in its own namespace.
function keepSanitizerReport(agent) {
  const log = process.env.KVR_E2E_SANITIZER_LOG;
  if (!log || !/(Thread|Address|Leak|UndefinedBehavior)Sanitizer|runtime error:/.test(agent.stderr)) return;
  const file = path.basename(require.main?.filename ?? process.argv[1] ?? '');
  fs.appendFileSync(log, `--- ${file}: agent exit ${JSON.stringify(agent.exit)}\n${agent.stderr}\n`);
}

class Agent {
  constructor(child) {
    this.child = child;
    this.pid = 0; // the agent's own pid, once it has been exec'd
    this.stdout = '';
    this.stderr = '';
    this.exit = null; // {code, signal} once the sandbox has ended and its output is read
    this.exited = new Promise((resolve) => {
      child.once('close', (code, signal) => {
        running.delete(this);
        this.exit = { code, signal };
        keepSanitizerReport(this);
        resolve(this.exit);
      });
    });
    child.stdout.setEncoding('utf8').on('data', (text) => { this.stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { this.stderr += text; });
    running.add(this);
  }

  get alive() {
    return this.exit === null;
  }

  // Complete lines written so far to 'stdout' or 'stderr'.
  lines(stream = 'stdout') {
    const lines = this[stream].split('\n');
    lines.pop();
    return lines;
  }

  // The logger's messages: each line without its date prefix. A line without
  // the prefix is kept as it is.
  messages(stream = 'stdout') {
    return this.lines(stream).map((line) => line.replace(logPrefix, ''));
  }

  // Waits until the logger has written the message `text`.
  async waitForMessage(text, timeoutMs = 10000, stream = 'stdout') {
    await waitFor(() => `${JSON.stringify(text)} on ${stream}; the agent wrote:\n${this.output()}`, () => {
      if (this.messages(stream).includes(text)) return true;
      if (!this.alive) throw new Error(`agent exited ${JSON.stringify(this.exit)} without ${JSON.stringify(text)}:\n${this.output()}`);
      return false;
    }, timeoutMs);
  }

  // Both streams, for failure messages.
  output() {
    return `--- stdout\n${this.stdout}--- stderr\n${this.stderr}`;
  }

  // A path inside the agent's sandbox, through its /proc root.
  procPath(file) {
    return `/proc/${this.pid}/root${file}`;
  }

  readFile(file) {
    return fs.readFileSync(this.procPath(file), 'utf8');
  }

  stat(file) {
    return fs.statSync(this.procPath(file));
  }

  fdCount() {
    return fs.readdirSync(`/proc/${this.pid}/fd`).length;
  }

  signal(name) {
    process.kill(this.pid, name);
  }

  // Resolves with {code, signal}; rejects when the agent runs past timeoutMs.
  async waitExit(timeoutMs = 15000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`agent still running after ${timeoutMs} ms`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Ends the agent and its sandbox at once, if still running.
  kill() {
    if (!this.alive) return;
    try {
      // --kill-child of the sandbox takes everything inside with it.
      this.child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Starts the agent in a nested sandbox with exactly `env` for the two listen
// variables (the runner's own values are dropped). Unless `listening` is
// false, waits until it accepts connections on `host`:`port` (by default the
// address the agent chooses from `env`). `umask` sets the creation mask it
// starts with.
async function startAgent({ env = {}, host, port, listening = true, umask } = {}) {
  if (!fs.existsSync(agentBin)) {
    throw new Error(`no agent binary at ${agentBin}: build it first or set KVR_AGENT_BIN`);
  }
  const childEnv = { ...process.env };
  delete childEnv.KVR_AGENT_LISTEN;
  delete childEnv.KVR_AGENT_PORT;
  Object.assign(childEnv, env);

  let command = [agentBin];
  if (umask !== undefined) {
    command = ['sh', '-c', `umask ${umask.toString(8).padStart(3, '0')} && exec "$0"`, agentBin];
  }
  const child = spawn(sandbox, ['--keep-net', ...command], {
    cwd: repo,
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const agent = new Agent(child);

  // sandbox (unshare) -> the namespace's pid 1 -> the command, which is the
  // agent once its binary has been exec'd. An agent that exits at once (a
  // busy port) may be gone before it is seen.
  agent.pid = await waitFor('the agent process', () => {
    for (const init of childrenOf(child.pid)) {
      for (const pid of childrenOf(init)) {
        if (sameFile(`/proc/${pid}/exe`, agentBin)) return pid;
      }
    }
    return agent.alive ? 0 : -1;
  }, 10000, 5);
  if (agent.pid < 0) {
    agent.pid = 0;
    if (listening) throw new Error(`sandbox ended before the agent started: ${JSON.stringify(agent.exit)}\n${agent.output()}`);
  }

  if (listening) {
    const address = chosenAddress(env);
    host ??= address.host;
    port ??= address.port;
    await waitFor(`the agent to listen on ${host}:${port}`, async () => {
      if (!agent.alive) {
        throw new Error(`agent exited ${JSON.stringify(agent.exit)} before listening\n${agent.output()}`);
      }
      return canConnect(host, port);
    });
  }
  agent.host = host;
  agent.port = port;
  return agent;
}

// Where a client reaches an agent started with `env`.
function chosenAddress(env) {
  if (env.KVR_AGENT_LISTEN) {
    const at = env.KVR_AGENT_LISTEN.lastIndexOf(':');
    return { host: env.KVR_AGENT_LISTEN.slice(0, at) || '127.0.0.1', port: Number(env.KVR_AGENT_LISTEN.slice(at + 1)) };
  }
  return { host: '127.0.0.1', port: Number(env.KVR_AGENT_PORT || 18888) };
}

// Port blocks. Test files run in parallel on one loopback, so each file
// draws its ports from a block of its own: the files of tests/e2e, sorted by
// name, get 20000-20399, 20400-20799, ... in that order. The blocks lie below
// the kernel's ephemeral range (32768 and up), so neither an outgoing
// connection nor a port the kernel picks for another file can land in one.
// The fixed ports of frame.test.js (9000, 9100, 18888) are below them all.
const portBase = 20000;
const portBlock = 400;
const portLimit = 32768;

// The block of the test file this process runs (node --test starts one
// process per file), or of `file` when given.
function portRange(file = require.main?.filename ?? process.argv[1]) {
  const name = path.basename(file || '');
  const files = fs.readdirSync(path.join(repo, 'tests', 'e2e')).filter((f) => f.endsWith('.test.js')).sort();
  const index = files.indexOf(name);
  if (index < 0) throw new Error(`port blocks are for the files of tests/e2e; ${JSON.stringify(name)} is not one`);
  const first = portBase + index * portBlock;
  if (first + portBlock > portLimit) throw new Error(`too many e2e files for the port blocks below ${portLimit}`);
  return { first, last: first + portBlock - 1 };
}

function canBind(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

let nextPort = 0;

// A port of this file's block that nobody listens on right now. Each call
// gives a different one (the block wraps after 400), so ports one test
// handed to an agent are not handed out again while it may still hold them.
async function freePort() {
  const { first, last } = portRange();
  for (let tries = 0; tries <= last - first; tries++) {
    const port = first + (nextPort++ % (last - first + 1));
    if (await canBind(port)) return port;
  }
  throw new Error(`no free port in ${first}-${last}`);
}

// Settles a request helper's promise with `reply`, unless it does not fit
// the API description (lib/openapi.js) and `unchecked` is not set: then the
// request fails, naming the route, the status and the mismatch.
//
// It settles on the next turn of the event loop: the agent writes a
// request's log lines before its reply, so those already in the pipe of its
// standard output are read by then, and a test may look for them at once.
function settleChecked({ method, target, unchecked }, reply, resolve, reject) {
  setImmediate(() => {
    if (!unchecked) {
      try {
        checkReply({ method: method.toUpperCase(), target }, reply);
      } catch (err) {
        reject(err);
        return;
      }
    }
    resolve(reply);
  });
}

// One HTTP request on a new connection; resolves {status, headers, body}.
// The reply is checked against docs/openapi.yaml; `unchecked` is for a
// request that probes what the description leaves out (an unrouted path, a
// redirect of a non-canonical one).
function request({ host = '127.0.0.1', port, method = 'GET', path: target = '/', headers = {}, body, unchecked = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => settleChecked({ method, target, unchecked }, { status: res.statusCode, headers: res.headers, body: text }, resolve, reject));
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${target}: no reply in 10 s`)));
    req.on('error', reject);
    req.end(body);
  });
}

// A raw TCP client for requests no HTTP library would send: write pieces
// with `send`, then `closed()` resolves once the server has closed the
// connection, with everything it sent.
class RawClient {
  constructor(socket) {
    this.socket = socket;
    this.received = Buffer.alloc(0);
    this.openedAt = Date.now();
    this.closedAt = 0;
    socket.on('data', (chunk) => { this.received = Buffer.concat([this.received, chunk]); });
    // A reset after the server's reply (unread request bytes) still counts as closed.
    socket.on('error', () => {});
    this.done = new Promise((resolve) => socket.once('close', () => {
      this.closedAt = Date.now();
      resolve();
    }));
  }

  static connect(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host, port });
      socket.once('connect', () => resolve(new RawClient(socket)));
      socket.once('error', reject);
    });
  }

  send(data) {
    return new Promise((resolve, reject) => this.socket.write(data, (err) => (err ? reject(err) : resolve())));
  }

  // Waits until the reply so far holds `text`.
  async waitForText(text, timeoutMs = 10000) {
    await waitFor(`${JSON.stringify(text)} from the server`, () => this.received.includes(text), timeoutMs, 10);
  }

  async closed(timeoutMs = 10000) {
    await waitFor('the server to close the connection', () => this.closedAt !== 0, timeoutMs, 10);
    return this.response();
  }

  // The reply so far: {status, headers (lower-case names), body}.
  response() {
    const text = this.received.toString('latin1');
    const end = text.indexOf('\r\n\r\n');
    const head = end < 0 ? text : text.slice(0, end);
    const [statusLine, ...fields] = head.split('\r\n');
    const headers = {};
    for (const field of fields) {
      const colon = field.indexOf(':');
      headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
    }
    const status = Number((/^HTTP\/1\.[01] (\d{3})/.exec(statusLine) || [])[1] || 0);
    return { status, statusLine, headers, body: end < 0 ? '' : text.slice(end + 4) };
  }

  destroy() {
    this.socket.destroy();
  }
}

module.exports = {
  startAgent, freePort, portRange, request, settleChecked, RawClient, canConnect, waitFor, sleep, logPrefix, agentBin,
  childrenOf, sameFile, sandbox,
};
