// @ts-check
// Small operations shared by every feature of the start-up page.

// Page-wide element references, looked up once when the document has been
// parsed (lookupRefs). A missing element stays null, and every writer checks
// for it: no operation of the page fails on a missing element.
/** @type {Record<keyof typeof REF_IDS, HTMLElement | null>} */
export const refs = {
  startupSteps: null,
  startupStatus: null,
  startupError: null,
  errorTitle: null,
  errorMessage: null,
  errorRecommendations: null,
  errorRawMessage: null,
  errorDetailsSummary: null,
  errorLog: null,
  errorReportStatus: null,
  serviceCards: null,
  mirCards: null,
  integrationsCard: null,
  versionCard: null,
  issueReportingCard: null,
  sendDiagnosticsCard: null,
  userFeedbackCard: null,
  kpiStatsCard: null,
  storageCard: null,
  diagnosticsHint: null,
  exportStatus: null,
  versionInfo: null,
};

const REF_IDS = {
  startupSteps: 'startup-steps',
  startupStatus: 'startup-status',
  startupError: 'startup-error',
  errorTitle: 'error-title',
  errorMessage: 'error-message',
  errorRecommendations: 'error-recommendations',
  errorRawMessage: 'error-raw-message',
  errorDetailsSummary: 'error-details-summary',
  errorLog: 'error-log',
  errorReportStatus: 'error-report-status',
  serviceCards: 'service-cards',
  mirCards: 'mir-cards',
  integrationsCard: 'integrations-card',
  versionCard: 'version-card',
  issueReportingCard: 'issue-reporting-card',
  sendDiagnosticsCard: 'send-diagnostics-card',
  userFeedbackCard: 'user-feedback-card',
  kpiStatsCard: 'kpi-stats-card',
  storageCard: 'storage-card',
  diagnosticsHint: 'diagnostics-hint',
  exportStatus: 'export-status',
  versionInfo: 'version-info',
};

export function lookupRefs(doc = document) {
  for (const [key, id] of Object.entries(REF_IDS)) {
    refs[key] = doc.getElementById(id);
  }
}

export function isErrorObject(value) {
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

// The text of a failure: an error object's message, anything else as text.
// The shell's own commands reject with plain texts, which pass unchanged.
export function errorText(value) {
  if (isErrorObject(value)) {
    return String(value.message);
  }
  return String(value);
}

// Races the operation against a timer. The loser is not cancelled: an
// operation that outlives its limit goes on (a shell command keeps running
// in the shell), and a timer that fires after the operation won is ignored.
export function withTimeout(operation, limitMs, message) {
  const timer = new Promise((_, reject) => {
    setTimeout(() => reject(new Error(message)), limitMs);
  });
  // The timer's late rejection must not surface as an unhandled one.
  timer.catch(() => {});
  return Promise.race([Promise.resolve(operation), timer]);
}

// Ampersands go first so that the references added afterwards are not
// escaped a second time.
export function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function showScreen(id) {
  for (const screen of document.querySelectorAll('.screen')) {
    screen.classList.remove('active');
  }
  const target = document.getElementById(id);
  if (target) {
    target.classList.add('active');
  }
}

export function show(element) {
  if (element) element.classList.remove('hidden');
}

export function hide(element) {
  if (element) element.classList.add('hidden');
}

export function setText(element, text) {
  if (element) element.textContent = text;
}

// Decimal units, as the sizes appear to the user.
export function formatByteSize(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(0)} KB`;
  return `${n} B`;
}

export function formatByteProgress(done, total) {
  if (total > 0) {
    return `${formatByteSize(done)} / ${formatByteSize(total)}`;
  }
  return formatByteSize(done);
}
