import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emit, openPage, saveScreenshot, waitForCall, waitForConsole } from '../lib/harness.mjs';
import { openDiagnostics, snapshot } from '../lib/snapshots.mjs';

const HEALTHY = { analysis: true, control_plane: true, web: true, all_healthy: true };

// Opens the page on a paused clock and lets its first run reach healthy;
// the background pass starts two seconds later.
async function healthyPage(t, options = {}) {
  const opened = await openPage(t, { clock: true, ...options });
  await waitForCall(opened.page, 'start_services');
  await opened.page.waitForFunction(() => window.__mock.listenerCount('marrowby://health-update') === 1);
  await emit(opened.page, 'marrowby://health-update', HEALTHY);
  await opened.page.clock.runFor(1999);
  assert.equal(await opened.page.evaluate(() => window.__mock.callsOf('check_runtime_payload_updates').length), 0);
  await opened.page.clock.runFor(1);
  await waitForCall(opened.page, 'check_runtime_payload_updates');
  return opened;
}

const toastText = (page, id) => page.$eval(`#${id}`, (toast) => toast.querySelector('[class$="-message"]').textContent).catch(() => null);

test('the runtime payload update toast', async (t) => {
  const cases = [
    [{ status: 'updated', latest_payload_version: '1.3.0', active_payload_version: '1.2.0' }, 'Update 1.3.0 downloaded. Restart to apply.'],
    [{ status: 'updated', latest_payload_version: null, active_payload_version: '1.2.0' }, 'Update 1.2.0 downloaded. Restart to apply.'],
    [{ status: 'updated', latest_payload_version: null, active_payload_version: null }, 'Update new version downloaded. Restart to apply.'],
    [{ status: 'up_to_date', latest_payload_version: '1.3.0', active_payload_version: '1.3.0' }, null],
    [{ status: 'error', latest_payload_version: '1.3.0', active_payload_version: null }, null],
  ];
  for (const [answer, message] of cases) {
    await t.test(`${answer.status} ${answer.latest_payload_version} ${answer.active_payload_version}`, async (t) => {
      const { page } = await healthyPage(t, { answers: { check_runtime_payload_updates: answer } });
      if (message) await page.waitForSelector('#update-toast');
      else await page.waitForFunction(async () => (await import('/src/background_updates.js')).backgroundUpdatesRunning() === false);
      assert.equal(await toastText(page, 'update-toast'), message);
    });
  }

  await t.test('its Restart restarts the services and runs start-up again, or says why not', async (t) => {
    const { page } = await healthyPage(t, {
      answers: { check_runtime_payload_updates: { status: 'updated', latest_payload_version: '1.3.0', active_payload_version: null } },
      failures: { restart_services: 'poisoned lock: another task failed inside' },
    });
    await page.waitForSelector('#update-toast');
    await saveScreenshot(page, 'toast-runtime-update');
    await page.click('#update-restart-btn');
    await page.waitForFunction(() => document.getElementById('export-status').textContent !== '');
    assert.equal(await page.textContent('#export-status'), 'Restart failed: poisoned lock: another task failed inside');
    assert.equal(await page.$('#update-toast'), null);

    await page.evaluate(() => window.__mock.answer('restart_services', []));
    await page.evaluate(async () => (await import('/src/toasts.js')).showUpdateToast('1.3.0', async () => (await import('/src/page.js')).restartServicesAndRerun()));
    await page.click('#update-restart-btn');
    await waitForCall(page, 'get_startup_info', 2);
    await page.waitForSelector('#startup-screen.active');
  });
});

