import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emit, openPage, saveScreenshot, waitForCall } from '../lib/harness.mjs';
import { closedPort, startControlPlane } from '../lib/control_plane.mjs';
import { openDiagnostics, snapshot, statusLine, waitForLoads } from '../lib/snapshots.mjs';

const calls = (page, cmd) => page.evaluate((name) => window.__mock.callsOf(name).length, cmd);

test('menu requests that arrive before the page is ready run once, when it is', async (t) => {
  const { page, context, servers } = await openPage(t, {
    clock: true,
    answers: { get_diagnostics: snapshot() },
    emitOnListen: { 'marrowby://open-diagnostics': 2, 'marrowby://open-help': 2 },
    navigate: false,
  });
  const popups = [];
  context.on('page', (popup) => popups.push(popup));
  await page.goto(`${servers.pageOrigin}/index.html`);

  await page.waitForSelector('#diagnostics-screen.active');
  await page.waitForFunction(() => document.querySelector('#service-cards .service-card') !== null);
  assert.equal(await calls(page, 'get_diagnostics'), 1);
  // The help site goes to the desktop's opener once, and the page opens no
  // window of its own (the shell's web view would drop it).
  await waitForCall(page, 'opener:open_url', 1);
  assert.deepEqual(
    await page.evaluate(() => window.__mock.callsOf('opener:open_url').map((call) => call.args)),
    [{ url: 'https://quillmark.example/docs' }],
  );
  assert.equal(popups.length, 0);
});

test('ticks during a slow load start nothing; explicit refreshes queue exactly one more', async (t) => {
  const { page } = await openDiagnostics(t, { answers: { cleanup_logs: { freed_bytes: 0 } } });
  page.on('dialog', (dialog) => dialog.accept());
  await page.evaluate(() => window.__mock.defer('get_diagnostics'));

  await page.clock.runFor(3000);
  await waitForCall(page, 'get_diagnostics', 2);
  await page.clock.runFor(3000);
  await page.clock.runFor(3000);
  assert.equal(await calls(page, 'get_diagnostics'), 2, 'ticks during the load in flight are dropped');

  // "Clear Logs" refreshes explicitly: twice while the load is in flight.
  for (let i = 0; i < 2; i += 1) {
    await page.click('#btn-clean-logs-inline');
    await waitForCall(page, 'cleanup_logs', i + 1);
  }
  assert.equal(await calls(page, 'get_diagnostics'), 2);

  await page.evaluate((snap) => window.__mock.settle('get_diagnostics', snap), snapshot());
  await waitForCall(page, 'get_diagnostics', 3);
  await page.evaluate((snap) => {
    window.__mock.settle('get_diagnostics', snap);
    window.__mock.answer('get_diagnostics', snap);
  }, snapshot());
  await waitForLoads(page, 3);
  assert.equal(await calls(page, 'get_diagnostics'), 3, 'one follow-up for both explicit refreshes');
  assert.equal(await statusLine(page), 'Cleared logs (freed 0 MB).');
});

test('load failures: the first empties the cards, a later one only reports', async (t) => {
  const { page } = await openDiagnostics(t, {
    waitFor: false,
    failures: { get_diagnostics: 'poisoned lock: another task failed inside' },
  });
  await page.waitForSelector('#service-cards .diagnostics-error');
  assert.equal(await page.textContent('#service-cards'), 'Failed to load diagnostics: poisoned lock: another task failed inside');
  for (const id of ['mir-cards', 'integrations-card', 'version-card', 'storage-card', 'issue-reporting-card', 'send-diagnostics-card', 'user-feedback-card', 'kpi-stats-card']) {
    assert.equal(await page.$eval(`#${id}`, (node) => node.childElementCount), 0, id);
  }

  // The next tick retries, placeholders first, and draws the cards.
  await page.evaluate((snap) => window.__mock.answer('get_diagnostics', snap), snapshot());
  await page.clock.runFor(3000);
  await waitForLoads(page, 1);
  assert.equal(await page.$$eval('#service-cards .service-card', (cards) => cards.length), 3);

  await page.evaluate(() => window.__mock.fail('get_diagnostics', 'Command get_diagnostics failed'));
  await page.clock.runFor(3000);
  await page.waitForFunction(() => !document.getElementById('export-status').classList.contains('hidden'));
  assert.equal(await statusLine(page), 'Diagnostics refresh failed: Command get_diagnostics failed');
  assert.equal(await page.$$eval('#service-cards .service-card', (cards) => cards.length), 3, 'the cards stay');
});

