'use strict';
// The reply check of lib/openapi.js, which the request helpers run on every
// reply: that it passes replies the description documents and names the
// route, the status and the mismatch of those it does not. No agent needed.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { checkReply, mismatches } = require('./lib/openapi');

const json = { 'content-type': 'application/json' };
const text = { 'content-type': 'text/plain; charset=utf-8' };
const conflict = '{"error":"operation already in progress","maintenance":true,"message":"creating backup","operationSince":"2026-04-18T21:18:26Z","operationType":"backup_create"}\n';
const download = { 'content-type': 'application/java-archive', etag: 'W/"a-17f"', 'accept-ranges': 'bytes', 'content-disposition': 'attachment; filename="x.jar"' };

describe('the reply check against docs/openapi.yaml', () => {
  it('passes documented replies', () => {
    const cases = [
      ['POST', '/config', 202, json, '{"ok": true, "state": "installing"}'],
      ['POST', '/stop', 409, json, conflict],
      ['POST', '/stop', 204, {}, ''],
      ['GET', '/config', 405, text, 'POST only\n'],
      ['GET', '/game/mods/sodium', 405, json, '{"error":"PATCH or DELETE only"}\n'],
      ['DELETE', '/game/backups/a/b', 400, json, '{"error":"backup id required"}\n'],
      ['DELETE', '/game/mods/a%2Fb', 400, json, '{"error":"invalid mod_id"}\n'],
      ['PUT', '/game/files?path=server.properties', 409, json, '{"error":"operation already in progress: restart since 2026-04-18T21:18:26Z"}\n'],
      ['GET', '/game/files/download?path=mods/x.jar', 200, download, 'PK'],
      ['HEAD', '/game/files/download?path=mods/x.jar', 200, download, ''],
      ['GET', '/agent/update/status', 200, json, '{"status":""}\n'],
      ['GET', '/metrics', 200, { 'content-type': 'text/plain; version=0.0.4; charset=utf-8' }, '# HELP x y\n'],
    ];
    for (const [method, target, status, headers, body] of cases) {
      assert.deepEqual(mismatches({ method, target, status, headers, body }), [], `${method} ${target} ${status}`);
    }
  });

  it('names what does not fit', () => {
    const cases = [
      ['GET', '/nope', 404, text, '404 page not found\n', 'no path of the description matches /nope'],
      ['POST', '/config', 201, json, '{}', 'status 201 is not documented for POST /config'],
      ['GET', '/config', 404, text, 'x\n', 'status 404 is not documented for x-other-methods of /config'],
      ['POST', '/config', 202, text, '{"ok": true, "state": "installing"}', 'Content-Type text/plain; charset=utf-8 is not documented'],
      ['GET', '/metrics', 200, text, '', 'Content-Type text/plain; charset=utf-8 is not documented'],
      ['GET', '/version', 200, json, '{"version":1}\n', '/version must be string'],
      ['GET', '/version', 200, json, '{"version":"v1","x":1}\n', 'must NOT have additional properties'],
      ['GET', '/ready', 200, json, 'ready', 'the body is not JSON'],
      ['GET', '/config', 405, text, 'GET only\n', 'must be equal to constant'],
      ['POST', '/stop', 204, text, 'x', 'a body where none is documented'],
      ['GET', '/game/files/download?path=x', 200, { 'content-type': 'text/plain' }, 'x', 'required header etag is missing'],
    ];
    for (const [method, target, status, headers, body, expected] of cases) {
      const found = mismatches({ method, target, status, headers, body });
      assert.ok(found.some((m) => m.includes(expected)), `${method} ${target} ${status}: ${JSON.stringify(found)}`);
    }
  });

  it('fails with the route and the status in the message', () => {
    assert.throws(() => checkReply({ method: 'GET', target: '/version' }, { status: 500, headers: text, body: 'x\n' }),
      /^Error: reply of GET \/version -> 500 does not fit docs\/openapi\.yaml: status 500 is not documented for GET \/version/);
  });
});
