import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageModule } from './frontend.mjs';

const { compareShellVersions, isNewerShellUpdate } = await pageModule('versions.js');

test('which downloaded shell updates are due', () => {
  const cases = [
    // current, pending, last attempted, due
    ['0.2.9', '0.3.0', null, true],
    ['0.2.9', '0.3.0', '0.3.0', false],
    ['0.2.9', ' 0.3.0 ', '0.3.0', false],
    ['0.2.9', '0.2.10', null, true],
    ['0.2.9', '0.2.9', null, false],
    ['0.2.9', '0.2.8', null, false],
    ['0.2.9', '', null, false],
    ['0.2.9', null, null, false],
    ['0.2.9', '0.3.0', '0.2.10', true],
  ];
  assert.deepEqual(
    cases.map(([current, pending, last]) => isNewerShellUpdate(current, pending, last)),
    cases.map((row) => row[3]),
  );
});

test('shell versions compare by number when plain, as text otherwise', () => {
  const cases = [
    // left, right, sign
    ['0.2.10', '0.2.9', 1],
    ['1.0.0', '0.99.99', 1],
    [' 0.3.0 ', '0.3.0', 0],
    ['0.2.9', '0.2.9', 0],
    ['0.2.8', '0.2.9', -1],
    // Not a plain version on one side: compared as text.
    ['0.3.0-beta.1', '0.2.9', 1],
    ['0.10.0-rc', '0.9.0', -1],
    [null, '0.2.9', -1],
  ];
  assert.deepEqual(
    cases.map(([left, right]) => Math.sign(compareShellVersions(left, right))),
    cases.map((row) => row[2]),
  );
});
