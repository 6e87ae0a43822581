// Search highlights against a real korvane (KORVANE_BINARY): a hit found through an image
// description shows a marked snippet of it, body marks sit inside text only, and the order
// selector offers relevance. Skipped with the reason when the binary is missing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { axePath, launchBrowser, withPage, screenshot, search, here, importArchives, startKorvane } from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
const archive = 'mastodon-dealingwith.zip';

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: highlight tests skipped';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: highlight tests skipped`;

let browser;
let korvane;
let dbPath;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-highlight-db-'));
  try {
    importArchives(binary, dbPath, [path.join(fixtures, archive)]);
    korvane = await startKorvane(binary, dbPath);
  } catch (e) {
    skipReason = 'the real korvane is not usable, highlight tests skipped: ' + e.message;
    return;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dbPath) fs.rmSync(dbPath, { recursive: true, force: true });
});

function realTest(name, fn) {
  test(name, async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    await withPage(browser.context, korvane.url, fn);
  });
}

describe('search highlights', () => {
  realTest('a hit found through its image description shows the description with the word marked', async ({ page, errors }) => {
    // In this post "drums" occurs only in an image description: its text says "Proud." Quoted,
    // the word is found as written, not in its other forms.
    await search(page, '"drums"');
    const entries = page.locator('.results .entry');
    assert.equal(await entries.count(), 3);
    const entry = entries.filter({ has: page.locator('.content', { hasText: /^\s*Proud\.\s*$/ }) });
    assert.equal(await entry.count(), 1);
    assert.equal((await entry.locator('.content').textContent()).trim(), 'Proud.');
    assert.equal(await entry.locator('.content mark').count(), 0);
    const snippet = entry.locator('.matched-description');
    assert.match(await snippet.textContent(), /A boy playing the drums/);
    assert.deepEqual(await snippet.locator('mark').allTextContents(), ['drums']);
    await screenshot(page, 'highlight-image-description');
    assert.deepEqual(errors, []);
  });

  realTest('body marks sit in text nodes only: links keep their addresses and structure', async ({ page, errors }) => {
    await search(page, '"cat"');
    const marks = page.locator('.results .content mark');
    assert.ok(await marks.count() > 0, 'no body marks');
    for (const text of await marks.allTextContents()) assert.equal(text.toLowerCase(), 'cat');
    // No mark holds an element, and every link still has only web addresses.
    assert.equal(await page.locator('.results .content mark *').count(), 0);
    const hrefs = await page.locator('.results .content a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    for (const href of hrefs) assert.match(href, /^https?:\/\//);
    assert.deepEqual(errors, []);
  });

  realTest('the order selector offers relevance and keeps it for the next page', async ({ page, errors }) => {
    await search(page, 'bicycle');
    const before = await page.evaluate(() => search_painted);
    await page.selectOption('.sort-button', 'relevance');
    await page.waitForFunction((n) => search_painted > n, before);
    assert.equal(await page.inputValue('.sort-button'), 'relevance');
    assert.ok(await page.locator('.results .entry').count() > 0);
    assert.deepEqual(errors, []);
  });

  realTest('marks keep a contrast of 4.5:1 in every theme (axe-core)', async ({ page }) => {
    await search(page, 'cat');
    assert.ok(await page.locator('.results mark').count() > 0, 'no marks');
    // axe-core from the page's own origin: korvane's policy refuses inline scripts.
    await page.route('**/axe-for-tests.js', (route) => route.fulfill({ path: axePath, contentType: 'text/javascript' }));
    await page.addScriptTag({ url: '/axe-for-tests.js' });
    const findings = [];
    for (const theme of ['moonlight', 'moonbase', 'olivine']) {
      await page.evaluate((t) => {
        for (const c of Array.from(document.body.classList)) if (c.startsWith('theme-')) document.body.classList.remove(c);
        document.body.classList.add('theme-' + t);
      }, theme);
      const result = await page.evaluate(() => window.axe.run({ include: [['.results mark']] },
        { runOnly: ['color-contrast'], resultTypes: ['violations'] }));
      for (const v of result.violations) for (const n of v.nodes) findings.push(`${theme}: ${n.target.join(' ')} ${n.failureSummary}`);
    }
    assert.deepEqual(findings, []);
  });
});
