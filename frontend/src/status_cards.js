// @ts-check
// The read-only cards of the diagnostics screen: services, ML analysis,
// integrations and metrics, and the hint line. Each draws from a snapshot
// into its own area; every outside text is inserted as text.

import { badge, card, el } from './dom.js';
import { hide, show } from './util.js';

const SERVICE_TITLES = { analysis: 'Analysis service', web: 'UX service' };

/** @param {unknown} name */
export function serviceTitle(name) {
  const text = String(name ?? '');
  if (Object.hasOwn(SERVICE_TITLES, text)) return SERVICE_TITLES[/** @type {'analysis' | 'web'} */ (text)];
  const words = text.replace(/_/g, ' ').replace(/\b[a-z]/g, (letter) => letter.toUpperCase());
  return `${words} service`;
}

const lower = (value) => String(value ?? '').toLowerCase();

/** @param {HTMLElement} area @param {any} snapshot */
export function renderServiceCards(area, snapshot) {
  const cards = [];
  for (const key of ['analysis', 'control_plane', 'web']) {
    const service = snapshot?.[key] ?? {};
    const status = service.status ?? 'unknown';
    const box = card(serviceTitle(service.name), badge(status, String(status)), 'service-card');
    box.dataset.service = key;
    if (service.port !== null && service.port !== undefined) box.append(el('div', { className: 'card-row', text: `Port: ${service.port}` }));
    if (service.pid !== null && service.pid !== undefined) box.append(el('div', { className: 'card-row', text: `PID: ${service.pid}` }));
    if (service.detail !== null && service.detail !== undefined && String(service.detail) !== '') {
      box.append(el('div', { className: 'card-detail', text: service.detail }));
    }
    cards.push(box);
  }
  area.replaceChildren(...cards);
}

/** @param {HTMLElement} area @param {any} snapshot */
export function renderMirCard(area, snapshot) {
  const box = card('ML Analysis');
  for (const key of ['beat_this', 'librosa']) {
    const engine = snapshot?.mir?.[key] ?? {};
    const status = engine.status ?? 'unknown';
    const row = el('div', { className: 'card-row' }, [el('span', { text: `${engine.name ?? key}:` }), badge(status, String(status))]);
    row.dataset.engine = key;
    box.append(row);
    if (engine.detail !== null && engine.detail !== undefined) {
      box.append(el('div', { className: 'card-detail muted', text: engine.detail }));
    }
  }
  area.replaceChildren(box);
}

export const INTEGRATIONS_TIMEOUT_MS = 2000;

