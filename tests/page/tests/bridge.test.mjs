import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emit, openPage, waitForCall } from '../lib/harness.mjs';

const INVOKE = 'marrowby-invoke';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Runs start-up to the app screen and answers the framed stand-in.
async function readyWithFrame(t, options = {}) {
  const opened = await openPage(t, options);
  const { page } = opened;
  await waitForCall(page, 'start_services');
  await emit(page, 'marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
  await page.waitForSelector('#app-screen.active');
  const frame = await frameAt(page, opened.servers.webOrigin);
  // Every message the page receives, in order, recorded after the bridge has seen it.
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener('message', (event) => window.seen.push(event.data && event.data.id));
  });
  return { ...opened, frame };
}

async function frameAt(page, origin) {
  let frame = null;
  await page.waitForFunction(() => document.getElementById('web-frame').src !== '');
  for (let attempt = 0; !frame; attempt += 1) {
    frame = page.frames().find((candidate) => candidate.url().startsWith(origin) && candidate.parentFrame() === page.mainFrame());
    if (!frame) await page.waitForTimeout(20);
    if (attempt > 500) throw new Error('the web UI frame never loaded');
  }
  await frame.waitForFunction(() => typeof window.send === 'function');
  return frame;
}

async function request(frame, message) {
  await frame.evaluate((data) => window.send(data), message);
  await frame.waitForFunction((id) => window.answerFor(id) !== null, message.id);
  return frame.evaluate((id) => window.answerFor(id), message.id);
}

async function token(frame) {
  return frame.evaluate(() => window.desktopToken);
}

// The page has handled the message once it reached the recorder behind the bridge.
async function handled(page, id) {
  await page.waitForFunction((wanted) => window.seen.includes(wanted), id);
}

// Posts from `sender` and proves the bridge dropped it: no command ran and
// the sender got no answer, while a good request from the frame still works.
async function assertIgnored(page, frame, sender, message) {
  // Counted by name: the page's own background pass may call the shell meanwhile.
  const callsOfIt = () => page.evaluate((cmd) => window.__mock.calls.filter((call) => call.cmd === cmd).length, message.cmd);
  const before = await callsOfIt();
  await sender.evaluate((data) => window.send(data), message);
  await handled(page, message.id);
  assert.equal(await callsOfIt(), before, `no command for ${JSON.stringify(message)}`);
  const sentinel = await request(frame, {
    type: INVOKE,
    id: `after-${message.id}`,
    cmd: 'get_issue_reporting_consent',
    desktopToken: await token(frame),
  });
  assert.equal(sentinel.data.type, `${INVOKE}-result`);
  assert.equal(await sender.evaluate((id) => window.answerFor(id), message.id), null);
}

test('the web UI is framed with a fresh token', async (t) => {
  const { page, frame, servers } = await readyWithFrame(t, { webPath: '/web_ui.html?desktop=0&lang=en%20GB#mixer' });
  const src = new URL(await page.getAttribute('#web-frame', 'src'));
  assert.equal(src.origin, servers.webOrigin);
  assert.equal(src.pathname, '/web_ui.html');
  assert.equal(src.hash, '#mixer');
  assert.equal(src.searchParams.get('desktop'), '1');
  assert.deepEqual(src.searchParams.getAll('desktop'), ['1']);
  assert.equal(src.searchParams.get('lang'), 'en GB');
  assert.match(src.searchParams.get('desktopToken'), UUID_V4);
  assert.equal(await token(frame), src.searchParams.get('desktopToken'));
  assert.equal(
    await page.getAttribute('#web-frame', 'allow'),
    'autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write',
  );
});

test('allowlisted commands are answered with the same id', async (t) => {
  const { page, frame, servers } = await readyWithFrame(t, {
    failures: { audio_set_track_volume: { message: 'Unknown track stem-9' } },
  });
  const desktopToken = await token(frame);

  const consent = await request(frame, { type: INVOKE, id: 1, cmd: 'get_issue_reporting_consent', desktopToken });
  assert.equal(consent.origin, servers.pageOrigin);
  assert.deepEqual(consent.data, { type: `${INVOKE}-result`, id: 1, res: false });

  // Arguments go through unchanged; absent ones are an empty object.
  const stored = await request(frame, {
    type: INVOKE,
    id: { seq: 2 },
    cmd: 'set_issue_reporting_consent',
    args: { enabled: true },
    desktopToken,
  });
  assert.deepEqual(stored.data, { type: `${INVOKE}-result`, id: { seq: 2 }, res: null });

  const play = await request(frame, { type: INVOKE, id: 'p', cmd: 'audio_play', desktopToken });
  assert.deepEqual(play.data, { type: `${INVOKE}-error`, id: 'p', err: 'No native audio tracks are loaded' });

  const volume = await request(frame, {
    type: INVOKE,
    id: 'v',
    cmd: 'audio_set_track_volume',
    args: { trackId: 'stem-9', volume: 0.5 },
    desktopToken,
  });
  assert.deepEqual(volume.data, { type: `${INVOKE}-error`, id: 'v', err: 'Unknown track stem-9' });

  // A command that the shell does not offer yet: its refusal passes through.
  await page.evaluate(() => window.__mock.fail('open_producer_pal_amxd', 'Command open_producer_pal_amxd not found'));
  const device = await request(frame, { type: INVOKE, id: 'd', cmd: 'open_producer_pal_amxd', desktopToken });
  assert.deepEqual(device.data, { type: `${INVOKE}-error`, id: 'd', err: 'Command open_producer_pal_amxd not found' });

  const bridged = await page.evaluate(() =>
    window.__mock.calls
      .filter((call) => ['get_issue_reporting_consent', 'set_issue_reporting_consent', 'audio_play', 'audio_set_track_volume'].includes(call.cmd))
      .map((call) => [call.cmd, call.args]),
  );
  assert.deepEqual(bridged, [
    ['get_issue_reporting_consent', {}],
    ['set_issue_reporting_consent', { enabled: true }],
    ['audio_play', {}],
    ['audio_set_track_volume', { trackId: 'stem-9', volume: 0.5 }],
  ]);
});

