// @ts-check
// The feedback row of the diagnostics screen: the consent card, the support
// report card and the feedback card. Each card element has one controller
// for the life of the page; drawing replaces the card's markup, and the
// listeners of the old drawing go with its elements. The polling never
// redraws these cards, so a typed message or a chosen screenshot survives it.

import { badge, button, el } from './dom.js';
import { showStatusLine } from './diagnostics_state.js';
import { invoke } from './host.js';
import { errorText } from './util.js';
import { exportDiagnostics } from './storage_card.js';

export const SCREENSHOT_LIMIT_BYTES = 5_000_000;
const SCREENSHOT_TOO_LARGE = 'The screenshot is too large: the limit is 5 MB.';
const TRANSPORT_PREFIX = 'transport_not_configured:';
const CONSENT_OFF_FEEDBACK = 'Enable optional issue reporting to send feedback.';

// "transport_not_configured: <reason>" shows as the reason alone.
/** @param {string} text */
export function cleanErrorText(text) {
  return text.startsWith(TRANSPORT_PREFIX) ? text.slice(TRANSPORT_PREFIX.length).trim() : text;
}

// The feedback command's error codes, as the user reads them.
/** @param {string} code */
export function feedbackFailureMessage(code) {
  if (code === 'consent_disabled') return CONSENT_OFF_FEEDBACK;
  if (code === 'missing_message') return 'Message is required.';
  if (code.startsWith('transport_not_configured')) return cleanErrorText(code);
  if (code === 'screenshot_too_large') return SCREENSHOT_TOO_LARGE;
  if (code === 'invalid_screenshot') return 'Invalid screenshot data.';
  return 'Send failed.';
}

/** @template T @param {WeakMap<HTMLElement, T>} map @param {HTMLElement} area @param {() => T} make */
function controllerFor(map, area, make) {
  let controller = map.get(area);
  if (!controller) {
    controller = make();
    map.set(area, controller);
  }
  return controller;
}

/** @param {string} title @param {HTMLElement} headerBadge @param {string} className */
function cardShell(title, headerBadge, className) {
  return el('div', { className: `card diagnostics-card ${className}` }, [
    el('div', { className: 'card-header' }, [el('h3', { className: 'card-title', text: title }), headerBadge]),
  ]);
}

// ---- Consent card --------------------------------------------------------

/** @param {HTMLElement} area @param {boolean} consent */
function drawConsentCard(area, consent) {
  const toggle = el('input', { id: 'issue-reporting-toggle' });
  toggle.type = 'checkbox';
  toggle.checked = consent;
  toggle.addEventListener('change', async () => {
    try {
      await invoke('set_issue_reporting_consent', { enabled: toggle.checked });
    } catch (error) {
      showStatusLine(`Failed to update issue reporting preference: ${errorText(error)}`);
    }
    await refreshConsentCard(area);
  });
  const exportButton = button('btn-export-bundle', 'Export diagnostics to disk');
  exportButton.addEventListener('click', () => {
    exportDiagnostics();
  });
  const list = (items) => el('ul', {}, items.map((text) => el('li', { text })));
  const box = cardShell('Optional issue reporting', consent ? badge('updated', 'On') : badge('disabled', 'Off'), 'issue-reporting-card');
  box.append(
    el('label', { className: 'toggle-row issue-reporting-toggle-row' }, [toggle, el('span', { text: 'Share diagnostics to help improve QUILLMARK' })]),
    el('p', { text: 'When enabled, QUILLMARK may send a small, sanitized error report when the app or a local service fails.' }),
    el('div', { className: 'issue-reporting-columns' }, [
      el('div', {}, [
        el('strong', { text: 'Shared' }),
        list([
          'Shell version, payload version, platform/arch',
          'Coarse service status (analysis/control-plane/web)',
          'Failure codes and a short, scrubbed excerpt of the error',
        ]),
      ]),
      el('div', {}, [
        el('strong', { text: 'Not shared' }),
        list([
          'Audio files, exported stems, or project contents',
          'Jam titles, tags/ratings, or your comments',
          'Absolute filesystem paths, usernames, or local URLs (these are scrubbed when feasible)',
        ]),
      ]),
    ]),
    el('p', { className: 'muted', text: 'This is strictly opt-in. Turning it off stops future remote reporting immediately.' }),
    el('div', { className: 'card-actions' }, [exportButton]),
  );
  area.replaceChildren(box);
}

/** @param {HTMLElement} area */
export async function refreshConsentCard(area) {
  let consent;
  try {
    consent = await invoke('get_issue_reporting_consent');
  } catch {
    area.replaceChildren();
    return;
  }
  drawConsentCard(area, consent === true);
}

// ---- Reporting status shared by the support report and feedback cards ----

/** @param {{ consentEnabled: boolean | null, reporterActive: boolean | null, statusHint: string | null }} state */
async function loadReportingStatus(state) {
  try {
    const status = await invoke('get_issue_reporting_status');
    state.consentEnabled = status?.consent_enabled === true;
    state.reporterActive = status?.reporter_active === true;
    state.statusHint = typeof status?.message === 'string' ? status.message : null;
  } catch {
    state.consentEnabled = null;
    state.reporterActive = null;
    state.statusHint = null;
  }
}

