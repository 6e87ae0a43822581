// An old-layout Twitter archive (tweet_index, data/js/tweets) in the page, served by the real
// korvane (KORVANE_BINARY): its retweets read as retweets of their author, never as content
// warnings, and its short links show the addresses the archive expands them to. Skipped, with
// the reason, without the binary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, withPage, screenshot, search, here, importArchives, startKorvane } from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: real-server Twitter tests skipped';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: real-server Twitter tests skipped`;

let browser;
let korvane;
let dbPath;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-grailbird-db-'));
  importArchives(binary, dbPath, [path.join(fixtures, 'twitter-06b-grailbird.zip')]);
  korvane = await startKorvane(binary, dbPath);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dbPath) fs.rmSync(dbPath, { recursive: true, force: true });
});

describe('an old-layout Twitter archive', () => {
  test('retweets show their author and text once, short links their expanded address', async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    await withPage(browser.context, korvane.url, async ({ page, errors }) => {
      // a retweet whose original carries a short link: http://t.co/s9Pivvy -> i.imgur.com/4e16H.jpg
      await search(page, 'id:31163761184215040');
      const entry = page.locator('.entries article.entry');
      assert.equal(await entry.count(), 1);
      assert.equal(await entry.locator('.summary').count(), 0, 'no content warning');
      assert.equal(await entry.locator('.retweet-label').textContent(), ' retweeted @davidwalshblog');
      const text = await entry.locator('.content').textContent();
      assert.doesNotMatch(text, /RT @/);
      assert.equal(text.split('Good Code vs. Bad Code').length, 2, `the text once: ${text}`);
      const link = entry.locator('.content a', { hasText: 'i.imgur.com/4e16H.jpg' });
      assert.equal(await link.getAttribute('href'), 'http://i.imgur.com/4e16H.jpg');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');

      // and no page of retweets shows one as a content warning
      await search(page, 'source_type:twitter "RT"');
      const shown = await page.$$eval('.entries article.entry', (es) => es.map((e) => ({
        cw: e.querySelectorAll('.summary').length, rt: e.querySelectorAll('.retweet-label').length,
      })));
      assert.ok(shown.length > 0);
      assert.ok(shown.every((s) => s.cw === 0), JSON.stringify(shown));
      assert.ok(shown.some((s) => s.rt === 1));
      await screenshot(page, 'real-grailbird-retweets');
      assert.deepEqual(errors, []);
    });
  });
});
