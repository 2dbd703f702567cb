'use strict';
// Dev containers, driven from outside: POST /config for each language runtime
// against a loopback artifact server with archives made here (a jlink Java,
// the machine's node and npm, python3 and pip3, a stand-in go and a
// dotnet-install.sh fixture), the embedded installers running for real and
// the runtime's own program run by the verification; then the real
// code-server, packed from npm by tests/support/pack-code-server, installed
// from the artifact server, logged into and controlled through
// /dev/codeserver/*.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, waitFor, canConnect, request } = require('./lib/agent');
const { startArtifactServer, call, postJSON, status } = require('./lib/provision');

const versions = { go: '1.22.1', java: '17', node: '20.20.2', python: '3.11.2', dotnet: '8.0' };

function writeExecutable(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o755 });
}

// devcontainer/<runtime>/<version>/<prefix>-<version>.<ext> from `top`, a
// folder holding the release's one top folder.
function pack(root, runtime, prefix, ext, top, name) {
  const out = path.join(root, 'devcontainer', runtime, versions[runtime], `${prefix}-${versions[runtime]}.${ext}`);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  execFileSync('tar', [ext === 'tar.xz' ? '-cJf' : '-czf', out, '-C', top, name]);
}

function buildArtifacts(root) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-dev-artifacts-'));
  fs.mkdirSync(path.join(root, 'devcontainer'), { recursive: true });
  fs.writeFileSync(path.join(root, 'devcontainer', '_catalog.json'), JSON.stringify({
    runtimes: Object.entries(versions).map(([id, version]) => ({ id, versions: [version] })),
  }));

  // The machine's own programs, linked from the release folder.
  const node = path.join(work, 'node', `node-v${versions.node}-linux-x64`, 'bin');
  fs.mkdirSync(node, { recursive: true });
  fs.symlinkSync(fs.realpathSync('/usr/bin/node'), path.join(node, 'node'));
  fs.symlinkSync('/usr/bin/npm', path.join(node, 'npm'));
  pack(root, 'node', 'node', 'tar.xz', path.join(work, 'node'), `node-v${versions.node}-linux-x64`);

  const python = path.join(work, 'python', `python-${versions.python}`, 'bin');
  fs.mkdirSync(python, { recursive: true });
  fs.symlinkSync(fs.realpathSync('/usr/bin/python3'), path.join(python, 'python3'));
  writeExecutable(path.join(python, 'pip3'), '#!/bin/sh\nexec python3 -m pip "$@"\n');
  pack(root, 'python', 'python', 'tar.xz', path.join(work, 'python'), `python-${versions.python}`);

  fs.mkdirSync(path.join(work, 'java'));
  execFileSync('jlink', ['--add-modules', 'java.base', '--strip-debug', '--no-header-files', '--no-man-pages',
    '--output', path.join(work, 'java', 'jdk-17')]);
  pack(root, 'java', 'jdk', 'tar.gz', path.join(work, 'java'), 'jdk-17');

  // No Go toolchain here: a go that answers "version" and records the call.
  writeExecutable(path.join(work, 'go', 'go', 'bin', 'go'),
    '#!/bin/sh\necho "$@" >> /tmp/go-calls\necho "go version go1.22.1 linux/amd64"\n');
  pack(root, 'go', 'go', 'tar.gz', path.join(work, 'go'), 'go');

  // The .NET installer's interface: --channel C --install-dir D.
  writeExecutable(path.join(root, 'devcontainer', 'dotnet', 'dotnet-install.sh'), `#!/bin/bash
set -euo pipefail
while [ $# -gt 0 ]; do
  case "$1" in
    --channel) channel=$2; shift 2 ;;
    --install-dir) dir=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
printf '#!/bin/sh\\n[ "$1" = --info ] && echo ".NET SDK \${channel}"\\n' > "$dir/dotnet"
chmod +x "$dir/dotnet"
`);

  fs.rmSync(work, { recursive: true, force: true });
}

// The release archive that tests/support/pack-code-server leaves in the
// cache (scripts/setup runs it; the sandbox cannot reach npm). It counts only
// with its digest beside it, as the packer's contract says.
const codeServerArchive = path.join(process.env.KVR_TEST_CACHE || '/var/cache/kvr-tests',
  'code-server-4.100.3-linux-amd64.tar.gz');
function linkCodeServer(root) {
  try {
    execFileSync('sha256sum', ['--quiet', '-c', `${path.basename(codeServerArchive)}.sha256`],
      { cwd: path.dirname(codeServerArchive), stdio: 'pipe' });
  } catch (err) {
    throw new Error(`no packed code-server at ${codeServerArchive} (run tests/support/pack-code-server): ${err.message}`);
  }
  fs.mkdirSync(path.join(root, 'addons', 'code-server'), { recursive: true });
  fs.symlinkSync(codeServerArchive, path.join(root, 'addons', 'code-server', path.basename(codeServerArchive)));
}

