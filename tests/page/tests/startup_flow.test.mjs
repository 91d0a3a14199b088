import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emit, isHidden, openPage, statusText, stepList, waitForCall, waitForConsole } from '../lib/harness.mjs';

const STEP = 'marrowby://startup-step';
const HEALTH = 'marrowby://health-update';

const statuses = (steps) => steps.map((step) => `${step.id}:${step.status}`);

async function waitForStatus(page, text) {
  await page.waitForFunction((expected) => document.getElementById('startup-status').textContent === expected, text);
}

test('a start-up run from the first step to the framed web UI', async (t) => {
  const { page, servers, pageErrors } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');

  // Both subscriptions are in place before the services are asked to start.
  assert.deepEqual(
    await page.evaluate(([a, b]) => [window.__mock.listenerCount(a), window.__mock.listenerCount(b)], [STEP, HEALTH]),
    [1, 1],
  );
  assert.deepEqual(statuses(await stepList(page)), ['services:active', 'healthy:pending']);
  assert.deepEqual(
    (await stepList(page)).map((step) => step.label),
    ['Starting services', 'Warming up'],
  );
  assert.equal(await statusText(page), 'Starting services...');

  await page.evaluate(() => window.__mock.settle('start_services', []));
  await waitForStatus(page, 'Almost there...');
  assert.deepEqual(statuses(await stepList(page)), ['services:done', 'healthy:active']);

  await emit(page, HEALTH, { analysis: false, control_plane: false, web: false, all_healthy: false });
  assert.deepEqual(statuses(await stepList(page)), ['services:done', 'healthy:active']);
  assert.equal(await statusText(page), 'Almost there...');

  await emit(page, HEALTH, { analysis: true, control_plane: false, web: false, all_healthy: false });
  assert.equal(await statusText(page), 'Waiting for control plane, web UI...');
  await emit(page, HEALTH, { analysis: true, control_plane: true, web: false, all_healthy: false });
  assert.equal(await statusText(page), 'Setting up UI...');
  await emit(page, HEALTH, { analysis: true, control_plane: true, web: true, all_healthy: true });

  await page.waitForSelector('#app-screen.active');
  assert.equal(await statusText(page), 'Ready');
  assert.deepEqual(statuses(await stepList(page)), ['services:done', 'healthy:done']);
  const src = await page.getAttribute('#web-frame', 'src');
  assert.ok(src.startsWith(`${servers.webOrigin}/web_ui.html?`), src);
  // The run's subscriptions end with it.
  await page.waitForFunction(
    ([a, b]) => window.__mock.listenerCount(a) === 0 && window.__mock.listenerCount(b) === 0,
    [STEP, HEALTH],
  );
  assert.deepEqual(pageErrors, []);
});

test('the shell\'s step events move only the runtime preparation step', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');

  const cases = [
    // [payload, expected steps, expected status]
    [{ step: 'services', status: 'failed', label: 'Starting services', detail: 'x' }, ['services:active', 'healthy:pending'], 'Starting services...'],
    [{ step: 'extracting-payload', status: 'active' }, ['prepare-runtime:active', 'services:active', 'healthy:pending'], 'Preparing runtime...'],
    [{ step: 'runtime-update-stage', status: 'active', label: 'x', detail: 'Staging payload 1.2.0' }, ['prepare-runtime:active', 'services:done', 'healthy:pending'], 'Staging payload 1.2.0'],
    [{ step: 'runtime-update-stage', status: 'active', label: 'x', detail: null }, ['prepare-runtime:active', 'services:done', 'healthy:pending'], 'Preparing runtime...'],
    [{ step: 'runtime-update-check', status: 'failed', label: 'x', detail: 'ignored' }, ['prepare-runtime:active', 'services:done', 'healthy:pending'], 'Preparing runtime...'],
    [{ step: 'extracting-payload', status: 'unknown' }, ['prepare-runtime:active', 'services:done', 'healthy:pending'], 'Preparing runtime...'],
    [{ step: 'runtime-update-stage', status: 'failed', label: 'x', detail: 'Runtime update could not be prepared.' }, ['prepare-runtime:failed', 'services:done', 'healthy:pending'], 'Runtime update could not be prepared.'],
    [{ step: 'startup-online-recovery', status: 'active', label: 'x', detail: null }, ['prepare-runtime:active', 'services:done', 'healthy:pending'], 'Checking online recovery...'],
    [{ step: 'startup-online-recovery', status: 'failed', label: 'x', detail: null }, ['prepare-runtime:failed', 'services:done', 'healthy:pending'], 'Online recovery failed.'],
    [{ step: 'extracting-payload', status: 'done' }, ['prepare-runtime:done', 'services:done', 'healthy:pending'], 'Online recovery failed.'],
  ];
  for (const [payload, steps, status] of cases) {
    await emit(page, STEP, payload);
    assert.deepEqual(statuses(await stepList(page)), steps, JSON.stringify(payload));
    assert.equal(await statusText(page), status, JSON.stringify(payload));
  }
});

