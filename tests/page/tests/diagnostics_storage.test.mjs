import assert from 'node:assert/strict';
import { test } from 'node:test';
import { saveScreenshot, waitForCall } from '../lib/harness.mjs';
import { openDiagnostics, snapshot, statusLine, waitForLoads } from '../lib/snapshots.mjs';

async function waitForStatus(page, text) {
  await page.waitForFunction((expected) => document.getElementById('export-status').textContent === expected, text);
}

test('the storage card: sizes, order and the hidden items', async (t) => {
  const item = (key, size, extra = {}) => ({ key, label: `${key} <b>label</b>`, size_bytes: size, detail: `${key} detail`, cleanup: `${key} advice`, path: `/data/${key}`, ...extra });
  const snap = snapshot({
    storage: {
      total_bytes: 9_999_999_999,
      items: [
        item('analysis_artifacts', 1536),
        item('exports', 10240),
        item('other_artifacts', 9_000_000_000),
        item('runtime_in_use', 524_288_000),
        item('inactive_payload_cache', 8_000_000_000),
        item('database', 1536),
        item('logs', 1023),
        item('other_app_files', 7_000_000_000),
      ],
    },
  });
  const { page } = await openDiagnostics(t, { snap });
  const boxes = await page.$$eval('#storage-card .storage-grid .storage-item', (nodes) =>
    nodes.map((node) => ({
      key: node.dataset.key,
      head: node.querySelector('.card-row').textContent,
      lines: [...node.querySelectorAll(':scope > .card-detail, :scope > .storage-path')].map((line) => line.textContent),
      buttons: [...node.querySelectorAll('button')].map((b) => `${b.id}:${b.textContent}`),
    })),
  );
  assert.deepEqual(
    boxes.map((box) => [box.key, box.head, box.buttons]),
    [
      ['runtime_in_use', 'runtime_in_use <b>label</b>500 MB', []],
      ['exports', 'exports <b>label</b>10 KB', []],
      ['analysis_artifacts', 'analysis_artifacts <b>label</b>1.5 KB', ['btn-clean-analysis-inline:Clear Artifacts']],
      ['database', 'database <b>label</b>1.5 KB', ['btn-reset-database-inline:Reset Database']],
      ['logs', 'logs <b>label</b>1023 B', ['btn-clean-logs-inline:Clear Logs', 'btn-open-logs-inline:Open Logs Folder']],
      ['webview_cache', 'UX cache', ['btn-clean-webview-inline:Clear UX cache']],
    ],
  );
  assert.deepEqual(boxes[0].lines, ['runtime_in_use detail', 'runtime_in_use advice', '/data/runtime_in_use']);
  assert.deepEqual(boxes[5].lines, ['WebKit/Chromium cache used by the embedded web UI.']);
  assert.equal(await page.$$eval('#storage-card b', (nodes) => nodes.length), 0, 'labels are text');
  assert.equal(await page.textContent('#storage-card .storage-total'), '9.3 GB');
  assert.equal(await page.textContent('#storage-card .storage-summary .storage-path'), 'Location: /home/user/.local/share/marrowby');
  assert.equal(await page.textContent('#storage-card .card-title'), 'Local disk usage');
});

