import assert from 'node:assert/strict';
import { test } from 'node:test';
import { saveScreenshot, waitForCall } from '../lib/harness.mjs';
import { openDiagnostics, snapshot, statusLine } from '../lib/snapshots.mjs';

const model = (page, snap, state) =>
  page.evaluate(async ([s, st]) => (await import('/src/app_update.js')).appUpdateModel(s, st), [snap, state]);

test('the card model merges the snapshot with the page state', async (t) => {
  const { page } = await openDiagnostics(t);
  const appUpdate = (fields) => ({ ...snapshot().app_update, ...fields });
  const cases = [
    ['no app_update section, no state', { app_update: undefined }, null,
      { currentVersion: '0.2.9', targetVersion: null, status: 'up_to_date', badgeLabel: 'Up to date', detail: 'Version 0.2.9 is up to date.', canDownload: false, canRestart: false, canRetry: false }],
    ['shell reports ready', { app_update: appUpdate({ status: 'ready', target_version: '0.3.0', detail: 'Restart to apply 0.3.0.', restart_required: true }) }, null,
      { currentVersion: '0.2.9', targetVersion: '0.3.0', status: 'ready', badgeLabel: 'Ready', detail: 'Restart to apply 0.3.0.', canDownload: false, canRestart: true, canRetry: false }],
    ['checking', {}, { kind: 'checking' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'checking', badgeLabel: 'Checking', detail: 'Checking for updates...', canDownload: false, canRestart: false, canRetry: false }],
    ['available with a version', {}, { kind: 'update_available', currentVersion: '0.2.9', latestVersion: '0.3.0', notes: '' },
      { currentVersion: '0.2.9', targetVersion: '0.3.0', status: 'update_available', badgeLabel: 'Update available', detail: 'Version 0.3.0 is available. Download it when you are ready.', canDownload: true, canRestart: false, canRetry: false }],
    ['available without a version', {}, { kind: 'update_available', currentVersion: '', latestVersion: '', notes: '' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'update_available', badgeLabel: 'Update available', detail: 'An update is available.', canDownload: true, canRestart: false, canRetry: false }],
    ['downloading', {}, { kind: 'downloading' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'downloading', badgeLabel: 'Downloading', detail: 'Downloading update...', canDownload: false, canRestart: false, canRetry: false }],
    ['downloading toward a known target', { app_update: appUpdate({ target_version: '0.3.0' }) }, { kind: 'downloading' },
      { currentVersion: '0.2.9', targetVersion: '0.3.0', status: 'downloading', badgeLabel: 'Downloading', detail: 'Version 0.3.0 is downloading in the background.', canDownload: false, canRestart: false, canRetry: false }],
    ['ready from the page', {}, { kind: 'ready', currentVersion: '0.2.9', latestVersion: '0.3.0' },
      { currentVersion: '0.2.9', targetVersion: '0.3.0', status: 'ready', badgeLabel: 'Ready', detail: 'Version 0.3.0 is ready. Restart to apply.', canDownload: false, canRestart: true, canRetry: false }],
    ['ready without a version', {}, { kind: 'ready', currentVersion: '', latestVersion: '' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'ready', badgeLabel: 'Ready', detail: 'Update downloaded. Restart to apply.', canDownload: false, canRestart: true, canRetry: false }],
    ['an error', {}, { kind: 'error', message: 'Network down' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'attention_needed', badgeLabel: 'Attention needed', detail: 'Network down', canDownload: false, canRestart: false, canRetry: true }],
    ['a ready status wins over an error', { app_update: appUpdate({ status: 'ready', detail: 'Ready.', restart_required: true }) }, { kind: 'error', message: 'x' },
      { currentVersion: '0.2.9', targetVersion: null, status: 'ready', badgeLabel: 'Ready', detail: 'Ready.', canDownload: false, canRestart: true, canRetry: false }],
    ['an unknown status reads as up to date', { app_update: appUpdate({ status: 'mystery' }) }, null,
      { currentVersion: '0.2.9', targetVersion: null, status: 'mystery', badgeLabel: 'Up to date', detail: 'Version 0.2.9 is up to date.', canDownload: false, canRestart: false, canRetry: false }],
  ];
  for (const [name, overrides, state, expected] of cases) {
    const seen = await model(page, snapshot(overrides), state);
    const { restartRequired, canRetryStartupRecovery, ...rest } = seen;
    assert.deepEqual(rest, expected, name);
    assert.equal(restartRequired, expected.canRestart, name);
    assert.equal(canRetryStartupRecovery, false, name);
  }
});