const STATE_BADGES = {
  success: ['ok', 'Sent'],
  queued: ['updated', 'Queued'],
  failure: ['failed', 'Failed'],
  sending: ['running', 'Sending'],
};

/** @param {string} state @param {boolean | null} consentEnabled */
function stateBadge(state, consentEnabled) {
  if (Object.hasOwn(STATE_BADGES, state)) {
    const [kind, label] = STATE_BADGES[/** @type {keyof typeof STATE_BADGES} */ (state)];
    return badge(kind, label);
  }
  return consentEnabled === true ? badge('updated', 'On') : badge('disabled', 'Off');
}

/** @param {{ consentEnabled: boolean | null, reporterActive: boolean | null, statusHint: string | null }} state @param {string} consentOffText @param {string} className */
function warning(state, consentOffText, className) {
  if (state.consentEnabled === false) return el('div', { className: `${className} status-warning`, text: consentOffText });
  if (state.reporterActive === false && state.statusHint) return el('div', { className: `${className} status-warning`, text: state.statusHint });
  return null;
}

// ---- Support report card -------------------------------------------------

function newSupportState() {
  return {
    state: 'idle',
    /** @type {string | null} */ reportId: null,
    /** @type {string | null} */ message: null,
    /** @type {boolean | null} */ consentEnabled: null,
    /** @type {string | null} */ statusHint: null,
    /** @type {boolean | null} */ reporterActive: null,
  };
}
/** @type {WeakMap<HTMLElement, ReturnType<typeof newSupportState>>} */
const supportCards = new WeakMap();

/** @param {HTMLElement} area @param {ReturnType<typeof newSupportState>} s */
function drawSupportCard(area, s) {
  const sending = s.state === 'sending';
  const send = button('btn-send-diagnostics', sending ? 'Sending...' : 'Send diagnostics now', 'btn btn-primary');
  send.disabled = sending || s.consentEnabled === false;
  send.addEventListener('click', () => {
    sendSupportReport(area, s);
  });
  const box = cardShell('Support Report', stateBadge(s.state, s.consentEnabled), 'send-diagnostics-card');
  box.append(
    el('p', { text: 'Send a small, sanitized support report now. This uses the same opt-in setting and scrubbing rules as automatic issue reporting.' }),
    warning(s, 'Enable optional issue reporting to send a support report.', 'send-diagnostics-status') ?? '',
    el('div', { className: 'card-actions' }, [send]),
  );
  if (s.message) {
    const kind = s.state === 'success' ? ' status-success' : s.state === 'failure' ? ' status-error' : '';
    box.append(el('div', { className: `send-diagnostics-status send-diagnostics-result${kind}`, text: s.message }));
  }
  if (s.reportId) box.append(el('div', { className: 'muted send-diagnostics-report-id', text: `Report ID: ${s.reportId}` }));
  area.replaceChildren(box);
}

/** @param {HTMLElement} area @param {ReturnType<typeof newSupportState>} s */
async function sendSupportReport(area, s) {
  s.state = 'sending';
  s.message = null;
  s.reportId = null;
  drawSupportCard(area, s);
  try {
    const answer = await invoke('send_diagnostics_now');
    s.state = answer?.sent === true ? 'success' : answer?.queued === true ? 'queued' : 'failure';
    s.reportId = answer?.report_id ?? null;
    s.message = answer?.message ?? null;
    const fallback = { success: 'Support report sent.', queued: 'Support report queued.', failure: 'Support report failed.' }[s.state];
    showStatusLine(s.message ? s.message : String(fallback));
  } catch (error) {
    s.state = 'failure';
    s.message = cleanErrorText(errorText(error)) || 'Send failed.';
    showStatusLine(s.message);
  }
  await loadReportingStatus(s);
  drawSupportCard(area, s);
}

/** @param {HTMLElement} area */
export async function refreshSupportCard(area) {
  const s = controllerFor(supportCards, area, newSupportState);
  await loadReportingStatus(s);
  drawSupportCard(area, s);
}

// ---- Feedback card -------------------------------------------------------

function newFeedbackState() {
  return {
    state: 'idle',
    /** @type {string | null} */ message: null,
    /** @type {boolean | null} */ consentEnabled: null,
    /** @type {boolean | null} */ reporterActive: null,
    /** @type {string | null} */ statusHint: null,
    /** @type {string | null} */ lastEventId: null,
    /** @type {string | null} */ screenshotDataUrl: null,
    includeAssociation: true,
    text: '',
  };
}
/** @type {WeakMap<HTMLElement, ReturnType<typeof newFeedbackState>>} */
const feedbackCards = new WeakMap();

