'use strict';
// Console clients of bench/soak.sh: N WebSocket clients on one game console
// for SECONDS (whole minutes), one of them never reading (its socket paused). The readers
// follow the stand-in's numbered lines; each minute one line of counts goes
// to standard output:
//   console MINUTE open=N lines_min=L lines_max=L lost=K closed=C
// lost: numbers a reader skipped within the minute (worst reader);
// closed: streams that ended before the soak did, all together so far.
const WebSocket = require('ws');

const [url, countArg, secondsArg] = process.argv.slice(2);
const count = Number(countArg);
const seconds = Number(secondsArg);

const clients = [];
let closed = 0;
let ending = false;

function open(stalled) {
  const c = { ws: new WebSocket(url), lines: 0, lost: 0, last: -1, carry: '', open: false };
  c.ws.on('error', () => {});
  c.ws.on('open', () => {
    c.open = true;
    if (stalled) c.ws._socket.pause();
  });
  c.ws.on('close', () => {
    if (c.open && !ending) closed++;
    c.open = false;
  });
  if (!stalled) {
    c.ws.on('message', (data) => {
      const parts = (c.carry + data.toString('latin1')).split('\n');
      c.carry = parts.pop();
      for (const line of parts) {
        const m = / tick (\d+):/.exec(line);
        if (!m) continue;
        const n = Number(m[1]);
        if (c.last >= 0 && n > c.last + 1) c.lost += n - c.last - 1;
        if (n > c.last) c.last = n;
        c.lines++;
      }
    });
  }
  clients.push({ c, stalled });
}

open(true);
for (let i = 1; i < count; i++) open(false);

let minute = 0;
const report = () => {
  minute++;
  const readers = clients.filter((x) => !x.stalled).map((x) => x.c);
  const lines = readers.map((c) => c.lines);
  const lost = Math.max(...readers.map((c) => c.lost));
  const openCount = clients.filter((x) => x.c.open).length;
  console.log(`console ${minute} open=${openCount} lines_min=${Math.min(...lines)} lines_max=${Math.max(...lines)} lost=${lost} closed=${closed}`);
  for (const c of readers) {
    c.lines = 0;
    c.lost = 0;
  }
};
const timer = setInterval(report, 60000);
// Just after the last minute's report.
setTimeout(() => {
  ending = true;
  clearInterval(timer);
  for (const { c } of clients) c.ws.terminate();
  process.exit(0);
}, seconds * 1000 + 1000);