test('a first preparation event that is already done inserts the step done', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');
  await emit(page, STEP, { step: 'extracting-payload', status: 'done' });
  const steps = await stepList(page);
  assert.deepEqual(statuses(steps), ['prepare-runtime:done', 'services:active', 'healthy:pending']);
  assert.equal(steps[0].label, 'Preparing runtime');
  assert.equal(await page.textContent('[data-step="prepare-runtime"] .check'), '✓');
});

test('texts from the shell are shown as text, never as markup', async (t) => {
  const { page, pageErrors } = await openPage(t, {
    deferred: ['start_services'],
  });
  await waitForCall(page, 'start_services');
  const hostile = '<img src=x onerror="window.injected=1">Staging';
  await emit(page, STEP, { step: 'runtime-update-stage', status: 'active', label: '<b>x</b>', detail: hostile });
  assert.equal(await statusText(page), hostile);
  assert.equal(await page.$$eval('#startup-status img, #startup-steps img, #startup-steps b', (nodes) => nodes.length), 0);

  await page.evaluate((text) => window.__mock.settleWithFailure('start_services', text), `Failed to start web (next): ${hostile}`);
  await page.waitForSelector('#startup-error:not(.hidden)');
  assert.equal(await page.textContent('#error-raw-message'), `Failed to start web (next): ${hostile}`);
  assert.equal(await page.textContent('#error-log'), `Failed to start web (next): ${hostile}`);
  assert.equal(await page.$$eval('#startup-error img', (nodes) => nodes.length), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.deepEqual(pageErrors, []);
});

// The shell's health wait (90 s, then one last probe pass of at most 1.55 s)
// starts before start_services answers; the page waits as long as the shell
// may still report, rounded up to 92 s, and not longer.
test('the health wait ends with the shell\'s', async (t) => {
  await t.test('without any health event', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await waitForStatus(page, 'Almost there...');
    await page.clock.runFor(91999);
    assert.ok(await isHidden(page, '#startup-error'));
    await page.clock.runFor(1);
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-raw-message'), 'Health timeout after 92s.');
    assert.equal(await page.textContent('#error-title'), 'Services took too long to become ready');
    assert.equal(await statusText(page), 'Services took too long to become ready');
    assert.deepEqual(statuses(await stepList(page)), ['services:done', 'healthy:failed']);
    // A health time-out is no payload failure: no recovery probe.
    assert.equal(await page.evaluate(() => window.__mock.callsOf('probe_online_payload_repair').length), 0);
  });

  await t.test('naming the services still missing in the last report', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await waitForStatus(page, 'Almost there...');
    await emit(page, HEALTH, { analysis: true, control_plane: false, web: false, all_healthy: false });
    await page.clock.runFor(92000);
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(
      await page.textContent('#error-raw-message'),
      'Health timeout after 92s while waiting for control plane, web UI.',
    );
  });

  await t.test('the shell\'s last pass, past its 90 seconds, still counts', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await waitForStatus(page, 'Almost there...');
    await emit(page, HEALTH, { analysis: true, control_plane: true, web: false, all_healthy: false });
    await page.clock.runFor(91500);
    await emit(page, HEALTH, { analysis: true, control_plane: true, web: true, all_healthy: true });
    await page.clock.runFor(250);
    await page.waitForSelector('#app-screen.active');
    await page.clock.runFor(60000);
    assert.ok(await isHidden(page, '#startup-error'));
  });
});

