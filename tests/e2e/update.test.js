'use strict';
// Self-update of the real binary: agents stamped v1.0.0, v1.1.0 and 1.2.0
// (build/e2e-agents, next to the agent under test) served with manifests by
// nginx; each container is a sandbox whose command is
// tests/fixtures/update/host.sh, the service manager with a fake systemctl
// and a systemd-run that runs the rollback guard for real with /bin/sh.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const { agentBin, freePort, request, waitFor } = require('./lib/agent');
const { startArtifactServer } = require('./lib/provision');

const repo = path.resolve(__dirname, '..', '..');
const sandbox = path.join(repo, 'tests', 'sandbox', 'run');
const hostScript = path.join(repo, 'tests', 'fixtures', 'update', 'host.sh');
const stamps = { '1.0.0': 'v1.0.0', '1.1.0': 'v1.1.0', '1.2.0': '1.2.0' };
const stampedBin = (version) => path.join(path.dirname(agentBin), 'e2e-agents', `kvr-agent-${version}`);
// The guard sleeps 25 s before it probes; a restart or two follow.
const guardPatience = 90000;
const kills = Number(process.env.KVR_E2E_UPDATE_KILLS || 24);

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const digests = Object.fromEntries(Object.keys(stamps).map((v) => [v, fs.existsSync(stampedBin(v)) ? sha256(stampedBin(v)) : '']));

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// The artifact tree: files/<version>/kvr-agent with its checksum file, and
// one base per manifest, <name>/agents/{manifest.json, <version> -> files}.
const artifacts = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-update-'));
for (const version of Object.keys(stamps)) {
  const dir = path.join(artifacts, 'files', version);
  fs.mkdirSync(dir, { recursive: true });
  if (!fs.existsSync(stampedBin(version))) continue;
  fs.copyFileSync(stampedBin(version), path.join(dir, 'kvr-agent'));
  // Upper case and the "digest  name" form: both must pass.
  fs.writeFileSync(path.join(dir, 'kvr-agent.sha256'), `${digests[version].toUpperCase()}  kvr-agent\n`);
}

function writeManifest(name, stable) {
  const agents = path.join(artifacts, name, 'agents');
  fs.mkdirSync(agents, { recursive: true });
  const entries = {};
  for (const version of Object.keys(stamps)) {
    const link = path.join(agents, version);
    if (!fs.existsSync(link)) fs.symlinkSync(path.join(artifacts, 'files', version), link);
    entries[version] = { linux_amd64: { binary: `${version}/kvr-agent`, sha256: `${version}/kvr-agent.sha256` } };
  }
  const manifest = { schema_version: 1, latest: stable, min_supported: '1.0.0', channels: { stable }, artifacts: entries };
  fs.writeFileSync(path.join(agents, '.manifest.tmp'), JSON.stringify(manifest));
  fs.renameSync(path.join(agents, '.manifest.tmp'), path.join(agents, 'manifest.json'));
}

