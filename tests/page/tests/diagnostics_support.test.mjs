import assert from 'node:assert/strict';
import { test } from 'node:test';
import { waitForCall } from '../lib/harness.mjs';
import { openDiagnostics, statusLine } from '../lib/snapshots.mjs';

const ON = { consent_enabled: true, reporter_active: true, message: 'Issue reporting is on.' };

async function waitForStatus(page, text) {
  await page.waitForFunction(
    (expected) => {
      const node = document.getElementById('export-status');
      return !node.classList.contains('hidden') && node.textContent === expected;
    },
    text,
  );
}

test('the consent card', async (t) => {
  await t.test('toggling stores the choice and redraws from what is stored; export still works', async (t) => {
    const { page } = await openDiagnostics(t, { answers: { export_diagnostics_bundle: '/tmp/marrowby-diagnostics-1/marrowby-diagnostics.zip' } });
    assert.equal(await page.textContent('#issue-reporting-card .status-badge'), 'Off');
    assert.equal(await page.isChecked('#issue-reporting-toggle'), false);
    await page.evaluate(() => window.__mock.answer('get_issue_reporting_consent', true));
    await page.click('#issue-reporting-toggle');
    await page.waitForFunction(() => document.querySelector('#issue-reporting-card .status-badge')?.textContent === 'On');
    assert.deepEqual(await page.evaluate(() => window.__mock.callsOf('set_issue_reporting_consent').map((c) => c.args)), [{ enabled: true }]);
    assert.equal(await page.isChecked('#issue-reporting-toggle'), true);
    await page.click('#btn-export-bundle');
    await page.waitForSelector('#export-modal');
  });

  await t.test('a refused change shows why and the stored value again', async (t) => {
    const { page } = await openDiagnostics(t, { failures: { set_issue_reporting_consent: 'Failed to save config: disk full' } });
    await page.click('#issue-reporting-toggle');
    await waitForStatus(page, 'Failed to update issue reporting preference: Failed to save config: disk full');
    await page.waitForFunction(() => document.getElementById('issue-reporting-toggle')?.checked === false);
  });

  await t.test('an unreadable consent leaves the card empty', async (t) => {
    const { page } = await openDiagnostics(t, { failures: { get_issue_reporting_consent: 'boom' } });
    assert.equal(await page.$eval('#issue-reporting-card', (node) => node.childElementCount), 0);
  });
});

async function supportCard(page) {
  return page.$eval('#send-diagnostics-card', (area) => ({
    badge: `${area.querySelector('.status-badge').textContent}|${area.querySelector('.status-badge').className.replace('status-badge ', '')}`,
    warning: area.querySelector('.status-warning')?.textContent ?? null,
    button: `${area.querySelector('#btn-send-diagnostics').textContent}|${area.querySelector('#btn-send-diagnostics').disabled ? 'disabled' : 'enabled'}`,
    result: area.querySelector('.send-diagnostics-result')?.textContent ?? null,
    resultClass: area.querySelector('.send-diagnostics-result')?.className ?? null,
    reportId: area.querySelector('.send-diagnostics-report-id')?.textContent ?? null,
  }));
}

