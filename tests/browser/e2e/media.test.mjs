// Media of real archives in the page, served by the real korvane (KORVANE_BINARY): every
// photo the archive holds shows as a loaded thumbnail, and every video or GIF it holds is
// served as its archived file and plays, although the page asks for it under another
// variant than the one the archive kept. Skipped, with the reason, without the binary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, withPage, screenshot, search, here, importArchives, startKorvane } from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
const fixtures = process.env.KOR_FIXTURES_DIR || path.resolve(here, '../fixtures');
const expected = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name + '.expect.json'), 'utf8'));
// Attachment name -> size, of the files the archive holds.
const stored = (name) => new Map(expected(name).attachments_stored.entries.map((e) => [e.name, e.size]));

let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: real-server media tests skipped';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: real-server media tests skipped`;

const archives = ['mastodon-hikurry.tar.gz', 'twitter-andreruffert.zip'];
let browser;
let korvane;
let dbPath;

before(async () => {
  if (skipReason) return;
  dbPath = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-media-db-'));
  importArchives(binary, dbPath, archives.map((a) => path.join(fixtures, a)));
  korvane = await startKorvane(binary, dbPath);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dbPath) fs.rmSync(dbPath, { recursive: true, force: true });
});

function mediaTest(name, fn) {
  test(name, async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    await withPage(browser.context, korvane.url, fn);
  });
}

// The attachment name an address asks for: "/attachment/<type>/<segments>" decoded.
const nameOf = (src, type) => {
  const p = new URL(src, 'http://x').pathname;
  const prefix = `/attachment/${type}/`;
  assert.ok(p.startsWith(prefix), src);
  return p.slice(prefix.length).split('/').map(decodeURIComponent).join('/');
};

// Brings every image thumbnail into view (they load lazily) and waits until each has either
// loaded or turned into the placeholder of a file the archive lacks; returns [attachment name,
// naturalWidth] per image, 0 for a placeholder.
async function settledImages(page, type) {
  const links = page.locator('.image-thumbnail');
  const n = await links.count();
  for (let i = 0; i < n; i++) {
    await links.nth(i).scrollIntoViewIfNeeded();
    await links.nth(i).evaluate((a) => new Promise((resolve) => {
      const done = () => a.classList.contains('missing') || (a.querySelector('img') && a.querySelector('img').complete
        && a.querySelector('img').naturalWidth > 0);
      const poll = () => (done() ? resolve() : setTimeout(poll, 50));
      poll();
    }));
  }
  const seen = await links.evaluateAll((as) => as.map((a) => [a.getAttribute('href'),
    a.classList.contains('missing') ? 0 : a.querySelector('img').naturalWidth,
    a.classList.contains('missing') ? a.querySelector('.missing-file').textContent : null]));
  for (const [src, , file] of seen) {
    if (file !== null) assert.equal(file, nameOf(src, type).split('/').pop());
  }
  return seen.map(([src, width]) => [nameOf(src, type), width]);
}

