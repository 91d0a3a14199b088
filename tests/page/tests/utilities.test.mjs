import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, waitForCall } from '../lib/harness.mjs';

test('escaping, byte sizes and failure texts', async (t) => {
  const { page, pageErrors } = await openPage(t);
  const results = await page.evaluate(async () => {
    const { escapeHtml, formatByteSize, formatByteProgress, errorText } = await import('/src/util.js');
    return {
      escaped: [`<a href="x" title='y'>&</a>`, '&lt;', 42, null].map(escapeHtml),
      sizes: [0, 999, 1000, 1500, 999999, 1000000, 999999999, 1500000000].map(formatByteSize),
      progress: [formatByteProgress(512, 0), formatByteProgress(1500000, 3000000)],
      errors: [errorText('plain text'), errorText(new Error('from an error')), errorText(new TypeError('typed')), errorText(7)],
    };
  });
  assert.deepEqual(results.escaped, [
    '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;',
    '&amp;lt;',
    '42',
    'null',
  ]);
  assert.deepEqual(results.sizes, ['0 B', '999 B', '1 KB', '2 KB', '1000 KB', '1.0 MB', '1000.0 MB', '1.5 GB']);
  assert.deepEqual(results.progress, ['512 B', '1.5 MB / 3.0 MB']);
  assert.deepEqual(results.errors, ['plain text', 'from an error', 'typed', '7']);
  assert.deepEqual(pageErrors, []);
});

test('switching screens keeps exactly one active, or none for an unknown id', async (t) => {
  const { page } = await openPage(t);
  const activeAfter = async (id) =>
    page.evaluate(async (target) => {
      const { showScreen } = await import('/src/util.js');
      showScreen(target);
      return [...document.querySelectorAll('.screen.active')].map((screen) => screen.id);
    }, id);
  assert.deepEqual(await activeAfter('diagnostics-screen'), ['diagnostics-screen']);
  assert.deepEqual(await activeAfter('app-screen'), ['app-screen']);
  assert.deepEqual(await activeAfter('no-such-screen'), []);
});

test('a time limit rejects with its message while the command goes on', async (t) => {
  const { page } = await openPage(t, { clock: true, deferred: ['execute_online_payload_repair'] });
  await page.evaluate(async () => {
    const { withTimeout, errorText } = await import('/src/util.js');
    const { invoke } = await import('/src/host.js');
    window.outcome = null;
    window.commandResult = null;
    const command = invoke('execute_online_payload_repair');
    command.then((value) => {
      window.commandResult = value;
    });
    withTimeout(command, 300000, 'Payload download timed out after 5 minutes.').then(
      (value) => {
        window.outcome = { ok: value };
      },
      (error) => {
        window.outcome = { failed: errorText(error) };
      },
    );
  });
  await waitForCall(page, 'execute_online_payload_repair');
  await page.clock.runFor(299999);
  assert.equal(await page.evaluate(() => window.outcome), null);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.outcome !== null);
  assert.deepEqual(await page.evaluate(() => window.outcome), { failed: 'Payload download timed out after 5 minutes.' });

  // The shell answers 100 seconds later; the page's limit did not stop it.
  await page.clock.runFor(100000);
  await page.evaluate(() => window.__mock.settle('execute_online_payload_repair', { status: 'updated' }));
  await page.waitForFunction(() => window.commandResult !== null);
  assert.deepEqual(await page.evaluate(() => window.outcome), { failed: 'Payload download timed out after 5 minutes.' });
});

test('a time limit lets a faster operation decide', async (t) => {
  const { page, pageErrors } = await openPage(t, { clock: true });
  const outcome = await page.evaluate(async () => {
    const { withTimeout } = await import('/src/util.js');
    return withTimeout(Promise.resolve('done'), 1000, 'too slow');
  });
  assert.equal(outcome, 'done');
  // The timer firing later changes nothing and raises nothing.
  await page.clock.runFor(2000);
  assert.deepEqual(pageErrors, []);
});

test('restarting the services from diagnostics', async (t) => {
  await t.test('a failed restart stays on the screen and says why', async (t) => {
    const { page } = await openPage(t, { failures: { restart_services: 'poisoned lock: another task failed inside' } });
    await waitForCall(page, 'start_services');
    await page.evaluate(async () => {
      const { showScreen } = await import('/src/util.js');
      showScreen('diagnostics-screen');
    });
    await page.click('#btn-restart-all');
    await page.waitForSelector('#export-status:not(.hidden)');
    assert.equal(await page.textContent('#export-status'), 'Restart failed: poisoned lock: another task failed inside');
    assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['diagnostics-screen']);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('get_startup_info').length), 1);
  });

  await t.test('a successful restart shows the start-up screen and runs start-up again', async (t) => {
    const { page } = await openPage(t);
    await waitForCall(page, 'start_services');
    await page.evaluate(async () => {
      const { showScreen } = await import('/src/util.js');
      showScreen('diagnostics-screen');
    });
    await page.click('#btn-restart-all');
    await waitForCall(page, 'start_services', 2);
    assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['startup-screen']);
    const order = await page.evaluate(() => window.__mock.calls.map((call) => call.cmd));
    assert.ok(order.indexOf('restart_services') < order.lastIndexOf('get_startup_info'));
    assert.ok(await page.$eval('#export-status', (element) => element.classList.contains('hidden')));
  });
});