test('the health-wait helper and the ready hook', async (t) => {
  const { page } = await openPage(t, { deferred: ['get_startup_info'] });
  const result = await page.evaluate(async () => {
    const { createStartupFlow } = await import('/src/startup_flow.js');
    const { baseSteps } = await import('/src/steps.js');
    const host = window.__MARROWBY__;
    let healthyCalls = 0;
    const renders = [];
    const flow = createStartupFlow({
      baseSteps: baseSteps(),
      listen: host.listen,
      getStartupInfo: async () => ({}),
      maybeAutoApplyLocalShellUpdate: async () => false,
      maybePromptForIssueReportingConsent: async () => {},
      startServices: async () => {
        // Health reports may arrive before start_services answers.
        window.__mock.emit('marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
        window.__mock.emit('marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
      },
      onHealthy: () => {
        healthyCalls += 1;
        throw new Error('hook failure');
      },
      onReady: async () => {},
      probeOnlineRecovery: async () => ({}),
      waitForHealthy: () => {
        throw new Error('the wait must be skipped once all services were reported healthy');
      },
      view: {
        renderSteps: (steps) => renders.push(steps.map((step) => `${step.id}:${step.status}`).join(',')),
        setStatus: () => {},
        showError: () => {},
        hideError: () => {},
        showRecoveryOptions: () => {},
        hideRecoveryOptions: () => {},
      },
    });
    const outcome = await flow.run();
    return { outcome, healthyCalls, last: renders.at(-1) };
  });
  assert.deepEqual(result.outcome, { kind: 'ready' });
  assert.equal(result.healthyCalls, 1);
  // The run's own progress marks the wait step after start_services answered.
  assert.equal(result.last, 'services:done,healthy:active');
});

test('a downloaded shell update that is due restarts the application', async (t) => {
  const { page } = await openPage(t, {
    answers: {
      get_startup_info: {
        config: {},
        needs_first_run: false,
        bundled: true,
        startup_recovery: {
          current_shell_version: '0.2.9',
          pending_shell_update_version: '0.3.0',
          last_auto_attempted_shell_update_version: null,
          last_auto_attempted_payload_version: null,
        },
      },
    },
  });
  await waitForCall(page, 'restart_app');
  assert.deepEqual(
    await page.evaluate(() => window.__mock.calls.map((call) => [call.cmd, call.args])),
    [
      ['get_startup_info', {}],
      ['mark_auto_attempted_shell_update', { version: '0.3.0' }],
      ['restart_app', {}],
    ],
  );
  assert.equal(await statusText(page), 'Applying downloaded repair update 0.3.0...');
});

test('the consent prompt before the first start', async (t) => {
  const firstStart = { get_issue_reporting_prompt_state: { consent_enabled: false, prompt_completed: false } };
  const choices = [
    ['#consent-modal-accept', [{ enabled: true }]],
    ['#consent-modal-disable', [{ enabled: false }]],
    ['#consent-modal-defer', []],
    ['#consent-modal-close', []],
  ];
  for (const [button, stored] of choices) {
    await t.test(button, async (t) => {
      const { page } = await openPage(t, { answers: firstStart });
      await page.waitForSelector('#consent-modal');
      assert.equal(await page.textContent('#consent-modal h2'), 'Help Improve QUILLMARK');
      assert.equal(await page.textContent('#consent-modal-accept'), 'Yes, Share Diagnostics');
      assert.deepEqual(await page.$$eval('#consent-modal .consent-features li', (items) => items.map((item) => item.textContent)), [
        '✓ Shell and payload version info',
        '✓ Service status when errors occur',
        '✓ Scrubbed error excerpts (no personal data)',
      ]);
      // Nothing starts while the dialog is open.
      assert.equal(await page.evaluate(() => window.__mock.callsOf('start_services').length), 0);
      await page.click(button);
      await waitForCall(page, 'start_services');
      assert.equal(await page.$('#consent-modal'), null);
      assert.deepEqual(
        await page.evaluate(() => window.__mock.callsOf('set_issue_reporting_consent').map((call) => call.args)),
        stored,
      );
    });
  }

  await t.test('an unreadable prompt state shows no dialog', async (t) => {
    const { page } = await openPage(t, { failures: { get_issue_reporting_prompt_state: 'Failed to read config' } });
    await waitForCall(page, 'start_services');
    assert.equal(await page.$('#consent-modal'), null);
  });

  await t.test('a failure to store the choice does not stop the start', async (t) => {
    const { page, consoleMessages } = await openPage(t, {
      answers: firstStart,
      failures: { set_issue_reporting_consent: 'disk full' },
    });
    await page.click('#consent-modal-accept');
    await waitForCall(page, 'start_services');
    await waitForConsole(consoleMessages, (m) => m.type === 'error' && m.text.startsWith('Failed to set issue reporting consent:'));
  });
});

test('failures end in the error panel', async (t) => {
  await t.test('a service that cannot be spawned', async (t) => {
    const { page } = await openPage(t, {
      failures: { start_services: 'Failed to start analysis: No such file or directory (os error 2)' },
    });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-title'), 'A local service could not be started');
    assert.equal(
      await page.textContent('#error-message'),
      'QUILLMARK could not launch one or more required background services. Diagnostics can show which service failed.',
    );
    assert.deepEqual(await page.$$eval('#error-recommendations li', (items) => items.map((item) => item.textContent)), [
      'Retry startup',
      'Open Diagnostics',
      'Send Error Report',
    ]);
    assert.equal(await page.textContent('#error-details-summary'), 'Technical details');
    assert.equal(await page.textContent('#error-raw-message'), 'Failed to start analysis: No such file or directory (os error 2)');
    assert.ok(!(await isHidden(page, '#error-raw-message')));
    assert.deepEqual(statuses(await stepList(page)), ['services:failed', 'healthy:pending']);
    assert.equal(await statusText(page), 'A local service could not be started');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('probe_online_payload_repair').length), 0);
    assert.ok(await isHidden(page, '#recovery-actions'));
  });

  await t.test('an unreadable start-up information', async (t) => {
    const { page } = await openPage(t, { failures: { get_startup_info: 'Failed to read desktop-config.json: Permission denied' } });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-title'), 'Startup did not complete');
    assert.deepEqual(statuses(await stepList(page)), ['services:failed', 'healthy:pending']);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('start_services').length), 0);
  });

  await t.test('an error object thrown on the way shows its message and stack', async (t) => {
    const { page } = await openPage(t, { failures: { get_web_url: { message: 'Failed to start web (next): exited' } } });
    await waitForCall(page, 'start_services');
    await emit(page, HEALTH, { analysis: true, control_plane: true, web: true, all_healthy: true });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-raw-message'), 'Failed to start web (next): exited');
    assert.match(await page.textContent('#error-log'), /Failed to start web \(next\): exited/);
    assert.equal(await page.textContent('#error-title'), 'A local service could not be started');
    // The web UI never loaded: the start-up screen stays.
    assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['startup-screen']);
  });

  await t.test('a blank failure text hides the raw message', async (t) => {
    const { page } = await openPage(t, { failures: { start_services: '   ' } });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.ok(await isHidden(page, '#error-raw-message'));
    assert.equal(await page.textContent('#error-title'), 'Startup did not complete');
  });

  await t.test('Retry hides the panel and starts again from the base steps', async (t) => {
    const { page } = await openPage(t, { failures: { start_services: 'Failed to start analysis: boom' } });
    await page.waitForSelector('#startup-error:not(.hidden)');
    await page.evaluate(() => window.__mock.defer('start_services'));
    await page.click('#btn-retry');
    await waitForCall(page, 'start_services', 2);
    assert.ok(await isHidden(page, '#startup-error'));
    assert.equal(await page.$$eval('#error-recommendations li', (items) => items.length), 0);
    assert.deepEqual(statuses(await stepList(page)), ['services:active', 'healthy:pending']);
  });
});

