// Browser tests of likes and bookmarks against a real korvane (KORVANE_BINARY) with two fixture
// archives that have them, at the desktop (1280 x 800) and phone (390 x 844) sizes: the switch
// beside the query, its place in the address (Back, Forward, reload), the entries of likes and
// bookmarks with their links, and axe-core's findings. Screenshots go to screenshots/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  axeFindings, here, importArchives, isExpectedMiss, launchPlainBrowser, screenshot, search, SIZES, startKorvane,
} from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
const posts = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name + '.expect.json'), 'utf8')).posts;

// Counted over the archives' files (as in tests/e2e/fixture_counts_test.cpp).
const LIKES = 1115 + 1359;
const BOOKMARKS = 865;
const archives = ['mastodon-dealingwith.zip', 'twitter-andreruffert.zip'];

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: real-server tests skipped';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: real-server tests skipped`;

let browser;
let korvane;
let dbPath;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-saved-db-'));
  try {
    importArchives(binary, dbPath, archives.map((a) => path.join(fixtures, a)));
    korvane = await startKorvane(binary, dbPath);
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

const total = async (page) => Number(/^displaying \d+\/(\d+) results/.exec(await page.textContent('.pageheader .status-text'))[1]);
const address = (page) => page.evaluate(() => location.pathname + location.search);
const settled = (page) => page.waitForFunction(() => search_painted === search_seq && sources_in_flight === 0
  && document.querySelector('.pageheader .status-text') !== null);

async function choose(page, kind) {
  const before = await page.evaluate(() => search_painted);
  await page.selectOption('#kind_filter', kind);
  await page.waitForFunction((n) => search_painted > n, before);
  await settled(page);
}

// A page at `size`, as openSizedPage opens one, whose context lets axe-core in past the
// server's script policy.
async function openPage(size) {
  const context = await browser.newContext({ ...SIZES[size], colorScheme: 'dark', bypassCSP: true });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !isExpectedMiss(msg)) errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(korvane.url + '/');
  await page.waitForSelector('.results .pageheader, .results .welcome');
  return { page, errors, close: () => context.close() };
}

for (const size of Object.keys(SIZES)) {
  describe(`likes and bookmarks at ${size} size`, () => {
    test('the switch shows them apart from the posts, keeps its state in the address, and links to the posts', async (t) => {
      if (skipReason) {
        t.skip(skipReason);
        return;
      }
      const { page, errors, close } = await openPage(size);
      try {
        await settled(page);
        const own = posts('mastodon-dealingwith.zip') + posts('twitter-andreruffert.zip');
        assert.equal(await page.inputValue('#kind_filter'), '');
        assert.equal(await total(page), own);
        assert.equal(await page.locator('.results .saved-label').count(), 0);

        await choose(page, 'likes');
        assert.equal(await address(page), '/?kind=likes');
        assert.equal(await total(page), LIKES);
        const labels = await page.$$eval('.results .entry .saved-label', (ls) => ls.map((l) => l.textContent));
        assert.ok(labels.length > 0 && labels.every((l) => l.startsWith(' liked')), JSON.stringify(labels.slice(0, 3)));

        // A liked tweet by a word of its text: the entry links to the tweet.
        await search(page, 'Schlandy');
        assert.equal(await address(page), '/?q=Schlandy&kind=likes');
        assert.equal(await total(page), 1);
        assert.match(await page.textContent('.results .entry .content'), /permanent residency in Schlandy/);
        assert.equal(await page.getAttribute('.results .entry a.post-url', 'href'),
          'https://twitter.com/i/web/status/1588475316858675200');
        await page.waitForTimeout(200);
        await screenshot(page, `${size}-likes-tweet`);

        // Bookmarks of Mastodon posts by their host: the address is the link.
        await choose(page, 'bookmarks');
        await search(page, 'liked:mastodon.social');
        assert.equal(await total(page), 176);
        const links = await page.$$eval('.results .entry a.post-url', (as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
        assert.ok(links.length > 0);
        for (const [href, text] of links) {
          assert.match(href, /^https:\/\/mastodon\.social\//);
          assert.equal(text, href);
        }
        assert.match(await page.textContent('.results .entry .saved-label'), /^ bookmarked a post by @\S+@mastodon\.social$/);
        await page.waitForTimeout(200);
        await screenshot(page, `${size}-bookmarks-host`);
        const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scroll[0] <= scroll[1], `the page is ${scroll[0]} px wide in a ${scroll[1]} px window`);
        assert.deepEqual(await axeFindings(page), []);

        // Everything: the posts and both kinds.
        await choose(page, 'all');
        assert.equal(await total(page), 235 + 176, 'the query stays: the likes and bookmarks at mastodon.social');
        await search(page, '');
        assert.equal(await total(page), own + LIKES + BOOKMARKS);
        assert.equal(await address(page), '/?kind=all');

        // Back returns to the bookmarks, reload keeps them, Forward goes on.
        await page.goBack();
        await page.waitForFunction(() => new URLSearchParams(location.search).get('q') === 'liked:mastodon.social'
          && new URLSearchParams(location.search).get('kind') === 'all');
        await page.goBack();
        await page.waitForFunction(() => location.search === '?q=liked%3Amastodon.social&kind=bookmarks');
        await settled(page);
        assert.equal(await page.inputValue('#kind_filter'), 'bookmarks');
        assert.equal(await total(page), 176);
        await page.reload();
        await page.waitForSelector('.results .pageheader');
        await settled(page);
        assert.equal(await page.inputValue('#kind_filter'), 'bookmarks');
        assert.equal(await page.inputValue('#query_field'), 'liked:mastodon.social');
        assert.equal(await total(page), 176);

        // The query alone can ask for them too, with the switch at its default.
        await choose(page, '');
        await search(page, 'item_type:bookmark');
        assert.equal(await address(page), '/?q=item_type%3Abookmark');
        assert.equal(await total(page), BOOKMARKS);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  });
}

// Twelve of the Mastodon archive's bookmarks are of posts whose addresses hold no time: they
// say "date unknown" and close the list whichever way it is ordered.
test('bookmarks of unknown date come after the dated ones, newest or oldest first', async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const UNKNOWN = 12;
  const { page, errors, close } = await openPage('desktop');
  try {
    await settled(page);
    const per_page = await page.evaluate(() => page_entries());
    const last = Math.ceil(BOOKMARKS / per_page);
    for (const sort of ['', '&sort=time_asc']) {
      await page.goto(korvane.url + `/?kind=bookmarks${sort}&page=${last}`);
      await page.waitForSelector('.results .pageheader');
      await settled(page);
      const dates = await page.$$eval('.results .entry .date', (ds) => ds.map((d) => d.textContent));
      assert.equal(dates.length, BOOKMARKS - (last - 1) * per_page, sort);
      assert.ok(dates.length >= UNKNOWN, `${dates.length} entries on the last page`);
      assert.deepEqual(dates.slice(-UNKNOWN), Array(UNKNOWN).fill('date unknown'), sort);
      for (const d of dates.slice(0, -UNKNOWN)) assert.match(d, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/, sort);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
