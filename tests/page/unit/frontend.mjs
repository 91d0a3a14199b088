// Imports a module of the start-up page from its sources (MARROWBY_FRONTEND_DIR
// or the checkout's frontend/ folder). Only modules that touch no document at
// import time can be loaded this way, outside a browser.
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const FRONTEND_DIR = resolve(process.env.MARROWBY_FRONTEND_DIR ?? join(here, '..', '..', '..', 'frontend'));

export function pageModule(name) {
  return import(pathToFileURL(join(FRONTEND_DIR, 'src', name)).href);
}
