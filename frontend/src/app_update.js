// @ts-check
// The diagnostics screen's app update card and the header's version line:
// the page's app update state, the pending shell update, the card model that
// merges them with the snapshot, and the card's actions.
//
// One check and one download at a time: a check asked for while one runs
// joins it, and a download of an update that is already downloading (from
// the card or from the background updates) joins that download instead of
// fetching and installing the same update a second time.

import { badge, button, card, el } from './dom.js';
import { getLastSnapshot, refreshDiagnostics, showStatusLine } from './diagnostics_state.js';
import { invoke, updater } from './host.js';
import { errorText, refs, withTimeout } from './util.js';

export const SHELL_CHECK_TIMEOUT_MS = 15000;
const SHELL_CHECK_TIMEOUT_MESSAGE = 'Update check timed out after 15 seconds. Please check your connection.';
const NO_RELEASE_PHRASE = 'Could not fetch a valid release JSON';
const EMPTY_FILES_PHRASE = 'size_bytes=0';
const EMPTY_FILES_MESSAGE = 'Some downloaded files are empty. Please check your connection and try again.';
const BLOCKED_MESSAGE = 'A repair update was already tried once. Retry startup recovery to try again.';
const NOTHING_TO_DOWNLOAD = 'No update is ready to download. Check for updates first.';

/**
 * @typedef {{ kind: 'checking' } | { kind: 'downloading' }
 *   | { kind: 'update_available', currentVersion: string, latestVersion: string, notes: string }
 *   | { kind: 'ready', currentVersion: string, latestVersion: string }
 *   | { kind: 'error', message: string }} AppUpdateState
 */

/** @type {AppUpdateState | null} */
let appUpdateState = null;
/** @type {any} */
let pendingShellUpdate = null;

export function getAppUpdateState() {
  return appUpdateState;
}

/** @param {AppUpdateState | null} state */
export function setAppUpdateState(state) {
  appUpdateState = state;
}

export function getPendingShellUpdate() {
  return pendingShellUpdate;
}

const BADGE_LABELS = {
  up_to_date: 'Up to date',
  checking: 'Checking',
  update_available: 'Update available',
  downloading: 'Downloading',
  ready: 'Ready',
  attention_needed: 'Attention needed',
};

/** @param {string} status */
export function badgeLabel(status) {
  return Object.hasOwn(BADGE_LABELS, status) ? BADGE_LABELS[/** @type {keyof typeof BADGE_LABELS} */ (status)] : 'Up to date';
}

/** @param {unknown} value */
const present = (value) => value !== null && value !== undefined && String(value) !== '';

// The state a snapshot's shell_updates section gives, or null.
/** @param {any} snapshot @returns {AppUpdateState | null} */
export function shellUpdateStateFromSnapshot(snapshot) {
  const section = snapshot?.shell_updates;
  if (section?.status === 'ready') {
    return { kind: 'ready', currentVersion: String(section.current_version ?? ''), latestVersion: String(section.pending_version ?? '') };
  }
  if (section?.status === 'blocked') {
    return { kind: 'error', message: present(section.detail) ? String(section.detail) : BLOCKED_MESSAGE };
  }
  return null;
}

// Step 2 of every diagnostics load: what the shell reports wins; a state
// that only this page knows about survives while it is still in motion.
/** @param {any} snapshot */
export function takeShellUpdateState(snapshot) {
  const fromShell = shellUpdateStateFromSnapshot(snapshot);
  if (fromShell) appUpdateState = fromShell;
  else if (!appUpdateState || !['checking', 'downloading', 'update_available'].includes(appUpdateState.kind)) appUpdateState = null;
}

/**
 * @param {any} snapshot
 * @param {AppUpdateState | null} state
 */
export function appUpdateModel(snapshot, state) {
  const info = snapshot?.app_update ?? {};
  const current = present(info.current_version) ? String(info.current_version) : present(snapshot?.app_version) ? String(snapshot.app_version) : 'unknown';
  /** @type {string | null} */
  let target = present(info.target_version) ? String(info.target_version) : null;
  let status = present(info.status) ? String(info.status) : 'up_to_date';
  let detail = present(info.detail) ? String(info.detail) : `Version ${current} is up to date.`;
  let restartRequired = info.restart_required === true;

  if (state) {
    const stateTarget = 'latestVersion' in state && state.latestVersion !== '' ? state.latestVersion : target;
    switch (state.kind) {
      case 'checking':
        status = 'checking';
        detail = 'Checking for updates...';
        break;
      case 'update_available':
        status = 'update_available';
        target = stateTarget;
        detail = target ? `Version ${target} is available. Download it when you are ready.` : 'An update is available.';
        break;
      case 'downloading':
        status = 'downloading';
        detail = target ? `Version ${target} is downloading in the background.` : 'Downloading update...';
        break;
      case 'ready':
        status = 'ready';
        target = stateTarget;
        restartRequired = true;
        detail = target ? `Version ${target} is ready. Restart to apply.` : 'Update downloaded. Restart to apply.';
        break;
      case 'error':
        if (status !== 'ready') {
          status = 'attention_needed';
          if (state.message !== '') detail = state.message;
        }
        break;
    }
  }

  return {
    currentVersion: current,
    targetVersion: target,
    status,
    badgeLabel: badgeLabel(status),
    detail,
    restartRequired,
    canDownload: state?.kind === 'update_available',
    canRestart: restartRequired,
    canRetry: status === 'attention_needed',
    canRetryStartupRecovery: snapshot?.app_update?.retry_startup_recovery_available === true,
  };
}

