'use strict';
// Self-update of the real binary: agents stamped v1.0.0, v1.1.0 and 1.2.0
// (build/e2e-agents, next to the agent under test) served with manifests by
// nginx; each container is a sandbox whose command is
// tests/fixtures/update/host.sh, the service manager with a fake systemctl
// and a systemd-run that runs the rollback guard for real with /bin/sh, and
// without curl.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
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
  writeManifest('auto', '1.2.0');
  writeManifest('kill', '1.1.0');
  nginx = await startArtifactServer(artifacts);
});
test.after(() => {
  nginx?.stop();
  fs.rmSync(artifacts, { recursive: true, force: true });
});

// Side by side: the first waits for its guards' 25 s.
describe('self-update', { concurrency: true }, () => {
  test('a flat install migrates; a good release stays, a release whose /version lacks the v is rolled back, all without curl', async () => {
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

      // The guard leaves the stored result alone and records the version it
      // rejected, which the status reports.
      const { rejected, ...status } = JSON.parse((await request({ port: badPort, path: '/agent/update/status', headers: bad.headers })).body);
      assert.equal(status.status, 'updated');
      assert.equal(status.target, '1.2.0');
      assert.equal(rejected, '1.2.0');
      assert.equal(bad.read('/opt/kvr-agent/state/rejected-version'), '1.2.0\n');
      assert.equal(bad.read('/opt/kvr-agent/state/update.json'), JSON.stringify(status, null, 2));
      const goodStatus = JSON.parse((await request({ port: goodPort, path: '/agent/update/status', headers: good.headers })).body);
      assert.equal(goodStatus.rejected, undefined);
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

  test('in auto mode the first check applies the release; one the guard rolled back is not applied again until another is named', async () => {
    const port = await freePort();
    writeManifest('auto', '1.2.0');
    const c = await Container.start({ port, env: { KVR_AGENT_PORT: String(port), KVR_AGENT_UPDATE_MODE: 'auto',
      KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${nginx.port}/auto` } });
    try {
      // The first check, 10 s after start, applies 1.2.0; its /version lacks
      // the v, so the guard rolls it back and records it.
      await c.waitForVersion('1.2.0', guardPatience);
      await c.waitForVersion('v1.0.0', guardPatience);
      // The restarted 1.0.0 agent's own first check finds 1.2.0 rejected.
      const stored = () => {
        try {
          return JSON.parse(c.read('/opt/kvr-agent/state/update.json'));
        } catch {
          return {};
        }
      };
      await waitFor(() => `the skipped check; status ${JSON.stringify(stored())}`,
        () => stored().error === 'target was rolled back', guardPatience, 200);
      const status = JSON.parse((await request({ port, path: '/agent/update/status' })).body);
      assert.deepEqual({ ...status, checked_at_utc: undefined },
        { status: 'error', current: '1.0.0', target: '1.2.0', rejected: '1.2.0', error: 'target was rolled back', checked_at_utc: undefined });
      assert.equal(c.read('/tmp/fake-systemd/systemctl.log'), 'restart --no-block kvr-agent\n'.repeat(2), 'one update, one rollback');
      assert.equal(c.readlink('/opt/kvr-agent/current'), 'releases/1.0.0');
      assert.match(c.read('/tmp/fake-systemd/agent.out'), /\[update\] 1\.2\.0 was rolled back; it is skipped until the stable channel names another version/);

      // Another stable version is applied, and the record goes.
      writeManifest('auto', '1.1.0');
      const applied = await c.update();
      assert.equal(applied.status, 'updated', JSON.stringify(applied));
      assert.equal(applied.rejected, undefined);
      await c.waitForVersion('v1.1.0');
      assert.equal(c.read('/opt/kvr-agent/state/rejected-version'), '');
    } finally {
      c.stop();
    }
  });

  test('SIGKILL while downloading, once the guard is scheduled and once the restart is requested leaves the release of that point', async () => {
    // Serves the manifest and the binaries from the artifact tree; while
    // `slow` is set a binary stops after its first 64 KiB.
    let stable = '1.1.0';
    let slow = false;
    const sockets = new Set();
    const server = http.createServer((req, res) => {
      const manifest = req.url === '/agents/manifest.json';
      const version = /^\/agents\/([0-9.]+)\/kvr-agent(\.sha256)?$/.exec(req.url);
      if (manifest) {
        writeManifest('kill', stable);
        res.end(fs.readFileSync(path.join(artifacts, 'kill', 'agents', 'manifest.json')));
      } else if (version) {
        const body = fs.readFileSync(path.join(artifacts, 'files', version[1], `kvr-agent${version[2] ?? ''}`));
        res.writeHead(200, { 'Content-Length': body.length });
        if (slow && !version[2]) res.write(body.subarray(0, 65536));
        else res.end(body);
      } else {
        res.writeHead(404).end();
      }
    });
    server.on('connection', (socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const port = await freePort();
    const c = await Container.start({ port, env: { KVR_AGENT_PORT: String(port), KVR_FAKE_GUARD: 'record',
      KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${server.address().port}` } });
    // Starts an update, waits for `point`, checks the links there, kills the
    // agent and waits for the release host.sh starts from the program link.
    const killAt = async (point, atPoint, runs) => {
      const pid = c.agentPid();
      const reply = c.update().catch(() => null);
      await waitFor(point.name, point.reached, 30000);
      atPoint();
      process.kill(pid, 'SIGKILL');
      assert.equal(await reply, null, `${point.name}: the agent died before it answered`);
      await c.waitForVersion(stamps[runs]);
      assert.equal(checkInstall(c), runs);
    };
    const paused = (tool) => ({ name: `${tool} paused`, reached: () => fs.existsSync(c.file(`/tmp/fake-systemd/${tool}.paused`)) });
    const pause = (tool) => fs.writeFileSync(c.file(`/tmp/fake-systemd/pause-${tool}`), '');
    try {
      slow = true;
      await killAt({ name: 'the download', reached: () => fs.existsSync(c.file('/opt/kvr-agent/releases/1.1.0/kvr-agent.new')) }, () => {
        assert.equal(c.readlink('/opt/kvr-agent/current'), 'releases/1.0.0', 'migrated, not switched');
      }, '1.0.0');
      slow = false;

      pause('systemd-run');
      await killAt(paused('systemd-run'), () => {
        assert.equal(c.readlink('/opt/kvr-agent/current'), 'releases/1.0.0', 'the guard comes before the switch');
        assert.equal(c.read('/tmp/fake-systemd/systemctl.log'), '');
      }, '1.0.0');

      pause('systemctl');
      await killAt(paused('systemctl'), () => {
        assert.equal(c.readlink('/opt/kvr-agent/current'), 'releases/1.1.0');
        assert.equal(c.readlink('/opt/kvr-agent/previous'), 'releases/1.0.0');
        assert.equal(JSON.parse(c.read('/opt/kvr-agent/state/update.json')).status, 'updated');
      }, '1.1.0');

      // Three kills left no lock and no temporary link behind.
      stable = '1.0.0';
      const last = await c.update();
      assert.equal(last.status, 'updated', JSON.stringify(last));
      await c.waitForVersion('v1.0.0');
      assert.deepEqual(fs.readdirSync(c.file('/opt/kvr-agent')).filter((n) => n.startsWith('.')), []);
    } finally {
      c.stop();
      for (const socket of sockets) socket.destroy();
      server.close();
    }
  });

  test(`SIGKILL at random moments around ${kills} update requests leaves a runnable release and a free lock`, async () => {
    const port = await freePort();
    const c = await Container.start({ port, env: { KVR_AGENT_PORT: String(port), KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${nginx.port}/loop`, KVR_FAKE_GUARD: 'record' } });
    try {
      // One whole update first; how long one takes here is learnt from the
      // updates that answer, so most kills land inside one on a slow or
      // loaded machine too. A kill may also land before the request is read
      // or after the reply: every one must leave a whole install.
      let t0 = Date.now();
      assert.equal((await c.update()).status, 'updated');
      let span = Math.max(Date.now() - t0, 5);
      await c.waitForVersion('v1.1.0');

      let running = '1.1.0';
      let stale = 0;
      for (let i = 0; i < kills; i++) {
        const other = running === '1.0.0' ? '1.1.0' : '1.0.0';
        writeManifest('loop', other);
        const pid = await waitFor(`run ${i}: the agent process`, () => c.agentPid());
        t0 = Date.now();
        const reply = c.update().catch(() => null);  // the reply dies with the agent, or comes first
        await new Promise((resolve) => setTimeout(resolve, Math.random() * span));
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone already: a restart the last update asked for
        }
        const result = await reply;
        if (result) {
          span = Math.max(5, Math.round((span + (Date.now() - t0)) / 2));
          assert.notEqual(result.error, 'update already in progress', `run ${i}: ${JSON.stringify(result)}`);
        }
        if (fs.existsSync(c.file('/opt/kvr-agent/state/update.lock'))) stale++;

        // The links are final now; a restart that the update asked for may
        // still be on its way, so the agent may go down once more.
        running = checkInstall(c);
        await c.waitForVersion(stamps[running]);
      }

      writeManifest('loop', running === '1.0.0' ? '1.1.0' : '1.0.0');
      const last = await c.update();
      assert.equal(last.status, 'updated', `after ${stale} stale lock files: ${JSON.stringify(last)}`);
      assert.deepEqual(fs.readdirSync(c.file('/opt/kvr-agent')).filter((n) => n.startsWith('.')), [], 'no temporary link left');
    } finally {
      c.stop();
    }
  });
});
