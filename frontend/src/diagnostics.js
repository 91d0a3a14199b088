// @ts-check
// The diagnostics screen: opening it (from the error panel or the window
// menu, through a gate that holds early requests), its loads with their
// polling and single-flight rule, and the order in which the cards are drawn.

import { renderAppUpdateCard, renderVersionInfo, takeShellUpdateState } from './app_update.js';
import { loadingCard, el } from './dom.js';
import { getLastSnapshot, registerRefresher, setLastSnapshot, showStatusLine, hideStatusLine } from './diagnostics_state.js';
import { currentWindow, invoke } from './host.js';
import { createPoller, createSingleFlightRefresh } from './refresh_control.js';
import { renderHint, renderIntegrationsCard, renderMetricsCard, renderMirCard, renderServiceCards } from './status_cards.js';
import { renderStorageCard } from './storage_card.js';
import { refreshConsentCard, refreshFeedbackCard, refreshSupportCard } from './support_cards.js';
import { errorText, refs, showScreen } from './util.js';

const MIN_WIDTH = 800;

// The card areas with their loading texts, in drawing order.
/** @type {Array<[keyof typeof refs, string]>} */
const PLACEHOLDERS = [
  ['serviceCards', 'Checking services...'],
  ['mirCards', 'Checking MIR backends...'],
  ['integrationsCard', 'Checking integrations...'],
  ['versionCard', 'Checking app update...'],
  ['storageCard', 'Calculating storage usage...'],
  ['issueReportingCard', 'Loading preferences...'],
  ['sendDiagnosticsCard', 'Loading support report...'],
  ['userFeedbackCard', 'Loading feedback...'],
  ['kpiStatsCard', 'Loading metrics...'],
];

function setLoading() {
  for (const [key, text] of PLACEHOLDERS) refs[key]?.replaceChildren(loadingCard(text));
}

// One load of the snapshot and the drawing of every card, in order. The
// three cards of the feedback row are drawn only when asked, so the polling
// leaves what the user typed or chose in them alone.
/** @param {{ refreshAuxiliaryCards?: boolean }} [options] */
export async function loadDiagnostics({ refreshAuxiliaryCards = true } = {}) {
  try {
    const snapshot = await invoke('get_diagnostics');
    setLastSnapshot(snapshot);
    takeShellUpdateState(snapshot);
    if (refs.serviceCards) renderServiceCards(refs.serviceCards, snapshot);
    if (refs.mirCards) renderMirCard(refs.mirCards, snapshot);
    if (refs.integrationsCard) await renderIntegrationsCard(refs.integrationsCard, snapshot);
    if (refs.versionCard) renderAppUpdateCard(refs.versionCard, snapshot);
    if (refreshAuxiliaryCards) {
      if (refs.issueReportingCard) await refreshConsentCard(refs.issueReportingCard);
      if (refs.sendDiagnosticsCard) await refreshSupportCard(refs.sendDiagnosticsCard);
      if (refs.userFeedbackCard) await refreshFeedbackCard(refs.userFeedbackCard);
    }
    if (refs.kpiStatsCard) renderMetricsCard(refs.kpiStatsCard, snapshot);
    if (refs.storageCard) renderStorageCard(refs.storageCard, snapshot);
    if (refs.versionInfo) renderVersionInfo(refs.versionInfo, snapshot);
    if (refs.diagnosticsHint) renderHint(refs.diagnosticsHint, snapshot);
  } catch (error) {
    const message = errorText(error);
    if (getLastSnapshot()) {
      showStatusLine(`Diagnostics refresh failed: ${message}`);
      return;
    }
    refs.serviceCards?.replaceChildren(el('div', { className: 'diagnostics-error', text: `Failed to load diagnostics: ${message}` }));
    for (const [key] of PLACEHOLDERS.slice(1)) refs[key]?.replaceChildren();
  }
}

export const singleFlight = createSingleFlightRefresh({
  load: loadDiagnostics,
  setLoading,
  hasRenderedContent: () => getLastSnapshot() !== null,
});

export const poller = createPoller({ refresh: (options) => singleFlight.refresh(options) });

registerRefresher({
  refresh: (options) => singleFlight.refresh(options),
  fullLoad: () => loadDiagnostics({ refreshAuxiliaryCards: true }),
});

// A narrow window is widened for the cards, as far as the shell allows.
function widenNarrowWindow() {
  try {
    const win = currentWindow();
    Promise.all([win.innerSize(), win.scaleFactor()])
      .then(([size, scale]) => {
        if (size.width / scale >= MIN_WIDTH) return;
        for (const call of [
          () => win.setResizable(true),
          () => win.setMinSize({ width: 800, height: 600 }),
          () => win.setSize({ width: 1024, height: 768 }),
          () => win.center(),
        ]) {
          Promise.resolve()
            .then(call)
            .catch(() => {});
        }
      })
      .catch(() => {});
  } catch (error) {
    console.warn('Failed to resize window for diagnostics', error);
  }
}

export function showDiagnostics() {
  showScreen('diagnostics-screen');
  widenNarrowWindow();
  poller.sync(true);
}

// Polling runs exactly while the screen is shown, and every showing starts
// with a hidden status line.
export function observeDiagnosticsScreen() {
  const screen = document.getElementById('diagnostics-screen');
  if (!screen) return;
  new MutationObserver(() => {
    if (screen.classList.contains('active')) {
      poller.sync(true);
      hideStatusLine();
    } else {
      poller.sync(false);
    }
  }).observe(screen, { attributes: true, attributeFilter: ['class'] });
}

// Holds a request that arrives before the page is ready; any number of early
// requests run the action once, when the page becomes ready.
/** @param {() => void} action */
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