test('the support report card', async (t) => {
  await t.test('states by the reporting status', async (t) => {
    const cases = [
      ['consent off', { consent_enabled: false, reporter_active: false, message: 'Off.' }, { badge: 'Off|status-disabled', warning: 'Enable optional issue reporting to send a support report.', button: 'Send diagnostics now|disabled' }],
      ['consent on, no reporter', { consent_enabled: true, reporter_active: false, message: 'No issue tracker address is configured.' }, { badge: 'On|status-updated', warning: 'No issue tracker address is configured.', button: 'Send diagnostics now|enabled' }],
      ['status unknown', null, { badge: 'Off|status-disabled', warning: null, button: 'Send diagnostics now|enabled' }],
    ];
    for (const [name, status, expected] of cases) {
      await t.test(name, async (t) => {
        const { page } = await openDiagnostics(t, status ? { answers: { get_issue_reporting_status: status } } : { failures: { get_issue_reporting_status: 'boom' } });
        const seen = await supportCard(page);
        assert.deepEqual({ badge: seen.badge, warning: seen.warning, button: seen.button }, expected);
      });
    }
  });

  await t.test('sending: answers and failures', async (t) => {
    const cases = [
      [{ sent: true, queued: false, report_id: 'r-1', message: '' }, 'Sent|status-ok', 'Support report sent.', 'Report ID: r-1'],
      [{ sent: false, queued: true, report_id: 'r-2', message: 'Queued for later.' }, 'Queued|status-updated', 'Queued for later.', 'Report ID: r-2'],
      [{ sent: false, queued: false, report_id: null, message: '' }, 'Failed|status-failed', 'Support report failed.', null],
      ['transport_not_configured:  no issue tracker address', 'Failed|status-failed', 'no issue tracker address', null],
      ['', 'Failed|status-failed', 'Send failed.', null],
    ];
    for (const [outcome, badge, status, reportId] of cases) {
      await t.test(JSON.stringify(outcome), async (t) => {
        const { page } = await openDiagnostics(t, { answers: { get_issue_reporting_status: ON }, deferred: ['send_diagnostics_now'] });
        await page.click('#btn-send-diagnostics');
        await waitForCall(page, 'send_diagnostics_now');
        assert.deepEqual(
          { badge: (await supportCard(page)).badge, button: (await supportCard(page)).button },
          { badge: 'Sending|status-running', button: 'Sending...|disabled' },
        );
        if (typeof outcome === 'string') await page.evaluate((f) => window.__mock.settleWithFailure('send_diagnostics_now', f), outcome);
        else await page.evaluate((a) => window.__mock.settle('send_diagnostics_now', a), outcome);
        await waitForStatus(page, status);
        await page.waitForFunction(() => document.querySelector('#btn-send-diagnostics')?.disabled === false);
        const card = await supportCard(page);
        assert.equal(card.badge, badge);
        assert.equal(card.reportId, reportId);
        if (typeof outcome !== 'string' && outcome.message === '') assert.equal(card.result, null);
        else assert.equal(card.result, status);
        assert.equal(await page.evaluate(() => window.__mock.callsOf('get_issue_reporting_status').length >= 2), true, 'the status is read again');
      });
    }
  });
});

async function feedbackCard(page) {
  return page.$eval('#user-feedback-card', (area) => ({
    badge: area.querySelector('.status-badge').textContent,
    association: area.querySelector('#user-feedback-include-association') !== null,
    disabled: ['#user-feedback-message', '#user-feedback-screenshot', '#btn-send-feedback']
      .map((id) => area.querySelector(id).disabled),
    warning: area.querySelector('.status-warning')?.textContent ?? null,
    result: area.querySelector('.user-feedback-result')?.textContent ?? null,
    text: area.querySelector('#user-feedback-message').value,
  }));
}

