// @ts-check
// The page's one start-up flow and the operations that start its runs.

import { invoke, listen } from './host.js';
import { runBackgroundUpdates } from './background_updates.js';
import { loadWebUi } from './bridge.js';
import { maybePromptForIssueReportingConsent } from './consent.js';
import { hideError, showError } from './error_panel.js';
import { hideRecoveryOptions, probeOnlineRecovery, showRecoveryOptions } from './recovery.js';
import { baseSteps, renderSteps, setStatus } from './steps.js';
import { createStartupFlow } from './startup_flow.js';
import { errorText, refs, show, showScreen } from './util.js';
import { isNewerShellUpdate } from './versions.js';

export const BACKGROUND_UPDATE_DELAY_MS = 2000;

// Restarts the application instead of starting the services when a
// downloaded shell update is newer and has not been tried automatically yet.
export async function maybeAutoApplyLocalShellUpdate(info) {
  const recovery = info?.startup_recovery ?? {};
  if (
    !isNewerShellUpdate(
      recovery.current_shell_version,
      recovery.pending_shell_update_version,
      recovery.last_auto_attempted_shell_update_version,
    )
  ) {
    return false;
  }
  const pending = recovery.pending_shell_update_version;
  setStatus(`Applying downloaded repair update ${pending}...`);
  await invoke('mark_auto_attempted_shell_update', { version: pending });
  await invoke('restart_app');
  return true;
}

export const startupFlow = createStartupFlow({
  baseSteps: baseSteps(),
  listen,
  getStartupInfo: () => invoke('get_startup_info'),
  maybeAutoApplyLocalShellUpdate,
  maybePromptForIssueReportingConsent,
  startServices: () => invoke('start_services'),
  onHealthy: () => {
    setTimeout(() => {
      runBackgroundUpdates({ restartServicesAndRerun });
    }, BACKGROUND_UPDATE_DELAY_MS);
  },
  onReady: () => loadWebUi(),
  probeOnlineRecovery,
  view: { renderSteps, setStatus, showError, hideError, showRecoveryOptions, hideRecoveryOptions },
});

export function runStartup() {
  return startupFlow.run();
}

export async function restartServicesAndRerun() {
  try {
    await invoke('restart_services');
  } catch (error) {
    if (refs.exportStatus) {
      refs.exportStatus.textContent = `Restart failed: ${errorText(error)}`;
      show(refs.exportStatus);
    }
    return;
  }
  showScreen('startup-screen');
  runStartup();
}
