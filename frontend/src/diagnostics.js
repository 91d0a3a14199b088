// @ts-check
// Opening the diagnostics screen, from the error panel or the window menu.
// The screen's cards are drawn by the diagnostics feature.

import { showScreen } from './util.js';

export function showDiagnostics() {
  showScreen('diagnostics-screen');
}

// Holds a request that arrives before the page is ready; any number of early
// requests run the action once, when the page becomes ready.
export function createReadyGate(action) {
  let ready = false;
  let pending = false;
  return {
    requestOpen() {
      if (ready) action();
      else pending = true;
    },
    markReady() {
      if (ready) return;
      ready = true;
      if (pending) {
        pending = false;
        action();
      }
    },
  };
}
