'use strict';
// What a test needs to provision a Minecraft server through POST /config: an
// artifact tree with the fixture server and a jlink Java runtime, served by a
// loopback nginx, and the /status polling that follows the agent through it.
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { freePort, canConnect, waitFor, settleChecked } = require('./agent');

const repo = path.resolve(__dirname, '..', '..', '..');

// The artifact tree under `root`: minecraft/paper/<version>/server.jar (the
// fixture server) and java/jdk-17.tar.gz (a jlink runtime with one top
// folder). The fixture reads its JVM arguments through java.management, so
// the runtime carries that module beside java.base.
function buildArtifacts(root, version) {
  const jarDir = path.join(root, 'minecraft', 'paper', version);
  execFileSync('bash', [path.join(repo, 'tests', 'fixtures', 'mcserver', 'build.sh'), jarDir], { stdio: 'inherit' });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-jlink-'));
  execFileSync('jlink', ['--add-modules', 'java.base,java.management', '--strip-debug', '--no-header-files', '--no-man-pages',
    '--output', path.join(work, 'jdk-17-min')], { stdio: 'inherit' });
  fs.mkdirSync(path.join(root, 'java'), { recursive: true });
  execFileSync('tar', ['-czf', path.join(root, 'java', 'jdk-17.tar.gz'), '-C', work, 'jdk-17-min']);
  fs.rmSync(work, { recursive: true, force: true });
}

// A private nginx configuration in `dir` (its temp/ folder must exist)
// holding `servers`, the server blocks.
function nginxConfig(dir, servers) {
  return `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path ${dir}/temp/body;
  proxy_temp_path ${dir}/temp/proxy;
  fastcgi_temp_path ${dir}/temp/fastcgi;
  uwsgi_temp_path ${dir}/temp/uwsgi;
  scgi_temp_path ${dir}/temp/scgi;
${servers}
}
`;
}

// nginx with a private configuration, serving `root` on a loopback port.
async function startArtifactServer(root) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvr-nginx-'));
  fs.mkdirSync(path.join(dir, 'temp'));
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, `  server {
    listen 127.0.0.1:${port};
    root ${root};
  }`));
  const child = spawn('nginx', ['-p', dir, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`], { stdio: 'ignore' });
  await waitFor(() => `nginx on ${port}: ${fs.existsSync(`${dir}/error.log`) ? fs.readFileSync(`${dir}/error.log`, 'utf8') : ''}`,
    () => canConnect('127.0.0.1', port), 15000);
  return { port, stop: () => child.kill('SIGKILL') };
}

// nginx over HTTPS (and HTTP for the downgrade hop) with a certificate of a
// fresh test CA that this sandbox's bundle is made to trust (sandboxes
// started after it copy the bundle). Files go to `files`; /redirect/,
// /to-host/<host>/ and /to-http/ redirect, /slow/ serves at 1 KiB/s.
async function startHttpsServer(dir) {
  if (fs.statSync('/').dev === fs.statSync('/etc').dev) {
    throw new Error('/etc is not a private copy: run under tests/sandbox/run');
  }
  const [https, plain] = [await freePort(), await freePort()];
  fs.mkdirSync(path.join(dir, 'files'));
  fs.mkdirSync(path.join(dir, 'temp'));
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:artifacts.test,DNS:artifacts.korvane.internal,DNS:localhost\n');
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt',
    '-days', '2', '-subj', '/CN=kvr mods e2e CA');
  ssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=artifacts.test');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.crt', '-days', '2',
    '-extfile', 'ext.cnf');
  fs.appendFileSync('/etc/ssl/certs/ca-certificates.crt', fs.readFileSync(path.join(dir, 'ca.crt')));
  const locations = `root ${dir}/files;
    location ~ ^/redirect/(.*)$ { return 302 /$1; }
    location ~ ^/to-host/([^/]+)/(.*)$ { return 302 https://$1:${https}/$2; }
    location ~ ^/to-http/(.*)$ { return 302 http://$host:${plain}/$1; }
    location /slow/ { alias ${dir}/files/; limit_rate 1k; }`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, `  server { listen 127.0.0.1:${https} ssl; ssl_certificate ${dir}/server.crt; ssl_certificate_key ${dir}/server.key; ${locations} }
  server { listen 127.0.0.1:${plain}; ${locations} }`));
  const child = spawn('nginx', ['-p', dir, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`], { stdio: 'ignore' });
  await waitFor('nginx', async () => (await canConnect('127.0.0.1', https)) && canConnect('127.0.0.1', plain), 15000);
  return {
    files: path.join(dir, 'files'),
    url: (p, host = 'artifacts.test') => `https://${host}:${https}${p}`,
    httpURL: (p, host = 'artifacts.test') => `http://${host}:${plain}${p}`,
    stop: () => child.kill('SIGKILL'),
  };
}

// One request with a patience that fits the slow routes (a stop takes about
// 6 s, a restart that and a start); resolves {status, headers, body}, checked
// against the API description as request() does.
function call(agent, method, target, { body, headers = {}, unchecked = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: agent.port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => settleChecked({ method, target, unchecked }, { status: res.statusCode, headers: res.headers, body: text }, resolve, reject));
    });
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${target}: no reply in 60 s`)));
    req.on('error', reject);
    req.end(body);
  });
}

const postJSON = (agent, target, value) =>
  call(agent, 'POST', target, { body: typeof value === 'string' ? value : JSON.stringify(value), headers: { 'Content-Type': 'application/json' } });

async function status(agent) {
  const reply = await call(agent, 'GET', '/status');
  assert.equal(reply.status, 200);
  return JSON.parse(reply.body);
}

// Polls /status until `done(status)` holds; every state seen goes to `seen`.
async function waitForStatus(agent, what, done, { timeoutMs = 60000, seen } = {}) {
  let last;
  await waitFor(() => `${what}; last /status: ${JSON.stringify(last)}\n${agent.output()}`, async () => {
    last = await status(agent);
    if (seen && seen[seen.length - 1] !== last.state) seen.push(last.state);
    return done(last);
  }, timeoutMs, 20);
  return last;
}

module.exports = { buildArtifacts, nginxConfig, startArtifactServer, startHttpsServer, call, postJSON, status, waitForStatus };
