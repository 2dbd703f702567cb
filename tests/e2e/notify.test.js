'use strict';
// The service manager's readiness notification: with NOTIFY_SOCKET set the
// agent sends READY=1 once it accepts connections. A python3 datagram
// listener in the abstract namespace plays the service manager (the nested
// sandbox shares this network namespace, and with it abstract sockets).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { test } = require('node:test');
const { canConnect, freePort, startAgent, waitFor } = require('./lib/agent');

const receiver = `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\\0" + sys.argv[1])
print("bound", flush=True)
s.settimeout(30)
data = s.recv(4096).decode()
print(data, flush=True)
`;

test('READY=1 reaches NOTIFY_SOCKET once the agent listens', async () => {
  const name = `kvr-notify-${process.pid}`;
  const child = spawn('python3', ['-c', receiver, name], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { out += text; });
  await waitFor('the receiver to bind', () => out.includes('bound\n'));

  const port = await freePort();
  const agent = await startAgent({ env: { KVR_AGENT_LISTEN: `127.0.0.1:${port}`, NOTIFY_SOCKET: `@${name}` }, listening: false });
  try {
    await waitFor(() => `READY=1; got ${JSON.stringify(out)}\n${agent.output()}`, () => out.includes('READY=1\n'), 30000);
    // Sent after the bind: the port accepts by now, whatever the order seen.
    assert.ok(await canConnect('127.0.0.1', port));
    assert.equal(out, 'bound\nREADY=1\n', 'one message');
  } finally {
    agent.kill();
    child.kill();
  }
});