/** @param {string} label @param {string} value */
function detailRow(label, value) {
  return el('div', { className: 'card-row' }, [el('span', { className: 'muted', text: `${label}:` }), el('span', { text: value })]);
}

/** @param {any} snapshot */
function technicalDetails(snapshot) {
  const technical = snapshot?.app_update?.technical_details ?? {};
  const checked = snapshot?.app_update?.last_checked_unix_seconds;
  const rows = [
    detailRow('Running shell', present(technical.running_shell_version) ? String(technical.running_shell_version) : present(snapshot?.app_version) ? String(snapshot.app_version) : 'unknown'),
    detailRow('Running runtime', present(technical.running_runtime_version) ? String(technical.running_runtime_version) : 'unknown'),
    detailRow('Last checked', typeof checked === 'number' ? new Date(checked * 1000).toLocaleString() : 'Not checked yet'),
  ];
  if (present(technical.downloaded_shell_version)) rows.push(detailRow('Downloaded shell', String(technical.downloaded_shell_version)));
  if (present(technical.downloaded_runtime_version)) rows.push(detailRow('Downloaded runtime', String(technical.downloaded_runtime_version)));
  if (present(technical.runtime_manifest_source)) rows.push(detailRow('Runtime source', String(technical.runtime_manifest_source)));
  return el('details', { className: 'app-update-technical' }, [el('summary', { text: 'Technical details' }), ...rows]);
}

/** @param {HTMLElement} area @param {any} snapshot */
export function renderAppUpdateCard(area, snapshot) {
  const model = appUpdateModel(snapshot, appUpdateState);
  const box = card('App Update', badge(model.status, model.badgeLabel), 'app-update-card');
  box.append(detailRow('Current version', model.currentVersion));
  if (model.targetVersion) box.append(detailRow('Target version', model.targetVersion));
  box.append(el('p', { className: 'card-detail app-update-detail', text: model.detail }), technicalDetails(snapshot));

  const actions = el('div', { className: 'card-actions' });
  const add = (id, text, action, primary = false) => {
    const node = button(id, text, primary ? 'btn btn-primary' : 'btn btn-secondary');
    node.addEventListener('click', () => {
      action();
    });
    actions.append(node);
  };
  add('btn-version-check-all', 'Check for updates', checkForUpdates);
  if (model.canDownload) add('btn-app-update-download', 'Download update', downloadUpdate, true);
  if (model.canRestart) add('btn-app-update-restart', 'Restart to update', restartToUpdate, true);
  if (model.canRetry) add('btn-app-update-retry', 'Retry update', checkForUpdates);
  if (model.canRetryStartupRecovery) add('btn-retry-startup-recovery', 'Retry startup recovery', retryStartupRecovery);
  box.append(actions);
  area.replaceChildren(box);
}

/** @param {HTMLElement} line @param {any} snapshot */
export function renderVersionInfo(line, snapshot) {
  const model = appUpdateModel(snapshot, appUpdateState);
  const second = model.status === 'ready' && model.targetVersion ? ['Ready to update', model.targetVersion] : ['Status', model.badgeLabel];
  line.replaceChildren(
    el('span', { className: 'version-info-item', text: `Current version: ${model.currentVersion}` }),
    el('span', { className: 'version-info-item', text: `${second[0]}: ${second[1]}` }),
  );
}

// Redraws the card and the header line after a change outside a load;
// nothing is drawn before the first snapshot.
export function redrawAppUpdate() {
  const snapshot = getLastSnapshot();
  if (!snapshot) return;
  if (refs.versionCard) renderAppUpdateCard(refs.versionCard, snapshot);
  if (refs.versionInfo) renderVersionInfo(refs.versionInfo, snapshot);
}

/** @type {{ version: unknown, promise: Promise<void> } | null} */
let downloadInFlight = null;

// Downloads and installs a shell update; a request for the update that is
// already downloading joins that download.
/** @param {any} update @param {((event: any) => void) | undefined} [onEvent] */
export function installShellUpdate(update, onEvent) {
  if (downloadInFlight && downloadInFlight.version === (update?.version ?? null)) return downloadInFlight.promise;
  const entry = {
    version: update?.version ?? null,
    promise: Promise.resolve()
      .then(() => update.downloadAndInstall(onEvent))
      .then(() => undefined)
      .finally(() => {
        if (downloadInFlight === entry) downloadInFlight = null;
      }),
  };
  downloadInFlight = entry;
  return entry.promise;
}

