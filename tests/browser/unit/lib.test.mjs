// The time zone is set before any date is made: the helpers must give UTC days wherever the
// user lives, so the tests run west of Greenwich, where local parts differ from UTC ones.
process.env.TZ = 'America/Los_Angeles';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js');
const format_date = get('format_date');
const format_timef = get('format_timef');
const format_known_time = get('format_known_time');
const f_to_date = get('f_to_date');
const date_to_f = get('date_to_f');
const plus_days = get('plus_days');
const format_day_span = get('format_day_span');
const format_bytesize = get('format_bytesize');
const safe_url = get('safe_url');
// Values the scripts check with instanceof must come from their own realm.
const utc = get('(...parts) => new Date(Date.UTC(...parts))');

test('last() gives the last element of an array', () => {
  assert.equal(get('[1, 2, 3].last()'), 3);
  assert.equal(get('[].last()'), undefined);
});

test('format_known_time shows only what is known of a time', () => {
  const cases = [
    ['2009-04-24T00:00:00+00:00', 'day', '2009-04-24'],
    ['1970-01-01T00:00:00+00:00', 'unknown', 'date unknown'],
    ['2023-12-25T14:30:05+00:00', 'second', '2023-12-25 14:30:05 UTC'],
    ['2023-12-25T14:30:05.123+00:00', 'subsecond', '2023-12-25 14:30:05.123 UTC'],
    // An answer from a korvane that sends no precision is shown as before.
    ['2021-03-15T00:00:00+00:00', undefined, '2021-03-15 00:00:00 UTC'],
  ];
  for (const [time, precision, expected] of cases) {
    assert.equal(format_known_time(time, precision), expected, `format_known_time(${time}, ${precision})`);
  }
});

test('format_date', () => {
  const cases = [
    [null, undefined, '<null>'],
    [0, undefined, '<null>'],
    ['2023-12-25T14:30:05+00:00', undefined, '2023-12-25 14:30:05 UTC'],
    ['2023-12-25T14:30:05.123+00:00', undefined, '2023-12-25 14:30:05.123 UTC'],
    [utc(2021, 2, 15, 8, 9, 10), undefined, '2021-03-15 08:09:10 UTC'],
    [utc(2021, 2, 15), 'short', '2021-03-15'],
    ['2021-03-15T01:00:00+00:00', 'short', '2021-03-15'],
    ['2021-03-15T02:00:00+00:00', 'short', '2021-03-15 02:00:00 UTC'],
    ['2021-03-15T00:00:00+00:00', undefined, '2021-03-15 00:00:00 UTC'],
  ];
  for (const [input, fmt, expected] of cases) {
    assert.equal(format_date(input, fmt), expected, `format_date(${input}, ${fmt})`);
  }
});

test('format_timef pads every part and can give only the date or the time', () => {
  const cases = [
    [20231225.143005, undefined, '2023-12-25 14:30:05'],
    [20231225.143005, 'date', '2023-12-25'],
    [20231225.143005, 'time', '14:30:05'],
    [20200101, undefined, '2020-01-01 00:00:00'],
    [20201018.235959, undefined, '2020-10-18 23:59:59'],
    [990203.010203, undefined, '0099-02-03 01:02:03'],
  ];
  for (const [f, fmt, expected] of cases) assert.equal(format_timef(f, fmt), expected, `${f} ${fmt}`);
});

test('f_to_date and date_to_f agree on the UTC day west of Greenwich', () => {
  assert.equal(f_to_date(20210315).toISOString(), '2021-03-15T00:00:00.000Z');
  assert.equal(f_to_date(20210315.143005, true).toISOString(), '2021-03-15T14:30:05.000Z');
  for (const f of [20210101, 20210315, 20211231, 20240229]) {
    assert.equal(date_to_f(f_to_date(f)), f);
  }
});

test('plus_days counts whole UTC days, also across a daylight-saving change', () => {
  // 2021-03-14 is the spring-forward day in Los Angeles.
  const start = f_to_date(20210313);
  assert.equal(date_to_f(plus_days(start, 1)), 20210314);
  assert.equal(date_to_f(plus_days(start, 2)), 20210315);
  assert.equal(date_to_f(plus_days(start, 365)), 20220313);
  assert.equal(date_to_f(plus_days(start, -13)), 20210228);
});

test('the span of the days with results, whatever their order', () => {
  const rows = (...ts) => ts.map((time) => ({ time, twitter: 1, activitystreams: 0 }));
  const cases = [
    [[], ''],
    [null, ''],
    [rows(20210315), 'on 2021-03-15'],
    // days without posts do not stretch it
    [[...rows(20210315), { time: 20210101, twitter: 0, activitystreams: 0 }], 'on 2021-03-15'],
    [rows(20210315, 20210301), 'from 2021-03-01 to 2021-03-15 (15 days)'],
    // across midnight and the year: both dates
    [rows(20201231, 20210101), 'from 2020-12-31 to 2021-01-01 (2 days)'],
    [rows(20181019, 20200120), 'from 2018-10-19 to 2020-01-20 (15 months)'],
    [[{ time: 20260703, twitter: 0, activitystreams: 4 }, ...rows(20090424)], 'from 2009-04-24 to 2026-07-03 (17 years)'],
  ];
  for (const [input, expected] of cases) assert.equal(format_day_span(input), expected, JSON.stringify(input));
});

test('format_bytesize picks the largest unit the size reaches', () => {
  const cases = [
    [0, '0 Bytes'], [999, '999 Bytes'], [1000, '1.0 KB'], [12300000, '12.3 MB'],
    [5e9, '5.0 GB'], [2.5e12, '2.5 TB'], [999999, '1000.0 KB'],
  ];
  for (const [n, expected] of cases) assert.equal(format_bytesize(n), expected);
});

test('safe_url lets only web links through', () => {
  assert.equal(safe_url('https://example.org/@a/1'), 'https://example.org/@a/1');
  assert.equal(safe_url('http://example.org'), 'http://example.org/');
  for (const bad of ['javascript:alert(1)', ' JavaScript:alert(1)', 'data:text/html,x', 'file:///etc/passwd',
    '/relative', '//example.org/x', 'vbscript:x', null, 42]) {
    assert.equal(safe_url(bad), null, String(bad));
  }
});
