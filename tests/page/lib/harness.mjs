// Opens the start-up page in Debian's chromium, headless, in a fresh browser
// context per test (its own storage, clock and frames), with the stand-in
// shell interface installed.

import { after } from 'node:test';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { installMockHost } from './mock_host.mjs';
import { FRONTEND_DIR, startServers } from './servers.mjs';

const { HOST_GLOBAL } = await import(pathToFileURL(join(FRONTEND_DIR, 'src', 'host.js')).href);

export const CHROMIUM = process.env.MARROWBY_CHROMIUM ?? '/usr/bin/chromium';
// The browser also gets a new, empty --user-data-dir of its own on every launch.
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser per test file, closed when the file's tests are done.
let browser = null;
async function sharedBrowser() {
  if (!browser) {
    browser = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  }
  return browser;
}
after(async () => {
  if (browser) await (await browser).close();
});

// options: answers, failures, deferred (command names held until settled),
// window, grantWindowSetters, updater, emitOnListen (event name -> how many
// null-payload events arrive the moment the page subscribes), clock (install
// a controllable clock),
// webPath (path of the framed stand-in on the web origin), storage (local
// storage entries to seed before the page script runs), initScript (a
// function, or a list of them, run in every document before its scripts), navigate (false to
// stay on a blank page).
export async function openPage(t, options = {}) {
  const servers = await startServers();
  const context = await (await sharedBrowser()).newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());

  const webUrl = options.webUrl ?? `${servers.webOrigin}${options.webPath ?? '/web_ui.html'}`;
  await context.addInitScript(installMockHost, {
    hostGlobal: HOST_GLOBAL,
    pageOrigin: servers.pageOrigin,
    webUrl,
    answers: options.answers,
    failures: options.failures,
    deferred: options.deferred,
    window: options.window,
    grantWindowSetters: options.grantWindowSetters,
    updater: options.updater,
    emitOnListen: options.emitOnListen,
  });
  if (options.storage) {
    await context.addInitScript(
      ({ origin, entries }) => {
        if (window !== window.top || location.origin !== origin || sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      },
      { origin: servers.pageOrigin, entries: options.storage },
    );
  }

  for (const script of [options.initScript ?? []].flat()) await context.addInitScript(script);

  if (options.clock) {
    // Time stands still until a test moves it. The clock is set up before the
    // context has a page: on a page that exists, the pause would be a jump
    // forward from wherever the running clock got to meanwhile, which fails
    // once more than the jump has passed on a slow machine; without a page
    // the pause is only recorded and every document starts from it.
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => pageErrors.push(error));

  if (options.navigate !== false) await page.goto(`${servers.pageOrigin}/index.html`);
  return { page, context, servers, webUrl, consoleMessages, pageErrors };
}

// Waits until the stand-in shell has seen a call of the command (count times).
export async function waitForCall(page, cmd, count = 1) {
  await page.waitForFunction(([name, n]) => window.__mock.callsOf(name).length >= n, [cmd, count]);
}

export async function emit(page, event, payload) {
  await page.evaluate(([name, data]) => window.__mock.emit(name, data), [event, payload]);
}

export async function stepList(page) {
  return page.$$eval('#startup-steps .step', (rows) =>
    rows.map((row) => ({
      id: row.dataset.step,
      status: [...row.classList].find((name) => name !== 'step'),
      label: row.querySelector('.step-label')?.textContent,
    })),
  );
}

export async function statusText(page) {
  return page.textContent('#startup-status');
}

export async function isHidden(page, selector) {
  return page.$eval(selector, (element) => element.classList.contains('hidden'));
}

// Waits until a console message that satisfies the predicate has arrived.
export async function waitForConsole(consoleMessages, predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!consoleMessages.some(predicate)) {
    if (Date.now() > deadline) throw new Error(`no such console message in ${JSON.stringify(consoleMessages)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Saves a picture of the page for a person to look at, beside the end-to-end
// tests' pictures when the build says where (MARROWBY_SCREENSHOT_DIR).
export async function saveScreenshot(page, name) {
  const dir = process.env.MARROWBY_SCREENSHOT_DIR ?? join(tmpdir(), 'marrowby-page-screenshots');
  await mkdir(dir, { recursive: true });
  // Animations are shown at their end (a test's paused clock would hold them).
  await page.screenshot({ path: join(dir, `page-${name}.png`), animations: 'disabled', fullPage: true });
}
