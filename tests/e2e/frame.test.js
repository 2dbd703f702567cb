'use strict';
// The agent's frame, driven from outside: the listen address, start-up lines
// and log files, graceful shutdown, /health, the route table's 404 and
// redirects, and how the server treats clients that misbehave.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, request, RawClient, canConnect, waitFor, logPrefix } = require('./lib/agent');

const plainText = 'text/plain; charset=utf-8';

// An agent on a port of its own on 127.0.0.1, ended when the test ends.
async function startOwnAgent(t) {
  const port = await freePort();
  const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}` } });
  t.after(() => agent.kill());
  return agent;
}

// The agent's "[agent] ..." messages from `first` on.
function agentMessagesFrom(agent, first) {
  const messages = agent.messages();
  const at = messages.indexOf(first);
  assert.notEqual(at, -1, `no ${JSON.stringify(first)} in:\n${agent.output()}`);
  return messages.slice(at).filter((m) => m.startsWith('[agent] '));
}

describe('/health and the route table', () => {
  let agent;
  before(async () => {
    const port = await freePort();
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}` } });
  });
  after(() => agent.kill());

  it('/health answers "ok" to any method', async () => {
    for (const method of ['GET', 'POST', 'PUT', 'DELETE']) {
      const reply = await request({ port: agent.port, method, path: '/health', body: method === 'POST' ? 'a=1' : undefined });
      assert.deepEqual(
        { status: reply.status, body: reply.body, type: reply.headers['content-type'], length: reply.headers['content-length'] },
        { status: 200, body: 'ok', type: plainText, length: '2' },
        method,
      );
    }
  });

  it('a path no route matches gets the plain-text 404', async () => {
    for (const path of ['/', '/nope', '/config/x', '/health/', '/healthz', '/metrics/']) {
      const reply = await request({ port: agent.port, path, unchecked: true });
      assert.deepEqual(
        { status: reply.status, body: reply.body, type: reply.headers['content-type'], nosniff: reply.headers['x-content-type-options'] },
        { status: 404, body: '404 page not found\n', type: plainText, nosniff: 'nosniff' },
        path,
      );
    }
  });

  it('a non-canonical path is redirected to its canonical form, query kept', async () => {
    const cases = [
      { name: 'empty element', path: '//health', location: '/health' },
      { name: 'dot element', path: '/./health', location: '/health' },
      { name: 'dot-dot element and a query', path: '/x/../health?x=1', location: '/health?x=1' },
      { name: 'trailing slash kept', path: '/a/./b/../c/', location: '/a/c/' },
    ];
    for (const c of cases) {
      const reply = await request({ port: agent.port, path: c.path, unchecked: true });
      assert.deepEqual({ status: reply.status, location: reply.headers.location }, { status: 301, location: c.location }, c.name);
    }
  });
});

