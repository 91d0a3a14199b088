// @ts-check
// Background updates after the services first report healthy: the runtime
// payload check (the shell downloads and activates a newer payload), then a
// newer shell downloaded and installed without a question. Each success is
// announced by a toast. One pass at a time; a pass that comes while another
// runs is dropped.

import { installShellUpdate, markShellUpdateReady } from './app_update.js';
import { diagnosticsShown, refreshDiagnostics } from './diagnostics_state.js';
import { invoke, updater } from './host.js';
import { showShellUpdateToast, showUpdateToast } from './toasts.js';
import { withTimeout } from './util.js';

export const BACKGROUND_DOWNLOAD_TIMEOUT_MS = 600000;

let running = false;

export function backgroundUpdatesRunning() {
  return running;
}

/** @param {unknown} value */
const present = (value) => value !== null && value !== undefined && String(value) !== '';

/**
 * @param {{ restartServicesAndRerun: () => Promise<void> }} actions
 */
export async function runBackgroundUpdates(actions) {
  if (running) return;
  running = true;
  try {
    try {
      const state = await invoke('check_runtime_payload_updates');
      if (state?.status === 'updated') {
        const version = present(state.latest_payload_version)
          ? state.latest_payload_version
          : present(state.active_payload_version)
            ? state.active_payload_version
            : 'new version';
        showUpdateToast(String(version), () => actions.restartServicesAndRerun());
      }
    } catch {
      // The shell records its own failures of the check.
    }

    try {
      const facility = updater();
      const update = facility ? await facility.check() : null;
      if (update) {
        await withTimeout(installShellUpdate(update), BACKGROUND_DOWNLOAD_TIMEOUT_MS, 'Background shell download timed out');
        await invoke('mark_pending_shell_update', { version: update.version ?? null });
        if (diagnosticsShown()) await refreshDiagnostics();
        markShellUpdateReady(update);
        showShellUpdateToast(present(update.version) ? String(update.version) : 'new version', () => {
          invoke('restart_app').catch(() => {});
        });
      }
    } catch (error) {
      console.warn('Background shell update download failed', error);
    }
  } finally {
    running = false;
  }
}