async function serviceCards(page) {
  return page.$$eval('#service-cards .service-card', (cards) =>
    cards.map((card) => ({
      title: card.querySelector('.card-title').textContent,
      badge: card.querySelector('.status-badge').textContent,
      badgeClass: card.querySelector('.status-badge').className,
      rows: [...card.querySelectorAll('.card-row, .card-detail')].map((row) => row.textContent),
    })),
  );
}

test('the services and ML analysis cards show the snapshot as it is, as text', async (t) => {
  const hostile = '<img src="x" onerror="window.__injected = true">Port 8781 <b>busy</b>';
  const snap = snapshot({
    analysis: { name: 'analysis', status: 'Failed', port: 8781, pid: null, detail: hostile },
    control_plane: { name: 'control-plane', status: 'Starting', port: 8782, pid: 4102, detail: '' },
    web: { name: 'media_worker', status: 'unknown', port: null, pid: null, detail: 'No live diagnostics available.' },
  });
  const { page } = await openDiagnostics(t, { snap });
  assert.deepEqual(await serviceCards(page), [
    { title: 'Analysis service', badge: 'Failed', badgeClass: 'status-badge status-failed', rows: ['Port: 8781', hostile] },
    { title: 'Control-Plane service', badge: 'Starting', badgeClass: 'status-badge status-starting', rows: ['Port: 8782', 'PID: 4102'] },
    { title: 'Media Worker service', badge: 'unknown', badgeClass: 'status-badge status-unknown', rows: ['No live diagnostics available.'] },
  ]);
  assert.equal(await page.$$eval('#service-cards img, #service-cards b', (nodes) => nodes.length), 0);
  assert.equal(await page.evaluate(() => window.__injected === true), false);

  assert.deepEqual(
    await page.$$eval('#mir-cards [data-engine]', (rows) => rows.map((row) => [row.textContent, row.nextElementSibling?.classList.contains('muted') ? row.nextElementSibling.textContent : null])),
    [
      ['Beat This:Present', null],
      ['Librosa:Missing', 'pip install librosa'],
    ],
  );
  assert.equal(await page.textContent('#mir-cards .card-title'), 'ML Analysis');
});

test('the metrics card and its durations', async (t) => {
  const kpis = {
    startup_attempts: 4,
    startup_failures: 1,
    last_startup_total_ms: 12345,
    health_wait_runs: 3,
    health_wait_successes: 2,
    health_wait_timeouts: 1,
    last_health_wait_ms: 850,
    runtime_update_checks: 5,
    runtime_update_errors: 0,
    last_runtime_update_check_ms: null,
    diagnostics_exports: 2,
  };
  const cases = [
    [null, { badge: 'No data yet', rows: [], text: 'This section shows local counters/timings for operator support. It is not usage analytics.' }],
    [
      kpis,
      {
        badge: null,
        rows: [
          ['Category', 'Metrics'],
          ['Startup', 'Attempts: 4 | Failures: 1 | Last: 12.3s'],
          ['Health Wait', 'Runs: 3 | OK: 2 | Timeout: 1 | Last: 850ms'],
          ['Updates', 'Checks: 5 | Errors: 0 | Last: —'],
          ['Diagnostics', 'Exports: 2'],
        ],
        text: null,
      },
    ],
    [{ ...kpis, last_startup_total_ms: 999, last_health_wait_ms: 1000, last_runtime_update_check_ms: 1500 }, {
      badge: null,
      rows: [
        ['Category', 'Metrics'],
        ['Startup', 'Attempts: 4 | Failures: 1 | Last: 999ms'],
        ['Health Wait', 'Runs: 3 | OK: 2 | Timeout: 1 | Last: 1.0s'],
        ['Updates', 'Checks: 5 | Errors: 0 | Last: 1.5s'],
        ['Diagnostics', 'Exports: 2'],
      ],
      text: null,
    }],
  ];
  for (const [value, expected] of cases) {
    await t.test(JSON.stringify(value?.last_startup_total_ms ?? null), async (t) => {
      const { page } = await openDiagnostics(t, { snap: snapshot({ kpis: value }) });
      const seen = await page.$eval('#kpi-stats-card', (area) => ({
        badge: area.querySelector('.status-badge')?.textContent ?? null,
        rows: [...area.querySelectorAll('tr')].map((row) => [...row.children].map((cell) => cell.textContent)),
        text: area.querySelector('p')?.textContent ?? null,
      }));
      assert.equal(await page.textContent('#kpi-stats-card .card-title'), 'Metrics');
      assert.deepEqual(seen, expected);
    });
  }
});

