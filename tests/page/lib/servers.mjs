// Loopback static servers for the page tests: one origin serves the start-up
// page from the frontend sources, two more serve the framed web UI stand-in,
// so that the frame is a real second origin (and a third one to move it to).
// A last one serves the page without the policy's ban on framing, to show
// what the page itself does inside a frame.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const FRONTEND_DIR = resolve(process.env.MARROWBY_FRONTEND_DIR ?? join(here, '..', '..', '..', 'frontend'));
const FIXTURES_DIR = resolve(join(here, '..', 'fixtures'));

// The policy the shell serves its page with; the page must work under it.
export const FRAMABLE_PAGE_POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src http://127.0.0.1:*; " +
  "img-src 'self' data: http://127.0.0.1:*";
export const PAGE_POLICY = `${FRAMABLE_PAGE_POLICY}; frame-ancestors 'none'`;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

function inside(root, path) {
  const full = normalize(join(root, path));
  return full === root || full.startsWith(root + sep) ? full : null;
}

// Build-time placeholders of the document are filled the way the build fills them.
function fillPlaceholders(text) {
  return text.replace(/%VITE_[A-Z0-9_]+%/g, 'quillmark.example');
}

function listen(handler) {
  return new Promise((resolvePromise, reject) => {
    const server = createServer(handler);
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolvePromise(`http://127.0.0.1:${server.address().port}`);
    });
  });
}

async function serveFile(root, request, response, extraHeaders = {}) {
  const url = new URL(request.url, 'http://127.0.0.1');
  let path = decodeURIComponent(url.pathname);
  if (path === '/' || path === '') path = '/index.html';
  const full = inside(root, path);
  if (!full) {
    response.writeHead(403).end();
    return;
  }
  try {
    let body = await readFile(full);
    const type = TYPES[extname(full)] ?? 'application/octet-stream';
    // A style sheet imported from a module arrives as a script request: hand
    // the browser a module that links the sheet, as the bundler would.
    if (extname(full) === '.css' && request.headers['sec-fetch-dest'] === 'script') {
      body = Buffer.from(
        `const link = document.createElement('link'); link.rel = 'stylesheet'; link.href = ${JSON.stringify(path)};` +
          ' document.head.append(link);',
      );
      response.writeHead(200, { 'content-type': TYPES['.js'], 'cache-control': 'no-store', ...extraHeaders });
      response.end(body);
      return;
    }
    if (extname(full) === '.html') body = Buffer.from(fillPlaceholders(body.toString('utf8')));
    response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store', ...extraHeaders });
    response.end(body);
  } catch {
    response.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
  }
}

let started = null;

// Starts the servers once per test process.
export function startServers() {
  if (!started) {
    started = (async () => {
      const pageOrigin = await listen((request, response) =>
        serveFile(FRONTEND_DIR, request, response, { 'content-security-policy': PAGE_POLICY }),
      );
      const webOrigin = await listen((request, response) => serveFile(FIXTURES_DIR, request, response));
      const otherOrigin = await listen((request, response) => serveFile(FIXTURES_DIR, request, response));
      const framablePageOrigin = await listen((request, response) =>
        serveFile(FRONTEND_DIR, request, response, { 'content-security-policy': FRAMABLE_PAGE_POLICY }),
      );
      return { pageOrigin, webOrigin, otherOrigin, framablePageOrigin };
    })();
  }
  return started;
}
