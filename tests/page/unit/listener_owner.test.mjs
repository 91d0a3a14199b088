import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageModule } from './frontend.mjs';

const { ListenerOwner } = await pageModule('listener_owner.js');

test('a run\'s subscriptions end together, late ones included', async () => {
  const log = [];
  const owner = new ListenerOwner();
  let finishLate;
  const late = new Promise((resolve) => {
    finishLate = resolve;
  });
  const early = owner.track(Promise.resolve(() => log.push('early ended')));
  const pending = owner.track(late);
  await early;
  const disposed = owner.dispose();
  // A subscription completing after dispose() is ended at once, and
  // dispose() waits for it.
  finishLate(() => log.push('late ended'));
  await Promise.all([pending, disposed, owner.dispose()]);
  assert.deepEqual(log.sort(), ['early ended', 'late ended']);
  assert.equal(owner.dispose(), disposed, 'a second dispose() answers the first one\'s promise');
});

test('a refused subscription fails its track() but not the disposal', async () => {
  const owner = new ListenerOwner();
  const ended = [];
  await owner.track(Promise.resolve(() => ended.push('kept')));
  await assert.rejects(owner.track(Promise.reject('listen refused')), (error) => error === 'listen refused');
  const failingUnlisten = owner.track(
    Promise.resolve(() => {
      throw new Error('unlisten failed');
    }),
  );
  await failingUnlisten;
  await owner.dispose();
  assert.deepEqual(ended, ['kept']);
});
