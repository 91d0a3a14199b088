import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageModule } from './frontend.mjs';

const steps = await pageModule('steps.js');
const { applyStartupStepEvent, baseSteps, healthProgressText, healthTimeoutText, markActive, markFailed, waitForHealthy } =
  steps;

const brief = (list) => list.map((step) => `${step.id}:${step.status}`).join(',');

test('step operations answer new lists and leave the given one as it was', () => {
  const base = baseSteps();
  const before = structuredClone(base);
  const active = markActive(base, 'services');
  const next = markActive(active, 'healthy');
  const failed = markFailed(next, 'healthy');
  const withPrepare = applyStartupStepEvent(failed, { step: 'extracting-payload', status: 'active' }).steps;
  assert.deepEqual(base, before);
  assert.equal(brief(active), 'services:active,healthy:pending');
  // The step that was active is taken as finished when the next one starts.
  assert.equal(brief(next), 'services:done,healthy:active');
  assert.equal(brief(failed), 'services:done,healthy:failed');
  assert.equal(brief(withPrepare), 'prepare-runtime:active,services:done,healthy:failed');
  for (const [index, step] of failed.entries()) {
    assert.notEqual(withPrepare[index + 1], step, 'a copy, not the step of the earlier list');
  }
});

test('the shell\'s step events move only the runtime preparation step', () => {
  const services = markActive(baseSteps(), 'services');
  const cases = [
    // payload, resulting list, status text
    [{ step: 'extracting-payload', status: 'active' }, 'prepare-runtime:active,services:active,healthy:pending', 'Preparing runtime...'],
    [{ step: 'extracting-payload', status: 'done' }, 'prepare-runtime:done,services:active,healthy:pending', null],
    [{ step: 'runtime-update-stage', status: 'active', detail: 'Staging 0.3.0' }, 'prepare-runtime:active,services:active,healthy:pending', 'Staging 0.3.0'],
    [{ step: 'runtime-update-stage', status: 'active', detail: '' }, 'prepare-runtime:active,services:active,healthy:pending', 'Preparing runtime...'],
    [{ step: 'runtime-update-stage', status: 'failed', detail: 'Disk full' }, 'prepare-runtime:failed,services:active,healthy:pending', 'Disk full'],
    [{ step: 'startup-online-recovery', status: 'active' }, 'prepare-runtime:active,services:active,healthy:pending', 'Checking online recovery...'],
    [{ step: 'startup-online-recovery', status: 'failed', detail: 7 }, 'prepare-runtime:failed,services:active,healthy:pending', 'Online recovery failed.'],
    // Anything else leaves the list as it is and says nothing.
    [{ step: 'services', status: 'done' }, 'services:active,healthy:pending', null],
    [{ step: 'extracting-payload', status: 'paused' }, 'services:active,healthy:pending', null],
    [{ step: 'toString', status: 'active' }, 'services:active,healthy:pending', null],
    [{ step: 'extracting-payload' }, 'services:active,healthy:pending', null],
    [null, 'services:active,healthy:pending', null],
  ];
  for (const [payload, list, status] of cases) {
    const applied = applyStartupStepEvent(services, payload);
    assert.deepEqual([brief(applied.steps), applied.status], [list, status], JSON.stringify(payload));
  }

  // Once the step is there, later reports move it in place.
  const inserted = applyStartupStepEvent(services, { step: 'extracting-payload', status: 'active' }).steps;
  const done = applyStartupStepEvent(inserted, { step: 'extracting-payload', status: 'done' }).steps;
  assert.equal(brief(done), 'prepare-runtime:done,services:active,healthy:pending');
});

test('health texts name the services still being waited for', () => {
  const cases = [
    [{ analysis: false, control_plane: true, web: true }, 'Waiting for analysis...'],
    [{ analysis: true, control_plane: false, web: false }, 'Waiting for control plane, web UI...'],
    [{ analysis: true, control_plane: true, web: false }, 'Setting up UI...'],
    [{ analysis: true, control_plane: true, web: 'yes' }, 'Setting up UI...'],
  ];
  for (const [report, text] of cases) {
    assert.equal(healthProgressText(report), text);
  }
  assert.equal(healthTimeoutText(90000, null), 'Health timeout after 90s.');
  assert.equal(healthTimeoutText(91500, { analysis: true, control_plane: true, web: true }), 'Health timeout after 92s.');
  assert.equal(
    healthTimeoutText(120000, { analysis: true, control_plane: false, web: false }),
    'Health timeout after 120s while waiting for control plane, web UI.',
  );
});

// Timers that run only when the test says so.
function manualTimers() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + ms, every });
    return id;
  };
  return {
    setTimeout: (fn, ms) => add(fn, ms, null),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.fn();
      }
      now = end;
    },
  };
}

test('the health wait settles on the first healthy poll and stops its timers', async () => {
  const timers = manualTimers();
  let healthy = false;
  const wait = waitForHealthy({
    isHealthy: () => healthy,
    getLatestHealthReport: () => null,
    timeoutMs: 1000,
    pollIntervalMs: 100,
    ...timers,
  });
  timers.advance(300);
  healthy = true;
  timers.advance(100);
  await wait;
  assert.equal(timers.pending(), 0);
});

test('the health wait gives up with the time-out text of the latest report', async () => {
  const timers = manualTimers();
  const wait = waitForHealthy({
    isHealthy: () => false,
    getLatestHealthReport: () => ({ analysis: true, control_plane: true, web: false }),
    timeoutMs: 2000,
    pollIntervalMs: 250,
    ...timers,
  });
  timers.advance(2000);
  await assert.rejects(wait, { message: 'Health timeout after 2s while waiting for web UI.' });
  assert.equal(timers.pending(), 0);
});

test('the health wait starts no timer when everything is healthy already', async () => {
  const timers = manualTimers();
  await waitForHealthy({ isHealthy: () => true, getLatestHealthReport: () => null, ...timers });
  assert.equal(timers.pending(), 0);
});
