'use strict';
// Access control of the real agent: a bearer token from the environment or
// from a private file, the 401s in each route's own error form, and the
// Origin allow-list of /console/stream, driven with npm `ws`.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const { startAgent, freePort, request, waitFor } = require('./lib/agent');

const plainText = 'text/plain; charset=utf-8';
const allowedOrigin = 'https://panel.example:8443';
const waiting = '[info] waiting for server console...';

// The token files live in this sandbox's private /etc, which every nested
// agent sandbox copies: the agent sees them at the same path.
const tokenDir = '/etc/kvr-e2e-access';

function writeToken(name, content, mode) {
  assert.match(fs.readFileSync('/etc/hosts', 'utf8'), /artifacts\.test/, 'run inside tests/sandbox/run: this writes /etc');
  fs.mkdirSync(tokenDir, { recursive: true, mode: 0o700 });
  const file = path.join(tokenDir, name);
  fs.writeFileSync(file, content, { mode });
  fs.chmodSync(file, mode);
  return file;
}

// A game configuration without a server: an upgraded console stream waits for it.
function storeGameConfig(agent) {
  fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
  fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'),
    JSON.stringify({ vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' }));
}

// Opens /console/stream; resolves {message} with the first message of an
// upgraded stream, or {status, headers, body} of a refused upgrade.
function openConsole(agent, { token, origin } = {}) {
  return new Promise((resolve, reject) => {
    const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
    const ws = new WebSocket(`ws://127.0.0.1:${agent.port}/console/stream`, { headers, origin });
    ws.once('message', (data) => {
      resolve({ message: data.toString() });
      ws.terminate();
    });
    ws.once('unexpected-response', (_, res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (text) => { body += text; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    ws.once('error', (err) => { if (!err.message.startsWith('Unexpected server response')) reject(err); });
  });
}

const pick = (reply) => ({
  status: reply.status, body: reply.body, type: reply.headers['content-type'], auth: reply.headers['www-authenticate'],
});

describe('a token from the environment', () => {
  const token = crypto.randomBytes(24).toString('hex');
  const bearer = { Authorization: `Bearer ${token}` };
  let agent;
  before(async () => {
    const port = await freePort();
    agent = await startAgent({
      env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}`, KVR_AGENT_TOKEN: token, KVR_AGENT_ALLOWED_ORIGINS: ` ${allowedOrigin} ,http://localhost:3000` },
    });
    storeGameConfig(agent);
  });
  after(() => agent.kill());

  it('/health answers without it', async () => {
    const reply = await request({ port: agent.port, path: '/health' });
    assert.deepEqual({ status: reply.status, body: reply.body }, { status: 200, body: 'ok' });
  });

  it('every other route answers 401 in the form of its own errors, and runs with the token', async () => {
    const cases = [
      { name: 'control route, no header', path: '/status', want: { status: 401, body: 'unauthorized\n', type: plainText, auth: 'Bearer' } },
      { name: 'control route, another scheme', path: '/version', headers: { Authorization: `Basic ${token}` },
        want: { status: 401, body: 'unauthorized\n', type: plainText, auth: 'Bearer' } },
      { name: 'service route, a prefix of the token', path: '/game/files/list', headers: { Authorization: `Bearer ${token.slice(0, -1)}` },
        want: { status: 401, body: '{"error":"unauthorized"}\n', type: 'application/json', auth: 'Bearer' } },
      { name: 'service route, wrong method too', method: 'PUT', path: '/metrics/process',
        want: { status: 401, body: '{"error":"unauthorized"}\n', type: 'application/json', auth: 'Bearer' } },
      // No route: outside the description, which has only the routes.
      { name: 'no route', path: '/nope', unchecked: true, want: { status: 401, body: 'unauthorized\n', type: plainText, auth: 'Bearer' } },
      { name: 'control route with the token', path: '/console/command', headers: { authorization: `bearer ${token}` },
        want: { status: 405, body: 'POST only\n', type: plainText, auth: undefined } },
      { name: 'service route with the token', path: '/game/mods/x', headers: bearer,
        want: { status: 405, body: '{"error":"PATCH or DELETE only"}\n', type: 'application/json', auth: undefined } },
    ];
    for (const c of cases) {
      const reply = await request({ port: agent.port, method: c.method, path: c.path, headers: c.headers, unchecked: c.unchecked });
      assert.deepEqual(pick(reply), c.want, c.name);
    }
  });

  it('a refused request with a body closes the connection and changes nothing', async () => {
    const reply = await request({ port: agent.port, method: 'POST', path: '/config', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ vmid: 7, container_type: 'game', game: 'minecraft' }) });
    assert.deepEqual(pick(reply), { status: 401, body: 'unauthorized\n', type: plainText, auth: 'Bearer' });
    assert.equal(reply.headers.connection, 'close');
    assert.equal(JSON.parse(agent.readFile('/opt/kvr-agent/config/payload.json')).vmid, 5001);
  });

  it('/console/stream: the token before the upgrade, then the Origin', async () => {
    const refused = await openConsole(agent, { token: `${token}x`, origin: allowedOrigin });
    assert.deepEqual(pick(refused), { status: 401, body: 'unauthorized\n', type: plainText, auth: 'Bearer' });

    const foreign = await openConsole(agent, { token, origin: 'https://evil.example' });
    assert.deepEqual(pick(foreign), { status: 403, body: 'origin not allowed\n', type: plainText, auth: undefined });
    const unlistedPort = await openConsole(agent, { token, origin: 'https://panel.example' });
    assert.equal(unlistedPort.status, 403);

    // Listed (letter case does not matter), and without an Origin: not a browser's.
    assert.deepEqual(await openConsole(agent, { token, origin: 'HTTPS://Panel.Example:8443' }), { message: waiting });
    assert.deepEqual(await openConsole(agent, { token }), { message: waiting });
    // The connect line is logged beside the first message, not before it.
    const connects = () => agent.messages().filter((m) => m.startsWith('[ws] console connect:')).length;
    await waitFor('two console connect lines', () => connects() >= 2);
    assert.equal(connects(), 2);
  });

  it('the token is in no log line and not in the environment the agent keeps', () => {
    const log = agent.readFile('/opt/kvr-agent/logs/agent.log');
    assert.match(log, /\[agent\] access control: bearer token required on every route but \/health \(from KVR_AGENT_TOKEN\)\n/);
    assert.match(log, /\[agent\] access control: console stream origins allowed: https:\/\/panel\.example:8443, http:\/\/localhost:3000\n/);
    assert.equal(log.includes(token), false);
    assert.equal(agent.output().includes(token), false);
    const environ = fs.readFileSync(`/proc/${agent.pid}/environ`, 'latin1');
    assert.equal(environ.includes(token), false);
    assert.match(environ, /KVR_AGENT_LISTEN=/);
  });
});

describe('a token from a file', () => {
  const token = crypto.randomBytes(24).toString('hex');

  it('of mode 0600: its first line is the token', async (t) => {
    const file = writeToken('token-0600', `${token}\n`, 0o600);
    const port = await freePort();
    const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}`, KVR_AGENT_TOKEN_FILE: file } });
    t.after(() => agent.kill());
    assert.equal((await request({ port, path: '/version' })).status, 401);
    const reply = await request({ port, path: '/version', headers: { Authorization: `Bearer ${token}` } });
    assert.equal(reply.status, 200);
    assert.equal(agent.readFile('/opt/kvr-agent/logs/agent.log').includes(token), false);
  });

  it('of mode 0644: refused at start with a line that names the file, not the token', async () => {
    const file = writeToken('token-0644', `${token}\n`, 0o644);
    const port = await freePort();
    const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}`, KVR_AGENT_TOKEN_FILE: file }, listening: false });
    assert.deepEqual(await agent.waitExit(10000), { code: 1, signal: null }, agent.output());
    assert.ok(agent.messages().includes(
      `[agent] access control: KVR_AGENT_TOKEN_FILE: open ${file}: mode 0644 lets group or others in; want 0600`), agent.output());
    assert.equal(agent.messages().some((m) => m.startsWith('[agent] listening on')), false);
    assert.equal(agent.output().includes(token), false);
  });
});
