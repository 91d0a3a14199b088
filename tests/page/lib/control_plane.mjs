// The bundled payload's stand-in control plane, run as a real process on a
// loopback port for the diagnostics screen's integrations card, with the
// payload's test knobs in its environment.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const WORKSPACE = resolve(join(here, '..', '..', '..', 'payload', 'root', 'workspace'));
const SERVER = join(WORKSPACE, 'apps', 'control-plane', 'src', 'cli', 'local_server.js');

// Starts one and answers its port once it listens; stopped when the test ends.
export function startControlPlane(t, knobs = {}) {
  return new Promise((resolvePromise, reject) => {
    const env = { ...process.env };
    for (const [name, value] of Object.entries(knobs)) env[`MARROWBY_STANDIN_CONTROL_PLANE_${name}`] = value;
    const child = spawn(process.execPath, [SERVER, '--host', '127.0.0.1', '--port', '0'], {
      cwd: WORKSPACE,
      env,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    t.after(() => child.kill('SIGTERM'));
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const listening = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (listening) resolvePromise(Number(listening[1]));
    });
    child.on('exit', (code) => reject(new Error(`the stand-in control plane ended (${code}): ${output}`)));
  });
}

// A loopback port on which nothing listens: a control plane that is stopped.
export function closedPort() {
  return new Promise((resolvePromise, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePromise(port));
    });
  });
}
