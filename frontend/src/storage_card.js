// @ts-check
// The diagnostics screen's storage card with its clean-up actions, and the
// export of the diagnostics bundle with its dialog.

import { button, card, el } from './dom.js';
import { fullDiagnosticsLoad, refreshDiagnostics, showStatusLine } from './diagnostics_state.js';
import { invoke } from './host.js';
import { errorText } from './util.js';

const HIDDEN_KEYS = new Set(['other_app_files', 'other_artifacts', 'inactive_payload_cache']);
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
export const COPY_CONFIRMATION_MS = 2000;

// Binary steps, as disk usage tools count: 1536 -> "1.5 KB", 10240 -> "10 KB".
/** @param {unknown} bytes */
export function formatStorageSize(bytes) {
  let value = Number(bytes);
  if (!(value > 0)) return '0 B';
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value >= 10 || unit === 0 ? value.toFixed(0) : value.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

/** @param {unknown} freed */
const freedMegabytes = (freed) => Math.round(Number(freed ?? 0) / 1048576);

/**
 * @typedef {{ question: string, progress: string | null, command: string,
 *   success: (freed: unknown) => string, failure: string, then: 'refresh' | 'full-load' | 'nothing' }} CleanupAction
 */

/** @type {Record<string, CleanupAction>} */
export const CLEANUP_ACTIONS = {
  logs: {
    question: 'Clear logs? This deletes local service logs. Useful when logs grow large.',
    progress: 'Clearing logs...',
    command: 'cleanup_logs',
    success: (freed) => `Cleared logs (freed ${freedMegabytes(freed)} MB).`,
    failure: 'Clear logs failed',
    then: 'refresh',
  },
  analysis: {
    question:
      'Clear analysis artifacts? This deletes generated proxies/waveforms/peaks for all jams. Source audio is not touched. You can regenerate later.',
    progress: 'Clearing analysis artifacts...',
    command: 'cleanup_analysis_artifacts',
    success: (freed) => `Cleared analysis artifacts (freed ${freedMegabytes(freed)} MB).`,
    failure: 'Clear analysis artifacts failed',
    then: 'refresh',
  },
  webview: {
    question:
      'Clear webview cache? This removes local WebKit/Webview cache and may sign you out of embedded web content. The app will rebuild cache on next launch.',
    progress: 'Clearing webview cache...',
    command: 'cleanup_webview_cache',
    success: (freed) => `Cleared webview cache (freed ${freedMegabytes(freed)} MB).`,
    failure: 'Clear webview cache failed',
    then: 'nothing',
  },
  database: {
    question: 'This will permanently delete all jam data, ratings, and tags. This cannot be undone. Are you sure?',
    progress: null,
    command: 'reset_database',
    success: () => 'Database reset. Restart services to reinitialize.',
    failure: 'Database reset failed',
    then: 'full-load',
  },
};

// Asks first; a declined question changes nothing and shows nothing.
/** @param {CleanupAction} action */
export async function runCleanup(action) {
  if (!window.confirm(action.question)) return;
  if (action.progress) showStatusLine(action.progress);
  let answer;
  try {
    answer = await invoke(action.command);
  } catch (error) {
    showStatusLine(`${action.failure}: ${errorText(error)}`);
    return;
  }
  showStatusLine(action.success(answer?.freed_bytes));
  if (action.then === 'refresh') await refreshDiagnostics();
  else if (action.then === 'full-load') await fullDiagnosticsLoad();
}

async function openLogsFolder() {
  try {
    await invoke('open_logs_folder');
  } catch (error) {
    showStatusLine(`Failed to open logs: ${errorText(error)}`);
  }
}

/** @type {Record<string, Array<[string, string, () => unknown]>>} */
const ITEM_BUTTONS = {
  logs: [
    ['btn-clean-logs-inline', 'Clear Logs', () => runCleanup(CLEANUP_ACTIONS.logs)],
    ['btn-open-logs-inline', 'Open Logs Folder', openLogsFolder],
  ],
  analysis_artifacts: [['btn-clean-analysis-inline', 'Clear Artifacts', () => runCleanup(CLEANUP_ACTIONS.analysis)]],
  database: [['btn-reset-database-inline', 'Reset Database', () => runCleanup(CLEANUP_ACTIONS.database)]],
  webview_cache: [['btn-clean-webview-inline', 'Clear UX cache', () => runCleanup(CLEANUP_ACTIONS.webview)]],
};

/** @param {string} key */
function itemButtons(key) {
  const entries = Object.hasOwn(ITEM_BUTTONS, key) ? ITEM_BUTTONS[key] : [];
  if (entries.length === 0) return null;
  return el(
    'div',
    { className: 'card-actions' },
    entries.map(([id, text, action]) => {
      const node = button(id, text);
      node.addEventListener('click', () => {
        action();
      });
      return node;
    }),
  );
}

/** @param {HTMLElement} area @param {any} snapshot */
export function renderStorageCard(area, snapshot) {
  const storage = snapshot?.storage ?? {};
  const items = (Array.isArray(storage.items) ? storage.items : [])
    .map((item, index) => ({ item, index }))
    .filter(({ item }) => item && !HIDDEN_KEYS.has(item.key))
    .sort((a, b) => Number(b.item.size_bytes ?? 0) - Number(a.item.size_bytes ?? 0) || a.index - b.index)
    .map(({ item }) => item);

  const line = (className, value) =>
    value === null || value === undefined || value === '' ? null : el('div', { className, text: value });
  const boxes = items.map((item) => {
    const box = el('div', { className: 'storage-item' }, [
      el('div', { className: 'card-row' }, [el('strong', { text: item.label ?? item.key }), el('span', { className: 'storage-size', text: formatStorageSize(item.size_bytes) })]),
      line('card-detail', item.detail),
      line('card-detail muted', item.cleanup),
      line('storage-path', item.path),
      itemButtons(String(item.key)),
    ]);
    box.dataset.key = String(item.key);
    return box;
  });
  const cache = el('div', { className: 'storage-item' }, [
    el('div', { className: 'card-row' }, [el('strong', { text: 'UX cache' })]),
    el('div', { className: 'card-detail', text: 'WebKit/Chromium cache used by the embedded web UI.' }),
    itemButtons('webview_cache'),
  ]);
  cache.dataset.key = 'webview_cache';

  const box = card('Local disk usage');
  box.append(
    el('div', { className: 'storage-item storage-summary' }, [
      el('div', { className: 'card-row' }, [el('span', { text: 'Total space used' }), el('span', { className: 'storage-size storage-total', text: formatStorageSize(storage.total_bytes) })]),
      el('div', { className: 'storage-path', text: `Location: ${snapshot?.config?.reelhall_home ?? ''}` }),
    ]),
    el('div', { className: 'storage-grid' }, [...boxes, cache]),
  );
  area.replaceChildren(box);
}

/** @param {string} path */
export function showExportModal(path) {
  document.getElementById('export-modal')?.remove();
  const close = button('export-modal-close', '×', 'modal-close');
  const pathBox = el('div', { id: 'export-modal-path', className: 'export-modal-path', text: path });
  const copy = button('export-modal-copy', 'Copy Path');
  const done = button('export-modal-done', 'Done', 'btn btn-primary');
  const dialog = el('div', { className: 'modal-dialog' }, [
    el('div', { className: 'modal-header' }, [el('h2', { text: 'Export Complete' }), close]),
    el('div', { className: 'modal-body' }, [
      el('p', { text: 'Diagnostics bundle has been exported to:' }),
      pathBox,
      el('p', { text: 'You can share this file with support for troubleshooting assistance.' }),
    ]),
    el('div', { className: 'modal-footer' }, [copy, done]),
  ]);
  const overlay = el('div', { id: 'export-modal', className: 'modal-overlay' }, [dialog]);
  const remove = () => overlay.remove();
  close.addEventListener('click', remove);
  done.addEventListener('click', remove);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) remove();
  });
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(path);
      copy.textContent = 'Copied!';
      setTimeout(() => {
        copy.textContent = 'Copy Path';
      }, COPY_CONFIRMATION_MS);
    } catch {
      // Refused: select the path so the user can copy it by hand.
      const selection = window.getSelection();
      if (selection) {
        const range = document.createRange();
        range.selectNodeContents(pathBox);
        selection.removeAllRanges();
        selection.addRange(range);
      }
    }
  });
  document.body.append(overlay);
}

export async function exportDiagnostics() {
  let path;
  try {
    path = String(await invoke('export_diagnostics_bundle'));
  } catch (error) {
    showStatusLine(`Export failed: ${errorText(error)}`);
    return;
  }
  showExportModal(path);
  showStatusLine(`Exported to: ${path}`);
}