test('commands outside the allowlist are refused without calling the shell', async (t) => {
  const { page, frame } = await readyWithFrame(t);
  const desktopToken = await token(frame);
  const refused = ['start_services', 'get_diagnostics', 'restart_app', 'reset_database', '__proto__', 'toString', 42];
  const before = await page.evaluate(() => window.__mock.calls.length);
  for (const cmd of refused) {
    const id = `refused-${String(cmd)}`;
    const answer = await request(frame, { type: INVOKE, id, cmd, args: {}, desktopToken });
    assert.deepEqual(answer.data, { type: `${INVOKE}-error`, id, err: 'unauthorized command' });
  }
  // The page's own background update pass may call the shell meanwhile; none
  // of the refused names may reach it.
  const later = await page.evaluate((n) => window.__mock.calls.slice(n).map((call) => call.cmd), before);
  assert.deepEqual(later.filter((cmd) => refused.includes(cmd)), []);
});

test('answers follow the order in which commands settle', async (t) => {
  const { page, frame } = await readyWithFrame(t, { deferred: ['audio_load_tracks'] });
  const desktopToken = await token(frame);
  await frame.evaluate(
    (tokenText) => window.send({ type: 'marrowby-invoke', id: 'slow', cmd: 'audio_load_tracks', args: { tracks: [] }, desktopToken: tokenText }),
    desktopToken,
  );
  await waitForCall(page, 'audio_load_tracks');
  await request(frame, { type: INVOKE, id: 'fast', cmd: 'audio_pause', desktopToken });
  await page.evaluate(() => window.__mock.settle('audio_load_tracks', null));
  await frame.waitForFunction(() => window.answerFor('slow') !== null);
  assert.deepEqual(await frame.evaluate(() => window.answers.map((answer) => answer.data.id)), ['fast', 'slow']);
});

test('requests without the right token are dropped', async (t) => {
  const { page, frame } = await readyWithFrame(t);
  const desktopToken = await token(frame);
  const cases = [
    { type: INVOKE, id: 'no-token', cmd: 'audio_pause' },
    { type: INVOKE, id: 'wrong-token', cmd: 'audio_pause', desktopToken: '00000000-0000-4000-8000-000000000000' },
    { type: INVOKE, id: 'number-token', cmd: 'audio_pause', desktopToken: 7 },
    { type: INVOKE, id: 'padded-token', cmd: 'audio_pause', desktopToken: ` ${desktopToken}` },
    { type: 'other-invoke', id: 'wrong-type', cmd: 'audio_pause', desktopToken },
  ];
  for (const message of cases) {
    await assertIgnored(page, frame, frame, message);
  }
});

test('a token from before a new load is stale', async (t) => {
  const { page, frame, servers } = await readyWithFrame(t);
  const first = await token(frame);
  await page.evaluate(async () => {
    const { runStartup } = await import('/src/page.js');
    runStartup();
  });
  await waitForCall(page, 'start_services', 2);
  // Until the new run loads the web UI, the old token stays in force.
  const still = await request(frame, { type: INVOKE, id: 'still', cmd: 'audio_pause', desktopToken: first });
  assert.equal(still.data.type, `${INVOKE}-result`);

  await emit(page, 'marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
  await page.waitForFunction((old) => !document.getElementById('web-frame').src.includes(old), first);
  const reloaded = await frameAt(page, servers.webOrigin);
  await reloaded.waitForFunction((old) => window.desktopToken !== old, first);
  const second = await token(reloaded);
  assert.notEqual(second, first);
  assert.match(second, UUID_V4);
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener('message', (event) => window.seen.push(event.data && event.data.id));
  });
  await assertIgnored(page, reloaded, reloaded, { type: INVOKE, id: 'stale', cmd: 'audio_pause', desktopToken: first });
});