describe('media of real archives', () => {
  mediaTest('every photo of a Mastodon archive loads as a thumbnail', async ({ page }) => {
    const files = stored('mastodon-hikurry.tar.gz');
    await search(page, 'source_type:activitystreams flags:media');
    // The archive keeps the media of its newest posts, which the first page shows.
    const images = await settledImages(page, 'activitystreams');
    const loaded = new Set();
    let missing = 0;
    for (const [name, width] of images) {
      if (files.has(name)) {
        assert.ok(width > 0, `${name} is in the archive but did not load`);
        loaded.add(name);
      } else {
        assert.equal(width, 0, `${name} is not in the archive, yet an image loaded`);
        missing += 1;
      }
    }
    assert.deepEqual([...loaded].sort(), [...files.keys()].sort());
    assert.equal(await page.locator('.image-thumbnail.missing .media-missing').count(), missing);
    await page.locator('.entry').first().scrollIntoViewIfNeeded();
    await screenshot(page, 'media-mastodon');
  });

  mediaTest('every photo, GIF and video of a Twitter archive is shown and plays', async ({ page, errors }) => {
    const files = stored('twitter-andreruffert.zip');
    await search(page, 'source_type:twitter flags:media');
    const images = await settledImages(page, 'twitter');
    const loaded = new Set();
    for (const [name, width] of images) {
      if (files.has(name)) {
        assert.ok(width > 0, `${name} is in the archive but did not load`);
        loaded.add(name);
      }
    }
    const photos = [...files.keys()].filter((n) => !n.endsWith('.mp4'));
    assert.deepEqual([...loaded].sort(), photos.sort());

    // The archive keeps one file per video or GIF (tweet_media/<tweet id>-<file>.mp4); the
    // page asks for the lowest-bitrate variant of the tweet, which may be another file.
    const videos = [...files.keys()].filter((n) => n.endsWith('.mp4'));
    assert.ok(videos.length >= 3, 'the archive has videos and GIFs');
    const ids = videos.map((n) => /^tweet_media\/(\d+)-/.exec(n)[1]);
    await search(page, ids.map((id) => 'id:' + id).join(' OR '));
    const sources = await page.$$eval('.video-thumbnail video source', (ss) => ss.map((s) => [s.getAttribute('src'), s.type]));
    assert.equal(sources.length, videos.length);
    const playable = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4'));
    for (const [src, type] of sources) {
      const name = nameOf(src, 'twitter');
      const archived = videos.find((v) => v.startsWith(/^tweet_media\/\d+-/.exec(name)[0]));
      assert.ok(archived, `${name}: no archived file of its tweet`);
      const answer = await page.evaluate(async (u) => {
        const res = await fetch(u);
        const bytes = new Uint8Array(await res.arrayBuffer());
        return { type: res.headers.get('content-type'), size: bytes.length, box: String.fromCharCode(...bytes.slice(4, 8)) };
      }, src);
      // The element declares the type; the address has none, so .mp4 is served as bytes.
      assert.equal(type, 'video/mp4');
      assert.deepEqual({ size: answer.size, box: answer.box }, { size: files.get(archived), box: 'ftyp' }, src);
    }
    if (playable) {
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.video-thumbnail video'))
        .every((v) => v.readyState >= 1 && v.videoWidth > 0), null, { timeout: 20000 });
    } else {
      console.log('this Chromium cannot play video/mp4: checked by fetch only');
    }
    await page.waitForTimeout(300);
    await screenshot(page, 'media-twitter-videos');
    await page.locator('.video-thumbnail').first().click();
    assert.equal(await page.$eval('#media_view_d .content video', (v) => v.controls), true);
    if (playable) {
      await page.waitForFunction(() => document.querySelector('#media_view_d .content video').readyState >= 1, null, { timeout: 20000 });
    }
    await screenshot(page, 'media-twitter-video-view');
    // Files the archive names but does not hold answer 404, which the browser itself logs.
    assert.deepEqual(errors.filter((e) => !e.includes('status of 404')), []);
  });

  mediaTest('sensitive media stay blurred behind their warning until clicked, unless the settings say otherwise', async ({ page, errors }) => {
    const covers = () => page.$$eval('.entry .attachments', (rows) => rows.map((r) => ({
      covered: r.classList.contains('covered'),
      cover: r.querySelector('.sensitive-cover') ? r.querySelector('.sensitive-cover').textContent : null,
      blurred: Array.from(r.children).filter((c) => !c.classList.contains('sensitive-cover'))
        .every((c) => getComputedStyle(c).filter.includes('blur')),
      summary: r.closest('.entry').querySelector('.summary') ? r.closest('.entry').querySelector('.summary').textContent : '',
    })));
    await search(page, 'flags:sensitive flags:media');
    const rows = await covers();
    assert.ok(rows.length > 0, 'the archive has sensitive posts with media');
    for (const r of rows) {
      assert.ok(r.covered && r.blurred, JSON.stringify(r));
      // The cover names the content warning when the post has one.
      const warning = r.summary.replace(/^\[cw\] /, '');
      assert.equal(r.cover, warning ? 'content warning: ' + warning + 'show' : 'sensitive mediashow');
    }
    await page.locator('.entry').first().scrollIntoViewIfNeeded();
    await screenshot(page, 'media-sensitive-covered');
    // A click on the cover shows the media; it does not open them.
    await page.locator('.sensitive-cover').first().click();
    assert.equal(await page.isVisible('#overlay'), false);
    const after = await covers();
    assert.deepEqual([after[0].covered, after[0].cover, after[0].blurred], [false, null, false]);
    assert.equal(after.slice(1).every((r) => r.covered), true);
    // Other media have no cover.
    await search(page, 'flags:media -flags:sensitive');
    assert.ok((await covers()).every((r) => !r.covered && r.cover === null));
    // The setting shows them always.
    await page.click('#settings');
    await page.check('#settings\\:show_sensitive');
    await page.click('#settings_close');
    await search(page, 'flags:sensitive flags:media');
    assert.ok((await covers()).every((r) => !r.covered && r.cover === null && !r.blurred));
    assert.equal(await page.evaluate(() => localStorage.getItem('settings.show_sensitive')), 'true');
    await page.click('#settings');
    await page.uncheck('#settings\\:show_sensitive');
    await page.click('#settings_close');
    assert.deepEqual(errors.filter((e) => !e.includes('status of 404')), []);
  });
});
