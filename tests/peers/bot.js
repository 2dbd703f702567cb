// node bot.js PORT VERSION NAME
// A Minecraft client, a mineflayer bot with offline auth, that joins
// 127.0.0.1:PORT as NAME, prints "spawned" once in the world and stays until
// it is killed or the server ends the connection (exit status 1).
const need = require('./peers')

const [port, version, username] = process.argv.slice(2)
if (!port || !version || !username) {
  console.error('usage: node bot.js PORT VERSION NAME')
  process.exit(2)
}

const bot = need('mineflayer').createBot({ host: '127.0.0.1', port: Number(port), version, username, auth: 'offline' })
bot.once('spawn', () => console.log('spawned'))
bot.on('kicked', reason => console.error('kicked:', reason))
bot.on('error', err => console.error('error:', err.message))
bot.on('end', reason => {
  console.error('end:', reason)
  process.exit(1)
})
