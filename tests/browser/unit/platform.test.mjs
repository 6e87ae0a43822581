// The HTTP layer of the page: a busy korvane's 503 is waited out as its Retry-After says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('platform.js');
const retry_after_seconds = get('retry_after_seconds');

test('Retry-After is read as seconds or as a date, bounded', () => {
  const now = Date.UTC(2024, 0, 1, 12, 0, 0);
  const cases = [
    ['2', 2],
    [' 0 ', 0],
    ['600', 10],  // a long wait is cut short: the page asks again soon
    ['Mon, 01 Jan 2024 12:00:04 GMT', 4],
    ['Mon, 01 Jan 2024 11:00:00 GMT', 0],  // already past
    [null, 1],
    ['soon', 1],
    ['-5', 1],
  ];
  for (const [value, seconds] of cases) assert.equal(retry_after_seconds(value, now), seconds, `${value}`);
});

// A page with a #main, a fetch that answers from a list, and timers that fire at once.
function busy_page(statuses) {
  const waits = [];
  const sent = [];
  const notices = [];
  const main = { prepend(node) { notices.push(node); } };
  const document = {
    body: main,
    getElementById(id) { return id === 'main' ? main : notices.find((n) => n.id === id) || null; },
    createElement() { return { setAttribute(k, v) { this[k] = v; } }; },
  };
  const seen = [];  // whether the notice showed, each time a request was sent
  const fetch = async (url, options) => {
    sent.push([url, options && options.method]);
    seen.push(notices.length > 0 && !notices[0].hidden);
    const status = statuses.shift();
    return { status, ok: status === 200, headers: { get: () => '2' }, json: async () => ({ fine: true }) };
  };
  const setTimeout = (fn, ms) => { waits.push(ms); fn(); };
  get('(d, f, t) => { globalThis.document = d; globalThis.fetch = f; globalThis.setTimeout = t; }')(document, fetch, setTimeout);
  return { waits, sent, notices, seen };
}

test('a busy answer is retried after the wait it names, with a notice meanwhile', async () => {
  const page = busy_page([503, 503, 200]);
  const answer = await get('korvane_api').getResults({ q: 'cat' });
  assert.equal(answer.fine, true);
  assert.deepEqual(page.waits, [2000, 2000]);
  assert.equal(page.sent.length, 3);
  assert.ok(page.sent.every(([url, method]) => url.startsWith('/search?q=cat') && method === 'POST'));
  assert.deepEqual(page.seen, [false, true, true]);
  assert.equal(page.notices.length, 1);
  assert.equal(page.notices[0].textContent, 'korvane is busy, retrying…');
  assert.equal(page.notices[0].role, 'status');
  assert.equal(page.notices[0].hidden, true);  // gone once answered
});

test('a korvane that stays busy is given up on after a few tries', async () => {
  const page = busy_page([503, 503, 503, 503, 503, 503]);
  await assert.rejects(get('korvane_api').getStats(), /the server answered 503/);
  assert.equal(page.sent.length, 4);
  assert.equal(page.waits.length, 3);
  assert.equal(page.notices[0].hidden, true);
});

test('other failures are not retried', async () => {
  const page = busy_page([500]);
  await assert.rejects(get('korvane_api').getStats(), /the server answered 500/);
  assert.equal(page.sent.length, 1);
  assert.equal(page.waits.length, 0);
});