describe('listen address', () => {
  const cases = [
    {
      name: 'KVR_AGENT_LISTEN wins over KVR_AGENT_PORT',
      env: { KVR_AGENT_LISTEN: '127.0.0.1:9000', KVR_AGENT_PORT: '9100' },
      logged: '127.0.0.1:9000',
      serving: ['127.0.0.1:9000'],
      refusing: ['127.0.0.2:9000', '127.0.0.1:9100'],
    },
    {
      name: 'KVR_AGENT_PORT alone: that port on all interfaces',
      env: { KVR_AGENT_PORT: '9100' },
      logged: ':9100',
      serving: ['127.0.0.1:9100', '127.0.0.2:9100'],
      refusing: ['127.0.0.1:18888'],
    },
    {
      name: 'neither: 18888 on all interfaces',
      env: {},
      logged: ':18888',
      serving: ['127.0.0.1:18888', '127.0.0.2:18888'],
      refusing: ['127.0.0.1:9100'],
    },
    {
      name: 'both empty: as if unset',
      env: { KVR_AGENT_LISTEN: '', KVR_AGENT_PORT: '' },
      logged: ':18888',
      serving: ['127.0.0.1:18888', '127.0.0.2:18888'],
      refusing: [],
    },
  ];
  for (const c of cases) {
    it(c.name, async (t) => {
      const [host, port] = c.serving[0].split(':');
      const agent = await startAgent({ env: c.env, host, port: Number(port) });
      t.after(() => agent.kill());
      assert.ok(agent.messages().includes(`[agent] listening on ${c.logged}`), agent.output());
      for (const address of c.serving) {
        const [h, p] = address.split(':');
        const reply = await request({ host: h, port: Number(p), path: '/health' });
        assert.equal(reply.body, 'ok', address);
      }
      for (const address of c.refusing) {
        const [h, p] = address.split(':');
        assert.equal(await canConnect(h, Number(p)), false, `${address} should refuse`);
      }
      agent.kill();
      await agent.exited;
    });
  }

  it('a busy address: "http server error" and exit status 1', async (t) => {
    const cases = [
      {
        name: 'held by another program',
        occupy: async (port) => {
          const server = net.createServer();
          await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
          return () => server.close();
        },
        env: (port) => ({ KVR_AGENT_LISTEN: `127.0.0.1:${port}` }),
        message: (port) => `[agent] http server error: listen tcp 127.0.0.1:${port}: bind: address already in use`,
      },
      {
        name: 'held by a running agent on all interfaces',
        occupy: async (port) => {
          const first = await startAgent({ env: { KVR_AGENT_PORT: String(port) } });
          return () => first.kill();
        },
        env: (port) => ({ KVR_AGENT_PORT: String(port) }),
        message: (port) => `[agent] http server error: listen tcp :${port}: bind: address already in use`,
      },
    ];
    for (const c of cases) {
      const port = await freePort();
      const release = await c.occupy(port);
      t.after(release);
      const agent = await startAgent({ env: c.env(port), listening: false });
      t.after(() => agent.kill());
      assert.deepEqual(await agent.waitExit(10000), { code: 1, signal: null }, `${c.name}\n${agent.output()}`);
      assert.ok(agent.messages().includes(c.message(port)), `${c.name}: want ${c.message(port)}\n${agent.output()}`);
      assert.ok(!agent.messages().includes('[agent] exiting'), c.name);
    }
  });
});

describe('start-up and log files', () => {
  it('logs its start-up lines in order and keeps both logs with mode 0644', async (t) => {
    // umask 000, so the modes show what the agent asks for.
    const agent = await startAgent({ umask: 0o000 });
    t.after(() => agent.kill());
    await agent.waitForMessage('[agent] starting Korvane Agent v0.0.0-dev', 5000, 'stderr');

    // Before file logging only standard error; from then on only standard output.
    assert.equal(agent.lines('stderr').length, 1, agent.output());
    assert.match(agent.lines('stderr')[0], logPrefix);
    const want = [
      '[agent] file logging enabled',
      '[agent] lifecycle logging enabled',
      '[agent] routes registered',
      '[agent] listening on :18888',
    ];
    await agent.waitForMessage(want.at(-1));
    for (const line of agent.lines()) assert.match(line, logPrefix);
    assert.equal(agent.messages()[0], want[0]);
    assert.deepEqual(agent.messages().filter((m) => want.includes(m)), want);
    assert.ok(!agent.stdout.includes('starting Korvane Agent'));

    // agent.log holds the same bytes as standard output (written there first).
    const log = agent.readFile('/opt/kvr-agent/logs/agent.log');
    assert.ok(log.includes('[agent] listening on :18888\n'), log);
    await waitFor('standard output to catch up with agent.log', () => agent.stdout.length >= log.length, 2000);
    assert.ok(agent.stdout.startsWith(log), `agent.log:\n${log}\nstdout:\n${agent.stdout}`);

    const modes = {};
    for (const file of ['/opt/kvr-agent/logs', '/opt/kvr-agent/logs/agent.log', '/opt/kvr-agent/logs/lifecycle.log']) {
      const st = agent.stat(file);
      modes[file] = `${st.isDirectory() ? 'dir' : st.isFile() ? 'file' : 'other'} ${(st.mode & 0o777).toString(8)}`;
    }
    assert.deepEqual(modes, {
      '/opt/kvr-agent/logs': 'dir 755',
      '/opt/kvr-agent/logs/agent.log': 'file 644',
      '/opt/kvr-agent/logs/lifecycle.log': 'file 644',
    });
  });
});

