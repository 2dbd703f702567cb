'use strict';
// The agent killed with SIGKILL in the middle of each change, and each
// change run against a full disk.
//
// Kills: one sandbox outlives the agents (lib/holder.js). For each operation
// a first run counts the calls of the file-changing syscalls it makes between
// its request and its reply; every later run starts a fresh agent, picks one
// of those calls at random (the seed is printed: KVR_FAULT_SEED replays it,
// KVR_FAULT_RUNS sets the runs per operation), has strace deliver SIGKILL on
// entry to it, restarts the agent on the files left behind and checks them:
// nothing half-written under a final name, nothing committed lost, no
// temporary file where the file API lists or the mod scan looks, and the slot
// free. Each run must see its kill land inside the operation (after the
// request, before any reply); one that misses is tried again at another
// point, a few times at most.
//
// Full disks: a small tmpfs mounted into the agent's namespace over the
// server folder, the backup folder and the config folder in turn.
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { startAgent, freePort, agentBin, sleep, waitFor } = require('./lib/agent');
const { Holder, attachKiller, killPoints, pointsOf, ended, generator } = require('./lib/holder');
const { call, postJSON, startHttpsServer } = require('./lib/provision');

const runs = Number(process.env.KVR_FAULT_RUNS || 3);
// Tries per run for a kill that lands inside the operation. About half of
// the config store's points miss (its reply comes early, and other threads
// shift the counts), so six tries left a run without a kill inside about
// once in sixty.
const killAttempts = 12;
const seed = Number(process.env.KVR_FAULT_SEED || crypto.randomInt(1, 2 ** 31));
console.log(`faults: KVR_FAULT_SEED=${seed} KVR_FAULT_RUNS=${runs}`);

const random = generator(seed);

const serverDir = '/opt/kvr/minecraft/paper/world';
const backupDir = '/opt/kvr-agent/backups';
const configDir = '/opt/kvr-agent/config';
const game = { vmid: 5001, container_type: 'game', version: '1.21.1', game: 'minecraft', variant: 'paper', world: 'world',
  ports: [25565], artifact_path: 'minecraft/paper/1.21.1/server.jar', java_path: '/java/jdk-17.tar.gz', memory_mb: 256 };
const changing = ['openat', 'write', 'fsync', 'rename', 'renameat', 'renameat2', 'unlink', 'unlinkat', 'mkdirat', 'fchmod'];
const installcheckBin = path.join(path.dirname(agentBin), 'installcheck');

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');
const curl = (...args) => new Promise((resolve) => {
  execFile('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...args], { encoding: 'utf8', maxBuffer: 1 << 20 }, (err, stdout) => {
    const at = stdout.lastIndexOf('\n');
    resolve({ status: Number(stdout.slice(at + 1)) || 0, body: stdout.slice(0, at), error: err });
  });
});

// Names below `rel` as the file API lists them.
async function listed(agent, rel) {
  const reply = await call(agent, 'GET', `/game/files/list?path=${encodeURIComponent(rel)}`);
  if (reply.status === 404) return [];
  assert.equal(reply.status, 200, reply.body);
  return JSON.parse(reply.body).entries.map((e) => e.name);
}

// A guarded request that changes nothing: accepted (not 409) when the slot is free.
async function assertSlotFree(agent) {
  const reply = await call(agent, 'POST', '/game/files/revert?path=config/no-such-file.json');
  assert.equal(reply.status, 404, `the slot is free: ${reply.body}`);
}

function writeTree(base, tree) {
  for (const [name, data] of Object.entries(tree)) {
    fs.mkdirSync(path.dirname(path.join(base, name)), { recursive: true });
    fs.writeFileSync(path.join(base, name), data);
  }
}

// The regular files below `dir`, relative, with their contents.
function readTree(dir, prefix = '') {
  const out = {};
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name;
    if (e.isDirectory()) Object.assign(out, readTree(path.join(dir, e.name), rel));
    else out[rel] = fs.readFileSync(path.join(dir, e.name));
  }
  return out;
}

