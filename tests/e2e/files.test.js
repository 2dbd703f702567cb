'use strict';
// The file endpoints, driven from outside against the real binary: a stored
// game configuration (written into the agent's sandbox), a server tree laid
// out through the agent's /proc root, and plain HTTP requests; uploads and
// downloads with curl, big files sparse so that the suite stays fast.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, RawClient } = require('./lib/agent');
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

  it('answers an oversized write body with its own 413 and reads no further', async () => {
    put('server.properties', 'motd=kept\n');
    const reply = await files('PUT', '', 'server.properties', { body: 'a'.repeat(2 * 1048576) });
    assertJSON(reply, 413, errorBody('file exceeds 1MB limit'));
    assert.equal(reply.headers.connection, 'close', 'the unread rest of the body ends the connection');
    assert.equal(fs.readFileSync(at('server.properties'), 'utf8'), 'motd=kept\n');
    await agent.waitForMessage('[files] vmid=5001 type=game action=write path=server.properties size=1048577 status=failed err=file exceeds 1MB limit');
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
    // The lines come on the agent's output, which may arrive after the reply.
    await agent.waitForMessage('[files] vmid=5001 type=game action=delete path=logs/latest.log status=ok');
    await agent.waitForMessage('[files] vmid=5001 type=game action=delete path=logs/passwd.log status=failed err=path outside runtime root');
    await agent.waitForMessage('[files] vmid=5001 type=game action=delete path="logs/x\\n[agent] forged" status=failed err=invalid path');
    assert.ok(!agent.messages().includes('[agent] forged'));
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

// The user dev owns /home/dev and may put anything at workspace: the agent
// serves the tree only when it is a real directory of root's or dev's, and
// what it writes there stays dev's.
describe('a dev workspace its user may swap', () => {
  let agent;
  const dev = 1500;
  const ws = '/home/dev/workspace';
  const p = (file) => agent.procPath(file);
  const own = (file, uid) => fs.lchownSync(p(file), uid, uid);
  const badRoot = errorBody('runtime root is not a directory owned by root or the dev user');
  const upload = (rel, data, extra = '') => call(agent, 'POST', `/game/files/upload?path=${encodeURIComponent(rel)}${extra}`, {
    body: `--b\r\nContent-Disposition: form-data; name="file"; filename="f"\r\n\r\n${data}\r\n--b--\r\n`,
    headers: { 'Content-Type': 'multipart/form-data; boundary=b' },
  });
  const reset = () => {
    fs.rmSync(p('/home/dev'), { recursive: true, force: true });
    fs.mkdirSync(p('/home/dev'));
    own('/home/dev', dev);
  };

  before(async () => {
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    fs.appendFileSync(p('/etc/passwd'), `dev:x:${dev}:${dev}::/home/dev:/bin/bash\n`);
    fs.appendFileSync(p('/etc/group'), `dev:x:${dev}:\n`);
    fs.mkdirSync(p('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(p('/opt/kvr-agent/config/payload.json'), JSON.stringify({ vmid: 6002, container_type: 'dev', runtime: 'node' }));
  });
  after(() => agent.kill());

  it('keeps replaced files their owner and gives new ones to dev', async () => {
    reset();
    fs.mkdirSync(p(`${ws}/src`), { recursive: true });
    own(ws, dev);
    own(`${ws}/src`, dev);
    fs.writeFileSync(p(`${ws}/src/app.js`), 'old\n', { mode: 0o640 });
    own(`${ws}/src/app.js`, dev);
    assertJSON(await call(agent, 'PUT', '/game/files?path=src/app.js', { body: 'new\n' }), 200,
      '{"backupCreated":true,"path":"src/app.js","saved":true}');
    const written = fs.lstatSync(p(`${ws}/src/app.js`));
    assert.deepEqual([written.uid, written.gid, written.mode & 0o777], [dev, dev, 0o640]);
    assertJSON(await upload('src/new.js', 'fresh'), 200, '{"overwritten":false,"path":"src/new.js","size":5,"uploaded":true}');
    const uploaded = fs.lstatSync(p(`${ws}/src/new.js`));
    assert.deepEqual([uploaded.uid, uploaded.gid, uploaded.mode & 0o777], [dev, dev, 0o644]);
    for (const made of ['.kvr-shadow', '.kvr_metadata.json']) assert.equal(fs.lstatSync(p(`${ws}/${made}`)).uid, dev, made);
  });

  it('refuses a workspace that is a link, a file or another user\'s on every route, and changes nothing', async () => {
    const secret = '/opt/secret/workspace';
    const cases = [
      ['the workspace a link to /', () => { fs.symlinkSync('/', p(ws)); own(ws, dev); }],
      ['the home a link', () => {
        fs.rmSync(p('/home/dev'), { recursive: true });
        fs.symlinkSync('/opt/secret', p('/home/dev'));
      }],
      ['a workspace of another user', () => { fs.mkdirSync(p(ws)); own(ws, 4242); }],
      ['a file', () => { fs.writeFileSync(p(ws), 'not a directory'); own(ws, dev); }],
    ];
    const state = () => [p('/etc'), p('/etc/cron.d'), p(secret)].map((dir) => fs.readdirSync(dir).sort().join(','))
      .concat(['/etc/passwd', '/etc/shadow', `${secret}/etc/passwd`].map((file) => fs.readFileSync(p(file), 'utf8')));
    fs.mkdirSync(p(`${secret}/etc`), { recursive: true });
    fs.writeFileSync(p(`${secret}/etc/passwd`), 'root\'s own\n');
    const before = state();
    for (const [name, swap] of cases) {
      reset();
      swap();
      const q = (rel) => `?path=${encodeURIComponent(rel)}`;
      const replies = [
        await call(agent, 'GET', `/game/files/read${q('etc/shadow')}`),
        await call(agent, 'GET', `/game/files/download${q('etc/shadow')}`),
        await call(agent, 'GET', '/game/files/list'),
        await call(agent, 'GET', `/game/files/stat${q('etc/passwd')}`),
        await call(agent, 'PUT', `/game/files${q('etc/passwd')}`, { body: 'root::0:0::/root:/bin/sh\n' }),
        await call(agent, 'DELETE', `/game/files${q('etc/passwd')}`),
        await call(agent, 'POST', `/game/files/revert${q('etc/passwd')}`),
        await upload('etc/cron.d/evil', '* * * * * root sh -c id\n'),
        await upload('etc/passwd', 'root::0:0::/root:/bin/sh\n', '&overwrite=true'),
      ];
      for (const reply of replies) assertJSON(reply, 403, badRoot);
      assert.deepEqual(state(), before, name);
    }
    reset();
  });
});

// Runs a program to its end; resolves {code, stdout, stderr} whatever its
// exit status.
function run(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, { encoding: 'utf8', maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

// The agent's resident memory figures in KiB ("VmRSS", "VmHWM").
function memoryKiB(agent, key) {
  const line = fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(/(\d+)/.exec(line)[1]);
}

const MiB = 1024 * 1024;

describe('uploads and downloads with curl', () => {
  let agent;
  let scratch;
  let serial = 0;
  const root = serverDir;
  const at = (rel, dir = root) => agent.procPath(path.posix.join(dir, rel));
  const url = (route, rel, extra = '') =>
    `http://127.0.0.1:${agent.port}/game/files${route}?path=${encodeURIComponent(rel)}${extra}`;
  const storeConfig = (config) => {
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'), JSON.stringify(config));
  };
  const game = { vmid: 5002, container_type: 'game', game: 'minecraft', variant: 'paper', world: 'world' };

  // One curl request: {status, headers (of the last reply, lower-case names),
  // body (Buffer), info (its -w %{json}), code (curl's exit status)}.
  async function curl(...args) {
    const n = ++serial;
    const head = path.join(scratch, `head-${n}`);
    const body = path.join(scratch, `body-${n}`);
    const done = await run('curl', ['-sS', '--max-time', '120', '-D', head, '-o', body, '-w', '%{json}', ...args]);
    const info = JSON.parse(done.stdout || '{}');
    const blocks = fs.existsSync(head) ? fs.readFileSync(head, 'latin1').split('\r\n\r\n').filter(Boolean) : [];
    const headers = {};
    for (const field of (blocks[blocks.length - 1] || '').split('\r\n').slice(1)) {
      const colon = field.indexOf(':');
      headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
    }
    const reply = { status: info.http_code, headers, body: fs.existsSync(body) ? fs.readFileSync(body) : Buffer.alloc(0), info, code: done.code };
    fs.rmSync(head, { force: true });
    fs.rmSync(body, { force: true });
    return reply;
  }
  const expectJSON = (reply, status, body) => {
    assert.equal(reply.status, status, `${reply.body}`);
    assert.equal(reply.headers['content-type'], json);
    assert.equal(reply.body.toString(), `${typeof body === 'string' ? body : JSON.stringify(body)}\n`);
  };

  // A sparse file of `size` bytes with a few marker bytes, so that a shifted
  // or truncated copy does not compare equal.
  function sparse(file, size) {
    const fd = fs.openSync(file, 'w');
    try {
      fs.ftruncateSync(fd, size);
      for (const [text, position] of [['head', 0], ['mid!', Math.floor(size / 2)], ['tail', size - 4]]) {
        fs.writeSync(fd, text, position);
      }
    } finally {
      fs.closeSync(fd);
    }
    return file;
  }
  const same = async (a, b) => {
    const compared = await run('cmp', [a, b]);
    assert.equal(compared.code, 0, compared.stdout + compared.stderr);
  };
  const noTemporaries = (dir) =>
    assert.deepEqual(fs.readdirSync(at(dir)).filter((n) => n.startsWith('.kvr-')), [], `a temporary file stayed in ${dir}`);

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-files-'));
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}` } });
    storeConfig(game);
    for (const dir of ['mods', 'world/datapacks', 'logs']) fs.mkdirSync(at(dir), { recursive: true });
  });
  after(() => {
    agent.kill();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('streams a 250 MiB jar into place and refuses one byte more without touching it', async () => {
    const jar = sparse(path.join(scratch, 'big.jar'), 262144000);
    const stored = await curl('-F', `file=@${jar}`, url('/upload', 'mods/big.jar'));
    expectJSON(stored, 200, '{"overwritten":false,"path":"mods/big.jar","size":262144000,"uploaded":true}');
    await same(jar, at('mods/big.jar'));
    assert.equal(fs.statSync(at('mods/big.jar')).mode & 0o777, 0o644);
    const meta = JSON.parse(fs.readFileSync(at('.kvr_metadata.json'), 'utf8'));
    assert.equal(meta['mods/big.jar'].source, 'user');

    const over = sparse(path.join(scratch, 'over.jar'), 262144001);
    const refused = await curl('-F', `file=@${over}`, url('/upload', 'mods/big.jar', '&overwrite=true'));
    expectJSON(refused, 413, errorBody('file exceeds 1MB limit'));
    await same(jar, at('mods/big.jar'));
    noTemporaries('mods');

    const messages = agent.messages();
    assert.ok(messages.includes('[files] vmid=5002 type=game action=upload path=mods/big.jar size=262144000 overwritten=false status=ok'), agent.output());
    assert.ok(messages.includes('[files] vmid=5002 type=game action=upload path=mods/big.jar overwrite=true status=failed err=file exceeds 1MB limit'), agent.output());
    assert.ok(memoryKiB(agent, 'VmHWM') < 64 * 1024, `peak RSS ${memoryKiB(agent, 'VmHWM')} KiB`);
    fs.rmSync(at('mods/big.jar'));
  });

  it('answers an oversized datapack at its limit and stops reading the body', async () => {
    const pack = sparse(path.join(scratch, 'pack.zip'), 100 * MiB);
    expectJSON(await curl('-F', `file=@${pack}`, url('/upload', 'world/datapacks/pack.zip')), 200,
      '{"overwritten":false,"path":"world/datapacks/pack.zip","size":104857600,"uploaded":true}');
    const huge = sparse(path.join(scratch, 'huge.zip'), 1024 * MiB);
    const refused = await curl('-F', `file=@${huge}`, url('/upload', 'world/datapacks/pack.zip', '&overwrite=true'));
    expectJSON(refused, 413, errorBody('file exceeds 1MB limit'));
    assert.equal(refused.headers.connection, 'close');
    // The agent read the limit and a little more, then answered and closed:
    // curl stopped sending long before the end of its gigabyte.
    assert.ok(refused.info.size_upload < 256 * MiB, `curl sent ${refused.info.size_upload} bytes`);
    await same(pack, at('world/datapacks/pack.zip'));
    noTemporaries('world/datapacks');
    fs.rmSync(at('world/datapacks/pack.zip'));
  });

  it('refuses uploads with their documented replies: policy, framing, links, directories, out of the tree', async () => {
    const small = path.join(scratch, 'small.jar');
    fs.writeFileSync(small, 'jar bytes');
    fs.writeFileSync(at('server.properties'), 'motd=x\n');
    fs.symlinkSync('../server.properties', at('mods/link.jar'));
    fs.mkdirSync(at('mods/dir.jar'));
    const outside = '/opt/kvr/outside';
    fs.mkdirSync(agent.procPath(outside), { recursive: true });
    const upload = (rel, ...args) => curl(...args, url('/upload', rel));
    const cases = [
      [['-X', 'GET'], 'mods/a.jar', 405, 'POST only'],
      [['--data-binary', '@' + small], 'mods/a.jar', 400, 'multipart/form-data required'],
      [['-F', `file=@${small}`], '../a.jar', 400, 'invalid path'],
      [['-F', `file=@${small}`], '.kvr-shadow/a.jar', 403, 'path not allowed'],
      [['-F', `file=@${small}`], 'plugins/a.jar', 403, 'upload denied'],
      [['-F', `upload=@${small}`], 'mods/a.jar', 400, 'missing file part'],
      [['-F', `file=@${small}`], 'mods/link.jar', 403, 'upload denied'],
      [['-F', `file=@${small}`], 'mods/dir.jar', 403, 'upload denied'],
      // A multipart type without a boundary, a body cut short inside its part,
      // and one whose delimiter never comes: answered at once, never a hang.
      [['-H', 'Content-Type: multipart/form-data', '--data-binary', 'x'], 'mods/a.jar', 400, 'invalid multipart body'],
      [['-H', 'Content-Type: multipart/form-data; boundary=zz', '--data-binary',
        '--zz\r\nContent-Disposition: form-data; name="file"; filename="a.jar"\r\n\r\npartial'], 'mods/a.jar', 400, 'invalid multipart body'],
      [['-H', 'Content-Type: multipart/form-data; boundary=zz', '--data-binary', 'no delimiter at all'], 'mods/a.jar', 400, 'invalid multipart body'],
    ];
    for (const [args, rel, status, message] of cases) {
      expectJSON(await upload(rel, ...args), status, errorBody(message));
    }
    assert.equal(fs.readFileSync(at('server.properties'), 'utf8'), 'motd=x\n', 'the link target is untouched');
    assert.deepEqual(fs.readdirSync(at('mods/dir.jar')), []);
    noTemporaries('mods');
    assert.ok(agent.messages().includes(
      '[files] vmid=5002 type=game action=upload path=mods/a.jar overwrite=false status=failed err=invalid multipart body: unexpected end inside a part'),
    agent.output());

    // The datapacks directory as a file, as a link out of the tree, and missing.
    fs.rmSync(at('world/datapacks'), { recursive: true });
    fs.writeFileSync(at('world/datapacks'), 'not a directory');
    expectJSON(await upload('world/datapacks/a.zip', '-F', `file=@${small}`), 403, errorBody('upload denied'));
    fs.rmSync(at('world/datapacks'));
    fs.symlinkSync(outside, at('world/datapacks'));
    expectJSON(await upload('world/datapacks/a.zip', '-F', `file=@${small}`), 403, errorBody('path outside runtime root'));
    assert.deepEqual(fs.readdirSync(agent.procPath(outside)), [], 'nothing was created outside the tree');
    fs.rmSync(at('world/datapacks'));
    expectJSON(await upload('world/datapacks/a.zip', '-F', `file=@${small}`), 404, errorBody('path not found'));
    fs.mkdirSync(at('world/datapacks'));

    // Present already: 409 without overwrite, replaced with overwrite=TRUE.
    expectJSON(await upload('mods/a.jar', '-F', 'note=first', '-F', `file=@${small}`), 200,
      '{"overwritten":false,"path":"mods/a.jar","size":9,"uploaded":true}');
    expectJSON(await upload('mods/a.jar', '-F', `file=@${small}`), 409, errorBody('file already exists'));
    fs.writeFileSync(small, 'new jar');
    expectJSON(await curl('-F', `file=@${small}`, url('/upload', 'mods/a.jar', '&overwrite=TRUE')), 200,
      '{"overwritten":true,"path":"mods/a.jar","size":7,"uploaded":true}');
    assert.equal(fs.readFileSync(at('mods/a.jar'), 'utf8'), 'new jar');
  });

  it('refuses mods on a vanilla server before reading the body', async () => {
    const vanillaDir = '/opt/kvr/minecraft/vanilla/world';
    for (const dir of ['mods', 'world/datapacks']) fs.mkdirSync(at(dir, vanillaDir), { recursive: true });
    storeConfig({ ...game, vmid: 5003, variant: 'Vanilla' });
    try {
      const jar = sparse(path.join(scratch, 'vanilla.jar'), 64 * MiB);
      const refused = await curl('-F', `file=@${jar}`, url('/upload', 'mods/x.jar'));
      expectJSON(refused, 403, errorBody('Vanilla servers do not support user-installed mods'));
      assert.ok(refused.info.size_upload < 8 * MiB, `curl sent ${refused.info.size_upload} bytes`);
      assert.equal(fs.existsSync(at('mods/x.jar', vanillaDir)), false);
      const messages = agent.messages();
      const denied = messages.indexOf('[files] vmid=5003 type=game action=upload path=mods/x.jar overwrite=false status=denied reason=vanilla_mod_policy');
      assert.ok(denied >= 0, agent.output());
      assert.equal(messages[denied + 1], '[mods] vmid=5003 enforcement=vanilla user_mods_blocked=true');

      const pack = path.join(scratch, 'vanilla.zip');
      fs.writeFileSync(pack, 'zip');
      expectJSON(await curl('-F', `file=@${pack}`, url('/upload', 'world/datapacks/x.zip')), 200,
        '{"overwritten":false,"path":"world/datapacks/x.zip","size":3,"uploaded":true}');
    } finally {
      storeConfig(game);
    }
  });

  it('downloads with the disposition, ranges, conditions and HEAD', async () => {
    fs.writeFileSync(at('logs/notes.txt'), '0123456789');
    const target = url('/download', 'logs/notes.txt');
    const whole = await curl(target);
    assert.equal(whole.status, 200);
    assert.equal(whole.body.toString(), '0123456789');
    assert.equal(whole.headers['content-length'], '10');
    assert.equal(whole.headers['content-disposition'], 'attachment; filename="notes.txt"');
    assert.equal(whole.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(whole.headers['accept-ranges'], 'bytes');
    const { etag } = whole.headers;
    const lastModified = whole.headers['last-modified'];
    assert.match(etag, /^W\/"a-[0-9a-f]+"$/);
    const seconds = fs.statSync(at('logs/notes.txt'), { bigint: true }).mtimeNs / 1000000000n;
    assert.equal(lastModified, new Date(Number(seconds) * 1000).toUTCString());

    const part = await curl('-r', '2-5', target);
    assert.deepEqual([part.status, part.body.toString(), part.headers['content-range'], part.headers['content-length']],
      [206, '2345', 'bytes 2-5/10', '4']);
    assert.equal(part.headers['content-disposition'], 'attachment; filename="notes.txt"');
    const parts = await curl('-r', '0-1,8-9', target);
    assert.equal(parts.status, 206);
    assert.match(parts.headers['content-type'], /^multipart\/byteranges; boundary=/);
    assert.match(parts.body.toString(), /Content-Range: bytes 0-1\/10\r\n.*\r\n\r\n01\r\n[^]*Content-Range: bytes 8-9\/10\r\n.*\r\n\r\n89\r\n/);
    const beyond = await curl('-r', '20-30', target);
    assert.deepEqual([beyond.status, beyond.headers['content-range']], [416, 'bytes */10']);

    const unchanged = await curl('-H', `If-None-Match: ${etag}`, target);
    assert.deepEqual([unchanged.status, unchanged.body.length], [304, 0]);
    const notNewer = await curl('-H', `If-Modified-Since: ${lastModified}`, target);
    assert.equal(notNewer.status, 304);
    const stale = await curl('-r', '2-5', '-H', 'If-Range: Thu, 01 Jan 1970 00:00:00 GMT', target);
    assert.deepEqual([stale.status, stale.body.toString()], [200, '0123456789'], 'a changed file is sent whole');

    // HEAD on a raw connection, so that a body sent after the headers would show.
    const raw = await RawClient.connect(agent.port);
    await raw.send('HEAD /game/files/download?path=logs%2Fnotes.txt HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n');
    const head = await raw.closed();
    assert.deepEqual([head.status, head.headers['content-length'], head.body], [200, '10', '']);
    assert.equal(head.headers['content-disposition'], 'attachment; filename="notes.txt"');

    fs.symlinkSync('/etc/passwd', at('logs/passwd'));
    expectJSON(await curl(url('/download', 'logs')), 400, errorBody('path is not a file'));
    expectJSON(await curl(url('/download', 'logs/missing.txt')), 404, errorBody('path not found'));
    expectJSON(await curl(url('/download', 'logs/passwd')), 403, errorBody('path outside runtime root'));
    expectJSON(await curl(url('/download', '.kvr_metadata.json')), 403, errorBody('path not allowed'));
    expectJSON(await curl('-X', 'POST', target), 405, errorBody('GET only'));
  });

  it('downloads a 4 GiB sparse file byte for byte in constant memory', async () => {
    // Past 2^32 bytes, so a 32-bit offset or length anywhere shows.
    const size = 4 * 1024 * MiB + 8;
    const file = sparse(at('world/huge.bin'), size);
    try {
      const idle = memoryKiB(agent, 'VmRSS');
      const compared = await run('bash', ['-o', 'pipefail', '-c', 'curl -sS --fail --max-time 300 "$1" | cmp - "$2"', 'download',
        url('/download', 'world/huge.bin'), file]);
      assert.equal(compared.code, 0, compared.stdout + compared.stderr);
      const end = await curl('-r', `${size - 8}-`, url('/download', 'world/huge.bin'));
      assert.deepEqual([end.status, end.headers['content-range'], end.body.toString('latin1')],
        [206, `bytes ${size - 8}-${size - 1}/${size}`, '\0\0\0\0tail']);
      const peak = memoryKiB(agent, 'VmHWM');
      assert.ok(peak < 64 * 1024, `peak RSS ${peak} KiB (idle ${idle} KiB)`);
    } finally {
      fs.rmSync(file);
    }
  });
});
