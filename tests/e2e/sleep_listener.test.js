'use strict';
// The asleep listener on its own (build/tests/sleep-listener-fixture), against
// real game clients: their status pings see the sleep text and nobody online,
// and a join attempt is turned away with the wake text.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { describe, it, before, after } = require('node:test');
const mc = require('minecraft-protocol');
const mineflayer = require('mineflayer');
const { freePort, waitFor } = require('./lib/agent');

const repo = path.resolve(__dirname, '..', '..');
const fixtureBin = path.resolve(process.env.KVR_SLEEP_FIXTURE_BIN || path.join(repo, 'build', 'tests', 'sleep-listener-fixture'));

const motd = 'Asleep - join to wake "it" <now>';
const wakeText = 'Starting - join again in a few seconds';

describe('asleep listener with real clients', () => {
  let port;
  let child;
  let output = '';
  const lines = () => output.split('\n').filter(Boolean);

  before(async () => {
    assert.ok(fs.existsSync(fixtureBin), `no fixture at ${fixtureBin}: build the tree first or set KVR_SLEEP_FIXTURE_BIN`);
    port = await freePort();
    child = spawn(fixtureBin, [String(port), 'Paper 1.21.1', '767', '20', motd, wakeText], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { output += chunk; });
    await waitFor(() => `the fixture to listen (output: ${output})`, () => lines().includes('listening'), 20000);
  });

  after(async () => {
    if (child.exitCode === null) {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    }
  });

  it('answers minecraft-protocol\'s ping with the version, the sleep text and 0 online', async () => {
    const reply = await mc.ping({ host: '127.0.0.1', port, closeTimeout: 20000 });
    assert.deepEqual(reply.version, { name: 'Paper 1.21.1', protocol: 767 });
    assert.deepEqual(reply.players, { max: 20, online: 0, sample: [] });
    assert.deepEqual(reply.description, { text: motd });
  });

  it('is seen by gamedig as a minecraft server with the sleep text and nobody on', async () => {
    const { GameDig } = await import('gamedig');
    const state = await GameDig.query({ type: 'minecraft', host: '127.0.0.1', port, givenPortOnly: true, socketTimeout: 3000, maxRetries: 1 });
    assert.equal(state.name, motd);
    assert.equal(state.numplayers, 0);
    assert.equal(state.maxplayers, 20);
    assert.equal(state.version, 'Paper 1.21.1');
  });

  it('a flood of pings is answered and starts nothing', async () => {
    const replies = await Promise.all(Array.from({ length: 100 }, () => mc.ping({ host: '127.0.0.1', port, closeTimeout: 20000 })));
    assert.ok(replies.every((r) => r.players.online === 0));
    assert.equal(lines().filter((l) => l === 'login').length, 0);
  });

  it('turns mineflayer\'s join away with the wake text and counts one attempt', async () => {
    const bot = mineflayer.createBot({ host: '127.0.0.1', port, username: 'alice', version: '1.21.1', auth: 'offline' });
    const reason = await new Promise((resolve, reject) => {
      bot.once('kicked', (why) => resolve(why));
      bot.once('error', reject);
      bot.once('end', () => reject(new Error('ended without a kick')));
    });
    bot.removeAllListeners('end');
    bot.on('error', () => {});
    const text = typeof reason === 'string' ? JSON.parse(reason) : reason;
    assert.deepEqual(text, { text: wakeText });
    await waitFor('the join hook', () => lines().includes('login'), 20000);

    child.stdin.end();
    await waitFor(() => `the counts (output: ${output})`, () => lines().find((l) => l.startsWith('counts ')), 20000);
    const counts = Object.fromEntries(lines().find((l) => l.startsWith('counts ')).slice(7).split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    assert.equal(counts.logins, 1);
    assert.equal(lines().filter((l) => l === 'login').length, 1);
    assert.ok(counts.pings >= 102, JSON.stringify(counts));
  });
});