test('the background shell update', async (t) => {
  await t.test('downloaded without a question, marked pending, announced', async (t) => {
    const { page } = await healthyPage(t, { updater: { update: { version: '0.3.0', currentVersion: '0.2.9' } } });
    await page.waitForSelector('#shell-update-toast');
    assert.equal(await toastText(page, 'shell-update-toast'), 'App update 0.3.0 downloaded. Restart to apply.');
    assert.deepEqual(await page.evaluate(() => window.__mock.updaterCalls.map((c) => c.op)), ['check', 'downloadAndInstall']);
    assert.deepEqual(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update').map((c) => c.args)), [{ version: '0.3.0' }]);
    await page.click('#shell-update-open-btn');
    await waitForCall(page, 'restart_app');
    assert.equal(await page.$('#shell-update-toast'), null);
  });

  await t.test('a failure is only a console warning', async (t) => {
    const { page, consoleMessages } = await healthyPage(t, { updater: { update: { version: '0.3.0' }, download: { failure: 'bad signature' } } });
    await waitForConsole(consoleMessages, (m) => m.type === 'warning' && m.text.startsWith('Background shell update download failed'));
    assert.equal(await page.$('#shell-update-toast'), null);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update').length), 0);
  });

  await t.test('a pass that comes while one runs is dropped', async (t) => {
    const { page } = await healthyPage(t, { deferred: ['check_runtime_payload_updates'] });
    await page.evaluate(async () => {
      (await import('/src/background_updates.js')).runBackgroundUpdates({ restartServicesAndRerun: async () => {} });
    });
    assert.equal(await page.evaluate(() => window.__mock.callsOf('check_runtime_payload_updates').length), 1);
  });

  await t.test('with diagnostics shown, the card turns Ready after a refresh', async (t) => {
    const ready = snapshot({ shell_updates: { status: 'ready', current_version: '0.2.9', pending_version: '0.3.0', detail: null } });
    const { page } = await openDiagnostics(t, { updater: { update: { version: '0.3.0' }, download: { hold: true } } });
    await page.evaluate(async () => {
      (await import('/src/background_updates.js')).runBackgroundUpdates({ restartServicesAndRerun: async () => {} });
    });
    await page.waitForFunction(() => window.__mock.heldDownloads() === 1);
    await page.evaluate((snap) => window.__mock.answer('get_diagnostics', snap), ready);
    await page.evaluate(() => window.__mock.settleDownload());
    await page.waitForSelector('#shell-update-toast');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('get_diagnostics').length), 2);
    assert.equal(await page.textContent('#version-card .status-badge'), 'Ready');
    assert.equal(await page.textContent('#version-info'), 'Current version: 0.2.9Ready to update: 0.3.0');
  });

  await t.test('the card\'s download of the same update joins the background one', async (t) => {
    const { page } = await openDiagnostics(t, {
      updater: { update: { version: '0.3.0' }, download: { hold: true } },
      answers: { check_runtime_payload_updates: { status: 'up_to_date', detail: '' } },
    });
    await page.click('#btn-version-check-all');
    await page.waitForSelector('#btn-app-update-download');
    await page.evaluate(async () => {
      (await import('/src/background_updates.js')).runBackgroundUpdates({ restartServicesAndRerun: async () => {} });
    });
    await page.waitForFunction(() => window.__mock.heldDownloads() === 1);
    await page.click('#btn-app-update-download');
    await page.waitForFunction(() => document.querySelector('#version-card .status-badge')?.textContent === 'Downloading');
    assert.equal(await page.evaluate(() => window.__mock.updaterCalls.filter((c) => c.op === 'downloadAndInstall').length), 1);
    await page.evaluate(() => window.__mock.settleDownload());
    await waitForCall(page, 'mark_pending_shell_update', 2);
  });
});

test('crash toasts', async (t) => {
  const cases = [
    [{ service: 'web', exit_code: null, was_busy: false }, 'web service stopped unexpectedly.'],
    [{ service: 'analysis', exit_code: 1, was_busy: true }, 'analysis service stopped unexpectedly (exit code 1). An analysis may have been interrupted — you can retry from the jam page.'],
    [{ service: 'control-plane', exit_code: 0, was_busy: false }, 'control-plane service stopped unexpectedly (exit code 0).'],
  ];
  await t.test('messages', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await page.waitForFunction(() => window.__mock.listenerCount('marrowby://service-exited') === 1);
    for (const [payload, message] of cases) {
      await emit(page, 'marrowby://service-exited', payload);
      assert.equal(await toastText(page, 'crash-toast'), message);
    }
    assert.equal(await page.$$eval('.crash-toast', (toasts) => toasts.length), 1);
    await saveScreenshot(page, 'toast-crash');
  });

  await t.test('each toast lives its own lifetime', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await page.waitForFunction(() => window.__mock.listenerCount('marrowby://service-exited') === 1);
    await emit(page, 'marrowby://service-exited', cases[0][0]);
    await page.clock.runFor(20000);
    await emit(page, 'marrowby://service-exited', cases[1][0]);
    await page.clock.runFor(10000);
    assert.equal(await toastText(page, 'crash-toast'), cases[1][1], 'the first toast\'s timer leaves the second');
    await page.clock.runFor(19999);
    assert.notEqual(await page.$('#crash-toast'), null);
    await page.clock.runFor(1);
    assert.equal(await page.$('#crash-toast'), null);

    await page.evaluate(async () => (await import('/src/toasts.js')).showShellUpdateToast('0.3.0', () => {}));
    await page.clock.runFor(59999);
    assert.notEqual(await page.$('#shell-update-toast'), null);
    await page.clock.runFor(1);
    assert.equal(await page.$('#shell-update-toast'), null);
  });

  await t.test('Restart runs start-up again; dismiss only closes', async (t) => {
    const { page } = await openPage(t, { clock: true });
    await page.waitForFunction(() => window.__mock.listenerCount('marrowby://service-exited') === 1);
    await emit(page, 'marrowby://service-exited', cases[0][0]);
    await page.click('#crash-dismiss-btn');
    assert.equal(await page.$('#crash-toast'), null);
    await page.evaluate(() => document.querySelector('.screen.active').classList.remove('active'));
    await emit(page, 'marrowby://service-exited', cases[0][0]);
    await page.click('#crash-restart-btn');
    await page.waitForSelector('#startup-screen.active');
    await waitForCall(page, 'get_startup_info', 2);
  });
});
