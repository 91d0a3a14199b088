import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isHidden, openPage, waitForCall } from '../lib/harness.mjs';

async function failedStart(t, options = {}) {
  const opened = await openPage(t, {
    ...options,
    failures: { start_services: 'Failed to start analysis: boom', ...(options.failures ?? {}) },
  });
  await opened.page.waitForSelector('#startup-error:not(.hidden)');
  return opened;
}

async function reportStatus(page) {
  await page.waitForSelector('#error-report-status:not(.hidden)');
  return page.textContent('#error-report-status');
}

test('sending an error report', async (t) => {
  await t.test('with consent given, the shell\'s own message is shown', async (t) => {
    const { page } = await failedStart(t, {
      answers: { get_issue_reporting_prompt_state: { consent_enabled: true, prompt_completed: true } },
      deferred: ['send_diagnostics_now'],
    });
    await page.click('#btn-send-error-report');
    await waitForCall(page, 'send_diagnostics_now');
    assert.equal(await reportStatus(page), 'Sending error report...');
    await page.evaluate(() =>
      window.__mock.settle('send_diagnostics_now', { queued: true, sent: false, report_id: 'r-7', message: 'Support report queued (will retry).' }),
    );
    await page.waitForFunction(() => document.getElementById('error-report-status').textContent !== 'Sending error report...');
    assert.equal(await page.textContent('#error-report-status'), 'Support report queued (will retry).');
  });

  const fallbacks = [
    [{ queued: true, sent: false, report_id: 'r-1', message: '' }, 'Error report queued (r-1).'],
    [{ queued: false, sent: true, report_id: 'r-2', message: '' }, 'Error report sent (r-2).'],
    [{ queued: false, sent: false, report_id: 'r-3', message: '' }, 'Error report failed.'],
  ];
  for (const [answer, text] of fallbacks) {
    await t.test(`an answer without a message: ${text}`, async (t) => {
      const { page } = await failedStart(t, {
        answers: {
          get_issue_reporting_prompt_state: { consent_enabled: true, prompt_completed: true },
          send_diagnostics_now: answer,
        },
      });
      await page.click('#btn-send-error-report');
      await page.waitForFunction((expected) => document.getElementById('error-report-status').textContent === expected, text);
    });
  }

  await t.test('a failed send says why', async (t) => {
    const { page } = await failedStart(t, {
      answers: { get_issue_reporting_prompt_state: { consent_enabled: true, prompt_completed: true } },
      failures: { send_diagnostics_now: 'Issue reporting is disabled. Enable it in Diagnostics to send a support report.' },
    });
    await page.click('#btn-send-error-report');
    await page.waitForFunction(() => document.getElementById('error-report-status').textContent.startsWith('Error report failed: '));
    assert.equal(
      await page.textContent('#error-report-status'),
      'Error report failed: Issue reporting is disabled. Enable it in Diagnostics to send a support report.',
    );
  });

  await t.test('consent off sends nothing', async (t) => {
    const { page } = await failedStart(t);
    await page.click('#btn-send-error-report');
    assert.equal(
      await reportStatus(page),
      'Optional issue reporting is off. Turn it on in Settings or Diagnostics to send a report.',
    );
    assert.equal(await page.evaluate(() => window.__mock.callsOf('send_diagnostics_now').length), 0);
  });

  await t.test('a never-completed prompt asks first', async (t) => {
    const outcomes = [
      ['#consent-modal-accept', [{ enabled: true }], 1, 'Support report sent.'],
      ['#consent-modal-disable', [{ enabled: false }], 0, 'Optional issue reporting stays off. No report was sent.'],
      ['#consent-modal-defer', [], 0, 'No report was sent.'],
    ];
    for (const [button, stored, sends, text] of outcomes) {
      await t.test(button, async (t) => {
        const { page } = await openPage(t, {
          answers: { get_issue_reporting_prompt_state: { consent_enabled: false, prompt_completed: false } },
          failures: { start_services: 'Failed to start analysis: boom' },
        });
        // The start-up run asked first; answer it so the run goes on to fail.
        await page.click('#consent-modal-defer');
        await page.waitForSelector('#startup-error:not(.hidden)');
        await page.click('#btn-send-error-report');
        await page.waitForSelector('#consent-modal');
        assert.equal(await page.textContent('#consent-modal h2'), 'Share a startup error report?');
        assert.equal(
          await page.textContent('#consent-modal .modal-body p'),
          'QUILLMARK can only send this startup report if you opt in to optional issue reporting first.',
        );
        assert.equal(await page.textContent('#consent-modal-accept'), 'Share and Send Report');
        await page.click(button);
        await page.waitForFunction((expected) => document.getElementById('error-report-status').textContent === expected, text);
        assert.deepEqual(
          await page.evaluate(() => window.__mock.callsOf('set_issue_reporting_consent').map((call) => call.args)),
          stored,
        );
        assert.equal(await page.evaluate(() => window.__mock.callsOf('send_diagnostics_now').length), sends);
      });
    }
  });

  await t.test('consent read from the shell when the prompt state is unreadable', async (t) => {
    const { page } = await failedStart(t, {
      failures: { get_issue_reporting_prompt_state: 'Failed to read config' },
      answers: { get_issue_reporting_consent: true },
    });
    await page.click('#btn-send-error-report');
    await page.waitForFunction(() => document.getElementById('error-report-status').textContent === 'Support report sent.');
  });

  await t.test('nothing readable: nothing sent, nothing said', async (t) => {
    const { page } = await failedStart(t, {
      failures: { get_issue_reporting_prompt_state: 'Failed to read config', get_issue_reporting_consent: 'Failed to read config' },
    });
    await page.click('#btn-send-error-report');
    await waitForCall(page, 'get_issue_reporting_consent');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.ok(await isHidden(page, '#error-report-status'));
    assert.equal(await page.evaluate(() => window.__mock.callsOf('send_diagnostics_now').length), 0);
  });
});

