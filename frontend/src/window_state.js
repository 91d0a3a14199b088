// @ts-check
// Remembers the main window's size and maximized state across launches.
//
// The record lives in the page's local storage as compact JSON
// {"width":…,"height":…,"maximized":…}; it is written on every resize and
// applied after each load of the web UI.

import { currentWindow } from './host.js';

export const WINDOW_STATE_KEY = 'rh-desktop-window-state';

const MIN_WIDTH = 800;
const MIN_HEIGHT = 600;
const DEFAULT_WIDTH = 1440;
const DEFAULT_HEIGHT = 900;

function dimension(value, minimum, fallback) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.max(minimum, Math.round(value));
}

// Any object (an array too) gives a state; anything else gives null.
export function normalizeWindowState(value) {
  if (value === null || typeof value !== 'object') return null;
  return {
    width: dimension(value.width, MIN_WIDTH, DEFAULT_WIDTH),
    height: dimension(value.height, MIN_HEIGHT, DEFAULT_HEIGHT),
    maximized: value.maximized === true,
  };
}

export function readStoredWindowState(storage) {
  if (!storage) return null;
  let raw;
  try {
    raw = storage.getItem(WINDOW_STATE_KEY);
  } catch {
    return null;
  }
  if (typeof raw !== 'string' || raw.trim() === '') return null;
  let parsed;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  return normalizeWindowState(parsed);
}

export function writeStoredWindowState(storage, state) {
  const normalized = normalizeWindowState(state);
  if (!normalized) {
    throw new Error('Desktop window state is required before serialization.');
  }
  storage.setItem(
    WINDOW_STATE_KEY,
    JSON.stringify({ width: normalized.width, height: normalized.height, maximized: normalized.maximized }),
  );
}

// While maximized, the stored size stays the one to return to.
export function nextWindowState(previous, logicalWidth, logicalHeight, maximized) {
  const prior = normalizeWindowState(previous);
  const width = dimension(logicalWidth, MIN_WIDTH, prior ? prior.width : DEFAULT_WIDTH);
  const height = dimension(logicalHeight, MIN_HEIGHT, prior ? prior.height : DEFAULT_HEIGHT);
  const isMaximized = maximized === true;
  if (isMaximized && prior) {
    return { width: prior.width, height: prior.height, maximized: true };
  }
  return { width, height, maximized: isMaximized };
}

// Only a window still at the size it is created with is restored: any other
// size means the user or the system has already chosen one.
export function restoreDecision(currentWidth, currentHeight, stored) {
  if (currentWidth !== DEFAULT_WIDTH || currentHeight !== DEFAULT_HEIGHT) return null;
  if (stored) {
    return { width: stored.width, height: stored.height, maximized: stored.maximized, center: !stored.maximized };
  }
  return { width: DEFAULT_WIDTH, height: DEFAULT_HEIGHT, maximized: false, center: false };
}

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

async function logicalInnerSize(win) {
  const size = await win.innerSize();
  const scale = await win.scaleFactor();
  return { width: size.width / scale, height: size.height / scale };
}

export async function saveWindowState(win = currentWindow(), storage = pageStorage()) {
  try {
    const previous = readStoredWindowState(storage);
    const size = await win.innerSize();
    const scale = await win.scaleFactor();
    const maximized = await win.isMaximized();
    writeStoredWindowState(storage, nextWindowState(previous, size.width / scale, size.height / scale, maximized));
  } catch (error) {
    console.warn('Failed to persist desktop window state', error);
  }
}

/** @type {(() => unknown) | null} */
let stopResizeListening = null;
let keeping = false;

export async function startKeepingWindowState() {
  keeping = true;
  try {
    const win = currentWindow();
    const unlisten = await win.onResized(() => {
      saveWindowState(win);
    });
    if (keeping) stopResizeListening = unlisten;
    else await unlisten();
  } catch (error) {
    console.warn('Failed to attach desktop window-state persistence', error);
  }
}

export function stopKeepingWindowState() {
  keeping = false;
  const unlisten = stopResizeListening;
  stopResizeListening = null;
  if (unlisten) {
    Promise.resolve()
      .then(() => unlisten())
      .catch(() => {});
  }
}

// Each call waits for the previous; the first refusal ends the restore.
export async function restoreWindowState(win, storage = pageStorage()) {
  try {
    const target = win ?? currentWindow();
    await target.setResizable(true);
    await target.setMinSize({ width: MIN_WIDTH, height: MIN_HEIGHT });
    const size = await logicalInnerSize(target);
    const decision = restoreDecision(size.width, size.height, readStoredWindowState(storage));
    if (!decision) return;
    await target.setSize({ width: decision.width, height: decision.height });
    if (decision.center) await target.center();
    if (decision.maximized) await target.maximize();
  } catch (error) {
    console.warn('Failed to resize main window', error);
  }
}
