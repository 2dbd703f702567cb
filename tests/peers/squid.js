// node squid.js PORT VERSION
// A real Minecraft server, flying-squid, on 127.0.0.1:PORT speaking VERSION in
// offline mode, started in the current directory (world/ and logs/ go there).
// flying-squid leaves the status sample empty: here it lists the players who
// have joined. "stop" on standard input ends it with exit status 0.
const need = require('./peers')

const [port, version] = process.argv.slice(2)
if (!port || !version) {
  console.error('usage: node squid.js PORT VERSION')
  process.exit(2)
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