// The facility's check with no options; a missing release counts as no update.
async function shellCheck() {
  const facility = updater();
  const check = (async () => {
    if (!facility) return null;
    try {
      return await facility.check();
    } catch (error) {
      if (errorText(error).includes(NO_RELEASE_PHRASE)) return null;
      throw error;
    }
  })();
  const update = await withTimeout(check, SHELL_CHECK_TIMEOUT_MS, SHELL_CHECK_TIMEOUT_MESSAGE);
  if (!update) return { update: null, state: null };
  const snapshot = getLastSnapshot();
  /** @type {AppUpdateState} */
  const state = {
    kind: 'update_available',
    currentVersion: present(update.currentVersion) ? String(update.currentVersion) : present(snapshot?.app_version) ? String(snapshot.app_version) : '',
    latestVersion: present(update.version) ? String(update.version) : '',
    notes: present(update.notes) ? String(update.notes) : '',
  };
  return { update, state };
}

/** @type {Promise<void> | null} */
let checkInFlight = null;

// "Check for updates" and "Retry update": the runtime check and the shell
// check side by side. A second press while a check runs joins it.
export function checkForUpdates() {
  if (!checkInFlight) {
    checkInFlight = runCheck().finally(() => {
      checkInFlight = null;
    });
  }
  return checkInFlight;
}

async function runCheck() {
  appUpdateState = { kind: 'checking' };
  redrawAppUpdate();
  const [runtime, shell] = await Promise.allSettled([invoke('check_runtime_payload_updates'), shellCheck()]);
  if (shell.status === 'fulfilled') {
    pendingShellUpdate = shell.value.update;
    appUpdateState = shell.value.state;
  } else {
    appUpdateState = { kind: 'error', message: errorText(shell.reason) };
  }
  if (runtime.status === 'rejected') {
    let message = errorText(runtime.reason);
    if (message.includes(EMPTY_FILES_PHRASE)) message = EMPTY_FILES_MESSAGE;
    showStatusLine(`Update check failed: ${message}`);
    if (!appUpdateState) appUpdateState = { kind: 'error', message };
    redrawAppUpdate();
    return;
  }
  const answer = runtime.value ?? {};
  const detail = present(answer.detail) ? ` ${answer.detail}` : '';
  showStatusLine(`App update ${answer.status}.${detail}`);
  await refreshDiagnostics();
  redrawAppUpdate();
}

/** @type {Promise<void> | null} */
let cardDownloadInFlight = null;

// "Download update". A second press while a download runs joins it.
export function downloadUpdate() {
  if (!cardDownloadInFlight) {
    cardDownloadInFlight = runDownload().finally(() => {
      cardDownloadInFlight = null;
    });
  }
  return cardDownloadInFlight;
}

async function runDownload() {
  const update = pendingShellUpdate;
  if (!update) {
    appUpdateState = { kind: 'error', message: NOTHING_TO_DOWNLOAD };
    redrawAppUpdate();
    return;
  }
  appUpdateState = { kind: 'downloading' };
  redrawAppUpdate();
  try {
    await installShellUpdate(update);
    await invoke('mark_pending_shell_update', { version: update.version ?? null });
    appUpdateState = {
      kind: 'ready',
      currentVersion: String(getLastSnapshot()?.app_version ?? ''),
      latestVersion: present(update.version) ? String(update.version) : '',
    };
    await refreshDiagnostics();
    if (getLastSnapshot()?.runtime_updates?.status === 'updated') {
      // A runtime payload update waits too: restart into both at once. The
      // shell does not answer a restart, so nothing waits for it.
      invoke('restart_app').catch((error) => {
        appUpdateState = { kind: 'error', message: errorText(error) };
        redrawAppUpdate();
      });
      return;
    }
    redrawAppUpdate();
  } catch (error) {
    appUpdateState = { kind: 'error', message: errorText(error) };
    redrawAppUpdate();
  }
}

function restartToUpdate() {
  invoke('restart_app').catch(() => {});
}

export async function retryStartupRecovery() {
  try {
    await invoke('clear_startup_recovery_guards');
    await invoke('restart_app');
  } catch (error) {
    showStatusLine(`Retry startup recovery failed: ${errorText(error)}`);
  }
}

// After a background download: the update is the pending one and ready.
/** @param {any} update */
export function markShellUpdateReady(update) {
  pendingShellUpdate = update;
  appUpdateState = {
    kind: 'ready',
    currentVersion: String(getLastSnapshot()?.app_version ?? ''),
    latestVersion: present(update?.version) ? String(update.version) : '',
  };
  redrawAppUpdate();
}
