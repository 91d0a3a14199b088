import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, waitForCall } from '../lib/harness.mjs';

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