// One container: host.sh in a sandbox of its own, the agent on `port`.
class Container {
  // token: an access token, in a private file (tokenFrom 'file', the default)
  // or in KVR_AGENT_TOKEN ('env'), as the unit would give it to every restart.
  static async start({ env, port, token, tokenFrom = 'file' }) {
    const tokenEnv = !token ? {}
      : tokenFrom === 'env' ? { KVR_AGENT_TOKEN: token }
        : { KVR_E2E_TOKEN: token, KVR_AGENT_TOKEN_FILE: '/opt/kvr-agent-token' };
    const child = spawn(sandbox, ['--keep-net', 'bash', hostScript, stampedBin('1.0.0')], {
      cwd: repo,
      env: {
        ...process.env, KVR_AGENT_UPDATE_MODE: 'off', KVR_AGENT_LISTEN: '', KVR_AGENT_PORT: '', ...env,
        ...tokenEnv,
      },
      stdio: 'ignore',
    });
    const c = new Container(child, port, token);
    // sandbox (unshare) -> the namespace's pid 1 -> host.sh, once the
    // sandbox's own set-up commands have run.
    c.hostPid = await waitFor('host.sh', () => childrenOf(childrenOf(child.pid)[0] ?? 0).find((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1] === hostScript;
      } catch {
        return false;
      }
    }));
    await c.waitForVersion('v1.0.0');
    return c;
  }

  constructor(child, port, token) {
    this.child = child;
    this.port = port;
    this.headers = token ? { Authorization: `Bearer ${token}` } : {};
  }

  file(p) {
    return `/proc/${this.hostPid}/root${p}`;
  }

  readlink(p) {
    try {
      return fs.readlinkSync(this.file(p));
    } catch {
      return null;
    }
  }

  read(p) {
    try {
      return fs.readFileSync(this.file(p), 'utf8');
    } catch {
      return '';
    }
  }

  // The agent process host.sh runs now, by its pid outside the sandbox.
  agentPid() {
    return childrenOf(this.hostPid)[0] ?? 0;
  }

  async version() {
    try {
      const reply = await request({ port: this.port, path: '/version', headers: this.headers });
      return reply.status === 200 ? JSON.parse(reply.body).version : null;
    } catch {
      return null;
    }
  }

  async waitForVersion(version, timeoutMs = 15000) {
    let last;
    await waitFor(() => `/version ${version}, last ${last}\n${this.read('/tmp/fake-systemd/agent.out')}`, async () => {
      last = await this.version();
      return last === version;
    }, timeoutMs);
  }

  async update() {
    const reply = await request({ port: this.port, method: 'POST', path: '/agent/update', headers: this.headers });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  }

  // The guard units started so far with their exit statuses, once all ended.
  async guardsDone(count) {
    const units = () => fs.readdirSync(this.file('/tmp/fake-systemd')).filter((f) => f.endsWith('.exit'));
    await waitFor(() => `${count} guard(s) to end\n${this.read('/tmp/fake-systemd/systemd-run.log')}`,
      () => units().length >= count, guardPatience, 200);
    return units().map((f) => ({ unit: f.slice(0, -'.exit'.length), exit: this.read(`/tmp/fake-systemd/${f}`).trim() }));
  }

  stop() {
    this.child.kill('SIGKILL');
  }
}

// The version the program link leads to, checked whole, or a failure.
function checkInstall(c) {
  const base = '/opt/kvr-agent';
  const program = c.readlink(`${base}/kvr-agent`);
  const current = c.readlink(`${base}/current`);
  const entries = fs.readdirSync(c.file(base));
  if (program === null) {
    // Not migrated yet: the flat program, and no current link at all.
    assert.equal(sha256(c.file(`${base}/kvr-agent`)), digests['1.0.0']);
    assert.equal(current, null, 'current without a program link');
    return '1.0.0';
  }
  assert.equal(program, `${base}/current/kvr-agent`);
  const version = /^releases\/([0-9.]+)$/.exec(current ?? '')?.[1];
  assert.ok(version in digests, `current -> ${current}; entries ${entries}`);
  assert.equal(sha256(c.file(`${base}/releases/${version}/kvr-agent`)), digests[version], `release ${version} is whole`);
  const previous = c.readlink(`${base}/previous`);
  if (previous !== null) {
    const prev = /^releases\/([0-9.]+)$/.exec(previous)?.[1];
    assert.ok(prev in digests, `previous -> ${previous}`);
    assert.equal(sha256(c.file(`${base}/releases/${prev}/kvr-agent`)), digests[prev]);
  }
  return version;
}

let nginx;
test.before(async () => {
  for (const version of Object.keys(stamps)) {
    assert.ok(fs.existsSync(stampedBin(version)), `${stampedBin(version)} missing: build the kvr-agent-* targets`);
  }
  writeManifest('good', '1.1.0');
  writeManifest('bad', '1.2.0');
  writeManifest('loop', '1.1.0');
  nginx = await startArtifactServer(artifacts);
});
test.after(() => {
  nginx?.stop();
  fs.rmSync(artifacts, { recursive: true, force: true });
});