function extract(archive) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-faults-x-'));
  try {
    execFileSync('tar', ['-xzf', archive, '-C', out]);
    const tree = readTree(out);
    delete tree['backup_manifest.json'];
    return tree;
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

const sameTree = (a, b) => Object.keys(a).length === Object.keys(b).length && Object.entries(a).every(([k, v]) => b[k] && b[k].equals(v));

describe('the agent killed with SIGKILL in the middle of a change', { concurrency: 1 }, () => {
  let holder;
  let https;
  let work;
  let port;
  const figures = [];
  const at = (rel) => holder.root(path.posix.join(serverDir, rel));
  const env = () => ({ KVR_ARTIFACT_BASE_URL: 'http://127.0.0.1:1/', KVR_MOD_ALLOWED_HOSTS: 'artifacts.test', KVR_MOD_DOWNLOAD_TIMEOUT: '20s' });
  const storeConfig = (config = game) => {
    fs.mkdirSync(holder.root(configDir), { recursive: true });
    fs.writeFileSync(holder.root(`${configDir}/payload.json`), JSON.stringify(config));
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-faults-'));
    https = await startHttpsServer(work);
    holder = await Holder.start();
    port = await freePort();
  });
  after(() => {
    holder?.stop();
    https?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
    for (const f of figures) console.log(`faults: ${f}`);
  });

  // One operation `runs` times: `prepare(run, agent)` sets the scene on a
  // live agent, `act(agent, run)` starts the change (resolves with its
  // reply), `check(run, agent, killed)` judges what a fresh agent finds.
  async function killLoop(name, steps) {
    const live = new Set();
    try {
      await killRuns(name, steps, live);
    } finally {
      for (const agent of live) await holder.kill(agent);
    }
  }

  async function killRuns(name, { syscalls = changing, prepare = async () => {}, act, check }, live) {
    const start = async () => {
      const agent = await holder.startAgent(port, env());
      live.add(agent);
      agent.exited.then(() => live.delete(agent));
      // The clean-up round at start makes file calls of its own on another
      // thread: counted or killed, they are not the operation's.
      await waitFor(() => `the first clean-up round:\n${agent.output()}`, () => agent.output().includes('[files] cleanup: round done'), 20000);
      return agent;
    };
    storeConfig();
    let agent = await start();
    await prepare(0, agent);
    let window;
    const counted = await killPoints(agent.pid, syscalls, async () => {
      const sentAt = Date.now() / 1000;
      const reply = await act(agent, 0);
      window = [sentAt, Date.now() / 1000];
      assert.ok(reply.status >= 200 && reply.status < 300 || name === 'restore', `${name} unkilled: ${reply.status} ${reply.body}`);
    });
    // Only the calls made between the request and its reply: what follows it
    // (the provisioning a 202 leaves running, a log line) is not the operation.
    const points = counted.filter(([, , at]) => at >= window[0] && at <= window[1]);
    await holder.kill(agent);
    agent = await start();
    await check(0, agent, false);
    await holder.kill(agent);
    assert.ok(points.length > 0, `${name}: no calls counted inside the operation (${counted.length} in all)`);
    let attempts = 0;
    for (let run = 1; run <= runs; run++) {
      const tried = [];
      let inside = false;
      // Another thread may reach the n-th call first, or the operation make
      // fewer calls this time: a kill that misses is tried again elsewhere.
      for (let attempt = 1; attempt <= killAttempts && !inside; attempt++) {
        attempts++;
        agent = await start();
        await prepare(run, agent);
        const [syscall, n] = points[Math.floor(random() * points.length)];
        const killer = await attachKiller(agent.pid, syscall, n);
        const sentAt = Date.now() / 1000;
        // A kill cuts the connection: no final status (curl shows a 100 Continue as one).
        const r = await act(agent, run).catch((err) => ({ status: 0, body: String(err) }));
        const killed = r.status < 200 && await Promise.race([agent.exited.then(() => true), sleep(20000).then(() => false)]);
        assert.ok(killed || r.status >= 200, `${name} run ${run}: no reply from a live agent: ${r.body}`);
        assert.notEqual(r.status, 409, `${name} run ${run}: the slot was taken`);
        await holder.kill(agent);
        killer.stop();
        await killer.done;
        // Inside: after the request went out, and no reply before it.
        const killedAt = killed ? killer.killedAt() : null;
        inside = killedAt !== null && killedAt >= sentAt;
        tried.push(`${syscall} #${n} ${inside ? 'killed inside' : killed ? `killed ${(sentAt - killedAt).toFixed(3)} s before the request` : `replied ${r.status}`}`);
        if (process.env.KVR_FAULT_VERBOSE) console.log(`faults: ${name} run ${run}: ${tried.at(-1)}`);
        agent = await start();
        try {
          await check(run, agent, killed);
          await assertSlotFree(agent);
        } catch (err) {
          err.message = `${name} run ${run} (killed at ${syscall} #${n}: ${killed}; KVR_FAULT_SEED=${seed}): ${err.message}`;
          throw err;
        }
        await holder.kill(agent);
      }
      assert.ok(inside, `${name} run ${run}: no kill landed inside the operation (${tried.join('; ')}; KVR_FAULT_SEED=${seed})`);
    }
    figures.push(`${name}: ${runs} runs killed inside the operation in ${attempts} attempts, ${points.length} kill points`);
  }

  it('config store: the stored configuration is the old one or the new one, whole', async () => {
    let stored = null;
    const configFor = (run) => ({ ...game, version: `1.21.${run}`, ports: [25565 + run] });
    await killLoop('config', {
      act: (agent, run) => postJSON(agent, '/config', configFor(run)),
      check: async (run, agent) => {
        const text = fs.readFileSync(holder.root(`${configDir}/payload.json`), 'utf8');
        const value = JSON.parse(text);
        const candidates = [stored, configFor(run)].filter(Boolean);
        assert.ok(candidates.some((c) => JSON.stringify(Object.entries(c).sort()) === JSON.stringify(Object.entries(value).sort())), text);
        stored = value;
      },
    });
    storeConfig();
  });

  it('file write: the file is the old or the new content, the first shadow copy stays whole', async () => {
    const initial = 'motd=initial\n';
    const content = (run) => `motd=run ${run}\n${`# ${run} `.repeat(60000)}\n`;
    let current = initial;
    await killLoop('file write', {
      prepare: async (run) => {
        if (run === 0) {
          storeConfig();
          fs.mkdirSync(at(''), { recursive: true });
          fs.writeFileSync(at('server.properties'), initial);
        }
      },
      act: (agent, run) => call(agent, 'PUT', '/game/files?path=server.properties', { body: content(run) }),
      check: async (run, agent) => {
        const now = fs.readFileSync(at('server.properties'), 'utf8');
        assert.ok(now === current || now === content(run), `server.properties holds ${now.length} bytes of neither`);
        current = now;
        const shadows = fs.existsSync(at('.kvr-shadow')) ? fs.readdirSync(at('.kvr-shadow')) : [];
        for (const dir of shadows) {
          const original = path.join(at('.kvr-shadow'), dir, 'original');
          if (fs.existsSync(original)) assert.equal(fs.readFileSync(original, 'utf8'), initial, 'the shadow original');
        }
        assert.deepEqual((await listed(agent, '')).filter((n) => n.startsWith('.kvr')), []);
        const read = JSON.parse((await call(agent, 'GET', '/game/files/read?path=server.properties')).body);
        assert.equal(read.content, now);
      },
    });
  });

  it('upload: the target is the old or the new file, no temporary file listed', async () => {
    const packs = [crypto.randomBytes(6 << 20), crypto.randomBytes(5 << 20)];
    const data = (run) => packs[run % 2];
    const source = (run) => {
      const file = path.join(work, `pack-${run % 2}.zip`);
      if (!fs.existsSync(file)) fs.writeFileSync(file, data(run));
      return file;
    };
    let current = null;
    await killLoop('upload', {
      prepare: async () => fs.mkdirSync(at('world/datapacks'), { recursive: true }),
      act: (agent, run) => curl('-F', `file=@${source(run)}`, `http://127.0.0.1:${agent.port}/game/files/upload?path=world/datapacks/pack.zip&overwrite=true`),
      check: async (run, agent) => {
        const target = at('world/datapacks/pack.zip');
        const now = fs.existsSync(target) ? sha(fs.readFileSync(target)) : null;
        assert.ok(now === current || now === sha(data(run)), 'pack.zip is neither the old nor the new upload');
        current = now;
        assert.deepEqual(await listed(agent, 'world/datapacks'), now ? ['pack.zip'] : []);
        if (fs.existsSync(at('.kvr_metadata.json'))) JSON.parse(fs.readFileSync(at('.kvr_metadata.json'), 'utf8'));
      },
    });
  });

  it('revert: the file is the edit or the original, and the way back stays while the edit does', async () => {
    const edited = (run) => `motd=edited ${run}\n${'x'.repeat(300000)}\n`;
    let original;
    await killLoop('revert', {
      prepare: async (run, agent) => {
        if (!fs.existsSync(at('server.properties'))) writeTree(at(''), { 'server.properties': 'motd=first\n' });
        const r = await call(agent, 'PUT', '/game/files?path=server.properties', { body: edited(run) });
        assert.equal(r.status, 200, r.body);
        const dirs = fs.readdirSync(at('.kvr-shadow'));
        original = fs.readFileSync(path.join(at('.kvr-shadow'), dirs[0], 'original'), 'utf8');
      },
      act: (agent) => call(agent, 'POST', '/game/files/revert?path=server.properties'),
      check: async (run, agent) => {
        const now = fs.readFileSync(at('server.properties'), 'utf8');
        assert.ok(now === edited(run) || now === original, `server.properties holds ${now.length} bytes of neither`);
        const dirs = fs.existsSync(at('.kvr-shadow')) ? fs.readdirSync(at('.kvr-shadow')) : [];
        const kept = dirs.map((d) => path.join(at('.kvr-shadow'), d, 'original')).filter((f) => fs.existsSync(f));
        if (now !== original) assert.equal(kept.length, 1, 'an edited file keeps its original');
        for (const f of kept) assert.equal(fs.readFileSync(f, 'utf8'), original);
        assert.deepEqual((await listed(agent, '')).filter((n) => n.startsWith('.kvr')), []);
      },
    });
  });

  const world0 = {
    'world/level.dat': crypto.randomBytes(4096),
    'world/region/r.0.0.mca': crypto.randomBytes(3 << 20),
    'world/region/r.1.0.mca': crypto.randomBytes(2 << 20),
    'world/playerdata/alice.dat': Buffer.from('alice'.repeat(2000)),
    'server.properties': Buffer.from('motd=backed up\n'),
  };
  const world1 = {
    'world/level.dat': crypto.randomBytes(4096),
    'world/region/r.0.0.mca': crypto.randomBytes(2 << 20),
    'world/region/r.2.0.mca': crypto.randomBytes(1 << 20),
    'server.properties': Buffer.from('motd=played on\n'),
  };
  const setWorld = (tree) => {
    fs.rmSync(at('world'), { recursive: true, force: true });
    writeTree(at(''), tree);
  };
  const backups = async (agent) => JSON.parse((await call(agent, 'GET', '/game/backups')).body).backups;

  it('backup create: every listed backup extracts to the world byte for byte', async () => {
    await killLoop('backup create', {
      prepare: async (run) => {
        if (run === 0) {
          fs.rmSync(at('.kvr-shadow'), { recursive: true, force: true });
          setWorld(world0);
        }
      },
      act: (agent) => call(agent, 'POST', '/game/backups'),
      check: async (run, agent) => {
        const list = await backups(agent);
        assert.ok(list.length >= 1);
        for (const b of list) assert.ok(sameTree(extract(holder.root(`${backupDir}/${b.archive}`)), world0), `${b.id} is whole`);
        // An archive under a final name is whole, listed or not (a prune cut
        // between its sidecar and its archive leaves one unlisted).
        const listedNames = new Set(list.map((b) => b.archive));
        const unlisted = (x) => x.endsWith('.tar.gz') && !x.startsWith('.kvr-') && !listedNames.has(x);
        for (const n of fs.readdirSync(holder.root(backupDir)).filter(unlisted)) {
          assert.ok(sameTree(extract(holder.root(`${backupDir}/${n}`)), world0), `unlisted ${n} is whole`);
        }
      },
    });
  });

  it('backup delete: every listed backup keeps its archive', async () => {
    let doomed;
    await killLoop('backup delete', {
      prepare: async (run, agent) => {
        if ((await backups(agent)).length < 2) {
          setWorld(world0);
          assert.equal((await call(agent, 'POST', '/game/backups')).status, 200);
        }
        doomed = (await backups(agent)).at(-1).id;
      },
      act: (agent) => call(agent, 'DELETE', `/game/backups/${doomed}`),
      check: async (run, agent) => {
        for (const b of await backups(agent)) assert.ok(sameTree(extract(holder.root(`${backupDir}/${b.archive}`)), world0), `${b.id} is whole`);
      },
    });
  });

  it('restore: no file is half-written, every listed backup still extracts whole', async () => {
    let target;
    await killLoop('restore', {
      prepare: async (run, agent) => {
        if (!target) {
          if (!(await backups(agent)).some((b) => b.type === 'manual')) {
            setWorld(world0);
            assert.equal((await call(agent, 'POST', '/game/backups')).status, 200);
          }
          target = (await backups(agent)).find((b) => b.type === 'manual').id;
        }
        setWorld(world1);
      },
      act: (agent) => call(agent, 'POST', `/game/backups/restore?id=${target}`),
      check: async (run, agent) => {
        const now = readTree(at(''));
        for (const [name, data] of Object.entries(now)) {
          if (name.startsWith('.kvr') || name.startsWith('logs/')) continue;
          assert.ok([world0[name], world1[name]].some((w) => w && w.equals(data)), `${name}: ${data.length} bytes of neither world`);
        }
        for (const b of await backups(agent)) {
          const tree = extract(holder.root(`${backupDir}/${b.archive}`));
          assert.ok(sameTree(tree, world0) || sameTree(tree, world1), `${b.id} (${b.type}) is whole`);
        }
        assert.deepEqual((await listed(agent, '')).filter((n) => n.startsWith('.kvr')), []);
        assert.deepEqual((await listed(agent, 'world')).filter((n) => n.startsWith('.kvr')), []);
      },
    });
  });

  it('mod install: the jar is in mods whole or not at all', async () => {
    const jar = path.join(https.files, 'big.jar');
    fs.writeFileSync(jar, crypto.randomBytes(6 << 20));
    const digest = sha(fs.readFileSync(jar));
    await killLoop('mod install', {
      prepare: async () => fs.rmSync(at('mods/big.jar'), { force: true }),
      act: (agent) => postJSON(agent, '/game/mods/install', { mod_id: 'big', artifact_url: https.url('/big.jar'), artifact_hash: `sha256:${digest}` }),
      check: async (run, agent) => {
        const names = fs.existsSync(at('mods')) ? fs.readdirSync(at('mods')) : [];
        if (names.includes('big.jar')) assert.equal(sha(fs.readFileSync(at('mods/big.jar'))), digest, 'mods/big.jar is whole');
        assert.deepEqual(await listed(agent, 'mods'), names.filter((n) => n === 'big.jar'));
        const scan = JSON.parse((await call(agent, 'GET', '/game/mods')).body);
        assert.deepEqual(scan.mods.map((m) => m.filename), names.filter((n) => n === 'big.jar'));
      },
    });
  });

  it('installcheck: killed between making its temporary file and the rename, it leaves the old jar whole', async () => {
    const pack = holder.root('/opt/kvr/kpacks/minecraft/paper/1.20.1/server.jar');
    const dest = holder.root('/tmp/server-test/server.jar');
    // The calls are counted on the smaller jar, so each point comes in both.
    const jars = [crypto.randomBytes(20 << 20), crypto.randomBytes(24 << 20)];
    fs.mkdirSync(path.dirname(pack), { recursive: true });
    const runTraced = async (args) => {
      const { child } = await holder.spawn(['strace', '-f', '-qq', ...args, installcheckBin]);
      let out = '';
      child.stdout.setEncoding('utf8').on('data', (t) => { out += t; });
      const exit = await ended(child);
      return { out, exit };
    };
    const trace = path.join(holder.root('/tmp'), 'installcheck.trace');
    fs.writeFileSync(pack, jars[0]);
    const first = await runTraced(['-o', '/tmp/installcheck.trace', '-e', `trace=${changing.join(',')}`]);
    assert.equal(first.out, 'Artifact installed successfully!\n');
    // One thread: its calls come in the same order every run. The copy runs
    // from the temporary file's creation to the rename over server.jar.
    const counted = pointsOf(fs.readFileSync(trace, 'utf8'));
    const from = counted.findIndex(([, , , line]) => /O_CREAT/.test(line) && /O_EXCL/.test(line));
    const to = counted.findIndex(([syscall]) => syscall.startsWith('rename'));
    assert.ok(from >= 0 && to > from, `the copy's calls in the trace: ${from} to ${to}`);
    const points = counted.slice(from, to + 1);
    const current = sha(jars[0]);
    for (let run = 1; run <= runs; run++) {
      fs.writeFileSync(pack, jars[run % 2]);
      const [syscall, n] = points[Math.floor(random() * points.length)];
      const { out, exit } = await runTraced(['-o', '/dev/null', '-e', `trace=${syscall}`, '-e', `inject=${syscall}:signal=KILL:when=${n}`]);
      const at = `run ${run} (killed at ${syscall} #${n}; KVR_FAULT_SEED=${seed})`;
      assert.ok(exit.signal === 'SIGKILL' || exit.code === 128 + 9, `${at}: killed, not ${JSON.stringify(exit)} ${out}`);
      assert.ok(fs.existsSync(dest) && sha(fs.readFileSync(dest)) === current, `${at}: server.jar is the old jar, whole`);
    }
    figures.push(`installcheck: ${runs} runs killed inside the copy, ${points.length} kill points`);
  });
});

