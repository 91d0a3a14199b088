// @ts-check
// The start-up screen's error panel and its buttons.

import { invoke } from './host.js';
import { errorText, escapeHtml, hide, refs, show } from './util.js';
import { readConsentPromptState, showConsentModal, storeIssueReportingConsent } from './consent.js';
import { hideRecoveryElements } from './recovery.js';

export function showReportStatus(text) {
  const status = refs.errorReportStatus;
  if (!status) return;
  status.textContent = text;
  show(status);
}

export function hideReportStatus() {
  const status = refs.errorReportStatus;
  if (!status) return;
  status.textContent = '';
  hide(status);
}

export function showError(model) {
  const {
    startupError,
    errorTitle,
    errorMessage,
    errorRecommendations,
    errorRawMessage,
    errorDetailsSummary,
    errorLog,
  } = refs;
  if (
    !startupError ||
    !errorTitle ||
    !errorMessage ||
    !errorRecommendations ||
    !errorRawMessage ||
    !errorDetailsSummary ||
    !errorLog
  ) {
    return;
  }
  errorTitle.textContent = model.title;
  errorMessage.textContent = model.summary;
  errorRecommendations.innerHTML = model.recommendations
    .map((recommendation) => `<li>${escapeHtml(recommendation)}</li>`)
    .join('');
  errorDetailsSummary.textContent = model.detailsTitle;
  // The raw message and the log carry the shell's own texts: never markup.
  errorRawMessage.textContent = model.rawMessage;
  if (model.rawMessage.trim() === '') hide(errorRawMessage);
  else show(errorRawMessage);
  errorLog.textContent = model.details ?? '';
  hideReportStatus();
  show(startupError);
}

export function hideError() {
  hide(refs.startupError);
  if (refs.errorRecommendations) refs.errorRecommendations.replaceChildren();
  hide(refs.errorRawMessage);
  hideReportStatus();
  hideRecoveryElements();
}

// Whether the user agrees to a report now. Shows the consent dialog when the
// prompt was never completed; reports its reason on the status line when not.
async function ensureReportConsent() {
  const state = await readConsentPromptState();
  if (state && state.prompt_completed === false) {
    const choice = await showConsentModal({
      title: 'Share a startup error report?',
      body: 'QUILLMARK can only send this startup report if you opt in to optional issue reporting first.',
      acceptLabel: 'Share and Send Report',
    });
    if (choice === 'enabled') {
      await storeIssueReportingConsent(true);
      return true;
    }
    if (choice === 'disabled') {
      await storeIssueReportingConsent(false);
      showReportStatus('Optional issue reporting stays off. No report was sent.');
      return false;
    }
    showReportStatus('No report was sent.');
    return false;
  }

  let consent;
  if (state) {
    consent = state.consent_enabled;
  } else {
    try {
      consent = await invoke('get_issue_reporting_consent');
    } catch {
      // Neither the prompt state nor the consent could be read: send nothing, say nothing.
      return false;
    }
  }
  if (consent !== true) {
    showReportStatus('Optional issue reporting is off. Turn it on in Settings or Diagnostics to send a report.');
    return false;
  }
  return true;
}

export async function sendErrorReport() {
  try {
    if (!(await ensureReportConsent())) return;
    showReportStatus('Sending error report...');
    const result = await invoke('send_diagnostics_now');
    const message = result && typeof result.message === 'string' ? result.message : '';
    if (message !== '') {
      showReportStatus(message);
    } else if (result && result.sent === true) {
      showReportStatus(`Error report sent (${result.report_id}).`);
    } else if (result && result.queued === true) {
      showReportStatus(`Error report queued (${result.report_id}).`);
    } else {
      showReportStatus('Error report failed.');
    }
  } catch (error) {
    showReportStatus(`Error report failed: ${errorText(error)}`);
  }
}

export async function openDownloadPage() {
  try {
    await invoke('open_download_page');
  } catch (error) {
    showReportStatus(`Could not open download page: ${errorText(error)}`);
  }
}
