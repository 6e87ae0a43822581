import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js', 'platform.js', 'histogram.js', 'korvane.js', 'conversation.js', 'onthisday.js');
const parse_month_day = get('parse_month_day');
const shift_day = get('shift_day');
const conversation_address = get('conversation_address');
const page_views = get('page_views');

test('days are MM-DD of a leap year, and stepping crosses months and the year', () => {
  const cases = [
    ['02-29', { month: 2, day: 29 }], ['12-31', { month: 12, day: 31 }], ['01-01', { month: 1, day: 1 }],
    ['02-30', null], ['13-01', null], ['00-01', null], ['2-2', null], ['', null], [null, null], ['02-02x', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parse_month_day(text) && { ...parse_month_day(text) }, want, String(text));
  assert.equal(shift_day({ month: 2, day: 28 }, 1), '02-29');
  assert.equal(shift_day({ month: 2, day: 29 }, 1), '03-01');
  assert.equal(shift_day({ month: 1, day: 1 }, -1), '12-31');
  assert.equal(shift_day({ month: 12, day: 31 }, 1), '01-01');
});

test('each view claims its own addresses only', () => {
  const claimed = (search) => {
    const params = new URLSearchParams(search);
    const v = page_views.find((view) => view.claims(params));
    return v ? v.name : null;
  };
  const post = 'https://h.example/@me/1?x=&y';
  assert.ok(conversation_address(post).startsWith('?view=conversation&post=https%3A%2F%2Fh.example%2F%40me%2F1%3Fx%3D%26y'));
  assert.equal(new URLSearchParams(conversation_address(post)).get('post'), post);
  assert.equal(claimed(conversation_address(post)), 'conversation');
  assert.equal(claimed('?view=conversation'), null);
  assert.equal(claimed('?view=on-this-day&day=02-02'), 'on-this-day');
  assert.equal(claimed('?view=on-this-day'), 'on-this-day');
  assert.equal(claimed('?q=view%3Don-this-day'), null);
  assert.equal(claimed(''), null);
});
