'use strict';
// The mod routes, driven from outside: jars made with zip, served over HTTPS
// by a loopback nginx whose certificate a test CA signed (appended to this
// sandbox's CA bundle, which the agent's own sandbox copies), under the test
// host names of /etc/hosts. The agent's /tmp and /opt are separate file
// systems, so every install crosses them.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after, beforeEach } = require('node:test');
const { startAgent, freePort, request, waitFor } = require('./lib/agent');
const { startHttpsServer } = require('./lib/provision');

const serverDir = '/opt/kvr/minecraft/fabric/world';
const modsDir = `${serverDir}/mods`;
const sodiumMeta = '{"schemaVersion":1,"id":"sodium","name":"Sodium","version":"0.5.3","depends":{"minecraft":"~1.20.1"}}';

function makeJar(jar, entries) {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-jar-'));
  for (const [name, content] of entries) {
    fs.mkdirSync(path.dirname(path.join(stage, name)), { recursive: true });
    fs.writeFileSync(path.join(stage, name), content);
  }
  fs.mkdirSync(path.dirname(jar), { recursive: true });
  fs.rmSync(jar, { force: true });
  execFileSync('zip', ['-q', '-X', jar, ...entries.map(([name]) => name)], { cwd: stage });
  fs.rmSync(stage, { recursive: true, force: true });
}

const digest = (tool, file) => execFileSync(tool, [file], { encoding: 'utf8' }).split(' ')[0];

