// The npm peers live in tests/e2e/node_modules; these scripts load them from
// there wherever they are started.
const { createRequire } = require('node:module')
const path = require('node:path')

module.exports = createRequire(path.join(__dirname, '..', 'e2e', 'package.json'))