test('a runtime payload failure first probes for an online repair', async (t) => {
  await t.test('without an offer the run ends failed', async (t) => {
    const { page, consoleMessages } = await openPage(t, {
      failures: { start_services: 'Failed to extract archive entry workspace/package.json: disk full' },
    });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-title'), 'Runtime update could not be prepared');
    // The failed step is not in the list yet, so the list stays as it was.
    assert.deepEqual(statuses(await stepList(page)), ['services:active', 'healthy:pending']);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('get_startup_info').length), 2);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('probe_online_payload_repair').length), 1);
    assert.ok(await isHidden(page, '#recovery-actions'));
    assert.equal(await statusText(page), 'Runtime update could not be prepared');
    await waitForConsole(consoleMessages, (m) => m.type === 'warning' && m.text.startsWith('Startup payload recovery probe failed'));
  });

  await t.test('a missing payload is an unknown failure that still probes', async (t) => {
    const { page } = await openPage(t, {
      failures: {
        start_services: 'No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.',
      },
      answers: { probe_online_payload_repair: { available: true, payload_version: '1.2.0', detail: 'x' } },
    });
    await page.waitForSelector('#recovery-actions:not(.hidden)');
    assert.equal(await page.textContent('#error-title'), 'Startup did not complete');
    assert.deepEqual(statuses(await stepList(page)), ['services:failed', 'healthy:pending']);
    assert.equal(await page.textContent('#recovery-status'), 'An alternate repair 1.2.0 is available.');
    assert.ok(!(await isHidden(page, '#btn-download-payload-fix')));
    assert.ok(await isHidden(page, '#btn-download-shell-fix'));
    assert.equal(await statusText(page), 'Recovery options available');
  });

  await t.test('both fixes offered, the shell first', async (t) => {
    const { page } = await openPage(t, {
      failures: { start_services: 'Failed to open payload archive: truncated' },
      answers: { probe_online_payload_repair: { available: true, payload_version: '1.2.0', detail: 'x' } },
      updater: { update: { version: '0.3.0' } },
    });
    await page.waitForSelector('#recovery-actions:not(.hidden)');
    assert.equal(
      await page.textContent('#recovery-status'),
      'A repair update 0.3.0 is available. An alternate repair 1.2.0 is available.',
    );
    assert.ok(!(await isHidden(page, '#btn-download-shell-fix')));
    assert.ok(!(await isHidden(page, '#btn-download-payload-fix')));
    assert.deepEqual(await page.evaluate(() => window.__mock.updaterCalls), [{ op: 'check', options: { timeout: 5000 } }]);
  });

  await t.test('a shell update already tried once is not offered again', async (t) => {
    const { page } = await openPage(t, {
      failures: { start_services: 'Failed to unpack payload: bad header' },
      answers: {
        get_startup_info: {
          config: {},
          needs_first_run: false,
          bundled: true,
          startup_recovery: {
            current_shell_version: '0.2.9',
            pending_shell_update_version: null,
            last_auto_attempted_shell_update_version: '0.3.0',
            last_auto_attempted_payload_version: null,
          },
        },
      },
      updater: { update: { version: '0.3.0' } },
    });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.ok(await isHidden(page, '#recovery-actions'));
    assert.equal(await statusText(page), 'Runtime update could not be prepared');
  });

  await t.test('the shell\'s repair probe events move the preparation step while the run waits', async (t) => {
    const { page } = await openPage(t, {
      failures: { start_services: 'Failed to extract: disk full' },
      deferred: ['probe_online_payload_repair'],
    });
    await waitForCall(page, 'probe_online_payload_repair');
    assert.equal(await statusText(page), 'Checking for repair update...');
    await emit(page, STEP, { step: 'startup-online-recovery', status: 'active', label: 'Checking online recovery', detail: 'Looking for a runtime repair' });
    // Inserted beside the step that was active when the run failed.
    assert.deepEqual(statuses(await stepList(page)), ['prepare-runtime:active', 'services:active', 'healthy:pending']);
    assert.equal(await statusText(page), 'Looking for a runtime repair');
    await emit(page, STEP, { step: 'startup-online-recovery', status: 'done', label: 'x', detail: 'Runtime repair 1.2.0 is available' });
    await page.evaluate(() =>
      window.__mock.settle('probe_online_payload_repair', { available: true, payload_version: '1.2.0', detail: 'x' }),
    );
    await page.waitForSelector('#recovery-actions:not(.hidden)');
    assert.deepEqual(statuses(await stepList(page)), ['prepare-runtime:done', 'services:active', 'healthy:pending']);
    // The run has ended: later events change nothing.
    await page.waitForFunction((name) => window.__mock.listenerCount(name) === 0, STEP);
    await emit(page, STEP, { step: 'startup-online-recovery', status: 'failed', label: 'x', detail: 'late' });
    assert.equal(await statusText(page), 'Recovery options available');
  });

  await t.test('an unreadable start-up information skips the probe', async (t) => {
    const { page, consoleMessages } = await openPage(t, {
      failures: { start_services: 'Failed to extract: disk full' },
      deferred: ['get_startup_info'],
    });
    await page.evaluate(() => window.__mock.settle('get_startup_info', {}));
    await waitForCall(page, 'get_startup_info', 2);
    await page.evaluate(() => {
      window.__mock.fail('get_startup_info', 'Failed to read desktop-config.json');
      window.__mock.settleWithFailure('get_startup_info', 'Failed to read desktop-config.json');
    });
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('probe_online_payload_repair').length), 0);
    await waitForConsole(consoleMessages, (m) => m.type === 'warning' && m.text.startsWith('Failed to read startup info during recovery probe'));
  });
});

