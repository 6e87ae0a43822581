import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js', 'histogram.js', 'dialogs.js');
const short_queue_path = get('short_queue_path');

test('long queue paths keep their last two components', () => {
  const long = '/home/someone/' + 'x'.repeat(80) + '/archives/mastodon.zip';
  assert.equal(short_queue_path(long), '…/archives/mastodon.zip');
  assert.equal(short_queue_path('/tmp/a/b.zip'), '/tmp/a/b.zip');
});
