import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInNewContext } from 'node:vm';
import { pageModule } from './frontend.mjs';

const { errorText, escapeHtml, formatByteProgress, formatByteSize, isErrorObject } = await pageModule('util.js');

test('escaping, byte sizes and failure texts', () => {
  assert.deepEqual([`<a href="x" title='y'>&</a>`, '&lt;', 42, null].map(escapeHtml), [
    '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;',
    '&amp;lt;',
    '42',
    'null',
  ]);
  assert.deepEqual(
    [0, 999, 1000, 1500, 999999, 1000000, 999999999, 1500000000].map(formatByteSize),
    ['0 B', '999 B', '1 KB', '2 KB', '1000 KB', '1.0 MB', '1000.0 MB', '1.5 GB'],
  );
  assert.deepEqual([formatByteProgress(512, 0), formatByteProgress(1500000, 3000000)], ['512 B', '1.5 MB / 3.0 MB']);
  assert.deepEqual(
    [errorText('plain text'), errorText(new Error('from an error')), errorText(new TypeError('typed')), errorText(7)],
    ['plain text', 'from an error', 'typed', '7'],
  );
});

test('an error from another realm is still an error', () => {
  // A failure raised in another frame or context is no instance of this
  // realm's Error; its message must not turn into "[object Error]".
  const foreign = runInNewContext('new Error("raised elsewhere")');
  assert.equal(foreign instanceof Error, false);
  assert.equal(isErrorObject(foreign), true);
  assert.equal(errorText(foreign), 'raised elsewhere');
  assert.equal(isErrorObject({ message: 'looks like one' }), false);
  assert.equal(errorText({ message: 'looks like one' }), '[object Object]');
});