test('a newer run owns the screen', async (t) => {
  await t.test('an earlier run waiting for health never draws its time-out', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await waitForStatus(page, 'Almost there...');
    await page.evaluate(() => window.__mock.defer('start_services'));
    await page.evaluate(async () => {
      const { runStartup } = await import('/src/page.js');
      runStartup();
    });
    await waitForCall(page, 'start_services', 2);
    // Far past the earlier run's limit, while the newer one still waits for its services.
    await page.clock.runFor(130000);
    assert.ok(await isHidden(page, '#startup-error'));
    assert.deepEqual(statuses(await stepList(page)), ['services:active', 'healthy:pending']);
    assert.equal(await statusText(page), 'Starting services...');
    // One run's subscriptions at a time.
    assert.equal(await page.evaluate((name) => window.__mock.listenerCount(name), HEALTH), 1);

    await page.evaluate(() => window.__mock.settle('start_services', []));
    await emit(page, HEALTH, { analysis: true, control_plane: true, web: true, all_healthy: true });
    await page.clock.runFor(250);
    await page.waitForSelector('#app-screen.active');
    assert.ok(await isHidden(page, '#startup-error'));
  });

  await t.test('an earlier run\'s failure arriving late draws nothing', async (t) => {
    const { page } = await openPage(t, { deferred: ['start_services'] });
    await waitForCall(page, 'start_services');
    await page.evaluate(async () => {
      const { runStartup } = await import('/src/page.js');
      runStartup();
    });
    await waitForCall(page, 'start_services', 2);
    await page.evaluate(() => window.__mock.settleWithFailure('start_services', 'Failed to start analysis: first run'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.ok(await isHidden(page, '#startup-error'));
    assert.equal(await statusText(page), 'Starting services...');
    await page.evaluate(() => window.__mock.settleWithFailure('start_services', 'Failed to start analysis: second run'));
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.equal(await page.textContent('#error-raw-message'), 'Failed to start analysis: second run');
  });

  await t.test('a run waiting on the consent dialog is replaced by the newer one', async (t) => {
    const { page } = await openPage(t, {
      answers: { get_issue_reporting_prompt_state: { consent_enabled: false, prompt_completed: false } },
    });
    await page.waitForSelector('#consent-modal');
    await page.evaluate(async () => {
      const { runStartup } = await import('/src/page.js');
      runStartup();
    });
    await waitForCall(page, 'get_issue_reporting_prompt_state', 2);
    await page.waitForFunction(() => document.querySelectorAll('#consent-modal').length === 1);
    await page.click('#consent-modal-defer');
    await waitForCall(page, 'start_services');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.evaluate(() => window.__mock.callsOf('start_services').length), 1);
  });
});