test('the four confirm-guarded actions', async (t) => {
  const cases = [
    {
      button: '#btn-clean-logs-inline',
      question: 'Clear logs? This deletes local service logs. Useful when logs grow large.',
      command: 'cleanup_logs',
      freed: 400 * 1024,
      success: 'Cleared logs (freed 0 MB).',
      failure: 'Clear logs failed: Permission denied',
      loadsAfter: 1,
    },
    {
      button: '#btn-clean-analysis-inline',
      question:
        'Clear analysis artifacts? This deletes generated proxies/waveforms/peaks for all jams. Source audio is not touched. You can regenerate later.',
      command: 'cleanup_analysis_artifacts',
      freed: 3 * 1048576 + 600 * 1024,
      success: 'Cleared analysis artifacts (freed 4 MB).',
      failure: 'Clear analysis artifacts failed: Permission denied',
      loadsAfter: 1,
    },
    {
      button: '#btn-clean-webview-inline',
      question:
        'Clear webview cache? This removes local WebKit/Webview cache and may sign you out of embedded web content. The app will rebuild cache on next launch.',
      command: 'cleanup_webview_cache',
      freed: 10 * 1048576,
      success: 'Cleared webview cache (freed 10 MB).',
      failure: 'Clear webview cache failed: Permission denied',
      loadsAfter: 0,
    },
    {
      button: '#btn-reset-database-inline',
      question: 'This will permanently delete all jam data, ratings, and tags. This cannot be undone. Are you sure?',
      command: 'reset_database',
      freed: 2048,
      success: 'Database reset. Restart services to reinitialize.',
      failure: 'Database reset failed: Permission denied',
      loadsAfter: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.command, async (t) => {
      const { page } = await openDiagnostics(t, { answers: { [c.command]: { freed_bytes: c.freed } } });
      const questions = [];
      let accept = false;
      page.on('dialog', (dialog) => {
        questions.push(dialog.message());
        if (accept) dialog.accept();
        else dialog.dismiss();
      });

      await page.click(c.button);
      await page.waitForFunction(() => true);
      assert.deepEqual(questions, [c.question]);
      assert.equal(await page.evaluate((cmd) => window.__mock.callsOf(cmd).length, c.command), 0, 'declined: nothing sent');
      assert.equal(await statusLine(page), null);

      accept = true;
      await page.click(c.button);
      await waitForStatus(page, c.success);
      if (c.loadsAfter) await waitForLoads(page, 2);
      assert.equal(await page.evaluate(() => window.__mock.callsOf('get_diagnostics').length), 1 + c.loadsAfter);
      if (c.command === 'reset_database') {
        // The load after a reset redraws the feedback row too.
        assert.equal(await page.evaluate(() => window.__mock.callsOf('get_issue_reporting_consent').length), 2);
      }

      await page.evaluate((cmd) => window.__mock.fail(cmd, 'Permission denied'), c.command);
      await page.click(c.button);
      await waitForStatus(page, c.failure);
    });
  }

  await t.test('a refresh that fails after a clean-up reports it instead', async (t) => {
    const { page } = await openDiagnostics(t, { answers: { cleanup_logs: { freed_bytes: 0 } } });
    page.on('dialog', (dialog) => dialog.accept());
    await page.evaluate(() => window.__mock.fail('get_diagnostics', 'poisoned lock: another task failed inside'));
    await page.click('#btn-clean-logs-inline');
    await waitForStatus(page, 'Diagnostics refresh failed: poisoned lock: another task failed inside');
  });

  await t.test('open logs folder asks nothing and reports a failure', async (t) => {
    const { page } = await openDiagnostics(t, { failures: { open_logs_folder: 'No handler for folders' } });
    page.on('dialog', () => assert.fail('no question expected'));
    await page.click('#btn-open-logs-inline');
    await waitForStatus(page, 'Failed to open logs: No handler for folders');
  });
});

const ZIP = '/tmp/marrowby-diagnostics-4242/marrowby-diagnostics.zip';

test('the export dialog', async (t) => {
  await t.test('shows the path, copies it to the clipboard, and closes', async (t) => {
    const { page, context, servers } = await openDiagnostics(t, { answers: { export_diagnostics_bundle: ZIP } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: servers.pageOrigin });
    await page.click('#btn-export-bundle');
    await page.waitForSelector('#export-modal');
    assert.equal(await page.textContent('#export-modal-path'), ZIP);
    assert.equal(await statusLine(page), `Exported to: ${ZIP}`);
    assert.equal(await page.textContent('#export-modal h2'), 'Export Complete');
    await saveScreenshot(page, 'export-dialog');

    await page.click('#export-modal-copy');
    await page.waitForFunction(() => document.getElementById('export-modal-copy').textContent === 'Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ZIP);
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.getElementById('export-modal-copy').textContent === 'Copy Path');

    // A second export replaces the dialog; each way out closes it.
    await page.evaluate((path) => window.__mock.answer('export_diagnostics_bundle', path), `${ZIP}.2`);
    await page.$eval('#btn-export-bundle', (exportButton) => exportButton.click());
    await page.waitForFunction((p) => document.getElementById('export-modal-path')?.textContent === p, `${ZIP}.2`);
    assert.equal(await page.$$eval('#export-modal', (nodes) => nodes.length), 1);
    for (const way of ['#export-modal-close', '#export-modal-done', 'overlay']) {
      await page.$eval('#btn-export-bundle', (exportButton) => exportButton.click());
      await page.waitForSelector('#export-modal');
      if (way === 'overlay') await page.mouse.click(5, 5);
      else await page.click(way);
      await page.waitForSelector('#export-modal', { state: 'detached' });
    }
  });

  await t.test('a refused clipboard selects the path instead', async (t) => {
    const { page } = await openDiagnostics(t, {
      answers: { export_diagnostics_bundle: ZIP },
      initScript: () => {
        Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
      },
    });
    await page.click('#btn-export-bundle');
    await page.click('#export-modal-copy');
    await page.waitForFunction((p) => String(window.getSelection()) === p, ZIP);
    assert.equal(await page.textContent('#export-modal-copy'), 'Copy Path');
  });

  await t.test('a failed export says why', async (t) => {
    const { page } = await openDiagnostics(t, { failures: { export_diagnostics_bundle: 'Failed to write zip: disk full' } });
    await page.click('#btn-export-bundle');
    await waitForStatus(page, 'Export failed: Failed to write zip: disk full');
    assert.equal(await page.$('#export-modal'), null);
  });
});
