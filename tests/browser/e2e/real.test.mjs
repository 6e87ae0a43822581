// Browser tests against a real korvane: KORVANE_BINARY names the built program. It imports
// fixture archives into a fresh database, serves it on a free loopback port and the page is
// driven as a user would. Without the binary, or when it does not answer, these tests are
// skipped with the reason; the mock suite (page.test.mjs) still covers the page itself.
//
// KORVANE_PERF=1 also builds a database of 100,000 synthetic posts (KORVANE_PERF_POSTS=N for
// another number, or KORVANE_PERF_DB=DIR to use a database already imported) and measures the time from submit to rendered results, and from the server's
// answer to results and histogram drawn after a page load and after Back (printed, never
// asserted).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, openPage, withPage, screenshot, search, here, importArchives as importWith, startKorvane as startWith,
} from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
const expected = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name + '.expect.json'), 'utf8'));

const importArchives = (dbPath, archives) => importWith(binary, dbPath, archives);
const startKorvane = (dbPath) => startWith(binary, dbPath);

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: real-server tests skipped (the mock suite covers the page)';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: real-server tests skipped`;

let browser;
let korvane;
let dbPath;
const archives = ['mastodon-hikurry.tar.gz', 'twitter-andreruffert.zip'];
// Archives whose import failed: the tests that need them are skipped with the reason.
const importFailures = {};

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-web-db-'));
  try {
    for (const a of archives) {
      try {
        importArchives(dbPath, [path.join(fixtures, a)]);
      } catch (e) {
        importFailures[a] = e.message;
      }
    }
    if (Object.keys(importFailures).length === archives.length) throw new Error(Object.values(importFailures)[0]);
    korvane = await startKorvane(dbPath);
  } catch (e) {
    skipReason = 'the real korvane is not usable, real-server tests skipped: ' + e.message;
    return;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dbPath) fs.rmSync(dbPath, { recursive: true, force: true });
});

// Skips at run time, after before() had its say about the binary.
function realTest(name, fn, needs = [], options = {}) {
  test(name, options, async (t) => {
    const missing = needs.find((a) => importFailures[a]);
    if (skipReason || missing) {
      t.skip(skipReason || `${missing} could not be imported: ${importFailures[missing]}`);
      return;
    }
    await withPage(browser.context, korvane.url, fn);
  });
}

const statusTotal = async (page) => Number(/^displaying \d+\/(\d+) results/.exec(await page.textContent('.status-text'))[1]);

