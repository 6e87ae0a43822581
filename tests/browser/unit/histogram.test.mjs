process.env.TZ = 'America/Los_Angeles';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js', 'histogram.js');
const replace_timef = get('replace_timef');
const histogram_layout = get('histogram_layout');
const bar_counts = get('bar_counts');
const bar_height = get('bar_height');
const bar_at = get('bar_at');
const cursor_text = get('cursor_text');
const f_to_date = get('f_to_date');
const date_to_f = get('date_to_f');
const plus_days = get('plus_days');

const d = (f) => f_to_date(f);

test('replace_timef appends a range or replaces the one already there', () => {
  const from = d(20210101);
  const to = d(20210105);
  const f = 'timef:[20210101 TO 20210105]';
  const cases = [
    ['', f],
    ['   ', f],
    ['cat', 'cat ' + f],
    ['  cat  dog ', 'cat  dog ' + f],
    ['timef:[20200101 TO 20200201]', f],
    ['cat timef:[20200101 TO 20200201] dog', 'cat ' + f + ' dog'],
    ['cat   timef:[20200101 TO 20200201]   dog', 'cat ' + f + ' dog'],
    ['timef:[20200101 TO 20200201] dog', f + ' dog'],
    ['cat timef:[20200101 TO 20200201]', 'cat ' + f],
    [f, f],
    ['cat ' + f, 'cat ' + f],
    // only the first range is replaced
    ['timef:[1 TO 2] timef:[3 TO 4]', f + ' timef:[3 TO 4]'],
    // a range in another form is not ours to touch
    ['timef:>20200101', 'timef:>20200101 ' + f],
  ];
  for (const [query, expected] of cases) assert.equal(replace_timef(query, from, to), expected, query);
});

test('a second drag replaces the first range', () => {
  const once = replace_timef('cat', d(20210101), d(20210105));
  const twice = replace_timef(once, d(20220301), d(20220302));
  assert.equal(twice, 'cat timef:[20220301 TO 20220302]');
});

function days(first, n, counts = () => ({ twitter: 1, activitystreams: 0 })) {
  const rows = [];
  for (let i = 0; i < n; i++) rows.push({ time: date_to_f(plus_days(d(first), i)), ...counts(i) });
  return rows;
}

test('one day of data is one bar', () => {
  const layout = histogram_layout([{ time: 20210315, twitter: 2, activitystreams: 3 }]);
  assert.equal(layout.full_days, 0);
  assert.equal(layout.bars, 1);
  assert.equal(layout.divider, 1);
  assert.deepEqual({ ...bar_counts(layout, 0) }, { twitter: 2, activitystreams: 3, bluesky: 0 });
  assert.equal(cursor_text(layout, 0), '2021-03-15 ‧ 5 items');
});

test('bluesky counts join the bar and its total', () => {
  const layout = histogram_layout([{ time: 20240315, twitter: 1, activitystreams: 0, bluesky: 4 },
    { time: 20240315, bluesky: 2 }]);
  assert.deepEqual({ ...bar_counts(layout, 0) }, { twitter: 1, activitystreams: 0, bluesky: 6 });
  assert.equal(cursor_text(layout, 0), '2024-03-15 ‧ 7 items');
  assert.equal(layout.max_total, 7);
});

test('1,000 days share bars two days wide, one pixel each', () => {
  const layout = histogram_layout(days(20180101, 1000));
  assert.equal(layout.divider, 2);
  assert.equal(layout.bar_width, 1);
  assert.equal(layout.bars, 500);
  assert.equal(bar_counts(layout, 0).twitter, 2);
  assert.match(cursor_text(layout, 3), / \/ 2 days$/);
  assert.equal(cursor_text(layout, 0), '2018-01-01 ‧ 2 items / 2 days');
});

test('bars are centred and the last day has a bar', () => {
  const layout = histogram_layout(days(20210101, 100));
  assert.equal(layout.bar_width, 7);
  assert.equal(layout.x_base, (720 - 700) / 2);
  const last_x = layout.x_base + 99 * layout.bar_width;
  assert.equal(bar_at(layout, last_x), 99);
  assert.equal(bar_at(layout, last_x + layout.bar_width), null);
  assert.equal(bar_at(layout, layout.x_base - 1), null);
});

test('gaps between days count as empty bars', () => {
  const layout = histogram_layout([
    { time: 20210101, twitter: 0, activitystreams: 4 },
    { time: 20210110, twitter: 1, activitystreams: 0 },
  ]);
  assert.equal(layout.bars, 10);
  assert.equal(bar_counts(layout, 5).twitter + bar_counts(layout, 5).activitystreams, 0);
  assert.equal(bar_counts(layout, 9).twitter, 1);
});

test('rows without a usable time are passed over', () => {
  assert.equal(histogram_layout([]), null);
  assert.equal(histogram_layout([{ time: 'x' }, null, { twitter: 3 }]), null);
});

test('bar heights grow on a log scale up to the half height', () => {
  assert.equal(bar_height(0, 100), 0);
  assert.equal(bar_height(100, 100), 27);
  assert.equal(bar_height(1, 1), 27);
  const small = bar_height(1, 1000);
  const mid = bar_height(100, 1000);
  assert.ok(small >= 1 && small < mid && mid < 27, `${small} ${mid}`);
  assert.equal(bar_height(5000, 1000), 27);
});

test('year names are thinned to what fits the width, never closer than a name', () => {
  const rows = [{ time: 20090424, twitter: 1, activitystreams: 0 }, { time: 20260703, twitter: 0, activitystreams: 1 }];
  // 18 years: a desktop band names every year; a phone's every second; a narrow one every fifth.
  const cases = [[720, 1], [366, 2], [296, 2], [200, 5], [60, 10]];
  for (const [width, step] of cases) {
    const layout = histogram_layout(rows, width);
    assert.equal(layout.year_step, step, `width ${width}`);
    const px_per_year = (365.25 / layout.divider) * layout.bar_width;
    assert.ok(px_per_year * layout.year_step >= 32, `width ${width}: names ${px_per_year * layout.year_step} px apart`);
  }
  // A few days: years are far apart, each is named.
  assert.equal(histogram_layout([{ time: 20201230, twitter: 1 }, { time: 20210102, twitter: 1 }], 300).year_step, 1);
});