// Side by side: the first waits for its guards' 25 s.
describe('self-update', { concurrency: true }, () => {
  test('a flat install migrates; a good release stays, a release whose /version lacks the v is rolled back', async () => {
    const goodPort = await freePort();
    const badPort = await freePort();
    const base = (name) => `http://127.0.0.1:${nginx.port}/${name}`;
    // Not the default port: the guard must probe where the agent listens.
    // With an access token from the environment, gone from it once the agent
    // has read it: the guard must still send it for /version. The other one
    // reads its token from a file.
    const goodToken = crypto.randomBytes(16).toString('hex');
    const good = await Container.start({ port: goodPort, token: goodToken, tokenFrom: 'env',
      env: { KVR_AGENT_PORT: String(goodPort), KVR_ARTIFACT_BASE_URL: base('good') } });
    const bad = await Container.start({ port: badPort, token: crypto.randomBytes(16).toString('hex'),
      env: { KVR_AGENT_LISTEN: `127.0.0.1:${badPort}`, KVR_ARTIFACT_BASE_URL: `${base('bad')}/` } });
    try {
      const [goodResult, badResult] = await Promise.all([good.update(), bad.update()]);
      assert.equal(goodResult.status, 'updated', JSON.stringify(goodResult));
      assert.deepEqual(Object.keys(goodResult), ['status', 'current', 'target', 'checked_at_utc']);
      assert.equal(goodResult.current, '1.0.0');
      assert.equal(goodResult.target, '1.1.0');
      assert.match(goodResult.checked_at_utc, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.equal(badResult.status, 'updated', JSON.stringify(badResult));

      // The migration kept the running program as releases/1.0.0.
      for (const c of [good, bad]) {
        assert.equal(sha256(c.file('/opt/kvr-agent/releases/1.0.0/kvr-agent')), digests['1.0.0']);
        assert.equal(c.readlink('/opt/kvr-agent/previous'), 'releases/1.0.0');
        assert.equal(c.readlink('/opt/kvr-agent/kvr-agent'), '/opt/kvr-agent/current/kvr-agent');
        assert.equal(fs.statSync(c.file('/opt/kvr-agent/releases')).mode & 0o777, 0o755);
      }
      await good.waitForVersion('v1.1.0');
      await bad.waitForVersion('1.2.0');

      const run = good.read('/tmp/fake-systemd/systemd-run.log').trim().split(' ');
      assert.match(run[1], /^kvr-agent-update-verify-\d+$/);
      assert.deepEqual([run[0], run[2], run[3], run[4]], ['--unit', '--collect', '/bin/sh', '-c']);

      const [goodGuards, badGuards] = await Promise.all([good.guardsDone(1), bad.guardsDone(1)]);
      assert.deepEqual(goodGuards.map((g) => g.exit), ['0']);
      assert.deepEqual(badGuards.map((g) => g.exit), ['0']);
      // The guard's copy of the environment's token is gone, and no command line held it.
      assert.deepEqual(fs.readdirSync(good.file('/opt/kvr-agent')).filter((n) => n.startsWith('.kvr-')), []);
      assert.equal(good.read('/tmp/fake-systemd/systemd-run.log').includes(goodToken), false);

      // The good release stays: no second restart, links unchanged.
      assert.equal(good.readlink('/opt/kvr-agent/current'), 'releases/1.1.0');
      assert.equal(await good.version(), 'v1.1.0');
      assert.equal(good.read('/tmp/fake-systemd/systemctl.log'), 'restart --no-block kvr-agent\n');

      // The bad one went back to the previous release and restarted again.
      assert.equal(bad.readlink('/opt/kvr-agent/current'), 'releases/1.0.0');
      assert.equal(bad.readlink('/opt/kvr-agent/kvr-agent'), '/opt/kvr-agent/current/kvr-agent');
      await bad.waitForVersion('v1.0.0');
      assert.equal(bad.read('/tmp/fake-systemd/systemctl.log'), 'restart --no-block kvr-agent\n'.repeat(2));
      assert.deepEqual(fs.readdirSync(bad.file('/opt/kvr-agent')).sort(), ['current', 'kvr-agent', 'logs', 'previous', 'releases', 'state']);

      // The guard leaves the status alone.
      const status = JSON.parse((await request({ port: badPort, path: '/agent/update/status', headers: bad.headers })).body);
      assert.equal(status.status, 'updated');
      assert.equal(status.target, '1.2.0');
      assert.equal(bad.read('/opt/kvr-agent/state/update.json'), JSON.stringify(status, null, 2));
    } finally {
      good.stop();
      bad.stop();
    }
  });

  test('an update that another holder of the lock runs beside is refused; the stale lock file of a killed one is not', async () => {
    const port = await freePort();
    const c = await Container.start({ port, env: { KVR_AGENT_PORT: String(port), KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${nginx.port}/good`, KVR_FAKE_GUARD: 'record' } });
    try {
      const lock = c.file('/opt/kvr-agent/state/update.lock');
      fs.mkdirSync(path.dirname(lock), { recursive: true });
      // A second updater holds the lock (flock, as the agent takes it).
      const holder = spawn('flock', ['-n', '-o', lock, 'sleep', '600'], { stdio: 'ignore', detached: true });
      await waitFor('the lock holder', () => childrenOf(holder.pid).length > 0);
      const refused = await c.update();
      assert.equal(refused.status, 'error');
      assert.equal(refused.error, 'update already in progress');
      assert.equal(refused.current, '1.0.0');
      const status = JSON.parse((await request({ port, path: '/agent/update/status' })).body);
      assert.deepEqual(status, refused);

      // The holder dies and leaves its file: the lock is free.
      const gone = new Promise((resolve) => holder.once('exit', resolve));
      process.kill(-holder.pid, 'SIGKILL');
      await gone;
      assert.ok(fs.existsSync(lock));
      const applied = await c.update();
      assert.equal(applied.status, 'updated', JSON.stringify(applied));
      await c.waitForVersion('v1.1.0');
      assert.ok(!fs.existsSync(lock), 'the lock file goes with the update');
    } finally {
      c.stop();
    }
  });

  test(`SIGKILL at random points of ${kills} updates leaves a runnable release and a free lock`, async () => {
    const port = await freePort();
    const c = await Container.start({ port, env: { KVR_AGENT_PORT: String(port), KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${nginx.port}/loop`, KVR_FAKE_GUARD: 'record' } });
    try {
      // One whole update first; how long one takes here is learnt from the
      // updates that answer, so the kills keep landing inside them on a
      // slow or loaded machine too.
      let t0 = Date.now();
      assert.equal((await c.update()).status, 'updated');
      let span = Math.max(Date.now() - t0, 5);
      await c.waitForVersion('v1.1.0');

      let running = '1.1.0';
      let stale = 0;
      let interrupted = 0;  // updates killed before they answered
      for (let i = 0; interrupted < kills && i < 3 * kills; i++) {
        const other = running === '1.0.0' ? '1.1.0' : '1.0.0';
        writeManifest('loop', other);
        const pid = await waitFor(`run ${i}: the agent process`, () => c.agentPid());
        t0 = Date.now();
        const reply = c.update().catch(() => null);  // the reply dies with the agent, or comes first
        await new Promise((resolve) => setTimeout(resolve, Math.random() * span));
        let killed = false;
        try {
          process.kill(pid, 'SIGKILL');
          killed = true;
        } catch {
          // gone already: a restart the last update asked for
        }
        const result = await reply;
        if (result) {
          span = Math.max(5, Math.round((span + (Date.now() - t0)) / 2));
          assert.notEqual(result.error, 'update already in progress', `run ${i}: ${JSON.stringify(result)}`);
        } else if (killed) {
          interrupted++;
        }
        if (fs.existsSync(c.file('/opt/kvr-agent/state/update.lock'))) stale++;

        // The links are final now; a restart that the update asked for may
        // still be on its way, so the agent may go down once more.
        running = checkInstall(c);
        await c.waitForVersion(stamps[running]);
      }
      assert.equal(interrupted, kills, 'kills inside updates');

      writeManifest('loop', running === '1.0.0' ? '1.1.0' : '1.0.0');
      const last = await c.update();
      assert.equal(last.status, 'updated', `after ${stale} stale lock files: ${JSON.stringify(last)}`);
      assert.deepEqual(fs.readdirSync(c.file('/opt/kvr-agent')).filter((n) => n.startsWith('.')), [], 'no temporary link left');
    } finally {
      c.stop();
    }
  });
});
