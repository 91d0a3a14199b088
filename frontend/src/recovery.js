// @ts-check
// Online recovery after a runtime payload failure: the probe that the failing
// start-up run asks, and the recovery block under the error panel that shows
// what it found.

import { invoke, updater } from './host.js';
import { hide, show } from './util.js';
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

// The probe shown last as recovery options, or null.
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