test('the feedback card', async (t) => {
  await t.test('consent off locks the inputs and says why', async (t) => {
    const { page } = await openDiagnostics(t, { answers: { get_issue_reporting_status: { consent_enabled: false, reporter_active: false, message: 'x' } } });
    const card = await feedbackCard(page);
    assert.deepEqual(card.disabled, [true, true, true]);
    assert.equal(card.warning, 'Enable optional issue reporting to send feedback.');
  });

  await t.test('a linked message with a screenshot; the text survives the polling', async (t) => {
    const { page } = await openDiagnostics(t, {
      answers: { get_issue_reporting_status: ON, get_last_event_id: 'evt-42', send_user_feedback: { sent: true, message: '' } },
    });
    await page.fill('#user-feedback-message', '  It froze on export.  ');
    await page.clock.runFor(3000);
    await waitForCall(page, 'get_diagnostics', 2);
    assert.equal(await page.inputValue('#user-feedback-message'), '  It froze on export.  ');
    await page.setInputFiles('#user-feedback-screenshot', { name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from([137, 80, 78, 71]) });
    await page.click('#btn-send-feedback');
    await waitForStatus(page, 'Feedback sent.');
    const [call] = await page.evaluate(() => window.__mock.callsOf('send_user_feedback').map((c) => c.args));
    assert.deepEqual(call, {
      feedback: { message: 'It froze on export.', screenshot_data: 'data:image/png;base64,iVBORw==', associated_event_id: 'evt-42' },
    });
    const card = await feedbackCard(page);
    assert.equal(card.text, '');
    assert.equal(card.badge, 'Sent');
  });

  await t.test('unlinked: no last event, or the box unticked', async (t) => {
    const { page } = await openDiagnostics(t, { answers: { get_issue_reporting_status: ON, get_last_event_id: null, send_user_feedback: { sent: true, message: 'Thanks!' } } });
    assert.equal((await feedbackCard(page)).association, false);
    await page.fill('#user-feedback-message', 'hi');
    await page.click('#btn-send-feedback');
    await waitForStatus(page, 'Thanks!');
    assert.equal(await page.evaluate(() => window.__mock.callsOf('send_user_feedback')[0].args.feedback.associated_event_id), null);

    await page.evaluate(() => window.__mock.answer('get_last_event_id', 'evt-7'));
    await page.click('#btn-send-feedback');
    await waitForCall(page, 'send_user_feedback', 2);
    await page.waitForSelector('#user-feedback-include-association');
    await page.uncheck('#user-feedback-include-association');
    await page.fill('#user-feedback-message', 'again');
    await page.click('#btn-send-feedback');
    await waitForCall(page, 'send_user_feedback', 3);
    assert.equal(await page.evaluate(() => window.__mock.callsOf('send_user_feedback')[2].args.feedback.associated_event_id), null);
  });

  await t.test('the screenshot limit is 5,000,000 bytes', async (t) => {
    const { page } = await openDiagnostics(t, { answers: { get_issue_reporting_status: ON, send_user_feedback: { sent: false, message: '' } } });
    await page.setInputFiles('#user-feedback-screenshot', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(5_000_001) });
    await page.waitForFunction(() => document.querySelector('.user-feedback-result') !== null);
    const refusal = (await feedbackCard(page)).result;
    assert.match(refusal, /too large/);
    assert.match(refusal, /5 MB/);
    await page.setInputFiles('#user-feedback-screenshot', { name: 'ok.png', mimeType: 'image/png', buffer: Buffer.alloc(5_000_000) });
    await page.waitForFunction(() => document.querySelector('.user-feedback-result') === null);
    await page.fill('#user-feedback-message', 'x');
    await page.click('#btn-send-feedback');
    await waitForStatus(page, 'Feedback failed.');
    const data = await page.evaluate(() => window.__mock.callsOf('send_user_feedback')[0].args.feedback.screenshot_data);
    assert.ok(data.startsWith('data:image/png;base64,') && data.length > 6_000_000);
    assert.equal((await feedbackCard(page)).text, 'x', 'a failed send keeps the message');
  });

  await t.test('error codes', async (t) => {
    const cases = [
      ['consent_disabled', 'Enable optional issue reporting to send feedback.'],
      ['missing_message', 'Message is required.'],
      ['transport_not_configured: no issue tracker address', 'no issue tracker address'],
      ['invalid_screenshot', 'Invalid screenshot data.'],
      ['something else', 'Send failed.'],
    ];
    const { page } = await openDiagnostics(t, { answers: { get_issue_reporting_status: ON } });
    for (const [code, message] of cases) {
      await page.evaluate((c) => window.__mock.fail('send_user_feedback', c), code);
      await page.click('#btn-send-feedback');
      await waitForStatus(page, message);
      const card = await feedbackCard(page);
      assert.equal(card.badge, 'Failed', code);
      assert.equal(card.result, message, code);
      assert.equal(card.text, '', 'an empty message reaches the shell and stays empty');
    }
    assert.equal(await page.evaluate(() => window.__mock.callsOf('send_user_feedback')[0].args.feedback.message), '');
    assert.equal(await statusLine(page), 'Send failed.');
  });
});
