import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isHidden, openPage, saveScreenshot, waitForCall } from '../lib/harness.mjs';

const FAILURE = 'Failed to open payload archive: truncated';

async function offered(t, options = {}) {
  const opened = await openPage(t, {
    clock: true,
    ...options,
    failures: { start_services: FAILURE, ...(options.failures ?? {}) },
    answers: { probe_online_payload_repair: { available: true, payload_version: '1.2.0', detail: 'x' }, ...(options.answers ?? {}) },
    updater: options.updater ?? { update: { version: '0.3.0' } },
  });
  await opened.page.waitForSelector('#recovery-actions:not(.hidden)');
  return opened;
}

async function recovery(page) {
  return page.evaluate(() => ({
    status: document.getElementById('recovery-status').textContent,
    buttons: ['btn-download-shell-fix', 'btn-download-payload-fix'].map((id) => document.getElementById(id).disabled),
    progressShown: !document.getElementById('recovery-progress').classList.contains('hidden'),
    fill: document.getElementById('recovery-progress-fill').style.width,
    indeterminate: document.getElementById('recovery-progress-fill').classList.contains('recovery-progress-indeterminate'),
    label: document.getElementById('recovery-progress-label').textContent,
  }));
}

const waitForStatus = (page, prefix) =>
  page.waitForFunction((p) => document.getElementById('recovery-status').textContent.startsWith(p), prefix);

test('the shell fix', async (t) => {
  await t.test('marks the attempt first, shows the progress, then restarts', async (t) => {
    const { page } = await offered(t, { updater: { update: { version: '0.3.0' }, download: { hold: true, events: [{ event: 'Started', data: { contentLength: 3000000 } }, { event: 'Progress', data: { chunkLength: 1500000 } }] } } });
    await page.click('#btn-download-shell-fix');
    await page.waitForFunction(() => window.__mock.heldDownloads() === 1);
    assert.deepEqual(await page.evaluate(() => window.__mock.callsOf('mark_auto_attempted_shell_update').map((c) => c.args)), [{ version: '0.3.0' }]);
    assert.deepEqual(await recovery(page), {
      status: 'Downloading repair update 0.3.0...',
      buttons: [true, true],
      progressShown: true,
      fill: '50%',
      indeterminate: false,
      label: '1.5 MB / 3.0 MB',
    });
    await saveScreenshot(page, 'recovery-progress');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update').length), 0);

    await page.evaluate(() => window.__mock.settleDownload(null, [{ event: 'Progress', data: { chunkLength: 1500000 } }, { event: 'Finished' }]));
    await waitForCall(page, 'restart_app');
    assert.deepEqual(await page.evaluate(() => window.__mock.callsOf('mark_pending_shell_update').map((c) => c.args)), [{ version: '0.3.0' }]);
    const after = await recovery(page);
    assert.equal(after.status, 'Repair update 0.3.0 downloaded. Restarting...');
    assert.equal(after.fill, '100%');
    assert.equal(after.label, '3.0 MB / 3.0 MB');
  });

  await t.test('without a total length the bar stays at 0 % and shows the size alone', async (t) => {
    const { page } = await offered(t, { updater: { update: { version: '0.3.0' }, download: { hold: true, events: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 512 } }] } } });
    await page.click('#btn-download-shell-fix');
    await page.waitForFunction(() => window.__mock.heldDownloads() === 1);
    const seen = await recovery(page);
    assert.equal(seen.fill, '0%');
    assert.equal(seen.label, '512 B');
  });

  const failures = [
    ['a failed download', { hold: false, failure: 'signature mismatch' }, 0, 'Repair update failed: signature mismatch'],
    ['a download past ten minutes', { hold: true }, 600000, 'Repair update failed: Repair update download timed out after 10 minutes.'],
  ];
  for (const [name, download, wait, text] of failures) {
    await t.test(name, async (t) => {
      const { page } = await offered(t, { updater: { update: { version: '0.3.0' }, download } });
      await page.click('#btn-download-shell-fix');
      if (wait) {
        await page.waitForFunction(() => window.__mock.heldDownloads() === 1);
        await page.clock.runFor(wait - 1);
        assert.deepEqual((await recovery(page)).buttons, [true, true]);
        await page.clock.runFor(1);
      }
      await waitForStatus(page, 'Repair update failed');
      const seen = await recovery(page);
      assert.equal(seen.status, text);
      assert.deepEqual(seen.buttons, [false, false]);
      assert.equal(await page.evaluate(() => window.__mock.callsOf('restart_app').length), 0);
    });
  }
});

test('the payload fix', async (t) => {
  await t.test('an endless bar while the shell repairs, then start-up again', async (t) => {
    const { page } = await offered(t, { deferred: ['execute_online_payload_repair'] });
    await page.click('#btn-download-payload-fix');
    await waitForCall(page, 'execute_online_payload_repair');
    assert.deepEqual(await recovery(page), {
      status: 'Downloading alternate repair 1.2.0... This may take several minutes.',
      buttons: [true, true],
      progressShown: true,
      fill: '0%',
      indeterminate: true,
      label: 'Downloading...',
    });
    const runs = await page.evaluate(() => window.__mock.callsOf('get_startup_info').length);
    await page.evaluate(() => window.__mock.settle('execute_online_payload_repair', { status: 'updated' }));
    // The next run fails the same way and offers the fixes again, enabled.
    await waitForCall(page, 'get_startup_info', runs + 1);
    await page.waitForFunction(() => window.__mock.callsOf('probe_online_payload_repair').length === 2);
    await page.waitForSelector('#recovery-actions:not(.hidden)');
    const seen = await recovery(page);
    assert.deepEqual(seen.buttons, [false, false]);
    assert.equal(seen.progressShown, false);
    assert.equal(seen.indeterminate, false);
  });

  const failures = [
    ['a refused repair', 'runtime payload update already in progress', 0, 'Alternate repair failed: runtime payload update already in progress'],
    ['a repair past five minutes', null, 300000, 'Alternate repair failed: Payload download timed out after 5 minutes.'],
  ];
  for (const [name, failure, wait, text] of failures) {
    await t.test(name, async (t) => {
      const { page } = await offered(t, failure ? { failures: { execute_online_payload_repair: failure } } : { deferred: ['execute_online_payload_repair'] });
      await page.click('#btn-download-payload-fix');
      await waitForCall(page, 'execute_online_payload_repair');
      if (wait) {
        await page.clock.runFor(wait - 1);
        assert.equal((await recovery(page)).indeterminate, true);
        await page.clock.runFor(1);
      }
      await waitForStatus(page, 'Alternate repair failed');
      const seen = await recovery(page);
      assert.equal(seen.status, text);
      assert.deepEqual(seen.buttons, [false, false]);
      assert.equal(seen.indeterminate, false);
      assert.equal(seen.progressShown, true);
      assert.ok(!(await isHidden(page, '#recovery-actions')));
    });
  }
});