describe('shutdown', () => {
  // A POST whose body is half sent keeps its request in progress. The interim
  // "100 Continue" shows that the agent has read its headers.
  async function startSlowRequest(agent, t) {
    const client = await RawClient.connect(agent.port);
    t.after(() => client.destroy());
    await client.send('POST /health HTTP/1.1\r\nHost: agent\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n');
    await client.waitForText('HTTP/1.1 100 Continue\r\n\r\n');
    client.received = Buffer.alloc(0);
    await client.send('12345');
    return client;
  }

  const signalCases = [
    { name: 'SIGTERM', signals: ['SIGTERM'] },
    { name: 'SIGTERM twice: the second does not abort the shutdown', signals: ['SIGTERM', 'SIGTERM'] },
    { name: 'SIGINT, then SIGTERM', signals: ['SIGINT', 'SIGTERM'] },
  ];
  for (const c of signalCases) {
    it(`a request in progress finishes, then exit 0: ${c.name}`, { timeout: 30000 }, async (t) => {
      const agent = await startOwnAgent(t);
      const client = await startSlowRequest(agent, t);

      agent.signal(c.signals[0]);
      await agent.waitForMessage('[agent] shutdown signal received');
      for (const name of c.signals.slice(1)) agent.signal(name);
      // The listener is closed: the shutdown is under way, and still waits.
      await waitFor('the listener to close', async () => !(await canConnect('127.0.0.1', agent.port)));
      assert.ok(agent.alive, 'the agent waits for the request in progress');

      // The reply proves the agent was still there to serve the rest.
      await client.send('67890');
      const reply = await client.closed();
      assert.deepEqual({ status: reply.status, body: reply.body }, { status: 200, body: 'ok' });
      assert.deepEqual(await agent.waitExit(5000), { code: 0, signal: null });
      assert.deepEqual(agentMessagesFrom(agent, '[agent] shutdown signal received'), [
        '[agent] shutdown signal received',
        '[agent] http server stopped gracefully',
        '[agent] exiting',
      ]);
    });
  }

  it('a request that outlives the 10 s deadline: "http shutdown error", still exit 0', { timeout: 40000 }, async (t) => {
    const agent = await startOwnAgent(t);
    await startSlowRequest(agent, t);
    agent.signal('SIGTERM');
    assert.deepEqual(await agent.waitExit(25000), { code: 0, signal: null });
    assert.deepEqual(agentMessagesFrom(agent, '[agent] shutdown signal received'), [
      '[agent] shutdown signal received',
      '[agent] http shutdown error: context deadline exceeded',
      '[agent] exiting',
    ]);
  });

  it('with nothing in progress the agent exits at once', { timeout: 30000 }, async (t) => {
    const cases = [
      { name: 'SIGINT, no connection', signal: 'SIGINT', keptAlive: false },
      { name: 'SIGTERM, an idle kept-alive connection', signal: 'SIGTERM', keptAlive: true },
    ];
    for (const c of cases) {
      const agent = await startOwnAgent(t);
      let client;
      if (c.keptAlive) {
        client = await RawClient.connect(agent.port);
        t.after(() => client.destroy());
        await client.send('GET /health HTTP/1.1\r\nHost: agent\r\n\r\n');
        await client.waitForText('\r\n\r\nok');
      }
      agent.signal(c.signal);
      // Nothing was waited for: the graceful stop, not the deadline's error.
      assert.deepEqual(await agent.waitExit(15000), { code: 0, signal: null }, c.name);
      assert.deepEqual(agentMessagesFrom(agent, '[agent] shutdown signal received'), [
        '[agent] shutdown signal received',
        '[agent] http server stopped gracefully',
        '[agent] exiting',
      ], c.name);
      if (client) await client.closed(1000);
    }
  });
});

