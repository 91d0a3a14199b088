'use strict';
// Stand-in control plane of the bundled runtime payload.
//
// Started by the desktop shell as
//   node --experimental-strip-types apps/control-plane/src/cli/local_server.js
// with the workspace as working folder; host and port come from
// REELHALL_CONTROL_PLANE_HOST / REELHALL_CONTROL_PLANE_PORT (or --host/--port).
// Answers GET /health ({"ok":true} once healthy) and GET /capabilities, which
// the shell's diagnostics screen fetches from its own origin (hence CORS).
const http = require('node:http');
const path = require('node:path');
const { makeKnobs } = require(path.join(__dirname, '..', '..', '..', '..', 'standin', 'knobs.js'));

const knobs = makeKnobs('CONTROL_PLANE', 'control-plane-standin');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const host = option('--host', process.env.REELHALL_CONTROL_PLANE_HOST || '127.0.0.1');
const port = Number.parseInt(option('--port', process.env.REELHALL_CONTROL_PLANE_PORT || '8782'), 10);

// The adapters the integrations card reads. The ADAPTERS knob lists them as
// "name:up" (available) or "name:down" (present, not available), comma
// separated; an adapter not listed is absent, and "none" lists none.
const DEFAULT_ADAPTERS = 'producer_pal:up,ableton_osc:down';

function adapterSnapshots() {
  const spec = knobs.raw('ADAPTERS') ?? DEFAULT_ADAPTERS;
  if (spec === 'none') return [];
  const snapshots = [];
  for (const entry of spec.split(',')) {
    const [adapter, state] = entry.split(':').map((part) => part.trim());
    if (!adapter || (state !== 'up' && state !== 'down')) {
      knobs.log(`ignoring adapter entry ${JSON.stringify(entry)}: expected name:up or name:down`);
      continue;
    }
    snapshots.push({ adapter, available: state === 'up' });
  }
  return snapshots;
}

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Access-Control-Allow-Origin': '*',
  });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://placeholder');
  knobs.log(`${req.method} ${req.url}`);
  if (req.method === 'OPTIONS') {
    res.writeHead(204, {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'GET, OPTIONS',
      'Access-Control-Allow-Headers': '*',
    });
    res.end();
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    send(res, 405, { error: 'method not allowed' });
    return;
  }
  if (url.pathname === '/health') {
    if (!knobs.healthy()) send(res, 503, { ok: false, status: 'starting' });
    else send(res, 200, knobs.raw('HEALTH_BODY') ?? { ok: true });
  } else if (url.pathname === '/capabilities') {
    const status = knobs.integer('CAPABILITIES_STATUS', 200);
    if (status !== 200) send(res, status, { error: `capabilities answer ${status} (knob)` });
    else send(res, 200, { snapshots: adapterSnapshots(), checkedAt: new Date().toISOString() });
  } else {
    send(res, 404, { error: 'not found' });
  }
});

server.on('error', (err) => {
  knobs.log(`cannot listen on ${host}:${port}: ${err.message}`);
  process.exit(1);
});
server.listen(port, host, () => {
  knobs.log(`listening on http://${host}:${server.address().port} (node ${process.version})`);
  knobs.armExit();
});
process.on('SIGTERM', () => process.exit(0));