test('a run without its subscriptions never starts the services', async (t) => {
  const { page } = await openPage(t, { deferred: ['get_startup_info'] });
  const failed = await page.evaluate(async () => {
    const { createStartupFlow } = await import('/src/startup_flow.js');
    const { baseSteps } = await import('/src/steps.js');
    let started = false;
    const flow = createStartupFlow({
      baseSteps: baseSteps(),
      listen: (event) => (event === 'marrowby://health-update' ? Promise.reject('Command event:listen not allowed by ACL') : Promise.resolve(() => {})),
      getStartupInfo: async () => ({}),
      maybeAutoApplyLocalShellUpdate: async () => false,
      maybePromptForIssueReportingConsent: async () => {},
      startServices: async () => {
        started = true;
      },
      onHealthy: () => {},
      onReady: async () => {},
      probeOnlineRecovery: async () => ({}),
      view: {
        renderSteps: () => {},
        setStatus: () => {},
        showError: () => {},
        hideError: () => {},
        showRecoveryOptions: () => {},
        hideRecoveryOptions: () => {},
      },
    });
    const outcome = await flow.run();
    return { kind: outcome.kind, raw: outcome.errorModel.rawMessage, started };
  });
  // Without its subscriptions a run never starts the services.
  assert.deepEqual(failed, { kind: 'failed', raw: 'Command event:listen not allowed by ACL', started: false });
});
