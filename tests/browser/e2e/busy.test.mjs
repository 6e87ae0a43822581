// A korvane over its connection limit answers 503 with Retry-After: the page says it is busy,
// waits as told and asks again, and then shows the answer as usual.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startMockServer } from '../mock_server.mjs';
import { isExpectedMiss, launchBrowser } from '../support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('a busy answer is waited out with a notice, then the results show', async () => {
  const server = await startMockServer({ busySearches: 2 });
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => {
    // The browser itself reports each 503 on the console; that is the case under test.
    if (msg.type() === 'error' && !isExpectedMiss(msg) && !/status of 503/.test(msg.text())) errors.push(msg.text());
  });
  try {
    await page.goto(server.url + '/');
    const notice = page.locator('#busy_notice');
    await notice.waitFor({ state: 'visible' });
    assert.equal(await notice.textContent(), 'korvane is busy, retrying…');
    assert.equal(await notice.getAttribute('role'), 'status');
    await page.waitForSelector('.results .pageheader');
    assert.equal(await page.locator('.entries .entry').count(), 25);
    await notice.waitFor({ state: 'hidden' });
    // The first search was sent three times, the same each time.
    const searches = server.state.requests.filter((r) => r.path === '/search');
    assert.equal(searches.filter((r) => r.search === searches[0].search).length, 3);
    assert.match(searches[0].search, /^\?q=&max=25&offset=0/);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    server.close();
  }
});
