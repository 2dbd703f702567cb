'use strict';
// Checks replies against the API description, docs/openapi.yaml: the status
// must be documented for the path and method (or, for a method the path does
// not list, in its x-other-methods), the content type must be one the reply
// documents, a documented required header must be there, and the body must
// match the schema (JSON parsed first; text bodies as strings). The request
// helpers of lib/agent.js and lib/provision.js call checkReply on every reply.
//
// The description is loaded and its schemas compiled once per process, on
// the first check.

const fs = require('node:fs');
const path = require('node:path');
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020');

const descriptionFile = path.resolve(__dirname, '..', '..', '..', 'docs', 'openapi.yaml');
const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

let loaded;

// A JSON pointer to `parts` inside the document.
function pointer(parts) {
  return `#/${parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/')}`;
}

// A path template as a regular expression: each {name} is one element, or
// in a prefix route the last one is the whole rest of the path.
function templateRegex(template, prefix) {
  const names = [...template.matchAll(/\{[^}]+\}/g)];
  let source = '';
  let at = 0;
  names.forEach((m, i) => {
    source += template.slice(at, m.index).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    source += prefix && i === names.length - 1 ? '.*' : '[^/]+';
    at = m.index + m[0].length;
  });
  source += template.slice(at).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`^${source}$`);
}

function load() {
  if (loaded) return loaded;
  const document = YAML.parse(fs.readFileSync(descriptionFile, 'utf8'), { maxAliasCount: -1 });
  // strict is off: the schemas sit inside an OpenAPI document, whose other
  // members Ajv does not know; the lint checks the schemas' own shape.
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema(document, 'openapi');

  const routes = [];
  for (const [template, item] of Object.entries(document.paths)) {
    const route = { template, literal: !template.includes('{'), regex: templateRegex(template, item['x-prefix-route'] === true), operations: {} };
    const at = ['paths', template];
    for (const method of methods) {
      if (item[method]) route.operations[method.toUpperCase()] = compileResponses(ajv, document, item[method].responses, [...at, method, 'responses']);
    }
    const others = item['x-other-methods']?.responses;
    route.others = others ? compileResponses(ajv, document, others, [...at, 'x-other-methods', 'responses']) : null;
    routes.push(route);
  }
  loaded = { routes };
  return loaded;
}

// A response object with its $ref followed.
function resolve(document, value) {
  let node = value;
  while (node && node.$ref) {
    node = node.$ref.slice(2).split('/').reduce((o, p) => o[p.replaceAll('~1', '/').replaceAll('~0', '~')], document);
  }
  return node;
}

// status -> {headers: [{name, validate}], content: [{type, json, validate}]}
function compileResponses(ajv, document, responses, at) {
  const compiled = {};
  for (const [status, value] of Object.entries(responses)) {
    const response = resolve(document, value);
    const refAt = value.$ref ? value.$ref.slice(2).split('/').map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~')) : [...at, status];
    const headers = [];
    for (const [name, header] of Object.entries(response.headers || {})) {
      const resolved = resolve(document, header);
      if (!resolved.required) continue;
      headers.push({ name: name.toLowerCase(), validate: resolved.schema ? ajv.compile(resolved.schema) : null });
    }
    const content = [];
    for (const [type, media] of Object.entries(response.content || {})) {
      content.push({
        type,
        json: mediaType(type) === 'application/json',
        validate: media.schema ? ajv.getSchema(`openapi${pointer([...refAt, 'content', type, 'schema'])}`) : null,
      });
    }
    compiled[status] = { headers, content };
  }
  return compiled;
}

const mediaType = (value) => value.split(';')[0].trim().toLowerCase();
const normalised = (value) => value.split(';').map((p) => p.trim().toLowerCase()).join('; ');

// Whether the reply's Content-Type fits the documented key: a key with
// parameters must match in full, one without by its media type alone; */*
// fits anything.
function typeFits(documented, actual) {
  if (documented === '*/*') return true;
  if (documented.includes(';')) return normalised(documented) === normalised(actual);
  return mediaType(documented) === mediaType(actual);
}

function findRoute(routes, pathname) {
  return routes.find((r) => r.literal && r.template === pathname) || routes.find((r) => !r.literal && r.regex.test(pathname));
}

function describeErrors(errors) {
  const shown = errors.slice(0, 8);
  const more = errors.length > shown.length ? `; and ${errors.length - shown.length} more` : '';
  return shown.map((e) => `${e.instancePath || '(body)'} ${e.message}${e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : ''}`).join('; ') + more;
}

// The mismatches of one reply, [] when it fits the description.
function mismatches({ method, target, status, headers, body }) {
  const { routes } = load();
  const raw = target.split('?')[0];
  let pathname;
  try {
    pathname = decodeURIComponent(raw);
  } catch {
    pathname = raw;
  }
  const route = findRoute(routes, pathname);
  if (!route) return [`no path of the description matches ${pathname}`];
  const responses = route.operations[method] || route.others;
  if (!responses) return [`${route.template} documents no ${method} and no x-other-methods`];
  const response = responses[String(status)];
  if (!response) {
    const where = route.operations[method] ? `${method} ${route.template}` : `x-other-methods of ${route.template}`;
    return [`status ${status} is not documented for ${where} (documented: ${Object.keys(responses).join(', ')})`];
  }

  const problems = [];
  for (const header of response.headers) {
    const value = headers[header.name];
    if (value === undefined) {
      problems.push(`required header ${header.name} is missing`);
    } else if (header.validate && !header.validate(value)) {
      problems.push(`header ${header.name}: ${JSON.stringify(value)} ${describeErrors(header.validate.errors)}`);
    }
  }

  const type = headers['content-type'];
  const hasBody = method !== 'HEAD' && body.length > 0;
  if (response.content.length === 0) {
    if (hasBody) problems.push(`a body where none is documented: ${JSON.stringify(body.slice(0, 200))}`);
    if (type !== undefined && method !== 'HEAD') problems.push(`Content-Type ${type} where no content is documented`);
    return problems;
  }
  if (type === undefined) {
    problems.push(`no Content-Type; documented: ${response.content.map((c) => c.type).join(', ')}`);
    return problems;
  }
  const media = response.content.find((c) => typeFits(c.type, type));
  if (!media) {
    problems.push(`Content-Type ${type} is not documented (documented: ${response.content.map((c) => c.type).join(', ')})`);
    return problems;
  }
  if (method === 'HEAD' || !media.validate) return problems;
  let value = body;
  if (media.json) {
    try {
      value = JSON.parse(body);
    } catch (err) {
      problems.push(`the body is not JSON (${err.message}): ${JSON.stringify(body.slice(0, 200))}`);
      return problems;
    }
  }
  if (!media.validate(value)) {
    problems.push(`the body does not match the schema: ${describeErrors(media.validate.errors)}; body: ${JSON.stringify(body.slice(0, 300))}`);
  }
  return problems;
}

// Throws when the reply does not fit the description, naming the route, the
// status and what does not fit. A request that probes what the description
// leaves out on purpose (an unrouted path, a redirect) passes unchecked: true
// to its helper instead.
function checkReply(request, reply) {
  const problems = mismatches({ ...request, status: reply.status, headers: reply.headers, body: reply.body });
  if (problems.length === 0) return;
  const error = new Error(`reply of ${request.method} ${request.target} -> ${reply.status} does not fit docs/openapi.yaml: ${problems.join('; ')}`);
  error.code = 'ERR_API_DESCRIPTION';
  throw error;
}

module.exports = { checkReply, mismatches };
