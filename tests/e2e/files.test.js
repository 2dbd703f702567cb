'use strict';
// The file endpoints, driven from outside against the real binary: a stored
// game configuration (written into the agent's sandbox), a server tree laid
// out through the agent's /proc root, and plain HTTP requests.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort } = require('./lib/agent');
const { call } = require('./lib/provision');

const serverDir = '/opt/kvr/minecraft/paper/world';
const json = 'application/json';

function assertJSON(reply, status, body) {
  assert.equal(reply.headers['content-type'], json, reply.body);
  assert.equal(reply.status, status, reply.body);
  if (typeof body === 'string') {
    assert.equal(reply.body, `${body}\n`);
  } else {
    assert.deepEqual(JSON.parse(reply.body), body);
  }
}

const errorBody = (message) => JSON.stringify({ error: message });

describe('file endpoints in a game container', () => {
  let agent;
  const at = (rel) => agent.procPath(path.posix.join(serverDir, rel));
  const put = (rel, content, mode = 0o644) => {
    fs.mkdirSync(path.dirname(at(rel)), { recursive: true });
    fs.writeFileSync(at(rel), content, { mode });
    fs.chmodSync(at(rel), mode);
  };
  const files = (method, route, query, options) =>
    call(agent, method, `/game/files${route}${query === undefined ? '' : `?path=${encodeURIComponent(query)}`}`, options);
  const storeConfig = (config) => {
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'), JSON.stringify(config));
  };
  const game = { vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' };

  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
  });
  after(() => agent.kill());

  it('answers the container checks before anything else', async () => {
    assertJSON(await files('GET', '/list'), 400, errorBody('no config loaded'));
    storeConfig({ ...game, container_type: 'Steam-VM' });
    assertJSON(await files('GET', '/read', 'x'), 400, errorBody('unsupported container type'));
    assertJSON(await files('PUT', '', 'server.properties', { body: 'x' }), 400, errorBody('unsupported container type'));
    storeConfig(game);
  });

  it('checks methods', async () => {
    assertJSON(await files('GET', ''), 405, errorBody('PUT or DELETE only'));
    assertJSON(await files('POST', '/list'), 405, errorBody('GET only'));
    assertJSON(await files('POST', '/stat'), 405, errorBody('GET only'));
    assertJSON(await files('DELETE', '/read'), 405, errorBody('GET only'));
    assertJSON(await files('GET', '/revert', 'server.properties'), 405, errorBody('POST only'));
  });

  it('lists, describes and reads within the tree', async () => {
    put('server.properties', 'motd=hello\n');
    put('logs/latest.log', 'started\n');
    put('.kvr_metadata.json', '{}');
    fs.mkdirSync(at('.kvr-shadow'), { recursive: true });
    const mtime = fs.statSync(at('server.properties')).mtime;
    const modified = `${mtime.toISOString().slice(0, 19)}Z`;

    const listed = await files('GET', '/list');
    assert.equal(listed.status, 200, listed.body);
    assert.equal(listed.headers['content-type'], json);
    const body = JSON.parse(listed.body);
    assert.deepEqual(body.entries.map((e) => [e.name, e.type]), [['logs', 'dir'], ['server.properties', 'file']]);
    assert.equal(body.path, '');
    assert.equal(body.limit, 200);
    assert.match(listed.body, /^\{"path":"","entries":\[\{"name":"logs","path":"logs","type":"dir","size":\d+,"modified":"[^"]+Z"\},/);
    assert.ok(listed.body.includes(`{"name":"server.properties","path":"server.properties","type":"file","size":11,"modified":"${modified}"}`), listed.body);
    assert.ok(listed.body.endsWith('],"limit":200,"truncated":false}\n'), listed.body);

    assertJSON(await files('GET', '/stat', 'server.properties'), 200,
      `{"name":"server.properties","path":"server.properties","type":"file","size":11,"modified":"${modified}","isWritable":true,"hasBackup":false,"source":null}`);
    const top = JSON.parse((await files('GET', '/stat')).body);
    assert.deepEqual([top.name, top.path, top.type, top.isWritable, top.hasBackup, top.source], ['world', '', 'dir', false, false, null]);

    assertJSON(await files('GET', '/read', 'server.properties'), 200,
      '{"path":"server.properties","size":11,"content":"motd=hello\\n","truncated":false}');
    assertJSON(await files('GET', '/read', 'missing.txt'), 404, errorBody('path not found'));
    assertJSON(await files('GET', '/read', '../x'), 400, errorBody('invalid path'));
    assertJSON(await files('GET', '/read', 'logs'), 400, errorBody('path is not a file'));
    assertJSON(await files('GET', '/list', 'server.properties'), 400, errorBody('path is not a directory'));
    assertJSON(await files('GET', '/read', '.kvr-shadow/x'), 403, errorBody('path not allowed'));
    put('world.bin', Buffer.from([0, 1, 2]));
    assertJSON(await files('GET', '/read', 'world.bin'), 400, errorBody('binary file'));
    put('big.txt', 'a'.repeat(2097153));
    assertJSON(await files('GET', '/read', 'big.txt'), 413, errorBody('file exceeds 2MB limit'));
  });

  it('refuses hostile paths with their documented replies', async () => {
    fs.symlinkSync('/etc', at('etc'));
    fs.symlinkSync('.kvr-shadow', at('peek'));
    fs.symlinkSync('/opt/kvr/minecraft/paper/world2/secret', at('sibling'));
    const cases = [
      ['GET', '/read', 'etc/passwd', 403, 'path outside runtime root'],
      ['GET', '/list', 'etc', 403, 'path outside runtime root'],
      ['GET', '/stat', 'peek', 403, 'path not allowed'],
      ['GET', '/read', '/etc/passwd', 400, 'invalid path'],
      ['GET', '/read', 'a/../../x', 400, 'invalid path'],
      ['GET', '/read', 'a\tb', 400, 'invalid path'],
      ['GET', '/read', 'a\x7f', 400, 'invalid path'],
      ['GET', '/read', 'a\0b', 400, 'invalid path'],
      ['GET', '/read', 'sibling', 404, 'path not found'],
      ['PUT', '', 'etc/passwd', 403, 'write not allowed for this path'],
      ['DELETE', '', 'etc/passwd', 403, 'delete not allowed for this path'],
      ['POST', '/revert', '../server.properties', 400, 'invalid path'],
    ];
    for (const [method, route, query, status, message] of cases) {
      assertJSON(await files(method, route, query, { body: method === 'PUT' ? 'x' : undefined }), status, errorBody(message));
    }
    const listed = JSON.parse((await files('GET', '/list')).body);
    assert.deepEqual(listed.entries.map((e) => e.name).filter((n) => ['etc', 'peek', 'sibling'].includes(n)), [],
      'links that leave the tree, point nowhere or into the shadow directory are not listed');
    // A raw percent-encoded separator is decoded once, then normalised.
    const raw = await call(agent, 'GET', '/game/files/read?path=..%2F..%2Fetc%2Fpasswd');
    assertJSON(raw, 400, errorBody('invalid path'));
  });

  it('writes with a shadow copy, reverts, and logs each change', async () => {
    put('server.properties', 'motd=old\n', 0o640);
    assertJSON(await files('PUT', '', 'server.properties', { body: 'motd=new\n' }), 200,
      '{"backupCreated":true,"path":"server.properties","saved":true}');
    assert.equal(fs.readFileSync(at('server.properties'), 'utf8'), 'motd=new\n');
    assert.equal(fs.statSync(at('server.properties')).mode & 0o777, 0o640);
    assertJSON(await files('PUT', '', 'server.properties', { body: 'motd=newer\n' }), 200,
      '{"backupCreated":false,"path":"server.properties","saved":true}');
    const stat = JSON.parse((await files('GET', '/stat', 'server.properties')).body);
    assert.equal(stat.hasBackup, true);

    assertJSON(await files('POST', '/revert', 'server.properties'), 200, '{"path":"server.properties","reverted":true}');
    assert.equal(fs.readFileSync(at('server.properties'), 'utf8'), 'motd=old\n');
    assertJSON(await files('POST', '/revert', 'server.properties'), 404, errorBody('path not found'));

    assertJSON(await files('PUT', '', 'world/level.dat', { body: 'x' }), 403, errorBody('write not allowed for this path'));
    assertJSON(await files('PUT', '', 'config/missing.json', { body: '{}' }), 404, errorBody('path not found'));
    assertJSON(await files('PUT', '', 'server.properties', { body: Buffer.from([0x61, 0, 0x62]) }), 400, errorBody('binary file'));
    assertJSON(await files('PUT', '', 'server.properties', { body: 'a'.repeat(1048576) }), 200,
      '{"backupCreated":true,"path":"server.properties","saved":true}');

    const messages = agent.messages();
    for (const line of [
      '[files] vmid=5001 type=game action=write path=server.properties size=9 backup_created=true status=ok',
      '[files] vmid=5001 type=game action=write path=server.properties size=11 backup_created=false status=ok',
      '[files] vmid=5001 type=game action=revert path=server.properties status=ok',
      '[files] vmid=5001 type=game action=write path=world/level.dat size=1 status=failed err=write not allowed for this path',
      '[files] vmid=5001 type=game action=write path=server.properties size=3 status=failed err=binary file',
    ]) {
      assert.ok(messages.includes(line), `missing ${JSON.stringify(line)}\n${agent.output()}`);
    }
    assert.ok(messages.some((m) => /^\[files\] vmid=5001 type=game action=revert path=server\.properties status=failed err=open \/opt\/kvr\/minecraft\/paper\/world\/\.kvr-shadow\/[0-9a-f]{64}\/original: no such file or directory$/.test(m)),
      agent.output());
    const shadows = fs.readdirSync(at('.kvr-shadow'));
    assert.equal(shadows.length, 1);
    assert.match(shadows[0], /^[0-9a-f]{64}$/);
    assert.deepEqual(fs.readdirSync(at('')).filter((n) => n.startsWith('.kvr-write-')), [], 'no temporary file stays');
  });

  it('answers an oversized write body with 413', async () => {
    // Until the frame reads this route's body up to 1 MiB + 1 itself, its own
    // 1 MiB bound answers first; either way the status is 413.
    const reply = await files('PUT', '', 'server.properties', { body: 'a'.repeat(2 * 1048576) });
    assert.equal(reply.status, 413);
  });

  it('deletes only what the policy allows', async () => {
    put('logs/latest.log', 'log\n');
    put('logs/latest.LOG', 'log\n');
    assertJSON(await files('DELETE', '', 'logs/latest.log'), 200, '{"deleted":true,"path":"logs/latest.log"}');
    assert.equal(fs.existsSync(at('logs/latest.log')), false);
    assertJSON(await files('DELETE', '', 'logs/latest.LOG'), 403, errorBody('delete not allowed for this path'));
    assertJSON(await files('DELETE', '', 'logs/gone.log'), 404, errorBody('path not found'));
    fs.symlinkSync('/etc/passwd', at('logs/passwd.log'));
    assertJSON(await files('DELETE', '', 'logs/passwd.log'), 403, errorBody('path outside runtime root'));
    assert.ok(fs.existsSync(agent.procPath('/etc/passwd')));
    // A request path is logged as it came, quoted when it could forge a line.
    assertJSON(await files('DELETE', '', 'logs/x\n[agent] forged'), 400, errorBody('invalid path'));
    const messages = agent.messages();
    assert.ok(messages.includes('[files] vmid=5001 type=game action=delete path=logs/latest.log status=ok'), agent.output());
    assert.ok(messages.includes('[files] vmid=5001 type=game action=delete path=logs/passwd.log status=failed err=path outside runtime root'));
    assert.ok(messages.includes('[files] vmid=5001 type=game action=delete path="logs/x\\n[agent] forged" status=failed err=invalid path'), agent.output());
    assert.ok(!messages.includes('[agent] forged'));
  });
});

describe('file endpoints in a dev container', () => {
  let agent;
  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'),
      JSON.stringify({ vmid: 6001, container_type: 'DEV', runtime: 'node' }));
    fs.mkdirSync(agent.procPath('/home/dev/workspace/src'), { recursive: true });
    fs.writeFileSync(agent.procPath('/home/dev/workspace/src/main.js'), 'console.log(1)\n');
  });
  after(() => agent.kill());

  it('writes, deletes and reverts anywhere in the workspace', async () => {
    const target = '/game/files?path=src/main.js';
    assertJSON(await call(agent, 'PUT', target, { body: 'broken(' }), 200, '{"backupCreated":true,"path":"src/main.js","saved":true}');
    assertJSON(await call(agent, 'DELETE', target), 200, '{"deleted":true,"path":"src/main.js"}');
    assertJSON(await call(agent, 'POST', '/game/files/revert?path=src/main.js'), 200, '{"path":"src/main.js","reverted":true}');
    assert.equal(fs.readFileSync(agent.procPath('/home/dev/workspace/src/main.js'), 'utf8'), 'console.log(1)\n');
    assertJSON(await call(agent, 'DELETE', '/game/files?path=src'), 403, errorBody('delete not allowed for this path'));
    assert.ok(agent.messages().includes('[files] vmid=6001 type=DEV action=delete path=src/main.js status=ok'), agent.output());
  });
});
