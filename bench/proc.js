'use strict';
// /proc readings shared by the node benches.
const fs = require('node:fs');

const statusOf = (pid) => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
// A "KEY: N kB" line of /proc/PID/status, in KiB.
const kib = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(statusOf(pid))[1]);
// User + system CPU seconds of PID (ticks of 1/100 s).
const cpuSeconds = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
// The kvr-holder processes this pid namespace shows.
const holderPids = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
  try {
    return fs.readlinkSync(`/proc/${p}/exe`).endsWith('/kvr-holder');
  } catch {
    return false;
  }
}).map(Number);

module.exports = { kib, cpuSeconds, holderPids };
