// @ts-check
// Entry of the start-up page.

import { listen, openUrl } from './host.js';
import { installFrameBridge } from './bridge.js';
import { createReadyGate, observeDiagnosticsScreen, poller, showDiagnostics } from './diagnostics.js';
import { openDownloadPage, sendErrorReport } from './error_panel.js';
import { restartServicesAndRerun, runStartup } from './page.js';
import { downloadPayloadFix, downloadShellFix } from './recovery.js';
import { showCrashToast } from './toasts.js';
import { lookupRefs, showScreen } from './util.js';
import { startKeepingWindowState, stopKeepingWindowState } from './window_state.js';

const FRAMED_WARNING = 'The start-up page does not run inside a frame.';

function wire(id, action) {
  const button = document.getElementById(id);
  if (button) button.addEventListener('click', () => action());
}

// The documentation site, named by the document (filled in at build time),
// in the system's browser: the menu's request carries no click of the user's
// that would let the page open a window of its own.
function openHelp() {
  const meta = document.querySelector('meta[name="marrowby-help-url"]');
  const url = meta?.getAttribute('content');
  if (!url) return;
  openUrl(url).catch((error) => {
    console.warn('Failed to open the help site', error);
  });
}

/** @param {any} event */
function onServiceExited(event) {
  const payload = event?.payload ?? {};
  showCrashToast(payload.service, payload.exit_code, payload.was_busy, async () => {
    showScreen('startup-screen');
    await runStartup();
  });
}

/** @param {Array<{ markReady: () => void }>} gates */
function start(gates) {
  lookupRefs();
  wire('btn-retry', runStartup);
  wire('btn-send-error-report', sendErrorReport);
  wire('btn-diagnostics-from-error', showDiagnostics);
  wire('btn-download-installer', openDownloadPage);
  wire('btn-download-shell-fix', downloadShellFix);
  wire('btn-download-payload-fix', () => downloadPayloadFix(runStartup));
  wire('btn-back-to-app', () => showScreen('app-screen'));
  wire('btn-restart-all', restartServicesAndRerun);
  listen('marrowby://service-exited', onServiceExited).catch((error) => {
    console.warn('Failed to listen for stopped services', error);
  });
  startKeepingWindowState();
  observeDiagnosticsScreen();
  for (const gate of gates) gate.markReady();
  window.addEventListener('pagehide', () => {
    poller.dispose();
    stopKeepingWindowState();
  });
  runStartup();
}

function boot() {
  installFrameBridge();

  const diagnosticsGate = createReadyGate(showDiagnostics);
  const helpGate = createReadyGate(openHelp);
  listen('marrowby://open-diagnostics', () => diagnosticsGate.requestOpen()).catch((error) => {
    console.warn('Failed to listen for the diagnostics menu', error);
  });
  listen('marrowby://open-help', () => helpGate.requestOpen()).catch((error) => {
    console.warn('Failed to listen for the help menu', error);
  });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => start([diagnosticsGate, helpGate]), { once: true });
  } else {
    start([diagnosticsGate, helpGate]);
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
