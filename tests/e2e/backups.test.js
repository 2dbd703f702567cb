'use strict';
// Backups of a real running server through the built agent: the fixture
// server (tests/fixtures/mcserver) provisioned by POST /config sees the save
// commands on its console, GNU tar and bsdtar read the archive, a restore
// brings the world back byte for byte and the server up again, and a full
// backup folder (a tiny tmpfs mounted into the agent's own namespace) fails
// the create while saving is still turned back on, a save the server
// confirms late is waited for, and one it never confirms fails the create.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor } = require('./lib/agent');
const { buildArtifacts, startArtifactServer, call, postJSON, waitForStatus } = require('./lib/provision');

const version = '1.21.1';
const serverDir = '/opt/kvr/minecraft/paper/world';
const backupDir = '/opt/kvr-agent/backups';
const isReady = (s) => s.state === 'running' && s.ready && s.processRunning && !s.operationInProgress;

describe('backups of a running server', { concurrency: 1 }, () => {
  let artifacts;
  let agent;
  let config;
  const world = {
    'world/level.dat': crypto.randomBytes(3000),
    'world/region/r.0.0.mca': crypto.randomBytes(3 << 20),
    'world/playerdata/alice.dat': Buffer.from('alice'.repeat(1000)),
  };
  const latest = () => agent.readFile(`${serverDir}/logs/latest.log`);
  const count = (text, what) => text.split(what).length - 1;

  before(async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-artifacts-'));
    buildArtifacts(root, version);
    artifacts = await startArtifactServer(root);
    agent = await startAgent({
      env: {
        KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/`,
        KVR_SAVE_CONFIRM_TIMEOUT: '15s',
      },
    });
    config = {
      vmid: 5101, container_type: 'game', version, game: 'minecraft', variant: 'paper', world: 'world', ports: [await freePort()],
      artifact_path: `minecraft/paper/${version}/server.jar`, java_path: '/java/jdk-17.tar.gz', memory_mb: 256,
    };
    for (const [name, data] of Object.entries(world)) {
      fs.mkdirSync(path.dirname(agent.procPath(`${serverDir}/${name}`)), { recursive: true });
      fs.writeFileSync(agent.procPath(`${serverDir}/${name}`), data);
    }
    assert.equal((await postJSON(agent, '/config', config)).status, 202);
    await waitForStatus(agent, 'running and ready', isReady, { timeoutMs: 120000 });
  });
  after(() => {
    agent?.kill();
    artifacts?.stop();
  });

  let manifest;
  it('create flushes and pauses saving on the console, and the archive reads the same in GNU tar and bsdtar', async () => {
    const reply = await call(agent, 'POST', '/game/backups');
    assert.equal(reply.status, 200, reply.body);
    manifest = JSON.parse(reply.body);
    assert.equal(manifest.type, 'manual');
    assert.deepEqual(manifest.paths, ['world', 'server.properties']);
    assert.equal(manifest.archive, `${manifest.id}.tar.gz`);

    // The server's own log: saving off, flushed, and on again, in that order.
    const log = latest();
    const off = log.indexOf('Automatic saving is now disabled');
    const saved = log.indexOf('Saved the game', off);
    const on = log.indexOf('Automatic saving is now enabled', saved);
    assert.ok(off >= 0 && saved > off && on > saved, log);

    const list = JSON.parse((await call(agent, 'GET', '/game/backups')).body);
    assert.deepEqual(list.backups, [manifest]);

    const archive = agent.procPath(`${backupDir}/${manifest.archive}`);
    const gnu = execFileSync('tar', ['-tvzf', archive], { encoding: 'utf8' }).trim().split('\n');
    const bsd = execFileSync('bsdtar', ['-tvf', archive], { encoding: 'utf8' }).trim().split('\n');
    const names = (lines) => lines.map((l) => l.split(/\s+/).pop());
    assert.deepEqual(names(gnu), names(bsd));
    assert.equal(names(gnu).at(-1), 'backup_manifest.json');
    for (const [name, data] of Object.entries(world)) {
      const line = gnu.find((l) => l.endsWith(` ${name}`));
      assert.ok(line, `${name} in ${gnu.join('\n')}`);
      assert.ok(line.includes(` ${data.length} `), line);
      assert.ok(line.startsWith('-rw-r--r--'), line);
    }
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-x-'));
    execFileSync('bsdtar', ['-xf', archive, '-C', out]);
    for (const [name, data] of Object.entries(world)) assert.ok(fs.readFileSync(path.join(out, name)).equals(data), name);
    fs.rmSync(out, { recursive: true, force: true });
  });

  it('restore takes a checkpoint, stops the server, puts the world back and starts it ready', async () => {
    fs.writeFileSync(agent.procPath(`${serverDir}/world/level.dat`), 'changed');
    fs.writeFileSync(agent.procPath(`${serverDir}/world/new.dat`), 'new');
    const pidBefore = agent.readFile(`${serverDir}/fixture.pid`);
    const reply = await call(agent, 'POST', `/game/backups/restore?id=${manifest.id}`, { body: '{"id":"IGNORED"}' });
    assert.equal(reply.status, 200, reply.body);
    const body = JSON.parse(reply.body);
    assert.deepEqual(Object.keys(body), ['backup', 'checkpoint', 'restored']);
    assert.equal(body.restored, true);
    assert.deepEqual(body.backup, manifest);
    assert.equal(body.checkpoint.type, 'checkpoint');
    assert.equal(body.checkpoint.reason, 'pre_restore');

    for (const [name, data] of Object.entries(world)) {
      assert.ok(fs.readFileSync(agent.procPath(`${serverDir}/${name}`)).equals(data), name);
    }
    assert.equal(fs.existsSync(agent.procPath(`${serverDir}/world/new.dat`)), false);
    const status = await waitForStatus(agent, 'ready after the restore', isReady, { timeoutMs: 60000 });
    assert.equal(status.operationProgress, null);
    assert.notEqual(agent.readFile(`${serverDir}/fixture.pid`), pidBefore, 'the server was restarted');
    const ids = JSON.parse((await call(agent, 'GET', '/game/backups')).body).backups.map((b) => b.id).sort();
    assert.deepEqual(ids, [manifest.id, body.checkpoint.id].sort());

    const lines = agent.readFile('/opt/kvr-agent/logs/backup_restore.log').split('\n');
    const steps = lines.filter((l) => l.includes('action=backup_restore')).map((l) => (/ (step=\S+ status=\S+|status=\S+)/.exec(l) || [])[1]);
    assert.deepEqual(steps, ['status=begin', 'step=manifest status=loaded', 'step=archive_check status=ok', 'step=checkpoint status=begin',
      'step=checkpoint status=complete', 'step=stop_server status=begin', 'step=stop_server status=complete',
      'step=archive_restore status=begin', 'step=archive_restore status=complete', 'step=start_server status=begin',
      'step=start_server status=complete', 'status=complete']);
  });

  it('a full backup folder fails the create with the write error, no sidecar, and saving back on', async () => {
    const nsenter = (...args) => execFileSync('nsenter', ['-t', String(agent.pid), '-m', ...args]);
    nsenter('mount', '-t', 'tmpfs', '-o', 'size=256k', 'kvr-full', backupDir);
    try {
      const onBefore = count(latest(), 'Automatic saving is now enabled');
      const reply = await call(agent, 'POST', '/game/backups');
      assert.equal(reply.status, 500);
      assert.match(JSON.parse(reply.body).error, /^write \/opt\/kvr-agent\/backups\/\S+\.tar\.gz: no space left on device$/);
      await waitFor('saving back on', () => count(latest(), 'Automatic saving is now enabled') === onBefore + 1);
      assert.deepEqual(fs.readdirSync(agent.procPath(backupDir)).filter((n) => n.endsWith('.json')), []);
      assert.deepEqual(JSON.parse((await call(agent, 'GET', '/game/backups')).body), { backups: [] });
      const status = await waitForStatus(agent, 'the slot free', (s) => !s.operationInProgress);
      assert.equal(status.state, 'running');
    } finally {
      nsenter('umount', backupDir);
    }
    assert.equal(JSON.parse((await call(agent, 'GET', '/game/backups')).body).backups.length, 2, 'the earlier backups are back');
  });

  // The fixture reads its save settings at each save.
  const withSaveSettings = async (settings, body) => {
    const file = agent.procPath(`${serverDir}/fixture.properties`);
    const original = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    fs.writeFileSync(file, `${original ?? ''}\n${settings}\n`);
    try {
      await body();
    } finally {
      if (original === null) fs.rmSync(file);
      else fs.writeFileSync(file, original);
    }
  };

  it('a save the server confirms late is waited for, and what it wrote is in the archive', async () => {
    await withSaveSettings('save-delay-ms=3000', async () => {
      const reply = await call(agent, 'POST', '/game/backups');
      assert.equal(reply.status, 200, reply.body);
      const archive = agent.procPath(`${backupDir}/${JSON.parse(reply.body).archive}`);
      const archived = execFileSync('tar', ['-xOzf', archive, 'world/fixture-save.dat'], { encoding: 'utf8' });
      assert.equal(archived, agent.readFile(`${serverDir}/world/fixture-save.dat`));
    });
  });

  it('a save the server never confirms fails the create clearly, and saving goes back on', async () => {
    await withSaveSettings('save-confirm=false', async () => {
      const sidecars = () => fs.readdirSync(agent.procPath(backupDir)).filter((n) => n.endsWith('.json')).sort();
      const before = sidecars();
      const onBefore = count(latest(), 'Automatic saving is now enabled');
      const reply = await call(agent, 'POST', '/game/backups');
      assert.equal(reply.status, 500, reply.body);
      assert.equal(JSON.parse(reply.body).error,
        'disable minecraft saves: no save confirmation ("Saved the game") from the server within 15s');
      await waitFor('saving back on', () => count(latest(), 'Automatic saving is now enabled') === onBefore + 1);
      assert.deepEqual(sidecars(), before);
      const status = await waitForStatus(agent, 'the slot free', (s) => !s.operationInProgress);
      assert.equal(status.state, 'running');
    });
  });
});
