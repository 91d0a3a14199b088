import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, waitForConsole } from '../lib/harness.mjs';

const FRAMED_WARNING = 'The start-up page does not run inside a frame.';

// Gives the start-up page a recording stand-in of the shell's interface even
// inside a frame, where the shell would give it none: whatever the page's
// script would do with the shell there shows up in the record.
function installRecordingHost({ hostGlobal, origin }) {
  if (location.origin !== origin || window === window.top) return;
  const calls = [];
  window.__framedCalls = calls;
  // The page's own window listeners (the tools driving the browser add others).
  window.addEventListener = new Proxy(window.addEventListener, {
    apply(target, self, args) {
      if (['message', 'pagehide'].includes(args[0])) calls.push(`addEventListener:${args[0]}`);
      return Reflect.apply(target, self, args);
    },
  });
  window[hostGlobal] = {
    invoke(cmd) {
      calls.push(`invoke:${cmd}`);
      return new Promise(() => {});
    },
    listen(event) {
      calls.push(`listen:${event}`);
      return Promise.resolve(() => {});
    },
    window: { getCurrentWindow: () => ({ onResized: () => Promise.resolve(() => {}) }) },
  };
}

test('inside a frame the page stays inert: no bridge, no listeners, no commands', async (t) => {
  const { page, context, servers, consoleMessages } = await openPage(t, { navigate: false });
  await context.addInitScript(installRecordingHost, { hostGlobal: '__MARROWBY__', origin: servers.framablePageOrigin });
  // Any page of another origin can frame it where the shell's policy is not applied.
  await page.goto(`${servers.webOrigin}/frame_host.html`);
  await page.evaluate((src) => {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.body.append(frame);
  }, `${servers.framablePageOrigin}/index.html`);

  await waitForConsole(consoleMessages, (message) => message.text === FRAMED_WARNING);
  const framed = page.frames().find((frame) => frame.url().startsWith(servers.framablePageOrigin));
  assert.ok(framed, 'the page was framed');
  await framed.waitForFunction(() => document.readyState === 'complete');
  assert.deepEqual(await framed.evaluate(() => window.__framedCalls), []);
  assert.equal(await framed.textContent('#startup-status'), 'Initializing...');
});