test('the hint line', async (t) => {
  const stoppedHint =
    'If services stopped unexpectedly, open the Logs folder and check analysis-api.log, control-plane.log, and web-ui.log for errors.';
  const cases = [
    ['a stopped service', { web: { name: 'web', status: 'Stopped', port: 3001, pid: null, detail: 'Not running.' }, issue_reporting: { reporter_active: true, message: 'x' } }, stoppedHint],
    ['an active reporter', { issue_reporting: { consent_enabled: true, reporter_active: true, message: 'Reporting is on.' } }, null],
    ['an inactive reporter', { issue_reporting: { consent_enabled: true, reporter_active: false, message: 'No issue tracker address is configured.' } }, 'No issue tracker address is configured.'],
  ];
  for (const [name, overrides, expected] of cases) {
    await t.test(name, async (t) => {
      const { page } = await openDiagnostics(t, { snap: snapshot(overrides) });
      const hint = await page.$eval('#diagnostics-hint', (node) => (node.classList.contains('hidden') ? null : node.textContent));
      assert.equal(hint, expected);
    });
  }
});

async function integrations(page) {
  return page.$eval('#integrations-card', (area) => ({
    title: area.querySelector('.card-title')?.textContent,
    badges: [...area.querySelectorAll('.status-badge')].map((node) => `${node.textContent}|${node.className.replace('status-badge ', '')}`),
    lines: [...area.querySelectorAll('.card-row, .card-detail')].map((node) => node.textContent),
  }));
}

const TIP = 'Tip: Start Ableton Live with Producer Pal loaded, then re-run diagnostics.';

test('the integrations card against the stand-in control plane', async (t) => {
  const answering = [
    ['the default adapters', {}, ['Up / Working|status-present', 'Offline|status-stopped'], true],
    ['both adapters working', { ADAPTERS: 'producer_pal:up,ableton_osc:up' }, ['Up / Working|status-present', 'Up / Working|status-present'], false],
    ['no adapters at all', { ADAPTERS: 'none' }, ['Not Running|status-missing', 'Not Running|status-missing'], true],
  ];
  for (const [name, knobs, badges, tip] of answering) {
    await t.test(name, async (t) => {
      const port = await startControlPlane(t, knobs);
      const snap = snapshot({ config: { ...snapshot().config, control_plane_port: port } });
      const { page } = await openDiagnostics(t, { snap });
      const card = await integrations(page);
      assert.equal(card.title, 'Ableton Integrations');
      assert.deepEqual(card.badges, badges);
      assert.match(card.lines[0], /^Checked at: \d{1,2}:\d{2}:\d{2}/);
      assert.equal(card.lines[1], 'Producer Pal:' + badges[0].split('|')[0]);
      assert.equal(card.lines[2], 'AbletonOSC:' + badges[1].split('|')[0]);
      assert.equal(card.lines.includes(TIP), tip);
    });
  }

  await t.test('a running control plane that answers 500', async (t) => {
    const port = await startControlPlane(t, { CAPABILITIES_STATUS: '500' });
    const snap = snapshot({ config: { ...snapshot().config, control_plane_port: port } });
    const { page } = await openDiagnostics(t, { snap });
    assert.deepEqual(await integrations(page), {
      title: 'Ableton Integrations',
      badges: ['Unavailable|status-stopped'],
      lines: ['Could not check Ableton integrations. Ensure Ableton Live is running with Producer Pal.'],
    });
  });

  await t.test('no answer while the control plane is stopped', async (t) => {
    const port = await closedPort();
    const snap = snapshot({
      control_plane: { name: 'control-plane', status: 'Stopped', port, pid: null, detail: 'Not running.' },
      config: { ...snapshot().config, control_plane_port: port },
    });
    const { page } = await openDiagnostics(t, { snap });
    assert.deepEqual(await integrations(page), {
      title: 'Ableton Integrations',
      badges: ['Starting|status-unknown'],
      lines: ['Waiting for Control Plane service…'],
    });
  });
});

