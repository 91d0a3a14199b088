// Diagnostics snapshots as the shell answers get_diagnostics, and the
// opening of the diagnostics screen on a page whose clock stands still.

import { openPage, waitForCall, emit } from './harness.mjs';

export function snapshot(overrides = {}) {
  const base = {
    app_version: '0.2.9',
    analysis: { name: 'analysis', status: 'Healthy', port: 8781, pid: 4101, detail: null },
    control_plane: { name: 'control-plane', status: 'Healthy', port: 8782, pid: 4102, detail: null },
    web: { name: 'web', status: 'Healthy', port: 3001, pid: 4103, detail: null },
    issue_reporting: { consent_enabled: false, reporter_active: false, message: 'Issue reporting is off.' },
    mir: {
      beat_this: { name: 'Beat This', status: 'Present', backend: 'cpu', detail: null },
      librosa: { name: 'Librosa', status: 'Missing', backend: null, detail: 'pip install librosa' },
    },
    app_update: {
      current_version: '0.2.9',
      target_version: null,
      status: 'up_to_date',
      detail: 'Version 0.2.9 is up to date.',
      restart_required: false,
      last_checked_unix_seconds: null,
      retry_startup_recovery_available: false,
      technical_details: {
        running_shell_version: '0.2.9',
        running_runtime_version: '1.0.0',
        downloaded_shell_version: null,
        downloaded_runtime_version: null,
        runtime_manifest_source: null,
      },
    },
    runtime_updates: { status: 'up_to_date' },
    shell_updates: { status: 'idle', current_version: '0.2.9', pending_version: null, detail: null },
    storage: {
      total_bytes: 3 * 1048576 + 2048,
      items: [
        { key: 'analysis_artifacts', label: 'Analysis artifacts', size_bytes: 1048576, detail: 'Proxies, waveforms and peaks.', cleanup: 'Regenerated on demand.', path: '/home/user/.local/share/marrowby/artifacts/jams' },
        { key: 'database', label: 'Database', size_bytes: 2097152, detail: 'Jams, ratings and tags.', cleanup: 'Reset deletes all jam data.', path: '/home/user/.local/share/marrowby/db' },
        { key: 'logs', label: 'Logs', size_bytes: 2048, detail: 'Service logs.', cleanup: 'Safe to clear.', path: '/home/user/.local/share/marrowby/logs' },
      ],
    },
    kpis: null,
    config: { reelhall_home: '/home/user/.local/share/marrowby', analysis_port: 8781, control_plane_port: 1, web_port: 3001 },
  };
  return { ...base, ...overrides };
}

// Opens the page with its clock paused and shows the diagnostics screen
// from the window menu; waits for the first snapshot's cards (or, with
// `waitFor` false, only for the first get_diagnostics call).
export async function openDiagnostics(t, { snap = snapshot(), waitFor = true, ...options } = {}) {
  const opened = await openPage(t, {
    clock: true,
    ...options,
    initScript: [countStorageDraws, options.initScript ?? []].flat(),
    // A test that makes get_diagnostics fail gives it no answer.
    answers: { ...(options.failures?.get_diagnostics ? {} : { get_diagnostics: snap }), ...(options.answers ?? {}) },
  });
  await opened.page.waitForFunction(() => window.__mock.listenerCount('marrowby://open-diagnostics') === 1);
  await emit(opened.page, 'marrowby://open-diagnostics', null);
  await waitForCall(opened.page, 'get_diagnostics');
  if (waitFor) await waitForLoads(opened.page, 1);
  return opened;
}

// Counts the loads that drew their cards: the storage card is the last card
// each successful load draws (the placeholders are not counted).
function countStorageDraws() {
  window.__storageDraws = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const area = document.getElementById('storage-card');
    if (!area) return;
    new MutationObserver(() => {
      if (area.querySelector('.storage-grid')) window.__storageDraws += 1;
    }).observe(area, { childList: true });
  });
}

export async function waitForLoads(page, count) {
  await page.waitForFunction((n) => window.__storageDraws >= n, count);
}

export async function statusLine(page) {
  return page.$eval('#export-status', (node) => (node.classList.contains('hidden') ? null : node.textContent));
}