describe('clients that misbehave', () => {
  let agent;
  let idleFds;
  const fdList = () =>
    fs.readdirSync(`/proc/${agent.pid}/fd`).map((fd) => {
      try {
        return `${fd} -> ${fs.readlinkSync(`/proc/${agent.pid}/fd/${fd}`)}`;
      } catch {
        return `${fd} (gone)`;
      }
    }).join('\n');

  before(async () => {
    const port = await freePort();
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}` } });
    // One served request first, so anything the server opens lazily is counted,
    // once its connection is gone (beside standard output and error, the
    // listener is the only socket left).
    assert.equal((await request({ port, path: '/health' })).body, 'ok');
    const sockets = () => fdList().split('\n').filter((line) => Number(line.split(' ')[0]) > 2 && line.includes('socket:')).length;
    await waitFor(() => `one socket, have:\n${fdList()}`, () => sockets() === 1);
    idleFds = agent.fdCount();
  });
  after(() => agent.kill());

  it('a malformed request gets 400 and the connection is closed', async () => {
    const cases = [
      { name: 'request line without a version', data: 'GET /health\r\n\r\n' },
      { name: 'request line that is no request', data: 'NOT A REQUEST\r\n\r\n' },
      { name: 'header line without a colon', data: 'GET /health HTTP/1.1\r\nHost: agent\r\nno colon here\r\n\r\n' },
      { name: 'Content-Length that is no number', data: 'POST /health HTTP/1.1\r\nHost: agent\r\nContent-Length: ten\r\n\r\n' },
      { name: 'invalid percent-encoding in the path', data: 'GET /h%zzealth HTTP/1.1\r\nHost: agent\r\n\r\n' },
    ];
    for (const c of cases) {
      const client = await RawClient.connect(agent.port);
      await client.send(c.data);
      const reply = await client.closed(5000);
      assert.deepEqual(
        { status: reply.status, body: reply.body, type: reply.headers['content-type'], connection: reply.headers.connection },
        { status: 400, body: '400 Bad Request', type: plainText, connection: 'close' },
        `${c.name}: ${JSON.stringify(reply.statusLine)}`,
      );
    }
  });

  it('a header over the limit gets 431 and the connection is closed', async () => {
    const client = await RawClient.connect(agent.port);
    // Over the 64 KiB limit; the server may close before it has read it all.
    await client.send(`GET /health HTTP/1.1\r\nHost: agent\r\nX-Filler: ${'a'.repeat(100 * 1024)}\r\n\r\n`).catch(() => {});
    const reply = await client.closed(5000);
    assert.deepEqual(
      { statusLine: reply.statusLine, body: reply.body },
      { statusLine: 'HTTP/1.1 431 Request Header Fields Too Large', body: '431 Request Header Fields Too Large' },
    );
  });

  it('a chunk-size line that never ends gets 413 after a bounded number of bytes', async () => {
    const client = await RawClient.connect(agent.port);
    await client.send('POST /health HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\n1');
    const block = Buffer.alloc(64 * 1024, '0');
    const offered = 256 * 1024 * 1024;
    let sent = 0;
    while (sent < offered && client.closedAt === 0 && client.response().status === 0) {
      try {
        await client.send(block);
      } catch {
        break;
      }
      sent += block.length;
    }
    const reply = await client.closed(10000);
    assert.deepEqual({ status: reply.status, body: reply.body }, { status: 413, body: 'request body too large\n' });
    assert.ok(sent < offered / 4, `the agent took ${sent} bytes of an endless line`);
  });

  it('a client that sends nothing or half a request is closed at the 30 s read timeout; others are served meanwhile', { timeout: 120000 }, async () => {
    const silent = await RawClient.connect(agent.port);
    const halfway = await RawClient.connect(agent.port);
    await halfway.send('GET /health HTTP/1.1\r\nHost: agent\r\n');
    assert.equal((await request({ port: agent.port, path: '/health' })).body, 'ok');

    await Promise.all([silent.closed(90000), halfway.closed(90000)]);
    for (const [name, client] of [['silent', silent], ['halfway', halfway]]) {
      // Not before the deadline; a loaded machine may close it later.
      const waited = client.closedAt - client.openedAt;
      assert.ok(waited >= 29000, `${name} client closed after ${waited} ms`);
    }
    assert.equal((await request({ port: agent.port, path: '/health' })).body, 'ok');
  });

  it('its descriptors return to the idle count after these clients', async () => {
    await waitFor(() => `${idleFds} descriptors, have:\n${fdList()}`, () => agent.fdCount() === idleFds, 5000);
  });
});
