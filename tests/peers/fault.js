// node fault.js PORT MODE [NAME...]
// A status server of minecraft-protocol on 127.0.0.1:PORT whose reply to a
// status request depends on MODE:
//   ok    answers at once, with NAME... as the player sample in that order
//   slow  answers only after 10 min, far beyond a client's 5 s deadline
//   drop  closes the connection without a byte of reply
// Prints "listening" once it accepts connections.
const need = require('./peers')

const [port, mode, ...names] = process.argv.slice(2)
const modes = ['ok', 'slow', 'drop']
if (!port || !modes.includes(mode)) {
  console.error('usage: node fault.js PORT ok|slow|drop [NAME...]')
  process.exit(2)
}

const server = need('minecraft-protocol').createServer({
  host: '127.0.0.1',
  port: Number(port),
  version: '1.21.1',
  'online-mode': false,
  beforePing (response, client, answer) {
    if (mode === 'drop') return answer(null, false)
    response.players.online = names.length
    const id = i => `00000000-0000-0000-0000-${String(i).padStart(12, '0')}`
    response.players.sample = names.map((name, i) => ({ name, id: id(i) }))
    if (mode === 'slow') return setTimeout(() => answer(null, response), 600000)
    answer(null, response)
  }
})
server.on('listening', () => console.log('listening'))
server.on('error', err => {
  console.error('error:', err.message)
  process.exit(1)
})