test('polling runs only while the screen is shown, and showing it hides the status line', async (t) => {
  const { page } = await openDiagnostics(t, { failures: { restart_services: 'Services are stopping' } });
  await page.click('#btn-restart-all');
  await page.waitForFunction(() => !document.getElementById('export-status').classList.contains('hidden'));
  assert.equal(await statusLine(page), 'Restart failed: Services are stopping');

  await page.click('#btn-back-to-app');
  await page.waitForSelector('#app-screen.active');
  await page.clock.runFor(9000);
  assert.equal(await calls(page, 'get_diagnostics'), 1, 'no ticks while another screen is shown');

  await emit(page, 'marrowby://open-diagnostics', null);
  await waitForCall(page, 'get_diagnostics', 2);
  assert.equal(await statusLine(page), null);
  await waitForLoads(page, 2);
  await page.clock.runFor(3000);
  await waitForCall(page, 'get_diagnostics', 3);
});

test('screenshot: the diagnostics screen', async (t) => {
  const port = await startControlPlane(t, {});
  const snap = snapshot({
    config: { ...snapshot().config, control_plane_port: port },
    kpis: {
      startup_attempts: 12,
      startup_failures: 1,
      last_startup_total_ms: 6400,
      health_wait_runs: 12,
      health_wait_successes: 11,
      health_wait_timeouts: 1,
      last_health_wait_ms: 850,
      runtime_update_checks: 3,
      runtime_update_errors: 0,
      last_runtime_update_check_ms: 420,
      diagnostics_exports: 1,
    },
    storage: {
      total_bytes: 734003200,
      items: [
        { key: 'analysis_artifacts', label: 'Analysis artifacts', size_bytes: 104857600, detail: 'Proxies, waveforms and peaks.', cleanup: 'Safe to clear; regenerated on demand.', path: '/home/user/.local/share/marrowby/artifacts/jams' },
        { key: 'runtime_in_use', label: 'Runtime in use', size_bytes: 524288000, detail: 'The active runtime payload.', cleanup: 'Needed to run.', path: '/home/user/.local/share/marrowby/runtime' },
        { key: 'database', label: 'Database', size_bytes: 2097152, detail: 'Jams, ratings and tags.', cleanup: 'Reset deletes all jam data.', path: '/home/user/.local/share/marrowby/db' },
        { key: 'logs', label: 'Logs', size_bytes: 1536, detail: 'Service logs.', cleanup: 'Safe to clear.', path: '/home/user/.local/share/marrowby/logs' },
      ],
    },
  });
  const { page } = await openDiagnostics(t, {
    snap,
    answers: { get_issue_reporting_consent: true, get_issue_reporting_status: { consent_enabled: true, reporter_active: true, message: 'On' }, get_last_event_id: 'evt-1' },
  });
  await page.waitForSelector('#user-feedback-card #btn-send-feedback');
  await saveScreenshot(page, 'diagnostics-screen');
});
