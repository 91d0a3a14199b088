// @ts-check
// Online recovery after a runtime payload failure: the probe that the failing
// start-up run asks, the recovery block under the error panel that shows
// what it found, and its two fixes with their progress bar.

import { invoke, updater } from './host.js';
import { errorText, formatByteProgress, hide, show, withTimeout } from './util.js';
import { isNewerShellUpdate } from './versions.js';

const RUNTIME_PAYLOAD_FAILURE_PHRASES = [
  'no runtime payload is available',
  'failed to extract',
  'failed to unpack',
  'failed to activate staged payload directory',
  'failed to open payload archive',
  'failed to read payload archive',
];

export function isRuntimePayloadFailure(text) {
  const lowered = String(text ?? '').toLowerCase();
  return RUNTIME_PAYLOAD_FAILURE_PHRASES.some((phrase) => lowered.includes(phrase));
}

/** @typedef {{ shellFixVersion: string | null, shellUpdate: object | null, payloadFixVersion: string | null }} RecoveryProbe */

// The probe shown last as recovery options, or null.
/** @type {RecoveryProbe | null} */
let currentProbe = null;

export function getCurrentProbe() {
  return currentProbe;
}

// Asks the self-update facility for a newer shell, then the shell for a
// repaired payload, one after the other. Never rejects: a failed question
// only removes its fix from the offer.
export async function probeOnlineRecovery(info) {
  /** @type {{ shellFixVersion: string | null, shellUpdate: object | null, payloadFixVersion: string | null }} */
  const probe = { shellFixVersion: null, shellUpdate: null, payloadFixVersion: null };
  const recovery = info?.startup_recovery ?? {};

  try {
    const facility = updater();
    const update = facility ? await facility.check({ timeout: 5000 }) : null;
    if (
      update &&
      isNewerShellUpdate(
        recovery.current_shell_version,
        update.version,
        recovery.last_auto_attempted_shell_update_version,
      )
    ) {
      probe.shellFixVersion = update.version ?? null;
      probe.shellUpdate = update;
    }
  } catch (error) {
    console.warn('Startup shell recovery probe failed', error);
  }

  try {
    const answer = await invoke('probe_online_payload_repair');
    if (answer && answer.available === true && answer.payload_version) {
      probe.payloadFixVersion = String(answer.payload_version);
    }
  } catch (error) {
    console.warn('Startup payload recovery probe failed', error);
  }

  return probe;
}

function recoveryElements() {
  return {
    actions: document.getElementById('recovery-actions'),
    status: document.getElementById('recovery-status'),
    shellFix: document.getElementById('btn-download-shell-fix'),
    payloadFix: document.getElementById('btn-download-payload-fix'),
    progress: document.getElementById('recovery-progress'),
  };
}

/** @param {RecoveryProbe} probe */
export function showRecoveryOptions(probe) {
  currentProbe = probe;
  const el = recoveryElements();
  if (!el.actions || !el.status) return;
  const sentences = [];
  if (probe.shellFixVersion) {
    sentences.push(`A repair update ${probe.shellFixVersion} is available.`);
    show(el.shellFix);
  }
  if (probe.payloadFixVersion) {
    sentences.push(`An alternate repair ${probe.payloadFixVersion} is available.`);
    show(el.payloadFix);
  }
  if (sentences.length > 0) {
    // Versions come from outside the page: plain text only.
    el.status.textContent = sentences.join(' ');
    show(el.actions);
  }
}

export function hideRecoveryElements() {
  const el = recoveryElements();
  hide(el.actions);
  hide(el.shellFix);
  hide(el.payloadFix);
  hide(el.progress);
}

export function hideRecoveryOptions() {
  currentProbe = null;
  hideRecoveryElements();
}

export const SHELL_FIX_TIMEOUT_MS = 600000;
export const PAYLOAD_FIX_TIMEOUT_MS = 300000;
const INDETERMINATE = 'recovery-progress-indeterminate';

function progressElements() {
  return {
    progress: document.getElementById('recovery-progress'),
    fill: document.getElementById('recovery-progress-fill'),
    label: document.getElementById('recovery-progress-label'),
  };
}

/** @param {number} done @param {number} total */
export function showRecoveryProgress(done, total) {
  const { progress, fill, label } = progressElements();
  if (!progress || !fill || !label) return;
  show(progress);
  const percent = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
  fill.style.width = `${percent}%`;
  label.textContent = formatByteProgress(done, total);
}

/** @param {string} text */
function setRecoveryStatus(text) {
  const status = document.getElementById('recovery-status');
  if (status) status.textContent = text;
}

/** @param {boolean} disabled */
function setFixButtonsDisabled(disabled) {
  for (const id of ['btn-download-shell-fix', 'btn-download-payload-fix']) {
    const node = /** @type {HTMLButtonElement | null} */ (document.getElementById(id));
    if (node) node.disabled = disabled;
  }
}

// Downloads and installs the newer shell, marks it pending and restarts.
// It is marked as attempted before any byte is fetched, so the next start
// does not restart into it on its own once more.
export async function downloadShellFix() {
  const probe = currentProbe;
  if (!probe || !probe.shellUpdate) return;
  setFixButtonsDisabled(true);
  const version = probe.shellFixVersion ?? '';
  setRecoveryStatus(`Downloading repair update ${version}...`);
  try {
    await invoke('mark_auto_attempted_shell_update', { version });
    let total = 0;
    let received = 0;
    /** @param {any} event */
    const onEvent = (event) => {
      if (event?.event === 'Started') {
        const length = Number(event.data?.contentLength ?? 0);
        if (length > 0) total = length;
      } else if (event?.event === 'Progress') {
        received += Number(event.data?.chunkLength ?? 0);
        showRecoveryProgress(received, total);
      } else if (event?.event === 'Finished') {
        showRecoveryProgress(total, total);
      }
    };
    const update = /** @type {any} */ (probe.shellUpdate);
    await withTimeout(
      Promise.resolve().then(() => update.downloadAndInstall(onEvent)),
      SHELL_FIX_TIMEOUT_MS,
      'Repair update download timed out after 10 minutes.',
    );
    await invoke('mark_pending_shell_update', { version });
    setRecoveryStatus(`Repair update ${version} downloaded. Restarting...`);
    await invoke('restart_app');
  } catch (error) {
    setRecoveryStatus(`Repair update failed: ${errorText(error)}`);
    setFixButtonsDisabled(false);
  }
}

// Has the shell download and activate the repaired payload, then runs the
// start-up again.
/** @param {() => Promise<unknown>} runStartup */
export async function downloadPayloadFix(runStartup) {
  setFixButtonsDisabled(true);
  setRecoveryStatus(`Downloading alternate repair ${currentProbe?.payloadFixVersion ?? ''}... This may take several minutes.`);
  const { progress, fill, label } = progressElements();
  if (progress && fill && label) {
    show(progress);
    fill.style.width = '0%';
    fill.classList.add(INDETERMINATE);
    label.textContent = 'Downloading...';
  }
  try {
    await withTimeout(invoke('execute_online_payload_repair'), PAYLOAD_FIX_TIMEOUT_MS, 'Payload download timed out after 5 minutes.');
  } catch (error) {
    fill?.classList.remove(INDETERMINATE);
    setRecoveryStatus(`Alternate repair failed: ${errorText(error)}`);
    setFixButtonsDisabled(false);
    return;
  }
  fill?.classList.remove(INDETERMINATE);
  if (fill) fill.style.width = '100%';
  setRecoveryStatus('Alternate repair downloaded. Retrying startup...');
  hideRecoveryElements();
  setFixButtonsDisabled(false);
  await runStartup();
}
