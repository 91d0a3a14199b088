import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emit, openPage, waitForCall, waitForConsole } from '../lib/harness.mjs';

const KEY = 'rh-desktop-window-state';

test('reading the stored window state', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  const cases = [
    ['{"width":799.4,"height":1000.6,"maximized":true}', { width: 800, height: 1001, maximized: true }],
    ['{"width":1200.5,"height":700.49}', { width: 1201, height: 700, maximized: false }],
    ['[]', { width: 1440, height: 900, maximized: false }],
    ['{"width":"1200","height":null,"maximized":"true"}', { width: 1440, height: 900, maximized: false }],
    ['{"width":1e400,"height":-5}', { width: 1440, height: 600, maximized: false }],
    ['null', null],
    ['5', null],
    ['"text"', null],
    ['{not json', null],
    ['   ', null],
    [null, null],
  ];
  const read = await page.evaluate(async ([key, rows]) => {
    const { readStoredWindowState } = await import('/src/window_state.js');
    return rows.map(([stored]) => {
      if (stored === null) localStorage.removeItem(key);
      else localStorage.setItem(key, stored);
      return readStoredWindowState(localStorage);
    });
  }, [KEY, cases]);
  assert.deepEqual(read, cases.map((row) => row[1]));

  const refused = await page.evaluate(async () => {
    const { writeStoredWindowState } = await import('/src/window_state.js');
    try {
      writeStoredWindowState(localStorage, null);
      return null;
    } catch (error) {
      return error.message;
    }
  });
  assert.equal(refused, 'Desktop window state is required before serialization.');
});

test('the state after a resize and the restore decision', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  const result = await page.evaluate(async () => {
    const { nextWindowState, restoreDecision } = await import('/src/window_state.js');
    return {
      next: [
        nextWindowState({ width: 1200, height: 800, maximized: false }, 1920, 1080, true),
        nextWindowState(null, 1920, 1080, true),
        nextWindowState({ width: 1200, height: 800 }, 1000.4, 640.6, false),
        nextWindowState(null, 500, 400, false),
        nextWindowState({ width: 1000, height: 700 }, Number.NaN, 650, false),
      ],
      restore: [
        restoreDecision(1440, 900, { width: 1200, height: 800, maximized: false }),
        restoreDecision(1440, 900, { width: 1200, height: 800, maximized: true }),
        restoreDecision(1440, 900, null),
        restoreDecision(1440, 899.5, { width: 1200, height: 800, maximized: false }),
        restoreDecision(1024, 768, null),
      ],
    };
  });
  assert.deepEqual(result.next, [
    { width: 1200, height: 800, maximized: true },
    { width: 1920, height: 1080, maximized: true },
    { width: 1000, height: 641, maximized: false },
    { width: 800, height: 600, maximized: false },
    { width: 1000, height: 650, maximized: false },
  ]);
  assert.deepEqual(result.restore, [
    { width: 1200, height: 800, maximized: false, center: true },
    { width: 1200, height: 800, maximized: true, center: false },
    { width: 1440, height: 900, maximized: false, center: false },
    null,
    null,
  ]);
});

test('every resize of the window is stored in logical pixels', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'], window: { scale: 2 } });
  await waitForCall(page, 'start_services');
  const stored = async () => page.evaluate((key) => localStorage.getItem(key), KEY);

  await page.evaluate(() => window.__mock.resizeWindow(1000, 700));
  await page.waitForFunction((key) => localStorage.getItem(key) !== null, KEY);
  assert.equal(await stored(), '{"width":1000,"height":700,"maximized":false}');

  // Maximizing keeps the size to return to.
  await page.evaluate(() => window.__mock.resizeWindow(1920, 1080, true));
  await page.waitForFunction((key) => localStorage.getItem(key).includes('true'), KEY);
  assert.equal(await stored(), '{"width":1000,"height":700,"maximized":true}');

  await page.evaluate(() => window.__mock.resizeWindow(1300, 850, false));
  await page.waitForFunction((key) => localStorage.getItem(key).includes('1300'), KEY);
  assert.equal(await stored(), '{"width":1300,"height":850,"maximized":false}');
});

async function loadWebUi(page) {
  await waitForCall(page, 'start_services');
  await emit(page, 'marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
  await page.waitForSelector('#app-screen.active');
}

test('restoring the stored size after the web UI loads', async (t) => {
  await t.test('the shell refuses the window setters: the load still succeeds', async (t) => {
    const { page, consoleMessages } = await openPage(t, {
      storage: { [KEY]: '{"width":1200,"height":800,"maximized":false}' },
    });
    await loadWebUi(page);
    await waitForConsole(consoleMessages, (m) => m.type === 'warning' && m.text.startsWith('Failed to resize main window'));
    // The first refusal ends the restore.
    assert.deepEqual(await page.evaluate(() => window.__mock.windowCalls.map((call) => call.name)), ['set_resizable']);
    assert.ok(await page.$eval('#startup-error', (element) => element.classList.contains('hidden')));
  });

  const granted = [
    ['a stored size, centred', '{"width":1200,"height":800,"maximized":false}', {}, [
      ['set_resizable', [true]],
      ['set_min_size', [{ width: 800, height: 600 }]],
      ['set_size', [{ width: 1200, height: 800 }]],
      ['center', []],
    ]],
    ['a stored maximized state', '{"width":1200,"height":800,"maximized":true}', {}, [
      ['set_resizable', [true]],
      ['set_min_size', [{ width: 800, height: 600 }]],
      ['set_size', [{ width: 1200, height: 800 }]],
      ['maximize', []],
    ]],
    ['nothing stored', null, {}, [
      ['set_resizable', [true]],
      ['set_min_size', [{ width: 800, height: 600 }]],
      ['set_size', [{ width: 1440, height: 900 }]],
    ]],
    ['a window no longer at its first size', '{"width":1200,"height":800,"maximized":false}', { width: 1024, height: 768 }, [
      ['set_resizable', [true]],
      ['set_min_size', [{ width: 800, height: 600 }]],
    ]],
  ];
  for (const [name, stored, window, calls] of granted) {
    await t.test(`with granted setters: ${name}`, async (t) => {
      const { page } = await openPage(t, {
        grantWindowSetters: true,
        window,
        storage: stored ? { [KEY]: stored } : undefined,
      });
      await loadWebUi(page);
      await page.waitForFunction((count) => window.__mock.windowCalls.length >= count, calls.length);
      // Nothing more follows.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
      assert.deepEqual(await page.evaluate(() => window.__mock.windowCalls.map((call) => [call.name, call.args])), calls);
    });
  }
});