describe('mod routes', () => {
  let agent;
  let server;
  let work;
  let jar;
  const sums = {};

  const call = (method, target, body) => request({
    port: agent.port, method, path: target, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  const writeConfig = (fields) => {
    const dir = agent.procPath('/opt/kvr-agent/config');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'payload.json'), JSON.stringify({ vmid: 5001, container_type: 'game', game: 'minecraft', variant: 'fabric', world: 'world', ...fields }));
  };
  const modsList = () => fs.readdirSync(agent.procPath(modsDir)).sort();
  const tempList = () => (fs.existsSync(agent.procPath('/tmp/kvr-agent/mods')) ? fs.readdirSync(agent.procPath('/tmp/kvr-agent/mods')) : []);
  const assertJSON = (reply, status, body) => {
    assert.equal(reply.headers['content-type'], 'application/json');
    assert.deepEqual({ status: reply.status, body: reply.body }, { status, body: `${body}\n` });
  };
  const prefix = '[mods] vmid=5001 type=game game=minecraft variant=fabric ';

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-mods-e2e-'));
    server = await startHttpsServer(work);
    jar = path.join(server.files, 'sodium.jar');
    makeJar(jar, [['fabric.mod.json', sodiumMeta], ['pad.bin', Buffer.alloc(256 << 10, 7)]]);
    fs.writeFileSync(path.join(server.files, 'large.jar'), Buffer.alloc(64 << 10, 1));
    for (const tool of ['sha256sum', 'sha512sum', 'sha1sum']) sums[tool] = digest(tool, jar);
    const port = await freePort();
    agent = await startAgent({
      env: { KVR_AGENT_PORT: String(port), KVR_MOD_ALLOWED_HOSTS: 'artifacts.test,artifacts.korvane.internal', KVR_MOD_DOWNLOAD_TIMEOUT: '4s' },
    });
  });
  after(() => {
    agent?.kill();
    server?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });
  beforeEach(() => {
    writeConfig({});
    fs.rmSync(agent.procPath(serverDir), { recursive: true, force: true });
    fs.mkdirSync(agent.procPath(modsDir), { recursive: true });
  });

  it('lists the jars with their metadata and the variant', async () => {
    makeJar(agent.procPath(`${modsDir}/sodium-0.5.3.jar`), [['fabric.mod.json', sodiumMeta]]);
    makeJar(agent.procPath(`${modsDir}/Example.jar.disabled`), [['META-INF/mods.toml', 'loaderVersion="[47,)"\n[[mods]]\nmodId="examplemod"\nversion="1.0"\n']]);
    fs.writeFileSync(agent.procPath(`${modsDir}/notes.txt`), 'not a mod');
    const reply = await call('GET', '/game/mods');
    const scan = JSON.parse(reply.body);
    assertJSON(reply, 200, '{"variant":"fabric","minecraft_version":"~1.20.1","variant_version":"0.5.3","mods":['
      + '{"id":"examplemod","name":"Example","version":"1.0","filename":"Example.jar.disabled","enabled":false,"source":"manual"},'
      + '{"id":"sodium","name":"Sodium","version":"0.5.3","filename":"sodium-0.5.3.jar","enabled":true,"source":"manual"}],'
      + `"total_count":2,"scan_timestamp":"${scan.scan_timestamp}"}`);
    assert.match(scan.scan_timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assertJSON(await call('POST', '/game/mods'), 405, '{"error":"GET only"}');
  });

  it('installs a curated jar through two redirects, verified, across file systems', async () => {
    const reply = await call('POST', '/game/mods/install', {
      mod_id: 'sodium', artifact_url: server.url('/redirect/to-host/artifacts.korvane.internal/sodium.jar'), artifact_hash: `sha256:${sums.sha256sum}`,
    });
    assertJSON(reply, 200, '{"status":"installed","fileName":"sodium.jar"}');
    assert.deepEqual(modsList(), ['sodium.jar']);
    assert.ok(fs.readFileSync(agent.procPath(`${modsDir}/sodium.jar`)).equals(fs.readFileSync(jar)));
    assert.equal(fs.statSync(agent.procPath(`${modsDir}/sodium.jar`)).mode & 0o777, 0o644);
    assert.deepEqual(tempList(), []);
    await agent.waitForMessage(`${prefix}action=install mod_id=sodium source= filename=sodium.jar status=ok`);
    // The install dropped the cached scan.
    assert.equal(JSON.parse((await call('GET', '/game/mods')).body).total_count, 1);
  });

  it('installs from Modrinth with either digest', async () => {
    for (const [filename, digests] of [['a.jar', { sha512: `SHA512:${sums.sha512sum.toUpperCase()}` }], ['b.jar', { sha512: ' ', sha1: sums.sha1sum }]]) {
      const reply = await call('POST', '/game/mods/install', { source: 'Modrinth', download_url: server.url('/sodium.jar', 'artifacts.korvane.internal'), filename, ...digests });
      assertJSON(reply, 200, `{"status":"installed","fileName":"${filename}"}`);
    }
    assert.deepEqual(modsList(), ['a.jar', 'b.jar']);
  });

  it('answers already-installed without downloading', async () => {
    fs.writeFileSync(agent.procPath(`${modsDir}/x.jar`), 'x');
    fs.writeFileSync(agent.procPath(`${modsDir}/y.jar.disabled`), 'y');
    const missing = server.url('/missing.jar');
    assertJSON(await call('POST', '/game/mods/install', { mod_id: 'x', artifact_url: server.url('/x.jar') }), 200,
      '{"status":"already-installed","fileName":"x.jar","enabled":true}');
    assertJSON(await call('POST', '/game/mods/install', { source: 'modrinth', download_url: missing, filename: 'y.jar' }), 200,
      '{"status":"already-installed","fileName":"y.jar","enabled":false}');
    await agent.waitForMessage(`${prefix}action=install mod_id= source=modrinth filename=y.jar status=already_installed enabled=false`);
    assert.deepEqual(modsList(), ['x.jar', 'y.jar.disabled']);
  });

  it('refuses bad installs with the exact reason and leaves nothing behind', async () => {
    const good = { mod_id: 'sodium', artifact_hash: `sha256:${sums.sha256sum}` };
    const cases = [
      [{ ...good, artifact_url: server.url('/sodium.jar'), artifact_hash: `sha256:${'0'.repeat(64)}` }, 'sha256 mismatch'],
      [{ ...good, artifact_url: server.url('/sodium.jar'), artifact_hash: `sha256:${'0'.repeat(63)}` }, 'artifact_hash must include 64 hex characters'],
      [{ ...good, artifact_url: server.httpURL('/sodium.jar') }, 'artifact_url must use https'],
      [{ ...good, artifact_url: server.url('/sodium.jar', 'localhost') }, 'artifact_url host not allowed'],
      [{ ...good, artifact_url: server.url('/redirect/redirect/redirect/sodium.jar') }, `Get "${server.url('/sodium.jar')}": too many redirects`],
      [{ ...good, artifact_url: server.url('/to-http/sodium.jar') }, `Get "${server.httpURL('/sodium.jar')}": redirected to non-https url`],
      [{ ...good, artifact_url: server.url('/slow/large.jar') }, `Get "${server.url('/slow/large.jar')}": context deadline exceeded`],
      [{ source: 'modrinth', download_url: server.url('/sodium.jar'), filename: 'sodium.jar' }, 'sha512 or sha1 required for modrinth source'],
      [{ source: 'modrinth', download_url: server.url('/sodium.jar'), filename: 'sodium.jar', sha512: 'f'.repeat(128) }, 'sha512 mismatch'],
    ];
    for (const [body, reason] of cases) {
      const reply = await call('POST', '/game/mods/install', body);
      assertJSON(reply, 400, JSON.stringify({ error: reason }));
      await agent.waitForMessage(`${prefix}action=install mod_id=${body.mod_id || ''} source=${body.source || ''} status=failed err=${reason}`);
      assert.deepEqual(modsList(), [], reason);
      assert.deepEqual(tempList(), [], reason);
    }
    assertJSON(await call('POST', '/game/mods/install', '{"mod_id":'), 400, '{"error":"invalid json"}');
    assertJSON(await call('GET', '/game/mods/install'), 405, '{"error":"POST only"}');
  });

  it('answers a change during an install with the conflict', async () => {
    fs.writeFileSync(agent.procPath(`${modsDir}/x.jar`), 'x');
    const slow = call('POST', '/game/mods/install', { mod_id: 'large', artifact_url: server.url('/slow/large.jar'), artifact_hash: `sha256:${'0'.repeat(64)}` });
    await waitFor('the install to hold the slot', () => fs.existsSync(agent.procPath('/tmp/kvr-agent/mods')) && tempList().length === 1, 10000);
    const reply = await call('PATCH', '/game/mods/x', '{}');
    assert.equal(reply.status, 409);
    assert.match(reply.body, /^\{"error":"operation already in progress: mod_install since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n$/);
    assert.equal((await slow).status, 400);
    assert.deepEqual(modsList(), ['x.jar']);
  });

  it('disables, enables and removes a mod by its id', async () => {
    makeJar(agent.procPath(`${modsDir}/sodium-0.5.3.jar`), [['fabric.mod.json', sodiumMeta]]);
    assertJSON(await call('PATCH', '/game/mods/sodium', '{}'), 200, '{"success":true,"action":"disabled","restart_required":true}');
    assert.deepEqual(modsList(), ['sodium-0.5.3.jar.disabled']);
    assertJSON(await call('PATCH', '/game/mods/sodium', '{"enabled":false}'), 200, '{"success":true,"action":"disabled","restart_required":true}');
    assertJSON(await call('PATCH', '/game/mods/sodium', '{"enabled":true}'), 200, '{"success":true,"action":"enabled","restart_required":true}');
    await agent.waitForMessage(`${prefix}action=set_enabled mod_id=sodium enabled=true status=ok`);
    assertJSON(await call('DELETE', '/game/mods/sodium'), 200, '{"success":true,"action":"deleted","restart_required":true}');
    assert.deepEqual(modsList(), []);
    assert.deepEqual(fs.readdirSync(agent.procPath(`${serverDir}/mods-removed`)), ['sodium-0.5.3.jar']);
    await agent.waitForMessage(`${prefix}action=delete mod_id=sodium status=ok`);

    assertJSON(await call('DELETE', '/game/mods/sodium'), 404, '{"error":"mod not found"}');
    await agent.waitForMessage(`${prefix}action=delete mod_id=sodium status=failed err=file does not exist`);
    assertJSON(await call('PATCH', '/game/mods/gone', '{"enabled":true}'), 404, '{"error":"mod not found"}');
    for (const target of ['/game/mods/', '/game/mods/a/b', `/game/mods/${'a'.repeat(65)}`, '/game/mods/a%20b']) {
      assertJSON(await call('DELETE', target), 400, '{"error":"invalid mod_id"}');
    }
    assertJSON(await call('PATCH', '/game/mods/sodium', 'nope'), 400, '{"error":"invalid json"}');
    assertJSON(await call('GET', '/game/mods/sodium'), 405, '{"error":"PATCH or DELETE only"}');
  });

  it('keeps vanilla servers free of user mods, and answers other containers', async () => {
    writeConfig({ variant: 'vanilla' });
    assert.equal((await call('GET', '/game/mods')).status, 200);
    const vanilla = '[mods] vmid=5001 type=game game=minecraft variant=vanilla enforcement=vanilla user_mods_blocked=true';
    const refusal = '{"error":"Vanilla servers do not support user-installed mods"}';
    assertJSON(await call('POST', '/game/mods/install', { mod_id: 'x' }), 403, refusal);
    await agent.waitForMessage(`${vanilla} action=install status=denied`);
    assertJSON(await call('PATCH', '/game/mods/x', '{}'), 403, refusal);
    await agent.waitForMessage(`${vanilla} action=patch status=denied`);
    assertJSON(await call('GET', '/game/mods/x'), 403, refusal);
    writeConfig({ variant: 'fabric', internal_profile: 'vanilla-fabric' });
    assertJSON(await call('DELETE', '/game/mods/x'), 403, refusal);

    writeConfig({ game: 'terraria' });
    for (const [method, target] of [['GET', '/game/mods'], ['POST', '/game/mods/install'], ['DELETE', '/game/mods/x']]) {
      assertJSON(await call(method, target, method === 'POST' ? '{}' : undefined), 501, '{"error":"unsupported game"}');
    }
    writeConfig({ container_type: 'dev', runtime: 'node' });
    assertJSON(await call('GET', '/game/mods'), 400, '{"error":"not a game container"}');
    fs.rmSync(agent.procPath('/opt/kvr-agent/config/payload.json'));
    assertJSON(await call('PATCH', '/game/mods/x', '{}'), 400, '{"error":"no config loaded"}');
  });
});