/** @param {ReturnType<typeof newFeedbackState>} s */
async function loadLastEventId(s) {
  try {
    const id = await invoke('get_last_event_id');
    s.lastEventId = typeof id === 'string' && id !== '' ? id : null;
  } catch {
    s.lastEventId = null;
  }
}

/** @param {File} file @returns {Promise<string>} */
function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

/** @param {HTMLElement} area @param {ReturnType<typeof newFeedbackState>} s */
function drawFeedbackCard(area, s) {
  const sending = s.state === 'sending';
  const locked = sending || s.consentEnabled === false;

  const text = el('textarea', { id: 'user-feedback-message', attrs: { placeholder: 'What happened? What did you expect?' } });
  text.rows = 4;
  text.value = s.text;
  text.disabled = locked;
  text.addEventListener('input', () => {
    s.text = text.value;
  });

  const file = el('input', { id: 'user-feedback-screenshot' });
  file.type = 'file';
  file.accept = 'image/*';
  file.disabled = locked;
  file.addEventListener('change', () => {
    chooseScreenshot(area, s, file.files && file.files.length > 0 ? file.files[0] : null);
  });

  /** @type {HTMLInputElement | null} */
  let association = null;
  if (s.lastEventId) {
    association = el('input', { id: 'user-feedback-include-association' });
    association.type = 'checkbox';
    association.checked = s.includeAssociation !== false;
    association.disabled = locked;
    const box = association;
    association.addEventListener('change', () => {
      s.includeAssociation = box.checked;
    });
  }

  const send = button('btn-send-feedback', sending ? 'Sending...' : 'Send feedback', 'btn btn-primary');
  send.disabled = locked;
  send.addEventListener('click', () => {
    sendFeedback(area, s);
  });

  const card = cardShell('Send Feedback', s.state === 'queued' ? stateBadge('idle', s.consentEnabled) : stateBadge(s.state, s.consentEnabled), 'user-feedback-card');
  card.append(
    el('div', { className: 'user-feedback-form' }, [
      text,
      el('label', { attrs: { for: 'user-feedback-screenshot' }, text: 'Screenshot (optional)' }),
      file,
      el('div', { className: 'muted', text: 'Optional screenshot (max 5MB).' }),
      association
        ? el('label', { className: 'toggle-row' }, [association, el('span', { text: 'Link this feedback to your most recent error report ID to help support triage.' })])
        : null,
    ]),
    warning(s, CONSENT_OFF_FEEDBACK, 'user-feedback-status') ?? '',
    el('div', { className: 'card-actions' }, [send]),
  );
  if (s.message) {
    const kind = s.state === 'success' ? ' status-success' : s.state === 'failure' ? ' status-error' : '';
    card.append(el('div', { className: `user-feedback-status user-feedback-result${kind}`, text: s.message }));
  }
  area.replaceChildren(card);
}

/** @param {HTMLElement} area @param {ReturnType<typeof newFeedbackState>} s @param {File | null} chosen */
async function chooseScreenshot(area, s, chosen) {
  if (!chosen) {
    s.screenshotDataUrl = null;
  } else if (chosen.size > SCREENSHOT_LIMIT_BYTES) {
    // Refused before a byte of it is read.
    s.screenshotDataUrl = null;
    s.message = SCREENSHOT_TOO_LARGE;
  } else {
    try {
      s.screenshotDataUrl = await readAsDataUrl(chosen);
      s.message = null;
    } catch {
      s.screenshotDataUrl = null;
      s.message = 'Failed to read screenshot.';
    }
  }
  drawFeedbackCard(area, s);
}

/** @param {HTMLElement} area @param {ReturnType<typeof newFeedbackState>} s */
async function sendFeedback(area, s) {
  const text = /** @type {HTMLTextAreaElement | null} */ (area.querySelector('#user-feedback-message'));
  const checkbox = /** @type {HTMLInputElement | null} */ (area.querySelector('#user-feedback-include-association'));
  const message = text ? text.value.trim() : '';
  const linked = checkbox ? checkbox.checked : s.includeAssociation !== false;
  s.state = 'sending';
  s.message = null;
  s.text = message;
  drawFeedbackCard(area, s);
  try {
    const answer = await invoke('send_user_feedback', {
      feedback: { message, screenshot_data: s.screenshotDataUrl ?? null, associated_event_id: linked ? s.lastEventId : null },
    });
    s.state = answer?.sent === true ? 'success' : 'failure';
    if (s.state === 'success') s.text = '';
    s.message = answer?.message ? String(answer.message) : s.state === 'success' ? 'Feedback sent.' : 'Feedback failed.';
  } catch (error) {
    s.state = 'failure';
    s.message = feedbackFailureMessage(errorText(error));
  }
  showStatusLine(s.message);
  await loadReportingStatus(s);
  await loadLastEventId(s);
  drawFeedbackCard(area, s);
}

/** @param {HTMLElement} area */
export async function refreshFeedbackCard(area) {
  const s = controllerFor(feedbackCards, area, newFeedbackState);
  await loadReportingStatus(s);
  await loadLastEventId(s);
  drawFeedbackCard(area, s);
}
