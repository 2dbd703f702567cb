// node squid.js PORT VERSION [TICK_MS]
// A real Minecraft server, flying-squid, on 127.0.0.1:PORT speaking VERSION in
// offline mode, started in the current directory (world/ and logs/ go there).
// flying-squid leaves the status sample empty: here it lists the players who
// have joined. "stop" on standard input ends it with exit status 0.
// With TICK_MS, every TICK_MS ms it appends "tick N" (N = 1, 2, ...) to
// ticks.log and then prints the same line, so a test can hold what reached
// the console against what the server wrote.
const fs = require('node:fs')
const need = require('./peers')

const [port, version, tickMs] = process.argv.slice(2)
if (!port || !version) {
  console.error('usage: node squid.js PORT VERSION [TICK_MS]')
  process.exit(2)
}

if (tickMs) {
  let n = 0
  setInterval(() => {
    const line = `tick ${++n}\n`
    fs.appendFileSync('ticks.log', line)
    process.stdout.write(line)
  }, Number(tickMs))
}

const server = need('flying-squid').createMCServer({
  host: '127.0.0.1',
  port: Number(port),
  version,
  motd: 'kvr test peer',
  'max-players': 10,
  'online-mode': false,
  logging: false,
  gameMode: 1,
  difficulty: 1,
  worldFolder: 'world',
  generation: { name: 'superflat', options: { worldHeight: 80 } },
  kickTimeout: 10000,
  plugins: {},
  modpe: false,
  'view-distance': 2,
  'player-list-text': { header: { text: '' }, footer: { text: '' } },
  'everybody-op': false,
  'max-entities': 100,
  beforePing (response) {
    response.players.sample = server.players.map(p => ({ name: p.username, id: p.uuid }))
    return response
  }
})
