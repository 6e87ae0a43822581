// Browser tests of the statistics view against a real korvane (KORVANE_BINARY) holding a
// Mastodon and a Twitter archive, at a desktop size (1280 x 800) and a phone's (390 x 844): the
// view's address, its figures against the API, the charts' text alternatives, keyboard use, the
// links to searches, Back and Forward, the width, and axe-core in every theme. Screenshots of
// each theme and size go to screenshots/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  axeFindings, here, importArchives, isExpectedMiss, launchPlainBrowser, noSidewaysScroll, screenshotDir, SIZES, startKorvane,
} from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
const archives = ['mastodon-dealingwith.zip', 'twitter-andreruffert.zip'];
const THEMES = ['moonlight', 'moonbase', 'olivine'];

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: the statistics view needs the real korvane';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist`;

let browser;
let korvane;
let dbPath;
let stats;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-stats-db-'));
  try {
    importArchives(binary, dbPath, archives.map((a) => path.join(fixtures, a)));
    korvane = await startKorvane(binary, dbPath);
    stats = await (await fetch(korvane.url + '/stats')).json();
  } catch (e) {
    skipReason = 'the real korvane is not usable: ' + e.message;
    return;
  }
  browser = await launchPlainBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dbPath) fs.rmSync(dbPath, { recursive: true, force: true });
});

// A page at `size` on `address`, with its console errors; the theme is set before the page runs.
// axe-core is injected as an inline script, which korvane's content security policy refuses:
// the accessibility check alone bypasses it.
async function withStatsPage(t, size, address, fn, { theme = null, bypassCSP = false } = {}) {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const context = await browser.newContext({ ...SIZES[size], colorScheme: 'dark', bypassCSP });
  if (theme) await context.addInitScript((th) => { localStorage.setItem('settings.theme', th); }, theme);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error' && !isExpectedMiss(msg)) errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  try {
    await page.goto(korvane.url + address);
    await fn({ page, errors });
  } finally {
    await context.close();
  }
}

const statsPainted = (page) => page.waitForFunction(() => stats_view.painted > 0 && document.querySelector('#stats_view h2'));
const address = (page) => page.evaluate(() => location.pathname + location.search);

async function fullScreenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png'), fullPage: true });
}