test('only the current frame\'s own window is heard', async (t) => {
  await t.test('a second frame of the same origin, with the token', async (t) => {
    const { page, frame, webUrl } = await readyWithFrame(t);
    const desktopToken = await token(frame);
    await page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const other = document.createElement('iframe');
          other.id = 'intruder';
          other.addEventListener('load', () => resolve(), { once: true });
          other.src = src;
          document.body.append(other);
        }),
      `${webUrl}?desktopToken=${desktopToken}`,
    );
    const intruder = await (await page.$('#intruder')).contentFrame();
    await intruder.waitForFunction(() => typeof window.send === 'function');
    await assertIgnored(page, frame, intruder, { type: INVOKE, id: 'intruder', cmd: 'audio_pause', desktopToken });
  });

  await t.test('a frame nested inside the web UI, with the token', async (t) => {
    const { page, frame } = await readyWithFrame(t);
    const desktopToken = await token(frame);
    await frame.evaluate(() => window.openNested());
    const nested = frame.childFrames()[0];
    await nested.waitForFunction(() => typeof window.send === 'function');
    await assertIgnored(page, frame, nested, { type: INVOKE, id: 'nested', cmd: 'audio_pause', desktopToken });
  });

  await t.test('the frame after it moved to another origin', async (t) => {
    const { page, frame, servers } = await readyWithFrame(t);
    const desktopToken = await token(frame);
    await frame.goto(`${servers.otherOrigin}/web_ui.html?desktopToken=${desktopToken}`);
    await frame.waitForFunction(() => typeof window.send === 'function');
    const before = await page.evaluate(() => window.__mock.callsOf('audio_pause').length);
    await frame.evaluate((tokenText) => window.send({ type: 'marrowby-invoke', id: 'moved', cmd: 'audio_pause', desktopToken: tokenText }), desktopToken);
    await handled(page, 'moved');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('audio_pause').length), before);
    assert.equal(await frame.evaluate(() => window.answerFor('moved')), null);
  });
});

test('which origins the bridge can accept at all', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');
  // [address answered by the shell, origin of the message, accepted]
  const cases = [
    ['http://127.0.0.1:3001/', 'http://127.0.0.1:3001', true],
    ['http://localhost:3001/', 'http://localhost:3001', true],
    ['https://127.0.0.1:3443/app', 'https://127.0.0.1:3443', true],
    ['http://127.0.0.1:3001/', 'https://127.0.0.1:3001', false],
    ['http://127.0.0.1:3001/', 'http://127.0.0.1:3002', false],
    // The scheme's default port leaves no port in the origin: never accepted.
    ['http://127.0.0.1:80/', 'http://127.0.0.1', false],
    ['http://127.0.0.2:3001/', 'http://127.0.0.2:3001', false],
    ['http://[::1]:3001/', 'http://[::1]:3001', false],
    ['http://example.test:3001/', 'http://example.test:3001', false],
  ];
  const accepted = await page.evaluate(async (rows) => {
    const { loadWebUi, onBridgeMessage } = await import('/src/bridge.js');
    const frame = document.getElementById('web-frame');
    const results = [];
    for (const [address, origin] of rows) {
      window.__mock.answer('get_web_url', address);
      await loadWebUi();
      const desktopToken = new URL(frame.src).searchParams.get('desktopToken');
      const before = window.__mock.callsOf('audio_pause').length;
      onBridgeMessage({
        origin,
        source: frame.contentWindow,
        data: { type: 'marrowby-invoke', id: address, cmd: 'audio_pause', desktopToken },
      });
      results.push(window.__mock.callsOf('audio_pause').length > before);
    }
    return results;
  }, cases);
  assert.deepEqual(accepted, cases.map((row) => row[2]));
});

test('nothing is accepted before the first load or after a load that failed', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');
  const early = await page.evaluate(async () => {
    const { onBridgeMessage } = await import('/src/bridge.js');
    const webFrame = document.getElementById('web-frame');
    onBridgeMessage({
      origin: 'http://127.0.0.1:3001',
      source: webFrame.contentWindow,
      data: { type: 'marrowby-invoke', id: 1, cmd: 'audio_pause', desktopToken: null },
    });
    return window.__mock.callsOf('audio_pause').length;
  });
  assert.equal(early, 0);

  await t.test('after an address that does not parse', async (t) => {
    const { page, frame } = await readyWithFrame(t);
    const oldSrc = await page.getAttribute('#web-frame', 'src');
    const desktopToken = await token(frame);
    await page.evaluate(async () => {
      window.__mock.answer('get_web_url', 'not an address');
      const { runStartup } = await import('/src/page.js');
      runStartup();
    });
    await waitForCall(page, 'start_services', 2);
    await emit(page, 'marrowby://health-update', { analysis: true, control_plane: true, web: true, all_healthy: true });
    // The run was started without switching screens: its panel is drawn on the hidden start-up screen.
    await page.waitForSelector('#startup-error:not(.hidden)', { state: 'attached' });
    assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['app-screen']);
    assert.equal(await page.getAttribute('#web-frame', 'src'), oldSrc);
    const before = await page.evaluate(() => window.__mock.callsOf('audio_pause').length);
    await frame.evaluate((tokenText) => window.send({ type: 'marrowby-invoke', id: 'after-failed-load', cmd: 'audio_pause', desktopToken: tokenText }), desktopToken);
    await handled(page, 'after-failed-load');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('audio_pause').length), before);
  });
});
