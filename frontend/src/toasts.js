// @ts-check
// The toasts at the bottom of the window: a downloaded runtime payload
// update, a downloaded shell update, and a service that stopped. One toast
// of each kind at a time; each goes away by itself after its lifetime.

import { button, el } from './dom.js';

export const UPDATE_TOAST_LIFETIME_MS = 60000;
export const CRASH_TOAST_LIFETIME_MS = 30000;

/**
 * @param {{ id: string, kind: 'update' | 'crash', icon: string, message: string,
 *   restartId: string, dismissId: string, lifetimeMs: number, onRestart: () => unknown }} options
 */
function showToast(options) {
  document.getElementById(options.id)?.remove();
  const prefix = options.kind === 'crash' ? 'crash-toast' : 'update-toast';
  const restart = button(options.restartId, 'Restart', `${prefix}-action`);
  const dismiss = button(options.dismissId, '✕', `${prefix}-dismiss`);
  const toast = el('div', { id: options.id, className: prefix, attrs: { role: 'status' } }, [
    el('div', { className: `${prefix}-content` }, [
      el('span', { className: `${prefix}-icon`, text: options.icon }),
      // The version in the message comes from a remote release: text only.
      el('span', { className: `${prefix}-message`, text: options.message }),
      restart,
      dismiss,
    ]),
  ]);
  dismiss.addEventListener('click', () => toast.remove());
  restart.addEventListener('click', () => {
    toast.remove();
    options.onRestart();
  });
  document.body.append(toast);
  // Removes this toast only: a newer one of the same kind is another element.
  setTimeout(() => toast.remove(), options.lifetimeMs);
  return toast;
}

/** @param {string} version @param {() => unknown} onRestart */
export function showUpdateToast(version, onRestart) {
  return showToast({
    id: 'update-toast',
    kind: 'update',
    icon: '🎉',
    message: `Update ${version} downloaded. Restart to apply.`,
    restartId: 'update-restart-btn',
    dismissId: 'update-dismiss-btn',
    lifetimeMs: UPDATE_TOAST_LIFETIME_MS,
    onRestart,
  });
}

/** @param {string} version @param {() => unknown} onRestart */
export function showShellUpdateToast(version, onRestart) {
  return showToast({
    id: 'shell-update-toast',
    kind: 'update',
    icon: '⬆',
    message: `App update ${version} downloaded. Restart to apply.`,
    restartId: 'shell-update-open-btn',
    dismissId: 'shell-update-dismiss-btn',
    lifetimeMs: UPDATE_TOAST_LIFETIME_MS,
    onRestart,
  });
}

/** @param {unknown} service @param {unknown} exitCode @param {unknown} wasBusy */
export function crashMessage(service, exitCode, wasBusy) {
  let message = `${service} service stopped unexpectedly`;
  if (exitCode !== null && exitCode !== undefined) message += ` (exit code ${exitCode})`;
  message += '.';
  if (wasBusy === true) message += ' An analysis may have been interrupted — you can retry from the jam page.';
  return message;
}

/** @param {unknown} service @param {unknown} exitCode @param {unknown} wasBusy @param {() => unknown} onRestart */
export function showCrashToast(service, exitCode, wasBusy, onRestart) {
  return showToast({
    id: 'crash-toast',
    kind: 'crash',
    icon: '⚠',
    message: crashMessage(service, exitCode, wasBusy),
    restartId: 'crash-restart-btn',
    dismissId: 'crash-dismiss-btn',
    lifetimeMs: CRASH_TOAST_LIFETIME_MS,
    onRestart,
  });
}