test('the other panel buttons', async (t) => {
  await t.test('Get New Installer reports a failure to open the page', async (t) => {
    const { page } = await failedStart(t, { failures: { open_download_page: 'No handler for https URLs' } });
    await page.click('#btn-download-installer');
    assert.equal(await reportStatus(page), 'Could not open download page: No handler for https URLs');
  });

  await t.test('Get New Installer asks the shell to open the download page', async (t) => {
    const { page } = await failedStart(t);
    await page.click('#btn-download-installer');
    await waitForCall(page, 'open_download_page');
    assert.ok(await isHidden(page, '#error-report-status'));
  });

  await t.test('Open Diagnostics switches to the diagnostics screen', async (t) => {
    const { page } = await failedStart(t);
    await page.click('#btn-diagnostics-from-error');
    assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['diagnostics-screen']);
  });

  await t.test('showing the panel again clears an earlier report status', async (t) => {
    const { page } = await failedStart(t, { failures: { open_download_page: 'nope' } });
    await page.click('#btn-download-installer');
    await reportStatus(page);
    await page.evaluate(() => window.__mock.defer('start_services'));
    await page.click('#btn-retry');
    await waitForCall(page, 'start_services', 2);
    assert.ok(await isHidden(page, '#error-report-status'));
    await page.evaluate(() => window.__mock.settleWithFailure('start_services', 'Failed to start analysis: again'));
    await page.waitForSelector('#startup-error:not(.hidden)');
    assert.ok(await isHidden(page, '#error-report-status'));
    assert.equal(await page.textContent('#error-report-status'), '');
  });
});

test('the window menu can open diagnostics', async (t) => {
  const { page } = await openPage(t, { deferred: ['start_services'] });
  await waitForCall(page, 'start_services');
  await page.evaluate(() => window.__mock.emit('marrowby://open-diagnostics', null));
  assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['diagnostics-screen']);
  await page.click('#btn-back-to-app');
  assert.deepEqual(await page.$$eval('.screen.active', (screens) => screens.map((s) => s.id)), ['app-screen']);
});