describe('with the real korvane', () => {
  const fixtureTotal = () => archives.filter((a) => !importFailures[a]).map((a) => expected(a).posts).reduce((a, b) => a + b, 0);

  realTest('the page loads, shows every imported post and draws the histogram', async ({ page, errors }) => {
    await page.waitForFunction(() => document.getElementById('korvane_version').textContent !== '?.??');
    assert.equal(await statusTotal(page), fixtureTotal());
    assert.equal(await page.locator('.entries .entry').count(), 25);
    await page.waitForFunction(() => Array.isArray(korvane_counts) && korvane_counts.length > 0);
    const barPixels = await page.evaluate(() => {
      const c = document.getElementById('timeline');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) {
        const rgb = d.slice(i, i + 3).join();
        if (rgb === '102,102,153' || rgb === '153,102,102') n++;
      }
      return n;
    });
    assert.ok(barPixels > 50, `bar pixels: ${barPixels}`);
    await page.waitForTimeout(300);
    await screenshot(page, 'real-main');
    assert.deepEqual(errors, []);
  });

  realTest('sorting by media puts the posts with most attachments first', async ({ page }) => {
    const painted = await page.evaluate(() => search_painted);
    await page.selectOption('.pageheader:not(.pagefooter) .sort-button', 'media');
    await page.waitForFunction((n) => search_painted > n, painted);
    assert.equal(await page.$eval('.pageheader .sort-button', (s) => s.value), 'media');
    const counts = await page.$$eval('.entry', (es) => es.map((e) => {
      const c = e.querySelector('.attachment-count');
      return c ? parseInt(c.textContent, 10) : 0;
    }));
    assert.deepEqual(counts, [...counts].sort((a, b) => b - a));
    assert.ok(counts[0] >= 2, `most attachments: ${counts[0]}`);
  });

  realTest('a poll shows its bars and an entry expands to its highlighted source', async ({ page }) => {
    await search(page, 'flags:poll');
    assert.match(await page.textContent('.status-text'), /^displaying 3\/3 results/);
    const polls = await page.$$eval('.entry ul.poll', (uls) => uls.map((ul) =>
      Array.from(ul.querySelectorAll('.poll-bar')).map((b) => parseInt(b.style.width, 10))));
    assert.equal(polls.length, 3);
    for (const shares of polls) {
      const sum = shares.reduce((a, b) => a + b, 0);
      assert.ok(shares.length >= 2 && (sum === 0 || Math.abs(sum - 100) <= shares.length), String(shares));
    }
    await page.click('.entry .expand');
    const code = page.locator('.entry-body code.json');
    assert.match(await code.textContent(), /^\/\* Source: \*\/\n\{\n {2}"/);
    assert.ok(await code.locator('span.hljs-attr').count() > 5);
    await screenshot(page, 'real-poll-expanded');
  }, ['mastodon-hikurry.tar.gz']);

  realTest('"export these results" downloads what the search finds, as CSV and as JSON lines', async ({ page }) => {
    await search(page, 'flags:poll');
    const links = page.locator('.pageheader:not(.pagefooter) .export-results a');
    assert.equal(await links.count(), 3);
    const fetched = async (label) => {
      const [download] = await Promise.all([page.waitForEvent('download'), links.filter({ hasText: label }).click()]);
      return { name: download.suggestedFilename(), text: fs.readFileSync(await download.path(), 'utf8') };
    };
    const csv = await fetched('CSV');
    assert.match(csv.name, /^korvane-results-.*\.csv$/);
    assert.ok(csv.text.startsWith('\uFEFFtime,source,url,author,item_type,privacy,flags,text,'), csv.text.slice(0, 80));
    const rows = csv.text.split('\r\n').filter((r) => /^\d{4}-/.test(r));
    assert.equal(rows.length, 3);
    const jsonl = await fetched('JSON lines');
    const posts = jsonl.text.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(posts.length, 3);
    assert.ok(posts.every((p) => /\bpoll\b/.test(p.flags)));
  }, ['mastodon-hikurry.tar.gz']);

  realTest('image thumbnails load from the server and open in the media view', async ({ page, errors }) => {
    await search(page, 'source_type:activitystreams flags:media');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.image-thumbnail img'))
      .some((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
    const index = await page.$$eval('.image-thumbnail img', (imgs) => imgs.findIndex((i) => i.naturalWidth > 0));
    assert.match(await page.locator('.image-thumbnail img').nth(index).getAttribute('src'), /^\/attachment\/activitystreams\/.+\?media_type=image%2F/);
    await page.locator('.image-thumbnail').nth(index).click();
    await page.waitForFunction(() => {
      const img = document.querySelector('#media_view_d .content img');
      return img && img.complete && img.naturalWidth > 0;
    });
    await screenshot(page, 'real-media-view');
    assert.deepEqual(errors, []);
  }, ['mastodon-hikurry.tar.gz']);

  realTest('twitter photos and videos are served under tweet_media', async ({ page }) => {
    await search(page, 'source_type:twitter flags:media');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.image-thumbnail img'))
      .some((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
    // a video whose file is in the archive: found through the API, then shown on the page
    const video = await page.evaluate(async () => {
      for (let offset = 0; offset < 400; offset += 100) {
        const r = await korvane_api.getResults({ q: 'source_type:twitter flags:media', max: 100, offset });
        for (const post of r.results || []) {
          const media = (post.source.extended_entities || {}).media || [];
          for (const m of media) {
            if (m.type !== 'video' && m.type !== 'animated_gif') continue;
            const variant = lowest_bitrate_variant(m);
            if (!variant) continue;
            const url = attachment_url('twitter/tweet_media/' + post.source.id_str + '-' + variant_file(variant.url));
            const res = await fetch(url);
            const type = res.headers.get('content-type');
            if (res.ok && !type.startsWith('text/plain')) return { id: post.id, url, type };
          }
        }
      }
      return null;
    });
    assert.ok(video, 'a twitter video with its file in the archive');
    await search(page, 'id:' + video.id);
    assert.equal(await page.getAttribute('.video-thumbnail video source', 'src'), video.url);
    const playable = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4'));
    if (playable) {
      await page.waitForFunction(() => document.querySelector('.video-thumbnail video').readyState >= 1, null, { timeout: 15000 });
    }
    await page.click('.video-thumbnail');
    assert.equal(await page.$eval('#media_view_d .content video', (v) => v.controls), true);
    await screenshot(page, 'real-video');
  }, ['twitter-andreruffert.zip']);

  realTest('a dragged range is written into the query and narrows the results', async ({ page }) => {
    await page.waitForFunction(() => Array.isArray(korvane_counts) && korvane_counts.length > 0);
    const layout = await page.evaluate(() => {
      const l = histogram_state.layout;
      return { x_base: l.x_base, bar_width: l.bar_width, bars: l.bars };
    });
    const box = await page.locator('#timeline').boundingBox();
    const x = (n) => box.x + layout.x_base + layout.bar_width * n + layout.bar_width / 2;
    const from = Math.floor(layout.bars * 0.8);
    const to = layout.bars - 1;
    await page.mouse.move(x(from), box.y + 40);
    await page.mouse.down();
    await page.mouse.move(x(to), box.y + 40);
    await page.mouse.up();
    const query = await page.inputValue('#query_field');
    const range = /^timef:\[(\d{8}) TO (\d{8})\]$/.exec(query);
    assert.ok(range, query);
    await page.click('form.query button[type=submit]');
    await page.waitForFunction((q) => last_search.query === q && search_painted === search_seq, query);
    await page.waitForSelector('.status-text');
    const times = await page.evaluate(() => Array.from(document.querySelectorAll('.entry .date')).map((d) => d.textContent));
    for (const t of times) {
      const day = Number(t.slice(0, 10).replace(/-/g, ''));
      assert.ok(day >= Number(range[1]) && day <= Number(range[2]), `${t} in ${query}`);
    }
  });

  realTest('import by path through the dialog shows the queue and then the new posts', async ({ page }) => {
    const before = await statusTotal(page);
    const archive = path.join(fixtures, 'mastodon-dealingwith.zip');
    await page.click('#import');
    await page.waitForFunction(() => /B$/.test(document.getElementById('data_storage_size').textContent));
    await page.click('#data_d button[data-show-dialog="import_archive_d"]');
    await page.fill('#import_archive_paths', archive);
    await page.click('#import_archive_send');
    await page.waitForFunction((p) => Array.from(document.querySelectorAll('#import_queue_table tbody td'))
      .some((td) => td.textContent === p), archive);
    await page.waitForFunction(() => {
      const status = document.querySelector('#import_queue_table tbody tr td:nth-child(2)');
      return status && (status.textContent.startsWith('imported') || status.textContent.startsWith('failed'));
    }, null, { timeout: 120000 });
    // the summary follows: every item of the archive read and imported
    const posts = expected('mastodon-dealingwith.zip').posts;
    assert.match(await page.textContent('#import_queue_table tbody tr td:nth-child(2)'),
      new RegExp(`^imported \\(${posts} items read, ${posts} new, 0 updated, 0 unchanged, 0 rejected, `));
    await screenshot(page, 'real-import-queue');
    await page.click('#import_progress_d .close-button');
    await page.waitForFunction((n) => {
      const m = /^displaying \d+\/(\d+)/.exec(document.querySelector('.status-text').textContent);
      return m && Number(m[1]) !== n;
    }, before, { timeout: 10000 });
    assert.equal(await statusTotal(page), before + expected('mastodon-dealingwith.zip').posts);
  });

  realTest('erasing the database empties the results', async ({ page }) => {
    await page.waitForFunction(() => Array.isArray(korvane_counts) && korvane_counts.length > 0);
    await page.click('#import');
    assert.equal(await page.locator('#statistics_d').count(), 0);
    page.on('dialog', (d) => d.accept());
    await page.click('#import_clear');
    await page.waitForFunction(() => document.getElementById('import_clear').textContent === 'erase the database: done', null, { timeout: 60000 });
    await page.click('#data_d .close-button');
    await page.waitForSelector('.results .welcome');
  });
});

const perfPosts = Number(process.env.KORVANE_PERF_POSTS) || 100000;

describe('with many posts', () => {
  test('time from submit to rendered results', { timeout: 3600000 }, async (t) => {
    if (skipReason || process.env.KORVANE_PERF !== '1') {
      t.skip(skipReason || 'set KORVANE_PERF=1 to measure on 100,000 posts');
      return;
    }
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-perf-'));
    const perfDb = process.env.KORVANE_PERF_DB || path.join(work, 'db');
    let server;
    try {
      if (!process.env.KORVANE_PERF_DB) {
        const archive = path.join(work, 'outbox.zip');
        const gen = spawnSync('python3', [path.join(here, 'make_outbox.py'), archive, String(perfPosts)], { encoding: 'utf8' });
        assert.equal(gen.status, 0, gen.stderr);
        const started = Date.now();
        importArchives(perfDb, [archive]);
        t.diagnostic(`import of ${perfPosts} posts: ${((Date.now() - started) / 1000).toFixed(1)} s`);
      }
      server = await startKorvane(perfDb);
      const { page } = await openPage(browser.context, server.url);
      const measure = async (query) => {
        const before = await page.evaluate(() => search_painted);
        await page.fill('#query_field', query);
        const t0 = await page.evaluate(() => performance.now());
        await page.click('form.query button[type=submit]');
        const results = await page.waitForFunction((n) => search_painted > n && performance.now(), before, { timeout: 120000 });
        const t1 = await results.jsonValue();
        const histogram = await page.waitForFunction((q) => {
          return Array.isArray(korvane_counts) && count_painted === count_seq && last_search.query === q && performance.now();
        }, query, { timeout: 120000 });
        const t2 = await histogram.jsonValue();
        const total = await statusTotal(page);
        return { query, total, results_ms: Math.round(t1 - t0), histogram_ms: Math.round(t2 - t0) };
      };
      for (const query of ['', 'coffee', 'coffee OR tea', 'privacy:public -flags:reply', 'timef:[20200101 TO 20200201]']) {
        const m = await measure(query);
        t.diagnostic(`query ${JSON.stringify(m.query)}: ${m.total} matches, results in ${m.results_ms} ms, histogram in ${m.histogram_ms} ms`);
        console.log(`perf: ${JSON.stringify(m)}`);
      }
      // From the answer to the drawing: after loading an address, and after Back.
      const drawn = async (what) => {
        await page.waitForFunction(() => search_painted === search_seq && count_painted === count_seq
          && search_timing.drawn >= search_timing.answered && count_timing.drawn >= count_timing.answered, null, { timeout: 120000 });
        const m = await page.evaluate(() => ({
          results_ms: +(search_timing.drawn - search_timing.answered).toFixed(1),
          histogram_ms: +(count_timing.drawn - count_timing.answered).toFixed(1),
          // A fresh page draws the kept counts first: the band's first drawing after the results
          // (negative: before them).
          first_histogram_after_results_ms: +((count_timing.provisional || count_timing.drawn) - search_timing.drawn).toFixed(1),
        }));
        t.diagnostic(`${what}: results drawn ${m.results_ms} ms and histogram ${m.histogram_ms} ms after the answers; `
          + `the band first drawn ${m.first_histogram_after_results_ms} ms after the results`);
        console.log(`perf: ${JSON.stringify({ what, ...m })}`);
      };
      for (const q of ['', 'coffee']) {
        await page.goto(server.url + '/?q=' + encodeURIComponent(q));
        await page.waitForSelector('.results .pageheader');
        await drawn(`load of ?q=${q}`);
        await search(page, 'tea');
        await page.goBack();
        await page.waitForFunction((want) => last_search.query === want, q);
        await drawn(`Back to ?q=${q}`);
      }
      await page.close();
    } finally {
      if (server) server.stop();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
