// Browser tests of the conversation and on-this-day views against a real korvane
// (KORVANE_BINARY) holding two fixture archives, at a desktop size (1280 x 800) and a phone's
// (390 x 844): opened from an entry and from the header, their own addresses with Back,
// Forward and reload, a parent that is not in the archive, the width and axe-core's serious
// findings. Screenshots go to screenshots/views-*.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  axePath, here, importArchives, launchPlainBrowser, noSidewaysScroll, openSizedPage, screenshot, search, SIZES, startKorvane,
} from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
// The middle of an eleven-post self-thread; a reply whose parent lives on another server.
const THREAD_POST = 'https://indieweb.social/@dealingwith/110899424435404021';
const ORPHAN = 'https://indieweb.social/@dealingwith/109309145334822499';
const ORPHAN_PARENT = 'https://social.lol/users/mcg/statuses/109308078398027392';

let skipReason = binary && fs.existsSync(binary) ? null : 'KORVANE_BINARY is not set or missing: view tests skipped';
let browser;
let korvane;
let dbPath;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-views-db-'));
  try {
    importArchives(binary, dbPath, ['mastodon-dealingwith.zip', 'twitter-dsajgiouawj.zip'].map((a) => path.join(fixtures, a)));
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

const address = (page) => page.evaluate(() => location.pathname + location.search);

// axe-core from the page's own origin: the real korvane's policy refuses inline scripts.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) {
    await page.route('**/axe-for-tests.js', (route) => route.fulfill({ path: axePath, contentType: 'text/javascript' }));
    await page.addScriptTag({ url: '/axe-for-tests.js' });
  }
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

async function inEveryTheme(page, what, findings) {
  for (const theme of ['moonlight', 'moonbase', 'olivine']) {
    await page.evaluate((t) => {
      for (const c of Array.from(document.body.classList)) if (c.startsWith('theme-')) document.body.classList.remove(c);
      document.body.classList.add('theme-' + t);
    }, theme);
    for (const f of await axeFindings(page)) findings.push(`${theme}, ${what}: ${f}`);
  }
}

const threadShown = (page) => page.waitForSelector('.conversation .thread');
const daysShown = (page) => page.waitForSelector('.on-this-day .day-picker');

