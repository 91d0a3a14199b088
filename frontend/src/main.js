// @ts-check
// Entry of the start-up page.

import { listen } from './host.js';
import { installFrameBridge } from './bridge.js';
import { createReadyGate, showDiagnostics } from './diagnostics.js';
import { openDownloadPage, sendErrorReport } from './error_panel.js';
import { restartServicesAndRerun, runStartup } from './page.js';
import { lookupRefs, showScreen } from './util.js';
import { startKeepingWindowState, stopKeepingWindowState } from './window_state.js';

const FRAMED_WARNING = 'The start-up page does not run inside a frame.';

function wire(id, action) {
  const button = document.getElementById(id);
  if (button) button.addEventListener('click', () => action());
}

function start(diagnosticsGate) {
  lookupRefs();
  wire('btn-retry', runStartup);
  wire('btn-send-error-report', sendErrorReport);
  wire('btn-diagnostics-from-error', showDiagnostics);
  wire('btn-download-installer', openDownloadPage);
  wire('btn-back-to-app', () => showScreen('app-screen'));
  wire('btn-restart-all', restartServicesAndRerun);
  startKeepingWindowState();
  diagnosticsGate.markReady();
  window.addEventListener('pagehide', () => stopKeepingWindowState());
  runStartup();
}

function boot() {
  installFrameBridge();

  const diagnosticsGate = createReadyGate(showDiagnostics);
  listen('marrowby://open-diagnostics', () => diagnosticsGate.requestOpen()).catch((error) => {
    console.warn('Failed to listen for the diagnostics menu', error);
  });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => start(diagnosticsGate), { once: true });
  } else {
    start(diagnosticsGate);
  }
}

// The page runs only as the top page of its window. Inside a frame (of the
// framed web UI, say) it would share its origin, and with it every object, with
// the top page that holds the shell's interface; the shell's policy already
// forbids framing it, and this holds where that policy is not applied.
if (window.top === window.self) {
  boot();
} else {
  console.warn(FRAMED_WARNING);
}
