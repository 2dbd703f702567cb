// node util.js PORT
// Prints what minecraft-server-util reads from the status reply of
// 127.0.0.1:PORT as one line of JSON: {"protocol", "online", "max", "names"}.
const need = require('./peers')

const port = Number(process.argv[2])
need('minecraft-server-util').status('127.0.0.1', port, { timeout: 5000 }).then(reply => {
  const { version, players } = reply
  const names = (players.sample ?? []).map(p => p.name)
  console.log(JSON.stringify({ protocol: version.protocol, online: players.online, max: players.max, names }))
}, err => {
  console.error('status failed:', err.message)
  process.exit(1)
})