async function card(page) {
  return page.$eval('#version-card', (area) => ({
    badge: area.querySelector('.status-badge')?.textContent,
    detail: area.querySelector('.app-update-detail')?.textContent,
    buttons: [...area.querySelectorAll('.card-actions button')].map((b) => b.id),
    header: [...document.querySelectorAll('#version-info .version-info-item')].map((n) => n.textContent),
  }));
}

async function waitForBadge(page, text) {
  await page.waitForFunction((t) => document.querySelector('#version-card .status-badge')?.textContent === t, text);
}

test('the shell update state from the snapshot', async (t) => {
  await t.test('blocked without detail', async (t) => {
    const { page } = await openDiagnostics(t, { snap: snapshot({ shell_updates: { status: 'blocked', current_version: '0.2.9', pending_version: '0.3.0', detail: null } }) });
    assert.deepEqual(await card(page), {
      badge: 'Attention needed',
      detail: 'A repair update was already tried once. Retry startup recovery to try again.',
      buttons: ['btn-version-check-all', 'btn-app-update-retry'],
      header: ['Current version: 0.2.9', 'Status: Attention needed'],
    });
  });

  await t.test('ready names the target in the header', async (t) => {
    const { page } = await openDiagnostics(t, { snap: snapshot({ shell_updates: { status: 'ready', current_version: '0.2.9', pending_version: '0.3.0', detail: null } }) });
    assert.deepEqual(await card(page), {
      badge: 'Ready',
      detail: 'Version 0.3.0 is ready. Restart to apply.',
      buttons: ['btn-version-check-all', 'btn-app-update-restart'],
      header: ['Current version: 0.2.9', 'Ready to update: 0.3.0'],
    });
    await page.click('#btn-app-update-restart');
    await waitForCall(page, 'restart_app');
  });

  await t.test('retry start-up recovery', async (t) => {
    const snap = snapshot({ app_update: { ...snapshot().app_update, retry_startup_recovery_available: true } });
    const { page } = await openDiagnostics(t, { snap, answers: { clear_startup_recovery_guards: null } });
    await page.click('#btn-retry-startup-recovery');
    await waitForCall(page, 'restart_app');
    assert.deepEqual(await page.evaluate(() => window.__mock.calls.slice(-2).map((c) => c.cmd)), ['clear_startup_recovery_guards', 'restart_app']);

    await page.evaluate(() => window.__mock.fail('clear_startup_recovery_guards', 'Failed to save config: read-only'));
    await page.click('#btn-retry-startup-recovery');
    await page.waitForFunction(() => document.getElementById('export-status').textContent.startsWith('Retry startup recovery failed'));
    assert.equal(await statusLine(page), 'Retry startup recovery failed: Failed to save config: read-only');
  });
});

const UPDATE = { version: '0.3.0', currentVersion: '0.2.9', notes: 'Fixes.' };

test('checking for updates', async (t) => {
  await t.test('nothing new anywhere: the bare status and no page state', async (t) => {
    const { page } = await openDiagnostics(t, {
      updater: { failure: 'Could not fetch a valid release JSON from the remote' },
      answers: { check_runtime_payload_updates: { status: 'up_to_date', detail: '' } },
    });
    await page.click('#btn-version-check-all');
    await page.waitForFunction(() => document.getElementById('export-status').textContent !== '');
    assert.equal(await statusLine(page), 'App update up_to_date.');
    await waitForCall(page, 'get_diagnostics', 2);
    await waitForBadge(page, 'Up to date');
    assert.deepEqual(await page.evaluate(() => window.__mock.updaterCalls), [{ op: 'check', options: undefined }]);
  });

  await t.test('a shell check that times out, and a runtime check with empty files', async (t) => {
    const { page } = await openDiagnostics(t, {
      updater: { holdCheck: true },
      failures: { check_runtime_payload_updates: 'Failed to download runtime files: size_bytes=0 for bin/python' },
    });
    await page.click('#btn-version-check-all');
    await waitForBadge(page, 'Checking');
    await page.clock.runFor(14999);
    assert.equal(await statusLine(page), null, 'both checks are awaited');
    await page.clock.runFor(1);
    await page.waitForFunction(() => !document.getElementById('export-status').classList.contains('hidden'));
    assert.equal(await statusLine(page), 'Update check failed: Some downloaded files are empty. Please check your connection and try again.');
    await waitForBadge(page, 'Attention needed');
    assert.equal((await card(page)).detail, 'Update check timed out after 15 seconds. Please check your connection.');
    await saveScreenshot(page, 'app-update-attention');
  });

  await t.test('a failed runtime check with no shell state shows its own message', async (t) => {
    const { page } = await openDiagnostics(t, { updater: { update: null }, failures: { check_runtime_payload_updates: 'update in progress' } });
    await page.click('#btn-version-check-all');
    await waitForBadge(page, 'Attention needed');
    assert.equal((await card(page)).detail, 'update in progress');
    assert.equal(await statusLine(page), 'Update check failed: update in progress');
  });

  await t.test('a second press while a check runs joins it', async (t) => {
    const { page } = await openDiagnostics(t, { updater: { holdCheck: true, update: UPDATE }, answers: { check_runtime_payload_updates: { status: 'up_to_date', detail: '' } } });
    await page.click('#btn-version-check-all');
    await waitForBadge(page, 'Checking');
    await page.click('#btn-version-check-all');
    assert.equal(await page.evaluate(() => window.__mock.heldChecks()), 1);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('check_runtime_payload_updates').length), 1);
    await page.evaluate(() => window.__mock.settleCheck());
    await waitForBadge(page, 'Update available');
  });
});