// Fetches the control plane's adapter snapshots; rejects on a network
// failure, the time limit, a status that is not a success, or bad JSON.
/** @param {number} port */
async function fetchCapabilities(port) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), INTEGRATIONS_TIMEOUT_MS);
  try {
    const response = await fetch(`http://127.0.0.1:${port}/capabilities`, { signal: controller.signal });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

/** @param {any} snapshot */
function adapterBadge(snapshot) {
  if (!snapshot) return { label: 'Not Running', kind: 'missing', ok: false };
  if (snapshot.available === true) return { label: 'Up / Working', kind: 'present', ok: true };
  return { label: 'Offline', kind: 'stopped', ok: false };
}

/** @param {unknown} value */
function timeOfDay(value) {
  if (value === null || value === undefined || value === '') return 'unknown';
  const date = new Date(String(value));
  return Number.isNaN(date.getTime()) ? 'unknown' : date.toLocaleTimeString();
}

/** @param {HTMLElement} area @param {any} snapshot */
export async function renderIntegrationsCard(area, snapshot) {
  let answer;
  try {
    answer = await fetchCapabilities(snapshot?.config?.control_plane_port);
  } catch {
    const waiting = ['starting', 'stopped'].includes(lower(snapshot?.control_plane?.status));
    const box = waiting
      ? card('Ableton Integrations', badge('unknown', 'Starting'))
      : card('Ableton Integrations', badge('stopped', 'Unavailable'));
    box.append(
      el('div', {
        className: 'card-detail',
        text: waiting
          ? 'Waiting for Control Plane service…'
          : 'Could not check Ableton integrations. Ensure Ableton Live is running with Producer Pal.',
      }),
    );
    area.replaceChildren(box);
    return;
  }
  const snapshots = Array.isArray(answer?.snapshots) ? answer.snapshots : [];
  const find = (adapter) => snapshots.find((entry) => entry && entry.adapter === adapter);
  const producerPal = adapterBadge(find('producer_pal'));
  const abletonOsc = adapterBadge(find('ableton_osc'));
  const box = card('Ableton Integrations');
  box.append(
    el('div', { className: 'card-row muted', text: `Checked at: ${timeOfDay(answer?.checkedAt)}` }),
    el('div', { className: 'card-row' }, [el('span', { text: 'Producer Pal:' }), badge(producerPal.kind, producerPal.label)]),
    el('div', { className: 'card-row' }, [el('span', { text: 'AbletonOSC:' }), badge(abletonOsc.kind, abletonOsc.label)]),
  );
  if (!producerPal.ok || !abletonOsc.ok) {
    box.append(el('div', { className: 'card-detail', text: 'Tip: Start Ableton Live with Producer Pal loaded, then re-run diagnostics.' }));
  }
  area.replaceChildren(box);
}

// 850 -> "850ms", 12345 -> "12.3s"; nothing known -> "—".
/** @param {unknown} ms */
export function formatDuration(ms) {
  if (ms === null || ms === undefined || typeof ms !== 'number' || Number.isNaN(ms)) return '—';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

/** @param {HTMLElement} area @param {any} snapshot */
export function renderMetricsCard(area, snapshot) {
  const kpis = snapshot?.kpis;
  if (kpis === null || kpis === undefined) {
    const box = card('Metrics', badge('unknown', 'No data yet'));
    box.append(
      el('p', { className: 'muted', text: 'This section shows local counters/timings for operator support. It is not usage analytics.' }),
    );
    area.replaceChildren(box);
    return;
  }
  const rows = [
    ['Startup', `Attempts: ${kpis.startup_attempts} | Failures: ${kpis.startup_failures} | Last: ${formatDuration(kpis.last_startup_total_ms)}`],
    [
      'Health Wait',
      `Runs: ${kpis.health_wait_runs} | OK: ${kpis.health_wait_successes} | Timeout: ${kpis.health_wait_timeouts} | Last: ${formatDuration(kpis.last_health_wait_ms)}`,
    ],
    ['Updates', `Checks: ${kpis.runtime_update_checks} | Errors: ${kpis.runtime_update_errors} | Last: ${formatDuration(kpis.last_runtime_update_check_ms)}`],
    ['Diagnostics', `Exports: ${kpis.diagnostics_exports}`],
  ];
  const table = el('table', {}, [
    el('thead', {}, [el('tr', {}, [el('th', { text: 'Category' }), el('th', { text: 'Metrics' })])]),
    el('tbody', {}, rows.map(([category, text]) => el('tr', {}, [el('td', { text: category }), el('td', { text })]))),
  ]);
  const box = card('Metrics');
  box.append(table);
  area.replaceChildren(box);
}

const STOPPED_HINT =
  'If services stopped unexpectedly, open the Logs folder and check analysis-api.log, control-plane.log, and web-ui.log for errors.';

/** @param {HTMLElement} line @param {any} snapshot */
export function renderHint(line, snapshot) {
  const stopped = ['analysis', 'control_plane', 'web'].some((key) => lower(snapshot?.[key]?.status) === 'stopped');
  if (stopped) {
    line.textContent = STOPPED_HINT;
    show(line);
  } else if (snapshot?.issue_reporting?.reporter_active === true) {
    line.textContent = '';
    hide(line);
  } else {
    line.textContent = String(snapshot?.issue_reporting?.message ?? '');
    show(line);
  }
}
