'use strict';
// The live console (/console/stream) driven with a real WebSocket client (npm
// `ws`) against a Paper configuration provisioned from a loopback artifact
// server, with the fixture server (tests/fixtures/mcserver) as server.jar.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const { startAgent, freePort, request, waitFor } = require('./lib/agent');
const { buildArtifacts, startArtifactServer, call, postJSON, waitForStatus } = require('./lib/provision');

const serverDir = '/opt/kvr/minecraft/paper/world';
const waiting = '[info] waiting for server console...';
const upgradeHeaders = {
  Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
};

const reply = 'Unknown or incomplete command';

// A console client that keeps every message: `messages` in order (text),
// `output` the terminal bytes joined (keep-alives and "[info]" left out), and
// `replies` counts the server's "Unknown or incomplete command" lines as they
// come, so that a test waiting for thousands of them does not slow the client.
class Console {
  constructor(agent, query = '') {
    this.messages = [];
    this.closed = null;
    this.replies = 0;
    this.carry = '';
    this.ws = new WebSocket(`ws://127.0.0.1:${agent.port}/console/stream${query}`);
    this.ws.on('message', (data) => {
      const text = data.toString('latin1');
      this.messages.push(text);
      const joined = this.carry + text;
      this.replies += joined.split(reply).length - 1;
      const cut = joined.lastIndexOf(reply);
      this.carry = joined.slice(Math.max(cut < 0 ? 0 : cut + reply.length, joined.length - reply.length + 1));
    });
    this.ws.on('error', () => {});
    this.done = new Promise((resolve) => this.ws.on('close', (code) => {
      this.closed = { code, at: Date.now() };
      resolve(this.closed);
    }));
    // Resolves null once open, or {status, body} of a refused upgrade.
    this.upgraded = new Promise((resolve) => {
      this.ws.once('open', () => resolve(null));
      this.ws.once('unexpected-response', (_, res) => {
        let body = '';
        res.setEncoding('utf8').on('data', (text) => { body += text; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
    });
    this.opened = this.upgraded.then((refused) => {
      if (refused) throw new Error(`upgrade refused: ${refused.status} ${refused.body}`);
    });
    this.opened.catch(() => {});  // a test that expects a refusal looks at `upgraded`
  }

  get output() {
    return this.messages.filter((m) => m !== '' && m !== waiting).join('');
  }

  async waitForOutput(text, timeoutMs = 30000) {
    await waitFor(() => `${JSON.stringify(text)} on the console; got ${JSON.stringify(this.output.slice(-500))}`,
      () => this.output.includes(text), timeoutMs, 10);
  }

  count(text) {
    return this.output.split(text).length - 1;
  }

  async closedWithin(timeoutMs = 10000) {
    await waitFor('the console to close', () => this.closed, timeoutMs, 10);
    return this.closed;
  }
}

describe('/console/stream of a Paper server', () => {
  const version = '1.21.1';
  let artifacts;
  let agent;
  let config;
  const clients = [];
  const open = (query) => {
    const client = new Console(agent, query);
    clients.push(client);
    return client;
  };

  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root, version);
    artifacts = await startArtifactServer(root);
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/` } });
    config = {
      vmid: 5001, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [await freePort()],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
    };
  });
  after(() => {
    for (const client of clients) client.ws.terminate();
    agent?.kill();
    artifacts?.stop();
  });

  it('refuses before any upgrade without a configuration', async () => {
    const reply = await request({ port: agent.port, path: '/console/stream', headers: upgradeHeaders });
    assert.deepEqual({ status: reply.status, body: reply.body, type: reply.headers['content-type'], nosniff: reply.headers['x-content-type-options'] },
      { status: 400, body: 'no config loaded\n', type: 'text/plain; charset=utf-8', nosniff: 'nosniff' });
  });

  it('two clients connected before the start wait once, then both get every chunk and both can type', async () => {
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    const a = open();
    const b = open();
    await Promise.all([a.opened, b.opened]);
    await waitFor('both waiting', () => a.messages.includes(waiting) && b.messages.includes(waiting), 10000);

    // The moments the agent logs the start and the attachment, seen by
    // polling its output. What the server printed before that is not
    // replayed without tail=N.
    await agent.waitForMessage('[process] vmid=5001 server process started', 120000);
    await waitFor('both attached', () => agent.messages().includes('[console] vmid=5001 type=game conn add conns=2'), 30000, 10);
    await waitForStatus(agent, 'ready', (s) => s.ready);
    for (const client of [a, b]) {
      assert.equal(client.messages.filter((m) => m === waiting).length, 1);
      assert.equal(client.messages[0], waiting);
    }
    assert.equal(agent.messages().filter((m) => m.startsWith('[ws] waiting for server console: vmid=5001 type=game err=')).length, 2);

    a.ws.send('save-off\n');
    await a.waitForOutput('Automatic saving is now disabled');
    b.ws.send(Buffer.from('save-on\n'), { binary: true });
    await b.waitForOutput('Automatic saving is now enabled');
    await a.waitForOutput('Automatic saving is now enabled');
    await b.waitForOutput('Automatic saving is now disabled');
    // Each client looks for the console on its own 500 ms cadence, so the
    // server's first lines may reach one before the other attaches: every
    // chunk from the first command on must reach both.
    const fromFirstCommand = (client) => client.output.slice(client.output.indexOf('save-off'));
    assert.ok(a.output.includes('save-off') && b.output.includes('save-off'));
    await waitFor(() => `the same bytes on both from the first command; got ${JSON.stringify([fromFirstCommand(a).slice(-300), fromFirstCommand(b).slice(-300)])}`,
      () => fromFirstCommand(a) === fromFirstCommand(b), 5000);
    assert.ok(agent.messages().includes('[ws] input: vmid=5001 bytes=8 type=2'));
    assert.ok(agent.messages().includes('[console] vmid=5001 type=game conn add conns=2'));
  });

  it('a client that stops reading loses its oldest chunks; the other keeps up meanwhile', async () => {
    const [a] = clients;
    const stalled = open();
    await stalled.opened;
    await waitFor('attached', () => agent.messages().includes('[console] vmid=5001 type=game conn add conns=3'));
    stalled.ws._socket.pause();
    // 4 unknown commands of 999 bytes per message, echoed by the terminal:
    // 20 MB of output in all, more than the stalled client's socket buffers
    // hold. The next message goes once the reading client has the replies to
    // the last, so the output comes as fast as a reading client takes it, in
    // bursts well below 64 chunks (a longer burst would cost any client its
    // oldest chunks: one write per chunk).
    const flood = `${'x'.repeat(999)}\n`.repeat(4);
    const before = a.replies;
    for (let i = 1; i <= 5120; i++) {
      a.ws.send(flood);
      await waitFor(() => `${i * 4} replies on the reading client, got ${a.replies - before}`,
        () => a.replies - before >= i * 4, 10000, 1);
    }
    assert.equal(a.replies - before, 20480);
    stalled.ws._socket.resume();
    await waitFor('the stalled client to get the newest output', () => stalled.output.endsWith(a.output.slice(-2000)), 30000, 20);
    assert.ok(stalled.replies < 20480, `the stalled client got ${stalled.replies}`);
    stalled.ws.close();
    await stalled.done;
  });

  it('a close frame 1000 is answered with 1000', async () => {
    const client = open();
    await client.opened;
    await waitFor('attached', () => agent.messages().filter((m) => m === '[ws] console attached: vmid=5001 type=game').length >= 4);
    client.ws.close(1000, 'bye');
    assert.equal((await client.closedWithin(2000)).code, 1000);
    await agent.waitForMessage('[ws] close frame: vmid=5001 code=1000 text="bye"');
  });

  it('a close frame without a code is answered with an empty close frame', async () => {
    const client = open();
    await client.opened;
    await waitFor('attached', () => agent.messages().filter((m) => m === '[ws] console attached: vmid=5001 type=game').length >= 5);
    client.ws.close();
    // ws reports 1005 for a close frame that carried no code.
    assert.equal((await client.closedWithin()).code, 1005);
    await agent.waitForMessage('[ws] close frame: vmid=5001 code=0 text=""');
  });

  it('the close handshake ends the stream while the client keeps its socket open', async () => {
    const client = open();
    await client.opened;
    await waitFor('attached', () => agent.messages().filter((m) => m === '[ws] console attached: vmid=5001 type=game').length >= 6);
    const removed = () => agent.messages().filter((m) => m.startsWith('[console] vmid=5001 type=game conn remove ')).length;
    const removedBefore = removed();
    const readErrors = () => agent.messages().filter((m) => m === '[ws] read error: vmid=5001 err=websocket: close frame received').length;
    const readErrorsBefore = readErrors();
    // As some browsers and proxies do: the handshake done, the socket stays.
    client.ws._socket.end = function keepOpen() { return this; };
    client.ws.close(1000, 'later');
    await waitFor('the read error of the close frame', () => readErrors() > readErrorsBefore);
    await waitFor('the subscriber removed', () => removed() > removedBefore);
    client.ws.terminate();
  });

  it('a 65536-byte message is accepted and 65537 bytes end the stream', async () => {
    const client = open();
    await client.opened;
    // Blank lines: the server ignores them.
    const message = `${`${' '.repeat(99)}\n`.repeat(655)}${' '.repeat(35)}\n`;
    assert.equal(message.length, 65536);
    client.ws.send(message);
    await agent.waitForMessage('[ws] input: vmid=5001 bytes=65536 type=1');
    // Still reading: the next message comes through.
    client.ws.send('\n');
    await agent.waitForMessage('[ws] input: vmid=5001 bytes=1 type=1');
    assert.equal(client.closed, null);
    client.ws.send(`${message} `);
    assert.equal((await client.closedWithin()).code, 1009);
    assert.equal(agent.messages().some((m) => m === '[ws] input: vmid=5001 bytes=65537 type=1'), false);
  });

  it('an empty message arrives every 5 s', async () => {
    const since = Date.now();
    const client = open();
    await client.opened;
    await waitFor('two keep-alives', () => client.messages.filter((m) => m === '').length >= 2, 30000, 20);
    // A loaded machine can only delay them: no more than one per 5 s came.
    const elapsed = Date.now() - since;
    const count = client.messages.filter((m) => m === '').length;
    assert.ok(count <= Math.floor(elapsed / 5000), `${count} keep-alives in ${elapsed} ms`);
    client.ws.close();
    await client.done;
  });

  it('tail=N replays the last N bytes first', async () => {
    const client = open('?tail=100');
    await client.opened;
    await waitFor('the replay', () => client.output.length >= 100, 5000);
    assert.equal(client.messages.filter((m) => m !== '').join('').length >= 100, true);
    assert.equal(client.output.slice(0, 100), clients[0].output.slice(-100).slice(0, 100));
    client.ws.close();
    await client.done;
    assert.equal((await call(agent, 'GET', '/console/stream?tail=x')).body, 'invalid tail\n');
  });

  it('refuses a bad handshake with a plain-text reply', async () => {
    for (const [name, method, headers, status] of [
      ['no upgrade', 'GET', {}, 400],
      ['bad key', 'GET', { ...upgradeHeaders, 'Sec-WebSocket-Key': 'short' }, 400],
      ['wrong version', 'GET', { ...upgradeHeaders, 'Sec-WebSocket-Version': '8' }, 400],
      ['POST', 'POST', upgradeHeaders, 405],
    ]) {
      const reply = await request({ port: agent.port, method, path: '/console/stream', headers });
      assert.deepEqual({ status: reply.status, body: reply.body, type: reply.headers['content-type'] },
        { status, body: 'websocket upgrade failed\n', type: 'text/plain; charset=utf-8' }, name);
    }
    assert.ok(agent.messages().some((m) => m.startsWith('[ws] upgrade failed: websocket: ')), agent.output());
  });

  it('the server exiting disconnects every client and removes the session; a new client waits for the next start', async () => {
    const [a, b] = clients;
    assert.equal((await call(agent, 'POST', '/stop')).status, 204);
    await a.closedWithin(15000);
    await b.closedWithin(15000);
    await agent.waitForMessage('[console] vmid=5001 type=game session destroyed');
    await waitForStatus(agent, 'idle', (s) => s.state === 'idle' && !s.processRunning);

    const next = open();
    await next.opened;
    await waitFor('waiting', () => next.messages.includes(waiting), 5000);
    assert.equal((await call(agent, 'POST', '/start')).status, 200);
    await waitFor('attached', () => agent.messages().filter((m) => m === '[console] vmid=5001 type=game session created').length === 2, 5000);
    next.ws.send('save-off\n');
    await next.waitForOutput('Automatic saving is now disabled');
    next.ws.terminate();  // gone without a close frame
    await agent.waitForMessage('[console] vmid=5001 type=game conn remove conns=0');
  });

  it('leaves no descriptor behind', async () => {
    const before = agent.fdCount();
    const batch = Array.from({ length: 20 }, () => open());
    await Promise.all(batch.map((c) => c.opened));
    await waitFor('all attached', () => agent.messages().filter((m) => m.endsWith('conn add conns=20')).length > 0);
    for (const c of batch.slice(0, 10)) c.ws.close();
    for (const c of batch.slice(10)) c.ws.terminate();
    await waitFor(() => `descriptors back to ${before}, now ${agent.fdCount()}`, () => agent.fdCount() <= before, 10000);
  });

  it('50 clients on 20 MB of output: none blocks another, descriptors come back, memory stays bounded', async (t) => {
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8'))[1]);
    const fds = agent.fdCount();
    const idle = rss();
    const crowd = Array.from({ length: 50 }, () => open());
    await Promise.all(crowd.map((c) => c.opened));
    await waitFor('all attached', () => agent.messages().some((m) => m.endsWith('conn add conns=50')), 10000);
    // Half of them stop reading; the typing client's pace is that of a reader.
    for (const c of crowd.slice(25)) c.ws._socket.pause();
    const [typist] = crowd;
    let peak = 0;
    // Bursts well below the 64 chunks a stream holds (see the test above).
    const flood = `${'x'.repeat(999)}\n`.repeat(4);
    for (let i = 1; i <= 5120; i++) {
      typist.ws.send(flood);
      await waitFor(() => `${i * 4} replies, got ${typist.replies}`, () => typist.replies >= i * 4, 10000, 1);
      if (i % 256 === 0) peak = Math.max(peak, rss());
    }
    await waitFor('every reading client has it all', () => crowd.slice(0, 25).every((c) => c.replies === 20480), 30000, 20);
    for (const c of crowd.slice(25)) {
      c.ws._socket.resume();
      c.ws.terminate();
    }
    for (const c of crowd.slice(0, 25)) c.ws.close();
    await Promise.all(crowd.map((c) => c.done));
    await waitFor(() => `descriptors back to ${fds}, now ${agent.fdCount()}`, () => agent.fdCount() <= fds, 10000);
    t.diagnostic(`RSS idle ${idle} kB, peak ${peak} kB, after ${rss()} kB`);
    // Each stream holds at most 64 messages of 4 KiB: 12.5 MiB for all 50.
    // Queues that kept whatever a paused client had not read would hold the
    // whole 20 MB for each of the 25, some 500 MiB; the freed memory itself
    // stays with the allocator, so the bound is on the peak.
    const boundKiB = 100 * 1024;
    assert.ok(peak - idle < boundKiB, `RSS grew ${peak - idle} kB on the flood; bound ${boundKiB} kB`);
  });
});

// A dev container: the console is the dev shell, started on first use as the
// user dev and shared by the clients that come back while it lives. Its
// provisioning is not part of this build, so only the stored configuration
// matters here.
describe('/console/stream of a dev container', () => {
  let agent;
  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    const stored = await postJSON(agent, '/config', { vmid: 6001, container_type: 'dev', runtime: 'node', version: '20' });
    assert.equal(stored.status, 202);
  });
  after(() => agent && agent.kill());

  it('starts the shell as dev, types into it, and a client coming back gets the same shell', async () => {
    const first = new Console(agent);
    await first.opened;
    first.ws.send('echo "user=$(id -un) groups=$(id -G) shell=$$"\n');
    await first.waitForOutput('user=dev');
    const shell = first.output.match(/user=dev groups=(\d+) shell=(\d+)/);
    assert.ok(shell, `no id line in ${JSON.stringify(first.output.slice(-300))}`);
    first.ws.close(1000);
    await first.done;

    const second = new Console(agent);
    await second.opened;
    second.ws.send('echo "again=$$"\n');
    await second.waitForOutput(`again=${shell[2]}`);
    second.ws.close(1000);
    await second.done;
  });

  it('connect and close cycles leave the thread count flat', async () => {
    const threads = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8'))[1]);
    const cycle = async () => {
      const client = new Console(agent);
      await client.opened;
      client.ws.close(1000);
      await client.done;
    };
    await cycle();
    const before = threads();
    for (let i = 0; i < 200; i++) await cycle();
    // Handler threads beyond the warm ones linger a few seconds after their last task.
    await waitFor(() => `threads back to ${before}, now ${threads()}`, () => threads() <= before + 2, 30000, 100);
  });

  it('refuses a stream over the limit with 503 until one ends', async () => {
    const limit = 64;
    const open = Array.from({ length: limit }, () => new Console(agent));
    try {
      await Promise.all(open.map((c) => c.opened));
      const refused = await new Console(agent).upgraded;
      assert.deepEqual(refused, { status: 503, body: `too many console streams (at most ${limit})\n` });
      open[0].ws.close(1000);
      await open[0].done;
      // The place comes free once the agent has closed that stream.
      await waitFor('a new stream accepted', async () => {
        const next = new Console(agent);
        const result = await next.upgraded;
        if (!result) open.push(next);
        return result === null;
      }, 30000, 50);
    } finally {
      for (const c of open) c.ws.terminate();
    }
  });
});
