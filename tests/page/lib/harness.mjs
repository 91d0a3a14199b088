// Opens the start-up page in Debian's chromium, headless, with a fresh empty
// profile per test and the stand-in shell interface installed.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { installMockHost } from './mock_host.mjs';
import { FRONTEND_DIR, startServers } from './servers.mjs';

const { HOST_GLOBAL } = await import(pathToFileURL(join(FRONTEND_DIR, 'src', 'host.js')).href);

export const CHROMIUM = process.env.MARROWBY_CHROMIUM ?? '/usr/bin/chromium';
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

// options: answers, failures, deferred (command names held until settled),
// window, grantWindowSetters, updater, clock (install a controllable clock),
// webPath (path of the framed stand-in on the web origin), storage (local
// storage entries to seed before the page script runs).
export async function openPage(t, options = {}) {
  const servers = await startServers();
  const profile = await mkdtemp(join(tmpdir(), 'marrowby-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  t.after(async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  });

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

  const page = context.pages()[0] ?? (await context.newPage());
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => pageErrors.push(error));
  if (options.clock) {
    // Time stands still until a test moves it.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }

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