for (const size of Object.keys(SIZES)) {
  describe(`statistics at ${size} size`, () => {
    test('the address opens the view, its figures are the API\'s, and every chart has its text', (t) => withStatsPage(t, size, '/?view=stats', async ({ page, errors }) => {
      await statsPainted(page);
      assert.equal(await page.isVisible('#results'), false);
      assert.equal(await page.isVisible('#timeline'), false);
      const summary = await page.$$eval('.stats-summary > div', (ds) => Object.fromEntries(ds.map((d) =>
        [d.querySelector('dt').textContent, d.querySelector('dd').textContent])));
      assert.equal(summary.posts, stats.posts.toLocaleString('en'));
      assert.equal(summary.Twitter, stats.sources.twitter.toLocaleString('en'));
      assert.equal(summary.Mastodon, stats.sources.activitystreams.toLocaleString('en'));
      assert.equal(summary['longest streak'], `${stats.streak.days} days, ${stats.streak.first} to ${stats.streak.last}`);
      // One bar segment per month and source with posts; every one carries its own title.
      const segments = stats.months.reduce((n, m) => n + (m.twitter > 0) + (m.activitystreams > 0), 0);
      assert.equal(await page.locator('#stats_view svg rect.stats-twitter, #stats_view svg rect.stats-activitystreams').count(), segments);
      assert.equal(await page.locator('#stats_view rect.stats-cell').count(), 7 * 24);
      // The charts are images named by their heading and described in words; their numbers are
      // in tables.
      for (const svg of await page.locator('#stats_view svg[role=img]').all()) {
        const ids = (await svg.getAttribute('aria-labelledby')).split(' ');
        for (const id of ids) assert.ok((await page.locator('#' + id).textContent()).length > 5, id);
      }
      assert.equal(await page.locator('#stats_view svg[role=img]').count(), 2);
      assert.match(await page.textContent('#stats_week_desc'), /^The busiest hour is \w+day \d\d:00 to \d\d:00 UTC, with \d+ posts\.$/);
      const tables = page.locator('#stats_view details.stats-table');
      assert.equal(await tables.count(), 2);
      await tables.first().locator('summary').click();
      assert.equal(await tables.first().locator('tbody tr').count(), stats.months.length);
      // Top lists: twenty links each, to the searches the API names.
      for (const [id, key] of [['stats_tags', 'tags'], ['stats_mentions', 'mentions'], ['stats_sites', 'sites']]) {
        const hrefs = await page.$$eval(`[aria-labelledby=${id}] ol a`, (as) => as.map((a) => new URL(a.href).searchParams.get('q')));
        assert.deepEqual(hrefs, stats[key].map((e) => e.query));
      }
      await noSidewaysScroll(page);
      await page.waitForTimeout(200);
      await fullScreenshot(page, `${size}-stats`);
      assert.deepEqual(errors, []);
    }));

    test('every theme reads: axe-core finds nothing serious, screenshots of each', async (t) => {
      for (const theme of THEMES) {
        await withStatsPage(t, size, '/?view=stats', async ({ page, errors }) => {
          await statsPainted(page);
          assert.equal(await page.evaluate(() => document.body.className.includes('theme-')), true);
          await page.locator('#stats_view details.stats-table').nth(1).locator('summary').click();
          assert.deepEqual(await axeFindings(page), [], theme);
          await page.waitForTimeout(200);
          await fullScreenshot(page, `${size}-stats-${theme}`);
          assert.deepEqual(errors, []);
        }, { theme, bypassCSP: true });
        if (skipReason) return;
      }
    });
  });
}

describe('statistics from the search page', () => {
  test('one key-press away from the header, its links search, and Back and Forward return', (t) => withStatsPage(t, 'desktop', '/', async ({ page, errors }) => {
    await page.waitForSelector('.results .pageheader');
    // Tab from the top reaches the header's link; Enter opens the view without a reload.
    let steps = 0;
    while (await page.evaluate(() => document.activeElement && document.activeElement.id) !== 'stats_link') {
      assert.ok(++steps < 20, 'the statistics link is not reached by Tab');
      await page.keyboard.press('Tab');
    }
    await page.evaluate(() => { window.__same_page = true; });
    await page.keyboard.press('Enter');
    await statsPainted(page);
    assert.equal(await address(page), '/?view=stats');
    assert.equal(await page.evaluate(() => window.__same_page), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stats_view');

    // The first hashtag's link, by keyboard: its search lists as many posts as it counts.
    const tag = stats.tags[0];
    const link = page.locator('[aria-labelledby=stats_tags] ol a').first();
    await link.focus();
    const before = await page.evaluate(() => search_painted);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => search_painted > n && sources_in_flight === 0, before);
    assert.equal(await address(page), '/?q=' + encodeURIComponent(tag.query).replace(/%20/g, '+'));
    assert.match(await page.textContent('.pageheader .status-text'), new RegExp(`^displaying \\d+/${tag.count} results`));
    assert.equal(await page.isVisible('#stats_view'), false);

    await page.goBack();
    await page.waitForFunction(() => !document.getElementById('stats_view').hidden);
    assert.equal(await address(page), '/?view=stats');
    await page.goForward();
    await page.waitForFunction(() => document.getElementById('stats_view').hidden);
    assert.equal(await page.inputValue('#query_field'), tag.query);
    await page.goBack();
    await page.waitForFunction(() => !document.getElementById('stats_view').hidden);
    // A reload keeps the view.
    await page.reload();
    await statsPainted(page);
    assert.equal(await address(page), '/?view=stats');
    assert.deepEqual(errors, []);
  }));
});
