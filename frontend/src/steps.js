// @ts-check
// The start-up screen's step list, the shell's step and health events, and
// the wait for all services to be healthy.
//
// A step list is never changed in place: every operation answers a new list,
// so a run can hand its list to the view and keep going.

import { refs } from './util.js';

export const PREPARE_RUNTIME = 'prepare-runtime';
const PREPARE_RUNTIME_LABEL = 'Preparing runtime';

export function baseSteps() {
  return [
    { id: 'services', label: 'Starting services', status: 'pending' },
    { id: 'healthy', label: 'Warming up', status: 'pending' },
  ];
}

export function resetSteps(steps) {
  return steps.map((step) => ({ ...step, status: 'pending' }));
}

// The named step turns active and any other active step is taken as finished.
export function markActive(steps, id) {
  return steps.map((step) => {
    if (step.id === id) return { ...step, status: 'active' };
    if (step.status === 'active') return { ...step, status: 'done' };
    return { ...step };
  });
}

function markStatus(steps, id, status) {
  return steps.map((step) => (step.id === id ? { ...step, status } : { ...step }));
}

export function markDone(steps, id) {
  return markStatus(steps, id, 'done');
}

export function markFailed(steps, id) {
  return markStatus(steps, id, 'failed');
}

// The runtime preparation only shows up in the list once the shell reports it;
// its first report inserts the step in front without disturbing the others.
export function prepareRuntimeStatus(steps, status) {
  if (steps.some((step) => step.id === PREPARE_RUNTIME)) {
    if (status === 'active') return markActive(steps, PREPARE_RUNTIME);
    if (status === 'done') return markDone(steps, PREPARE_RUNTIME);
    if (status === 'failed') return markFailed(steps, PREPARE_RUNTIME);
    return steps.map((step) => ({ ...step }));
  }
  return [
    { id: PREPARE_RUNTIME, label: PREPARE_RUNTIME_LABEL, status },
    ...steps.map((step) => ({ ...step })),
  ];
}

function presentText(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

const STEP_EVENT_STATUS_TEXT = {
  'extracting-payload': {
    active: () => 'Preparing runtime...',
    done: () => null,
    failed: () => null,
  },
  'runtime-update-stage': {
    active: (detail) => detail ?? 'Preparing runtime...',
    done: () => null,
    failed: (detail) => detail,
  },
  'startup-online-recovery': {
    active: (detail) => detail ?? 'Checking online recovery...',
    done: () => null,
    failed: (detail) => detail ?? 'Online recovery failed.',
  },
};

// One "marrowby://startup-step" payload applied to the list. Only the runtime
// preparation's steps move the list: the services and health steps follow the
// run's own progress and the health events.
export function applyStartupStepEvent(steps, payload) {
  const known =
    payload &&
    typeof payload.step === 'string' &&
    typeof payload.status === 'string' &&
    Object.hasOwn(STEP_EVENT_STATUS_TEXT, payload.step) &&
    Object.hasOwn(STEP_EVENT_STATUS_TEXT[payload.step], payload.status);
  if (!known) {
    return { steps: steps.map((step) => ({ ...step })), status: null };
  }
  const textFor = STEP_EVENT_STATUS_TEXT[payload.step][payload.status];
  const detail = presentText(payload.detail);
  return {
    steps: prepareRuntimeStatus(steps, payload.status),
    status: textFor(detail),
  };
}

const SERVICE_NAMES = [
  ['analysis', 'analysis'],
  ['control_plane', 'control plane'],
  ['web', 'web UI'],
];

function unhealthyNames(report) {
  return SERVICE_NAMES.filter(([key]) => report[key] !== true).map(([, name]) => name);
}

// Shown while some but not all services are healthy.
export function healthProgressText(report) {
  const waiting = unhealthyNames(report);
  if (waiting.length === 1 && waiting[0] === 'web UI') {
    return 'Setting up UI...';
  }
  return `Waiting for ${waiting.join(', ')}...`;
}

export function healthTimeoutText(timeoutMs, report) {
  let suffix = '';
  if (report) {
    const waiting = unhealthyNames(report);
    if (waiting.length > 0) {
      suffix = ` while waiting for ${waiting.join(', ')}`;
    }
  }
  return `Health timeout after ${Math.round(timeoutMs / 1000)}s${suffix}.`;
}

// Settles once isHealthy() holds, checked every pollIntervalMs; rejects with
// the health time-out text when timeoutMs passes first.
/**
 * @param {{
 *   isHealthy: () => boolean,
 *   getLatestHealthReport: () => object | null,
 *   timeoutMs?: number,
 *   pollIntervalMs?: number,
 *   setTimeout?: (run: () => void, ms: number) => unknown,
 *   clearTimeout?: (timer: any) => void,
 *   setInterval?: (run: () => void, ms: number) => unknown,
 *   clearInterval?: (timer: any) => void,
 * }} options
 * @returns {Promise<void>}
 */
export function waitForHealthy({
  isHealthy,
  getLatestHealthReport,
  timeoutMs = 120000,
  pollIntervalMs = 250,
  setTimeout: startTimeout = globalThis.setTimeout.bind(globalThis),
  clearTimeout: stopTimeout = globalThis.clearTimeout.bind(globalThis),
  setInterval: startInterval = globalThis.setInterval.bind(globalThis),
  clearInterval: stopInterval = globalThis.clearInterval.bind(globalThis),
}) {
  return new Promise((resolve, reject) => {
    if (isHealthy()) {
      resolve();
      return;
    }
    /** @type {unknown} */
    let poll = null;
    const timeout = startTimeout(() => {
      stopInterval(poll);
      reject(new Error(healthTimeoutText(timeoutMs, getLatestHealthReport())));
    }, timeoutMs);
    poll = startInterval(() => {
      if (isHealthy()) {
        stopInterval(poll);
        stopTimeout(timeout);
        resolve();
      }
    }, pollIntervalMs);
  });
}

const INDICATORS = {
  pending: ['dot', ''],
  active: ['spinner', ''],
  done: ['check', '✓'],
  failed: ['fail', '✕'],
};

export function renderSteps(steps) {
  const container = refs.startupSteps;
  if (!container) return;
  const rows = steps.map((step) => {
    const row = document.createElement('div');
    row.className = `step ${step.status}`;
    row.dataset.step = step.id;
    const indicator = document.createElement('div');
    indicator.className = 'step-indicator';
    const [markClass, markText] = INDICATORS[step.status] ?? INDICATORS.pending;
    const mark = document.createElement('span');
    mark.className = markClass;
    mark.textContent = markText;
    indicator.append(mark);
    const label = document.createElement('span');
    label.className = 'step-label';
    label.textContent = step.label;
    row.append(indicator, label);
    return row;
  });
  container.replaceChildren(...rows);
}

export function setStatus(text) {
  if (refs.startupStatus) refs.startupStatus.textContent = text;
}