for (const size of Object.keys(SIZES)) {
  describe(`views at ${size} size`, () => {
    test('a conversation opens from its entry, has its own address, and Back, Forward and reload keep it', async (t) => {
      if (skipReason) return t.skip(skipReason);
      const { page, errors, close } = await openSizedPage(browser, size, korvane.url + '/');
      try {
        await search(page, 'id:110899424435404021');
        const link = page.locator('.entry .thread-link');
        assert.equal(await link.textContent(), 'in reply · 1 reply');
        await link.click();
        await threadShown(page);
        assert.equal(await address(page), '/?view=conversation&post=' + encodeURIComponent(THREAD_POST));
        assert.equal(await page.locator('.thread > li').count(), 11);
        assert.equal(await page.textContent('.thread-count'), '11 posts');
        assert.equal(await page.locator('.thread > li').nth(5).getAttribute('aria-current'), 'true');
        assert.match(await page.textContent('.thread-post .post-url'), /110899424435404021$/);
        assert.equal(await page.locator('.thread-post .thread-link').count(), 0);
        // Replies step in by their depth.
        const lefts = await page.$$eval('.thread > li', (lis) => lis.map((li) => Math.round(li.getBoundingClientRect().left)));
        assert.ok(lefts[10] > lefts[6] && lefts[6] > lefts[5] && lefts[5] === lefts[0], JSON.stringify(lefts));
        assert.equal(await page.isHidden('.timeline'), true);
        await noSidewaysScroll(page);
        await page.waitForTimeout(200);
        await screenshot(page, `views-${size}-conversation`);
        await page.locator('.thread-post').scrollIntoViewIfNeeded();
        await screenshot(page, `views-${size}-conversation-post`);

        await page.goBack();
        await page.waitForSelector('.results .entries .entry');
        assert.equal(await page.locator('.entries .entry').count(), 1);
        assert.equal(await page.isHidden('.timeline'), false);
        await page.goForward();
        await threadShown(page);
        await page.reload();
        await threadShown(page);
        assert.equal(await page.locator('.thread > li').count(), 11);
        // The earliest post opens its own conversation: the same thread, from the top.
        await page.locator('.thread-ancestor').first().locator('.thread-link').click();
        await page.waitForFunction(() => location.search.includes('110897364210632286'));
        await threadShown(page);
        assert.equal(await page.locator('.thread-post').count(), 1);
        assert.equal(await page.locator('.thread-ancestor').count(), 0);
        assert.equal(await page.locator('.thread-reply').count(), 10);
        await page.click('.page-view-nav button:text("back")');
        await page.waitForFunction(() => location.search.includes('110899424435404021'));
        await threadShown(page);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

    test('a reply to a post elsewhere links to it', async (t) => {
      if (skipReason) return t.skip(skipReason);
      const { page, errors, close } = await openSizedPage(browser, size,
        korvane.url + '/?view=conversation&post=' + encodeURIComponent(ORPHAN));
      try {
        await threadShown(page);
        assert.equal(await page.locator('.thread > li').count(), 1);
        assert.equal(await page.getAttribute('.thread-note a', 'href'), ORPHAN_PARENT);
        assert.match(await page.textContent('.thread-note'), /This post replies to a post that is not in the archive/);
        await noSidewaysScroll(page);
        await screenshot(page, `views-${size}-conversation-missing-parent`);
        assert.deepEqual(errors, []);
        // A post that is not in the database: the route answers 404, which the browser logs.
        const missing = await page.goto(korvane.url + '/?view=conversation&post=nothing');
        assert.ok(missing.ok());
        await page.waitForSelector('.conversation .error');
        assert.equal(await page.textContent('.conversation .error'), 'error: no post found for nothing');
        assert.deepEqual(errors, ['Failed to load resource: the server responded with a status of 404 (Not Found)']);
      } finally {
        await close();
      }
    });

    test('on this day opens from the header, takes another day and keeps it in the address', async (t) => {
      if (skipReason) return t.skip(skipReason);
      const { page, errors, close } = await openSizedPage(browser, size, korvane.url + '/');
      try {
        await page.click('#on_this_day_link');
        await daysShown(page);
        assert.equal(await address(page), '/?view=on-this-day');
        const today = await page.evaluate(() => new Date().toISOString().slice(5, 10));
        assert.equal(await page.inputValue('#on_this_day_month'), String(Number(today.slice(0, 2))));
        await page.selectOption('#on_this_day_month', '2');
        await page.selectOption('#on_this_day_day', '2');
        await page.click('.day-picker button[type=submit]');
        await page.waitForFunction(() => location.search === '?view=on-this-day&day=02-02');
        await page.waitForSelector('.on-this-day .year');
        // Counted from the archives: 2024 three posts, 2023 one, 2020 one, 2019 one.
        assert.equal(await page.textContent('.on-this-day > .status-text'), '6 posts in 4 years');
        const years = await page.$$eval('.on-this-day .year h3', (hs) => hs.map((h) => h.firstChild.textContent));
        assert.deepEqual(years, ['2024', '2023', '2020', '2019']);
        assert.deepEqual(await page.$$eval('.on-this-day .year', (ys) => ys.map((y) => y.querySelectorAll('.entry').length)),
          [3, 1, 1, 1]);
        assert.equal(await page.textContent('#on_this_day_title'), 'On this day: 2 February');
        await noSidewaysScroll(page);
        await page.waitForTimeout(200);
        await screenshot(page, `views-${size}-on-this-day`);

        await page.click('.day-picker button[aria-label="next day"]');
        await page.waitForFunction(() => location.search === '?view=on-this-day&day=02-03');
        await page.waitForFunction(() => document.getElementById('on_this_day_title')?.textContent === 'On this day: 3 February');
        await page.goBack();
        await page.waitForFunction(() => document.getElementById('on_this_day_title')?.textContent === 'On this day: 2 February');
        await page.reload();
        await page.waitForSelector('.on-this-day .year');
        assert.equal(await page.locator('.on-this-day .year').count(), 4);
        // A search from the view leaves it.
        await search(page, 'source_type:twitter');
        assert.equal(await address(page), '/?q=source_type%3Atwitter');
        assert.equal(await page.locator('.on-this-day').count(), 0);
        await page.goBack();
        await page.waitForSelector('.on-this-day .year');
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

    test('axe-core finds nothing serious in either view in any theme', async (t) => {
      if (skipReason) return t.skip(skipReason);
      const { page, close } = await openSizedPage(browser, size,
        korvane.url + '/?view=conversation&post=' + encodeURIComponent(THREAD_POST));
      try {
        const findings = [];
        await threadShown(page);
        await inEveryTheme(page, 'conversation', findings);
        await page.goto(korvane.url + '/?view=on-this-day&day=02-02');
        await page.waitForSelector('.on-this-day .year');
        await inEveryTheme(page, 'on this day', findings);
        assert.deepEqual(findings, []);
      } finally {
        await close();
      }
    });
  });
}

// Every move between every pair of views draws the view its address names, and Back and
// Forward draw the view before and after it again; the title names each view.
describe('moves between views', () => {
  const QUERY_A = 'id:110899424435404021';
  const QUERY_B = 'source_type:twitter';
  const moves = {
    'search A': (page) => page.evaluate((q) => {
      document.getElementById('query_field').value = q;
      document.querySelector('form.query button[type=submit]').click();
    }, QUERY_A),
    'search B': (page) => page.evaluate((q) => {
      document.getElementById('query_field').value = q;
      document.querySelector('form.query button[type=submit]').click();
    }, QUERY_B),
    statistics: (page) => page.click('#stats_link'),
    'on this day': (page) => page.click('#on_this_day_link'),
    // What an entry's thread link does, from wherever the page is.
    conversation: (page) => page.evaluate((url) => open_page_view(conversation_address(url)), THREAD_POST),
  };
  // What the page shows: the one view visible, the search's query, and the title.
  const drawn = (page) => page.evaluate(() => {
    const shown = (e) => !!e && !e.hidden && e.getClientRects().length > 0;
    const results = shown(document.getElementById('results'));
    const views = [];
    if (shown(document.getElementById('stats_view')) && document.querySelector('#stats_view #stats_title')) views.push('statistics');
    if (results && document.querySelector('#results .on-this-day .day-picker')) views.push('on this day');
    if (results && document.querySelector('#results .conversation .thread')) views.push('conversation');
    if (results && search_painted === search_seq && document.querySelector('#results > .pageheader')
      && !document.querySelector('#results .page-view')) {
      views.push('search:' + last_search.query);
    }
    return { views, title: document.title, timeline: shown(document.querySelector('.timeline')) };
  });
  const expected = {
    'search A': { views: ['search:' + QUERY_A], title: QUERY_A + ' · korvane', timeline: true },
    'search B': { views: ['search:' + QUERY_B], title: QUERY_B + ' · korvane', timeline: true },
    statistics: { views: ['statistics'], title: 'statistics · korvane', timeline: false },
    'on this day': { views: ['on this day'], title: /^on this day \d\d-\d\d · korvane$/, timeline: false },
    conversation: { views: ['conversation'], title: /^conversation: \S.* · korvane$/, timeline: false },
  };
  async function expectView(page, name, how) {
    const want = expected[name];
    let last = null;
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      last = await drawn(page);
      const title_ok = want.title instanceof RegExp ? want.title.test(last.title) : last.title === want.title;
      if (JSON.stringify(last.views) === JSON.stringify(want.views) && title_ok && last.timeline === want.timeline) return;
      await page.waitForTimeout(50);
    }
    assert.fail(`${how}: want ${name}, the page shows ${JSON.stringify(last)}`);
  }

  test('every pair, forward, Back and Forward', { timeout: 300000 }, async (t) => {
    if (skipReason) return t.skip(skipReason);
    const { page, errors, close } = await openSizedPage(browser, 'desktop', korvane.url + '/');
    try {
      const names = Object.keys(moves);
      let at = null;
      for (const from of names) {
        for (const to of names) {
          if (from === to) continue;
          if (at !== from) {
            await moves[from](page);
            await expectView(page, from, `moving to ${from}`);
          }
          await moves[to](page);
          await expectView(page, to, `${from} -> ${to}`);
          await page.goBack();
          await expectView(page, from, `${from} -> ${to}, Back`);
          await page.goForward();
          await expectView(page, to, `${from} -> ${to}, Back, Forward`);
          at = to;
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
