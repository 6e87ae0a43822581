import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js', 'histogram.js', 'dialogs.js');
// Rows are made in the scripts' realm, where arrays have last().
const contextRows = get('(json) => JSON.parse(json)');
const statistics_lines = (rows) => get('statistics_lines')(rows === null ? null : contextRows(JSON.stringify(rows)));
const short_queue_path = get('short_queue_path');

test('statistics of no counts, of an empty list and of one day', () => {
  assert.deepEqual([...statistics_lines(null)], []);
  assert.deepEqual([...statistics_lines([])], ['No content to analyze.']);
  assert.deepEqual([...statistics_lines([{ time: 20210315, twitter: 1, activitystreams: 3 }])], [
    'on average 4.0 posts per day, 120.0/month, 1460.0/year',
    "over the last year, that's 4.0 posts per day, 120.0/month, 4/year",
    'at your best/worst, 4 on 2021-03-15, 4 on 2021-03, 4 in 2021',
    '75% on activitystreams, 25% on twitter',
  ]);
});

test('bluesky is named once there is any', () => {
  assert.equal([...statistics_lines([{ time: 20240315, twitter: 1, activitystreams: 1, bluesky: 2 }])][3],
    '25% on activitystreams, 25% on twitter, 50% on bluesky');
});

test('statistics over several years', () => {
  const rows = [
    { time: 20190105, twitter: 10, activitystreams: 0 },
    { time: 20190320, twitter: 2, activitystreams: 0 },
    { time: 20200131, twitter: 0, activitystreams: 3 },
    { time: 20200201, twitter: 0, activitystreams: 4 },
    { time: 20200210, twitter: 1, activitystreams: 0 },
  ];
  assert.deepEqual([...statistics_lines(rows)], [
    'on average 4.0 posts per day, 120.0/month, 1460.0/year',
    // the last year: rows from 20190210 on
    "over the last year, that's 2.5 posts per day, 75.0/month, 10/year",
    'at your best/worst, 10 on 2019-01-05, 10 on 2019-01, 12 in 2019',
    '35% on activitystreams, 65% on twitter',
  ]);
});

test('long queue paths keep their last two components', () => {
  const long = '/home/someone/' + 'x'.repeat(80) + '/archives/mastodon.zip';
  assert.equal(short_queue_path(long), '…/archives/mastodon.zip');
  assert.equal(short_queue_path('/tmp/a/b.zip'), '/tmp/a/b.zip');
});
