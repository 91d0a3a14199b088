// Entry of the start-up page.

import { listen } from './host.js';
import { installFrameBridge } from './bridge.js';
import { createReadyGate, showDiagnostics } from './diagnostics.js';
import { openDownloadPage, sendErrorReport } from './error_panel.js';
import { restartServicesAndRerun, runStartup } from './page.js';
import { lookupRefs, showScreen } from './util.js';
import { startKeepingWindowState, stopKeepingWindowState } from './window_state.js';

installFrameBridge();

const diagnosticsGate = createReadyGate(showDiagnostics);
listen('marrowby://open-diagnostics', () => diagnosticsGate.requestOpen()).catch((error) => {
  console.warn('Failed to listen for the diagnostics menu', error);
});

function wire(id, action) {
  const button = document.getElementById(id);
  if (button) button.addEventListener('click', () => action());
}

function start() {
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

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
