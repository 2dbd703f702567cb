'use strict';
// One status exchange as the agent's readiness probe makes it (handshake,
// request, the whole reply), shared by the node benches.
const net = require('node:net');
const { performance } = require('node:perf_hooks');

const varint = (n) => {
  const out = [];
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Buffer.from(out);
};

// Resolves with the milliseconds from the connect to the last byte of the reply.
function statusPing(port, protocol = 767) {
  const host = Buffer.from('127.0.0.1');
  const body = Buffer.concat([varint(0), varint(protocol), varint(host.length), host, Buffer.from([port >> 8, port & 0xff]), varint(1)]);
  const packet = Buffer.concat([varint(body.length), body, Buffer.from([1, 0])]);
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const sock = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    sock.setTimeout(5000, () => sock.destroy(new Error('status ping: timeout')));
    sock.on('error', reject);
    sock.on('connect', () => sock.write(packet));
    sock.on('data', (data) => {
      got = Buffer.concat([got, data]);
      let length = 0;
      let i = 0;
      for (let shift = 0; i < got.length && i < 5; shift += 7) {
        length |= (got[i] & 0x7f) << shift;
        if (!(got[i++] & 0x80)) {
          if (got.length >= i + length) {
            sock.destroy();
            resolve(performance.now() - t0);
          }
          return;
        }
      }
    });
  });
}

module.exports = { statusPing };
