// @ts-check
// The consent dialog for optional issue reporting and the prompt that the
// start-up flow shows once, before any service is started.

import { invoke } from './host.js';

const DEFAULTS = {
  title: 'Help Improve QUILLMARK',
  body: 'Would you like to share anonymous diagnostics to help us improve the app?',
  acceptLabel: 'Yes, Share Diagnostics',
};

const FEATURES = [
  '✓ Shell and payload version info',
  '✓ Service status when errors occur',
  '✓ Scrubbed error excerpts (no personal data)',
];

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {{ id?: string, className?: string, text?: string }} [attributes]
 * @returns {HTMLElementTagNameMap[K]}
 */
function element(tag, { id, className, text } = {}) {
  const node = document.createElement(tag);
  if (id) node.id = id;
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Shows the dialog and settles with "enabled", "disabled" or "deferred".
// A newer dialog replaces an open one; the replaced one never answers.
export function showConsentModal(options = {}) {
  const texts = { ...DEFAULTS };
  for (const key of Object.keys(DEFAULTS)) {
    if (typeof options[key] === 'string') texts[key] = options[key];
  }
  document.getElementById('consent-modal')?.remove();

  return new Promise((resolve) => {
    const overlay = element('div', { id: 'consent-modal', className: 'modal-overlay consent-modal' });
    const dialog = element('div', { className: 'modal-dialog' });

    const header = element('div', { className: 'modal-header' });
    const close = element('button', { id: 'consent-modal-close', className: 'modal-close', text: '×' });
    close.type = 'button';
    header.append(element('h2', { text: texts.title }), close);

    const body = element('div', { className: 'modal-body' });
    const features = element('div', { className: 'consent-features' });
    const list = element('ul');
    for (const feature of FEATURES) list.append(element('li', { text: feature }));
    features.append(list);
    const note = element('p', { text: 'You can change this anytime in Settings or Diagnostics.' });
    note.style.fontSize = '0.85rem';
    body.append(element('div', { className: 'consent-icon', text: '📊' }), element('p', { text: texts.body }), features, note);

    const footer = element('div', { className: 'modal-footer' });
    const defer = element('button', { id: 'consent-modal-defer', className: 'btn btn-secondary', text: 'Not now' });
    const disable = element('button', { id: 'consent-modal-disable', className: 'btn btn-secondary', text: 'Keep off' });
    const accept = element('button', { id: 'consent-modal-accept', className: 'btn btn-primary', text: texts.acceptLabel });
    for (const button of [defer, disable, accept]) button.type = 'button';
    footer.append(defer, disable, accept);

    dialog.append(header, body, footer);
    overlay.append(dialog);

    const answer = (choice) => () => {
      overlay.remove();
      resolve(choice);
    };
    close.addEventListener('click', answer('deferred'));
    defer.addEventListener('click', answer('deferred'));
    disable.addEventListener('click', answer('disabled'));
    accept.addEventListener('click', answer('enabled'));

    document.body.append(overlay);
  });
}

// Storing the choice never fails the caller.
export async function storeIssueReportingConsent(enabled) {
  try {
    await invoke('set_issue_reporting_consent', { enabled });
  } catch (error) {
    console.error('Failed to set issue reporting consent:', error);
  }
}

export async function readConsentPromptState() {
  try {
    return await invoke('get_issue_reporting_prompt_state');
  } catch {
    return null;
  }
}

// Asks once: nothing happens when the state cannot be read or the prompt was
// already completed; "Not now" stores nothing so the dialog comes back next run.
export async function maybePromptForIssueReportingConsent() {
  const state = await readConsentPromptState();
  if (!state || state.prompt_completed === true) return;
  const choice = await showConsentModal();
  if (choice === 'enabled') await storeIssueReportingConsent(true);
  else if (choice === 'disabled') await storeIssueReportingConsent(false);
}
