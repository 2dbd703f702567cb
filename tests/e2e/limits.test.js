'use strict';
// Clients that hold what they can, against the real binary: many connections
// with large bodies they never finish, connections that never end their
// request head, an upload that trickles in. The agent's memory stays
// bounded, /health answers, and the operation slot comes back.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { describe, it } = require('node:test');
const { startAgent, freePort, request, RawClient, waitFor } = require('./lib/agent');
const { call } = require('./lib/provision');

const MiB = 1024 * 1024;
const serverDir = '/opt/kvr/minecraft/paper/world';

// The agent's resident memory figures in KiB ("VmRSS", "VmHWM").
function memoryKiB(agent, key) {
  const line = fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(/(\d+)/.exec(line)[1]);
}

// A connection that sends `head`, then `body` if given, and nothing more;
// what comes back is in `received`. `connected` resolves once it is
// connected (or has failed).
function hold(port, head, body) {
  const socket = net.connect({ host: '127.0.0.1', port });
  const held = { socket, received: '', closed: false };
  socket.on('data', (chunk) => { held.received += chunk.toString('latin1'); });
  socket.on('error', () => {}); // a reset from the agent counts as closed
  socket.once('close', () => { held.closed = true; });
  held.connected = new Promise((resolve) => {
    socket.once('close', resolve);
    socket.once('connect', () => {
      socket.write(head);
      if (body !== undefined) socket.write(body);
      resolve();
    });
  });
  return held;
}

// Waits for `promise`, at most `ms`.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A configuration document repeated to `size` bytes: what a client would post.
function configText(size) {
  const line = `${JSON.stringify({ vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' })}\n`;
  return Buffer.from(line.repeat(Math.ceil(size / line.length)).slice(0, size));
}

describe('limits on what clients hold', () => {
  it('a flood of connections with large unfinished bodies leaves memory bounded and /health answering', async (t) => {
    const port = await freePort();
    const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}` } });
    const flood = [];
    const stalled = [];
    t.after(() => {
      for (const held of [...flood, ...stalled]) held.socket.destroy();
      agent.kill();
    });
    for (let i = 0; i < 5; i += 1) assert.equal((await request({ port, path: '/status' })).status, 200);
    const idle = memoryKiB(agent, 'VmRSS');

    // Each declares 1 MiB and sends all of it but the last byte.
    const body = configText(MiB - 1);
    const head = `POST /config HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: ${MiB}\r\n\r\n`;
    for (let i = 0; i < 1000; i += 1) flood.push(hold(port, head, body));
    await within(60000, 'the flood to connect', Promise.all(flood.map((held) => held.connected)));
    // The default budget (16 MiB) holds sixteen of them; every other one is answered or closed.
    const waiting = () => flood.filter((held) => !held.closed && held.received === '').length;
    await waitFor(() => `all but the bodies the budget holds to be answered or closed (${waiting()} wait)`,
      () => waiting() <= 16, 60000, 50);
    const peakRSS = () => {
      const peak = memoryKiB(agent, 'VmHWM');
      assert.ok(peak - idle < 64 * 1024, `peak RSS ${peak} KiB against ${idle} KiB idle`);
      return peak;
    };
    peakRSS();
    // What the agent answered at all, it answered 503; the bodies it took wait for their last byte.
    for (const held of flood) {
      if (held.received !== '') assert.match(held.received, /^HTTP\/1\.1 503 Service Unavailable\r\n[^]*\r\n\r\nserver busy: /);
    }
    assert.ok(flood.some((held) => held.received.endsWith('server busy: too many request bodies at once\n')));

    // Requests that never end their head take the connections left, and the overflow lane.
    for (let i = 0; i < 200; i += 1) stalled.push(hold(port, 'GET /version HTTP/1.1\r\nHost: agent\r\n'));
    await within(30000, 'the stalled heads to be written', Promise.all(stalled.map((held) => held.connected)));
    await waitFor('the overflow lane to push out a stalled connection', () => stalled.some((held) => held.closed), 30000);

    const refused = await request({ port, path: '/version' });
    assert.deepEqual([refused.status, refused.body, refused.headers['retry-after']], [503, 'server busy: too many connections\n', '1']);
    const health = await request({ port, path: '/health' });
    assert.deepEqual([health.status, health.body], [200, 'ok']);
    const status = await request({ port, path: '/status' });
    assert.equal(status.status, 200, status.body);

    t.diagnostic(`RSS idle ${idle} KiB, peak ${peakRSS()} KiB`);
    assert.ok(agent.messages().some((m) => /^\[http\] connection limit reached: 128 open;/.test(m)), agent.output());
    assert.ok(agent.messages().some((m) => /^\[http\] request bodies at their memory budget/.test(m)), agent.output());

    // Once the clients let go, the slots come back.
    for (const held of [...flood, ...stalled]) held.socket.destroy();
    await waitFor('/version to be served again', async () => (await request({ port, path: '/version' })).status === 200, 30000, 100);
  });

  it('an upload that trickles in ends with 408, gives the slot back and leaves no temporary file', async (t) => {
    const port = await freePort();
    const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}`, KVR_HTTP_BODY_RATE_WINDOW: '1s' } });
    let trickle;
    t.after(() => {
      clearInterval(trickle);
      agent.kill();
    });
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'),
      JSON.stringify({ vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' }));
    const packs = agent.procPath(`${serverDir}/world/datapacks`);
    fs.mkdirSync(packs, { recursive: true });
    fs.writeFileSync(agent.procPath(`${serverDir}/server.properties`), 'motd=hello\n');

    const raw = await RawClient.connect(port);
    t.after(() => raw.destroy());
    const part = '--kvr\r\nContent-Disposition: form-data; name="file"; filename="pack.zip"\r\n'
      + 'Content-Type: application/zip\r\n\r\nPK\x03\x04';
    await raw.send('POST /game/files/upload?path=world%2Fdatapacks%2Fpack.zip HTTP/1.1\r\nHost: agent\r\n'
      + `Content-Type: multipart/form-data; boundary=kvr\r\nContent-Length: ${MiB}\r\n\r\n${part}`);
    // A byte every 100 ms: the read deadline (30 s for the next byte) never passes.
    trickle = setInterval(() => { if (raw.closedAt === 0) raw.socket.write('#'); }, 100);

    // The upload's handler holds the operation slot while it reads; the rate,
    // far below 64 KiB/s over a second of waiting, ends it.
    const reply = await raw.closed(30000);
    clearInterval(trickle);
    assert.deepEqual([reply.status, reply.headers['content-type'], reply.body], [408, 'application/json', '{"error":"request body too slow"}\n']);
    const slow = 'err=read request body: too slow: \\d+ bytes in 1s, under 65536 bytes\\/s$';
    for (const line of [
      new RegExp(`^\\[files\\] vmid=5001 type=game action=upload path=world/datapacks/pack\\.zip overwrite=false status=failed ${slow}`),
      new RegExp(`^\\[http\\] slow client remote=127\\.0\\.0\\.1:\\d+ target=/game/files/upload\\?path=world%2Fdatapacks%2Fpack\\.zip ${slow}`),
    ]) {
      await waitFor(() => `${line} in:\n${agent.output()}`, () => agent.messages().some((m) => line.test(m)));
    }

    // The slot is free again at once.
    const after = await call(agent, 'PUT', '/game/files?path=server.properties', { body: 'motd=after\n' });
    assert.equal(after.status, 200, after.body);
    assert.deepEqual(fs.readdirSync(packs), []);
  });
});