describe('a full disk under each folder the agent writes', { concurrency: 1 }, () => {
  let agent;
  let https;
  let work;
  const at = (rel) => agent.procPath(path.posix.join(serverDir, rel));
  const nsenter = (...args) => execFileSync('nsenter', ['-t', String(agent.pid), '-m', ...args]);
  const errorOf = (reply) => JSON.parse(reply.body).error ?? reply.body;
  const noSpace = /no space left on device/;

  // A tmpfs of `size` over `dir` holding `tree`; resolves the unmount.
  function mountSmall(dir, tree, size) {
    nsenter('mount', '-t', 'tmpfs', '-o', `size=${size}`, 'kvr-full', dir);
    writeTree(agent.procPath(dir), tree);
    return () => nsenter('umount', dir);
  }
  // Fills the file system of `dir` until about `free` bytes are left.
  function fill(dir, free = 0) {
    const filler = agent.procPath(`${dir}/.filler`);
    const fd = fs.openSync(filler, 'a');
    try {
      for (;;) fs.writeSync(fd, Buffer.alloc(16 << 10, 1));
    } catch (err) {
      if (err.code !== 'ENOSPC') throw err;
    } finally {
      fs.closeSync(fd);
    }
    if (free) fs.truncateSync(filler, Math.max(0, fs.statSync(filler).size - free));
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-full-'));
    https = await startHttpsServer(work);
    agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${await freePort()}`, KVR_MOD_ALLOWED_HOSTS: 'artifacts.test' } });
    fs.mkdirSync(agent.procPath(configDir), { recursive: true });
    fs.writeFileSync(agent.procPath(`${configDir}/payload.json`), JSON.stringify(game));
  });
  after(() => {
    agent?.kill();
    https?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const small = { 'server.properties': Buffer.from('motd=old\n'), 'world/level.dat': crypto.randomBytes(8192), 'world/datapacks/.keep': Buffer.alloc(0) };

  it('server folder: write, upload, mod install and restore fail with the error and leave the old files', async () => {
    // A backup bigger than the room left, made before the folder fills.
    writeTree(at(''), { 'world/level.dat': crypto.randomBytes(1 << 20), 'server.properties': Buffer.from('motd=backed up\n') });
    const made = await call(agent, 'POST', '/game/backups');
    assert.equal(made.status, 200, made.body);
    const backup = JSON.parse(made.body);

    const jar = path.join(https.files, 'mod.jar');
    fs.writeFileSync(jar, crypto.randomBytes(512 << 10));
    const upload = path.join(work, 'pack.zip');
    fs.writeFileSync(upload, crypto.randomBytes(512 << 10));

    const unmount = mountSmall(serverDir, small, '1m');
    fill(serverDir, 64 << 10);
    try {
      const cases = [
        ['file write', () => call(agent, 'PUT', '/game/files?path=server.properties', { body: 'motd=new\n'.repeat(60000) }), 500],
        ['upload', () => curl('-F', `file=@${upload}`, `http://127.0.0.1:${agent.port}/game/files/upload?path=world/datapacks/pack.zip`), 500],
        ['mod install', () => postJSON(agent, '/game/mods/install', { mod_id: 'mod', artifact_url: https.url('/mod.jar'), artifact_hash: `sha256:${sha(fs.readFileSync(jar))}` }), 400],
        ['restore', () => call(agent, 'POST', `/game/backups/restore?id=${backup.id}`), 500],
      ];
      for (const [name, act, status] of cases) {
        const reply = await act();
        assert.equal(reply.status, status, `${name}: ${reply.body}`);
        assert.match(errorOf(reply), noSpace, name);
        const tree = readTree(at(''));
        delete tree['.filler'];
        for (const name2 of Object.keys(tree)) assert.ok(!name2.includes('.kvr-') || name2.startsWith('.kvr-shadow/'), `${name} left ${name2}`);
        assert.ok(tree['server.properties']?.equals(small['server.properties']), `${name}: server.properties is ${tree['server.properties']}`);
        assert.ok(tree['world/level.dat']?.equals(small['world/level.dat']), `${name}: the world`);
        assert.equal(tree['world/datapacks/pack.zip'], undefined);
        assert.equal(tree['mods/mod.jar'], undefined);
        await assertSlotFree(agent);
      }
    } finally {
      unmount();
    }
  });

  it('backup folder: create and restore fail with the error, the listed backups stay whole', async () => {
    writeTree(at(''), small);
    const unmount = mountSmall(backupDir, {}, '1m');
    try {
      const made = await call(agent, 'POST', '/game/backups');
      assert.equal(made.status, 200, made.body);
      const kept = JSON.parse(made.body);
      fill(backupDir);
      writeTree(at(''), { ...small, 'world/level.dat': crypto.randomBytes(256 << 10) });
      const before = readTree(at(''));
      for (const [name, act] of [
        ['create', () => call(agent, 'POST', '/game/backups')],
        ['restore', () => call(agent, 'POST', `/game/backups/restore?id=${kept.id}`)],
      ]) {
        const reply = await act();
        assert.equal(reply.status, 500, `${name}: ${reply.body}`);
        assert.match(errorOf(reply), noSpace, name);
        const list = JSON.parse((await call(agent, 'GET', '/game/backups')).body).backups;
        assert.deepEqual(list.map((b) => b.id), [kept.id]);
        assert.deepEqual(fs.readdirSync(agent.procPath(backupDir)).filter((n) => n !== '.filler').sort(), [kept.archive, `${kept.id}.json`].sort(),
          `${name}: nothing but the kept backup`);
        assert.ok(sameTree(readTree(at('')), before), `${name}: the server folder is as it was`);
        await assertSlotFree(agent);
      }
      assert.deepEqual(Object.keys(extract(agent.procPath(`${backupDir}/${kept.archive}`))).sort(), Object.keys(small).sort());
    } finally {
      unmount();
    }
  });

  it('config folder: a store fails with the error and the old configuration stays', async () => {
    const old = fs.readFileSync(agent.procPath(`${configDir}/payload.json`));
    const unmount = mountSmall(configDir, { 'payload.json': old }, '64k');
    fill(configDir);
    try {
      for (let i = 0; i < 2; i++) {
        const reply = await postJSON(agent, '/config', { ...game, version: '1.20.1' });
        assert.equal(reply.status, 500, reply.body);
        assert.match(reply.body, /^save config failed: .*no space left on device\n$/);
        assert.ok(fs.readFileSync(agent.procPath(`${configDir}/payload.json`)).equals(old));
        assert.deepEqual(fs.readdirSync(agent.procPath(configDir)).sort(), ['.filler', 'payload.json']);
      }
      await assertSlotFree(agent);
    } finally {
      unmount();
    }
  });
});