let artifacts;
let artifactRoot;
before(async () => {
  artifactRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-dev-root-'));
  buildArtifacts(artifactRoot);
  linkCodeServer(artifactRoot);
  artifacts = await startArtifactServer(artifactRoot);
});
after(() => {
  artifacts?.stop();
  fs.rmSync(artifactRoot, { recursive: true, force: true });
});

async function devAgent(env = {}) {
  return startAgent({
    env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_ARTIFACT_BASE_URL: `http://127.0.0.1:${artifacts.port}/`, ...env },
  });
}

// Posts the configuration and waits until its worker has ended; returns the
// worker's last line.
async function configure(agent, config, timeoutMs = 120000) {
  const from = agent.messages().length;
  const reply = await postJSON(agent, '/config', config);
  assert.equal(reply.status, 202, reply.body);
  const done = [`[http] vmid=${config.vmid} async provision+start complete`, `[http] vmid=${config.vmid} provision error: `];
  return waitFor(() => `the config worker\n${agent.output()}`, () =>
    agent.messages().slice(from).find((m) => m === done[0] || m.startsWith(done[1])), timeoutMs);
}

describe('a dev container for each runtime', () => {
  // Relative to the version folder (the links that lead there are absolute,
  // so they are read, not followed, through the agent's /proc root).
  const programs = { go: 'bin/go', java: 'bin/java', node: 'bin/node', python: 'bin/python3', dotnet: 'dotnet' };
  for (const [runtime, version] of Object.entries(versions)) {
    it(`${runtime} ${version}: installed, verified and marked ready`, async () => {
      const agent = await devAgent();
      try {
        const vmid = 8100 + Object.keys(versions).indexOf(runtime);
        const outcome = await configure(agent, { vmid, container_type: 'dev', runtime, version });
        assert.equal(outcome, `[http] vmid=${vmid} async provision+start complete`, agent.output());

        const s = await status(agent);
        assert.equal(s.state, 'idle');
        assert.equal(s.error, null);
        assert.equal(s.devProvisioned, true);
        assert.match(s.devReadyAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
        assert.equal(s.runtimeInstallPath, `/opt/kvr/runtimes/${runtime}/${version}`);
        assert.equal(s.runtimeInstalled, true);
        assert.equal(s.codeServerInstalled, false);

        assert.equal(agent.readFile('/opt/kvr/.kvr/devcontainer_ready.json'),
          `{\n  "ready_at": "${s.devReadyAt}",\n  "runtime": "${runtime}"\n}`);
        assert.equal(agent.readFile(`/opt/kvr/.kvr/devcontainer-${runtime}-${version}`), 'ok');
        const versionDir = `/opt/kvr/runtimes/${runtime}/${version}`;
        assert.ok(fs.existsSync(agent.procPath(`${versionDir}/${programs[runtime]}`)));
        assert.equal(fs.readlinkSync(agent.procPath(`/opt/kvr/runtimes/${runtime}/current`)), versionDir);
        const bin = runtime === 'dotnet' ? '/opt/kvr/runtimes/dotnet/current' : `/opt/kvr/runtimes/${runtime}/bin`;
        assert.equal(agent.readFile(`/etc/profile.d/kvr-${runtime}.sh`), `export PATH="${bin}:$PATH"\n`);
        assert.ok(agent.stat('/home/dev/workspace').isDirectory());
        assert.ok(agent.messages().includes(
          `[provision] vmid=${vmid} type=dev runtime=${runtime} version=${version} action=dev_provision status=ok`));
        if (runtime === 'go') {
          assert.equal(agent.readFile('/tmp/go-calls'), 'version\n', 'the verification ran the installed go');

          // Provisioned already: the next configuration only verifies.
          const from = agent.messages().length;
          assert.equal(await configure(agent, { vmid, container_type: 'dev', runtime, version }),
            `[http] vmid=${vmid} async provision+start complete`);
          assert.ok(!agent.messages().slice(from).some((m) => m.includes('action=dev_provision')));
          assert.equal(agent.readFile('/tmp/go-calls'), 'version\nversion\n');
        }
      } finally {
        agent.kill();
      }
    });
  }

  it('a version the catalog does not offer fails the provisioning', async () => {
    const agent = await devAgent();
    try {
      const outcome = await configure(agent, { vmid: 8199, container_type: 'dev', runtime: 'node', version: 'v20.20.2' });
      assert.equal(outcome, '[http] vmid=8199 provision error: unsupported node version: v20.20.2');
      const s = await status(agent);
      assert.equal(s.state, 'error');
      assert.equal(s.error, 'unsupported node version: v20.20.2');
      assert.equal(s.devProvisioned, false);
    } finally {
      agent.kill();
    }
  });
});

// The pid, in this runner's view, of process `nspid` of the agent's sandbox.
function outerPid(agent, nspid) {
  const ns = fs.readlinkSync(`/proc/${agent.pid}/ns/pid`);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/ns/pid`) !== ns) continue;
      const ids = /^NSpid:\s+(.*)$/m.exec(fs.readFileSync(`/proc/${entry}/status`, 'utf8'))[1].trim().split(/\s+/);
      if (ids[ids.length - 1] === String(nspid)) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error(`no process ${nspid} in the agent's sandbox`);
}

describe('code-server in a dev container', () => {
  let agent;
  before(async () => {
    agent = await devAgent({ KVR_CODESERVER_ARTIFACT: path.basename(codeServerArchive), CODE_SERVER_AUTH: 'password' });
  });
  after(() => agent.kill());

  const pidFile = '/opt/kvr/.kvr/addons/code-server.pid';
  const pid = () => Number(agent.readFile(pidFile).trim());
  // The agent's processes, seen through its own /proc.
  const cmdline = (p) => {
    try {
      return agent.readFile(`/proc/${p}/cmdline`).split('\0').join(' ').trim();
    } catch {
      return '';
    }
  };
  // "pid (comm) state ppid pgrp ...": the process group.
  const group = (p) => Number(agent.readFile(`/proc/${p}/stat`).split(') ')[1].split(' ')[2]);
  const owner = (p) => Number(/^Uid:\s+(\d+)/m.exec(agent.readFile(`/proc/${p}/status`))[1]);
  const devUid = () => Number(agent.readFile('/etc/passwd').split('\n').find((l) => l.startsWith('dev:')).split(':')[2]);
  // The editor on the shared loopback; code-server takes seconds to come up
  // on a loaded machine, so waits are generous.
  const editor = (target, options = {}) => request({ port: 6000, path: target, ...options });
  const serving = (what) => waitFor(() => `code-server serving ${what}\n${agent.output()}`, async () => {
    if (!(await canConnect('127.0.0.1', 6000))) return false;
    return (await editor('/healthz')).status === 200;
  }, 120000, 200);

  it('refuses its controls before a dev configuration enables it', async () => {
    let reply = await call(agent, 'GET', '/dev/codeserver/start');
    assert.deepEqual([reply.status, reply.body], [405, 'POST only\n']);
    reply = await call(agent, 'POST', '/dev/codeserver/start');
    assert.deepEqual([reply.status, reply.body],
      [400, 'load config: open /opt/kvr-agent/config/payload.json: no such file or directory\n']);

    // Enabled but never provisioned: the failure is the operation's.
    fs.mkdirSync(agent.procPath('/opt/kvr-agent/config'), { recursive: true });
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'),
      JSON.stringify({ vmid: 8200, container_type: 'dev', runtime: 'node', version: versions.node, enable_code_server: true }));
    reply = await call(agent, 'POST', '/dev/codeserver/start');
    assert.deepEqual([reply.status, reply.body], [500, 'code-server start failed: code-server addon not installed\n']);
    await agent.waitForMessage('[http] vmid=8200 action=codeserver_start status=failed err=code-server addon not installed');
    reply = await call(agent, 'POST', '/dev/codeserver/stop');
    assert.deepEqual([reply.status, reply.body], [200, '{"running":false,"status":"ok"}\n']);
  });

  it('is installed and started as dev behind its password, restarted and stopped', async () => {
    const outcome = await configure(agent,
      { vmid: 8200, container_type: 'dev', runtime: 'node', version: versions.node, enable_code_server: true }, 300000);
    assert.equal(outcome, '[http] vmid=8200 async provision+start complete', agent.output());
    let s = await status(agent);
    assert.deepEqual([s.state, s.error, s.codeServerInstalled, s.codeServerRunning], ['idle', null, true, true]);
    assert.equal(agent.readFile('/home/dev/.config/code-server/config.yaml'),
      'bind-addr: 0.0.0.0:6000\nauth: password\ndisable-telemetry: true\n');
    assert.equal(fs.readlinkSync(agent.procPath('/usr/local/bin/code-server')), '/opt/kvr/services/code-server/bin/code-server');

    const first = pid();
    assert.equal(owner(first), devUid(), 'code-server runs as dev');
    assert.equal(group(first), first, 'it leads a process group of its own, which a stop can kill whole');
    assert.match(cmdline(first),
      /code-server.* --bind-addr 0\.0\.0\.0:6000 --auth password --disable-telemetry \/home\/dev\/workspace$/);
    await serving('after provisioning');

    // Protected: a visitor without the session cookie is sent to the login
    // page, a wrong password is refused, the stored one logs in.
    const password = agent.readFile('/opt/kvr/.kvr/addons/code-server.password');
    assert.match(password, /^[A-Za-z0-9]{16,}$/);
    assert.equal(agent.stat('/opt/kvr/.kvr/addons/code-server.password').mode & 0o777, 0o600);
    let page = await editor('/');
    assert.equal(page.status, 302);
    assert.match(page.headers.location, /^\.\/login\b/);
    page = await editor('/login');
    assert.equal(page.status, 200);
    assert.match(page.body, /name="password"/);
    const login = (pw) => editor('/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `password=${encodeURIComponent(pw)}`,
    });
    page = await login(`${password}x`);
    assert.notEqual(page.status, 302, 'a wrong password does not log in');
    assert.ok(!(page.headers['set-cookie'] || []).some((c) => c.startsWith('code-server-session=')));
    page = await login(password);
    assert.equal(page.status, 302, page.body);
    const session = (page.headers['set-cookie'] || []).find((c) => c.startsWith('code-server-session='));
    assert.ok(session, JSON.stringify(page.headers));
    // Logged in, the editor sends / on to the workspace folder and serves it.
    const cookie = { Cookie: session.split(';')[0] };
    page = await editor('/', { headers: cookie });
    assert.equal(page.status, 302);
    assert.equal(page.headers.location, './?folder=/home/dev/workspace');
    page = await editor('/?folder=/home/dev/workspace', { headers: cookie });
    assert.equal(page.status, 200);
    assert.match(page.body, /workbench/);
    for (const [where, text] of [['the agent log', agent.stdout], ['the command line', cmdline(first)],
      ['the configuration', agent.readFile('/home/dev/.config/code-server/config.yaml')],
      ['the service log', agent.readFile('/opt/kvr/logs/code-server.log')]]) {
      assert.ok(!text.includes(password), `the password is not in ${where}`);
    }

    // Without its pid file, the /proc search finds the editor itself, not
    // its server child or the other helpers, and records it again.
    fs.rmSync(agent.procPath(pidFile));
    assert.equal((await status(agent)).codeServerRunning, true);
    assert.equal(pid(), first);

    let reply = await call(agent, 'POST', '/dev/codeserver/restart');
    assert.deepEqual([reply.status, reply.headers['content-type'], reply.body],
      [200, 'application/json', '{"running":true,"status":"ok"}\n']);
    assert.ok(agent.messages().includes('[http] vmid=8200 action=codeserver_restart status=ok'));
    const second = pid();
    assert.notEqual(second, first);
    assert.equal(cmdline(first), '', 'the first code-server is gone');
    assert.equal(owner(second), devUid());
    await serving('after the restart');

    reply = await call(agent, 'POST', '/dev/codeserver/stop');
    assert.deepEqual([reply.status, reply.body], [200, '{"running":false,"status":"ok"}\n']);
    assert.equal(await canConnect('127.0.0.1', 6000), false, 'nothing listens on 6000 once stop has answered');
    assert.ok(!fs.existsSync(agent.procPath(pidFile)));
    s = await status(agent);
    assert.equal(s.codeServerRunning, false, 'no code-server process is left');

    reply = await call(agent, 'POST', '/dev/codeserver/start');
    assert.deepEqual([reply.status, reply.body], [200, '{"running":true,"status":"ok"}\n']);
    const third = pid();
    assert.ok(![first, second].includes(third));
    await serving('after a start');

    // An editor that does not answer SIGTERM (stopped here) is killed after
    // about 5 s, and its server child with it: the port is free at once.
    process.kill(outerPid(agent, third), 'SIGSTOP');
    reply = await call(agent, 'POST', '/dev/codeserver/stop');
    assert.deepEqual([reply.status, reply.body], [200, '{"running":false,"status":"ok"}\n']);
    assert.equal(cmdline(third), '');
    assert.equal(await canConnect('127.0.0.1', 6000), false, 'nothing listens on 6000 once the killing stop has answered');
  });

  it('stays out of containers that do not enable it', async () => {
    // "codeserver" in addons installs it again (stopping the running one
    // first) but does not enable the controls.
    await configure(agent, { vmid: 8201, container_type: 'dev', runtime: 'node', version: versions.node, addons: ['codeserver'] }, 300000);
    let reply = await call(agent, 'POST', '/dev/codeserver/stop');
    assert.deepEqual([reply.status, reply.body], [400, 'code-server is not enabled for this container\n']);
    fs.writeFileSync(agent.procPath('/opt/kvr-agent/config/payload.json'), JSON.stringify({ vmid: 8202, container_type: 'game', game: 'valheim' }));
    reply = await call(agent, 'POST', '/dev/codeserver/start');
    assert.deepEqual([reply.status, reply.body], [400, 'code-server controls are only available for dev containers\n']);
  });
});
