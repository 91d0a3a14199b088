// @ts-check
// What the diagnostics screen's features share: the last snapshot, the
// status line, and the road to a refresh of the screen. The refresh itself
// lives with the screen (diagnostics.js), which registers it here, so the
// cards and the background updates can ask for one without importing the
// screen that imports them.

import { hide, refs, show } from './util.js';

/** @type {any} */
let lastSnapshot = null;

// The last snapshot answered by get_diagnostics; null while none succeeded.
// Never cleared: a later failure keeps the cards as they are.
export function getLastSnapshot() {
  return lastSnapshot;
}

/** @param {any} snapshot */
export function setLastSnapshot(snapshot) {
  lastSnapshot = snapshot;
}

/** @param {string} text */
export function showStatusLine(text) {
  const status = refs.exportStatus;
  if (!status) return;
  status.textContent = text;
  show(status);
}

export function hideStatusLine() {
  hide(refs.exportStatus);
}

export function diagnosticsShown() {
  return document.getElementById('diagnostics-screen')?.classList.contains('active') === true;
}

/** @typedef {{ refresh: (options?: { queueIfInFlight?: boolean }) => Promise<void>, fullLoad: () => Promise<void> }} Refresher */

/** @type {Refresher | null} */
let refresher = null;

/** @param {Refresher} value */
export function registerRefresher(value) {
  refresher = value;
}

// The single-flight refresh of the screen: waits for the load in flight or
// the one it starts, never for a queued follow-up.
export function refreshDiagnostics() {
  return refresher ? refresher.refresh() : Promise.resolve();
}

// A full load (auxiliary cards included) outside the single-flight rule.
export function fullDiagnosticsLoad() {
  return refresher ? refresher.fullLoad() : Promise.resolve();
}