test('downloading the update', async (t) => {
  const afterDownload = (runtimeStatus) =>
    snapshot({
      shell_updates: { status: 'ready', current_version: '0.2.9', pending_version: '0.3.0', detail: null },
      runtime_updates: { status: runtimeStatus },
    });

  for (const [runtimeStatus, restarts] of [['updated', true], ['up_to_date', false]]) {
    await t.test(`with the runtime updater ${runtimeStatus}`, async (t) => {
      const { page } = await openDiagnostics(t, {
        updater: { update: UPDATE, download: { hold: true } },
        answers: { check_runtime_payload_updates: { status: 'up_to_date', detail: 'Runtime 1.0.0 is current.' } },
      });
      await page.click('#btn-version-check-all');
      await waitForBadge(page, 'Update available');
      assert.equal(await statusLine(page), 'App update up_to_date. Runtime 1.0.0 is current.');
      assert.deepEqual((await card(page)).buttons, ['btn-version-check-all', 'btn-app-update-download']);
      if (restarts) await saveScreenshot(page, 'app-update-available');

      await page.click('#btn-app-update-download');
      await waitForBadge(page, 'Downloading');
      if (restarts) await saveScreenshot(page, 'app-update-downloading');
      // A second download of the same update joins the running one.
      await page.evaluate(async () => {
        (await import('/src/app_update.js')).downloadUpdate();
      });
      assert.equal(await page.evaluate(() => window.__mock.updaterCalls.filter((c) => c.op === 'downloadAndInstall').length), 1);

      await page.evaluate((snap) => window.__mock.answer('get_diagnostics', snap), afterDownload(runtimeStatus));
      await page.evaluate(() => window.__mock.settleDownload());
      await waitForCall(page, 'mark_pending_shell_update');
      assert.deepEqual(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update')[0].args), { version: '0.3.0' });
      if (restarts) {
        await waitForCall(page, 'restart_app');
      } else {
        await waitForBadge(page, 'Ready');
        assert.deepEqual((await card(page)).header, ['Current version: 0.2.9', 'Ready to update: 0.3.0']);
        assert.equal(await page.evaluate(() => window.__mock.callsOf('restart_app').length), 0);
        await saveScreenshot(page, 'app-update-ready');
      }
    });
  }

  await t.test('a failed download needs attention', async (t) => {
    const { page } = await openDiagnostics(t, {
      updater: { update: UPDATE, download: { failure: 'signature verification failed' } },
      answers: { check_runtime_payload_updates: { status: 'up_to_date', detail: '' } },
    });
    await page.click('#btn-version-check-all');
    await waitForBadge(page, 'Update available');
    await page.click('#btn-app-update-download');
    await waitForBadge(page, 'Attention needed');
    assert.equal((await card(page)).detail, 'signature verification failed');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update').length), 0);
  });

  await t.test('with the pending update lost', async (t) => {
    const { page } = await openDiagnostics(t);
    await page.evaluate(async () => (await import('/src/app_update.js')).downloadUpdate());
    await waitForBadge(page, 'Attention needed');
    assert.equal((await card(page)).detail, 'No update is ready to download. Check for updates first.');
    await page.clock.runFor(3000);
    await waitForCall(page, 'get_diagnostics', 2);
    await waitForBadge(page, 'Up to date');
  });
});
