// Browser tests of the page at a desktop size (1280 x 800) and a phone's (390 x 844, touch)
// against the mock API: layout within the width, dialogs, the view in the address, touch and
// keyboard range selection, retweets, tweet links, media the archive lacks, the first run,
// empty answers, the system colour preference and an automated accessibility check (axe-core)
// in every theme. Screenshots of both sizes go to screenshots/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { STRICT_CSP, cannedPosts, extraPosts, startMockServer } from '../mock_server.mjs';
import {
  axeFindings, launchPlainBrowser, noSidewaysScroll, openSizedPage, screenshot, search, SIZES,
} from '../support.mjs';


let browser;
before(async () => { browser = await launchPlainBrowser(); });
after(async () => { await browser.close(); });

async function withSized(size, fn, { posts = [...cannedPosts(), ...extraPosts()], path = '/', colorScheme, csp = null } = {}) {
  const server = await startMockServer({ posts, csp });
  const { page, errors, close } = await openSizedPage(browser, size, server.url + path, { colorScheme });
  try {
    await fn({ page, errors, server });
  } finally {
    await close();
    server.close();
  }
}

const statusText = (page) => page.textContent('.pageheader .status-text');
const waitStatus = (page, re) => page.waitForFunction((source) => {
  const s = document.querySelector('.pageheader .status-text');
  return s && new RegExp(source).test(s.textContent) && sources_in_flight === 0;
}, re.source);
const address = (page) => page.evaluate(() => location.pathname + location.search);

async function histogramFits(page) {
  await page.waitForFunction(() => histogram_state.layout !== null);
  const m = await page.evaluate(() => {
    const c = document.getElementById('timeline');
    const box = c.parentElement.getBoundingClientRect();
    const r = c.getBoundingClientRect();
    return { box: box.width, css: r.width, backing: c.width, dpr: window.devicePixelRatio, layout: histogram_state.layout.width };
  });
  assert.ok(Math.abs(m.css - m.box) <= 1, JSON.stringify(m));
  assert.equal(m.layout, Math.floor(m.box));
  assert.equal(m.backing, Math.round(m.layout * Math.min(4, m.dpr)));
  return m;
}

for (const size of Object.keys(SIZES)) {
  describe(`at ${size} size`, () => {
    test('the page fits the width, the histogram its box, and every dialog the window', () => withSized(size, async ({ page, errors }) => {
      await noSidewaysScroll(page);
      await histogramFits(page);
      await page.waitForTimeout(300);
      await screenshot(page, `${size}-main`);
      const dialogs = [
        ['#search_help', 'search_help_d'], ['#about', 'about_d'], ['#settings', 'settings_d'], ['#import', 'data_d'],
      ];
      const { width, height } = SIZES[size].viewport;
      for (const [link, id] of dialogs) {
        await page.click(link);
        const d = page.locator('#' + id);
        assert.equal(await d.getAttribute('role'), 'dialog');
        assert.equal(await d.getAttribute('aria-modal'), 'true');
        const box = await d.boundingBox();
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5,
          `${id} at ${JSON.stringify(box)} in ${width} x ${height}`);
        if (id === 'search_help_d') {
          await page.click('#more_syntax_link');
          assert.equal(await page.getAttribute('#more_syntax_link', 'aria-expanded'), 'true');
          // taller than the window: it scrolls inside itself, and its end can be reached
          const fits = await d.evaluate((e) => e.scrollHeight <= e.clientHeight);
          if (!fits) {
            assert.equal(await d.evaluate((e) => getComputedStyle(e).overflowY), 'auto');
            await page.locator('#more_syntax').scrollIntoViewIfNeeded();
            assert.ok(await page.locator('#more_syntax table').isVisible());
          }
          await page.waitForTimeout(100);
          await screenshot(page, `${size}-dialog-search-help`);
          await noSidewaysScroll(page);
        }
        // the page behind is out of reach, and closing gives the focus back
        assert.equal(await page.evaluate(() => document.getElementById('page').inert), true);
        await page.keyboard.press('Escape');
        assert.equal(await page.isVisible('#overlay'), false);
        assert.equal(await page.evaluate((l) => document.activeElement === document.querySelector(l), link), true);
      }
      await page.click('#import');
      await page.click('#data_d button[data-show-dialog="export_archive_d"]');
      assert.equal(await page.textContent('#export_download'), ' download');
      await screenshot(page, `${size}-dialog-export`);
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, []);
    }));

    test('axe-core finds nothing serious in any theme, with results, a dialog, no results and the first run', () => withSized(size, async ({ page }) => {
      const findings = [];
      for (const theme of ['moonlight', 'moonbase', 'olivine']) {
        await page.evaluate((t) => {
          for (const c of Array.from(document.body.classList)) if (c.startsWith('theme-')) document.body.classList.remove(c);
          document.body.classList.add('theme-' + t);
        }, theme);
        await search(page, 'mediaword');
        for (const f of await axeFindings(page)) findings.push(`${theme}, results: ${f}`);
        await search(page, 'rtword');
        for (const f of await axeFindings(page)) findings.push(`${theme}, retweets: ${f}`);
        await search(page, 'nothingmatchesthis');
        for (const f of await axeFindings(page)) findings.push(`${theme}, no results: ${f}`);
        await page.click('#search_help');
        for (const f of await axeFindings(page)) findings.push(`${theme}, search help: ${f}`);
        await page.keyboard.press('Escape');
        await screenshot(page, `${size}-no-results-${theme}`);
      }
      assert.deepEqual(findings, []);
    }));

    test('a first run explains korvane and offers drop zone, file picker and path form', () => withSized(size, async ({ page, server, errors }) => {
      assert.equal(await page.locator('.pageheader').count(), 0, 'no empty page bars');
      assert.match(await page.textContent('.welcome h2'), /searchable/);
      assert.ok(await page.isVisible('#drop_zone'));
      assert.ok(await page.isVisible('#welcome_pick'));
      assert.ok(await page.isVisible('#welcome_paths'));
      await noSidewaysScroll(page);
      await screenshot(page, `${size}-first-run`);
      assert.deepEqual(await axeFindings(page), []);

      // a file dropped on the zone is uploaded and the queue shows
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['PK'], 'mastodon-export.zip', { type: 'application/zip' }));
        document.getElementById('drop_zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      assert.equal(await page.isVisible('#import_progress_d'), true);
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table td')).some((td) => td.textContent === '/uploads/mastodon-export.zip'));
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table tbody tr td:nth-child(2)')).every((td) => td.textContent === 'imported'));
      // the mock "imported" a post: take it away again to keep the first run
      server.state.posts = [];
      await page.keyboard.press('Escape');
      await page.waitForSelector('.welcome #welcome_pick');

      // the picker opens the browser's file chooser
      const chooser = page.waitForEvent('filechooser');
      await page.click('#welcome_pick');
      await (await chooser).setFiles({ name: 'twitter.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table td')).some((td) => td.textContent === '/uploads/twitter.zip'));
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table tbody tr td:nth-child(2)')).every((td) => td.textContent === 'imported'));
      server.state.posts = [];
      await page.keyboard.press('Escape');
      await page.waitForSelector('.welcome #welcome_paths');

      // and a path goes through the form; closing the queue shows the imported posts
      await page.fill('#welcome_paths', '/tmp/archive.zip');
      await page.click('#welcome_import');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table td')).some((td) => td.textContent === '/tmp/archive.zip'));
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table tbody tr td:nth-child(2)')).every((td) => td.textContent === 'imported'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.entries .entry');
      assert.ok(server.state.requests.filter((r) => r.method === 'POST' && r.path === '/import').length >= 2);
      assert.deepEqual(errors, []);
    }, { posts: [] }));
  });
}

describe('the view in the address', () => {
  test('searches, pages, order and source are pushed; Back, Forward and reload restore them', () => withSized('desktop', async ({ page }) => {
    assert.equal(await address(page), '/');
    await search(page, 'alpha');
    assert.equal(await address(page), '/?q=alpha');
    await page.click('.pageheader:not(.pagefooter) button[title="Next page"]');
    await waitStatus(page, /page 2\/2/);
    assert.equal(await address(page), '/?q=alpha&page=2');
    await page.selectOption('.pageheader:not(.pagefooter) .sort-button', 'time_asc');
    await waitStatus(page, /page 2\/2/);
    assert.equal(await address(page), '/?q=alpha&sort=time_asc&page=2');
    await page.selectOption('#source_filter', 'twitter');
    await page.waitForSelector('.no-results');
    assert.equal(await address(page), '/?q=alpha&source=twitter&sort=time_asc');

    await page.goBack();
    await waitStatus(page, /^displaying 5\/30 results, page 2\/2/);
    assert.equal(await page.inputValue('#source_filter'), '');
    assert.equal(await page.$eval('.pageheader .sort-button', (s) => s.value), 'time_asc');
    await page.goBack();
    await waitStatus(page, /^displaying 5\/30 results, page 2\/2/);
    assert.equal(await address(page), '/?q=alpha&page=2');
    await page.goBack();
    await waitStatus(page, /^displaying 25\/30 results, page 1\/2/);
    assert.equal(await page.inputValue('#query_field'), 'alpha');
    await page.goBack();
    await waitStatus(page, /^displaying 25\/65 results/);
    assert.equal(await page.inputValue('#query_field'), '');
    await page.goForward();
    await waitStatus(page, /^displaying 25\/30 results, page 1\/2/);
    assert.equal(await page.inputValue('#query_field'), 'alpha');

    await page.goForward();
    await waitStatus(page, /page 2\/2/);
    await page.reload();
    await waitStatus(page, /^displaying 5\/30 results, page 2\/2/);
    assert.equal(await page.inputValue('#query_field'), 'alpha');
  }, { posts: cannedPosts() }));

  test('a pasted address opens its view, the time range included; nonsense falls back', () => withSized('phone', async ({ page }) => {
    assert.equal(await page.inputValue('#query_field'), 'post timef:[20210101 TO 20210501]');
    // The span is that of all 40 results, within the chosen range.
    await waitStatus(page, /^displaying 15\/40 results, page 2\/2 from 2021-\d\d-\d\d to 2021-\d\d-\d\d \(/);
    const [, first, last] = /from (\S+) to (\S+)/.exec(await statusText(page));
    assert.ok(first >= '2021-01-01' && last <= '2021-05-01' && first < last, `${first} to ${last}`);
    assert.equal(await page.inputValue('#source_filter'), '');
    assert.equal(await page.$eval('.pageheader .sort-button', (s) => s.value), 'time_asc');
    assert.equal(await address(page), '/?q=post&from=20210101&to=20210501&sort=time_asc&page=2');
    await page.goto(page.url().replace(/\?.*/, '?q=beta&sort=sideways&page=-4&source=myspace&from=2021'));
    await waitStatus(page, /^displaying 10\/10 results/);
    assert.equal(await page.inputValue('#query_field'), 'beta');
    await page.goto(page.url().replace(/\?.*/, '?q=%E2%98%95+or+tea+%26+more'));
    await page.waitForSelector('.no-results');
    assert.equal(await page.inputValue('#query_field'), '☕ or tea & more');
  }, { posts: cannedPosts(), path: '/?page=2&to=20210501&sort=time_asc&from=20210101&q=post&max=2' }));
});

describe('range selection on the histogram', () => {
  test('a touch drag on a phone writes the range', () => withSized('phone', async ({ page }) => {
    await search(page, 'alpha');
    await page.waitForFunction(() => histogram_state.layout && korvane_counts.length === 30);
    const box = await page.locator('#timeline').boundingBox();
    const l = await page.evaluate(() => ({ x_base: histogram_state.layout.x_base, w: histogram_state.layout.bar_width, bars: histogram_state.layout.bars }));
    const x = (n) => box.x + l.x_base + l.w * n + l.w / 2;
    const y = box.y + 40;
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, px) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x: px, y }] });
    await touch('touchStart', x(10));
    for (let i = 1; i <= 6; i++) await touch('touchMove', x(10 - i));
    await touch('touchMove', x(3));
    await touch('touchEnd');
    assert.equal(await page.inputValue('#query_field'), 'alpha timef:[20210104 TO 20210112]');
    await page.waitForTimeout(100);
    await screenshot(page, 'phone-histogram-touch');
    await page.click('form.query button[type=submit]');
    await waitStatus(page, /^displaying 3\/3 results/);
    assert.equal(await address(page), '/?q=alpha&from=20210104&to=20210112');
  }, { posts: cannedPosts() }));

  test('the arrow keys move the edges and Enter searches the range', () => withSized('desktop', async ({ page }) => {
    await search(page, 'alpha');
    await page.waitForFunction(() => histogram_state.layout && korvane_counts.length === 30);
    const bars = await page.evaluate(() => histogram_state.layout.bars);
    assert.equal(bars, 89);
    await page.focus('#timeline');
    assert.equal(await page.getAttribute('#timeline', 'role'), 'application');
    assert.match(await page.getAttribute('#timeline', 'aria-label'), /^posts per day from 2021-01-01 to 2021-03-30/);
    // the selection starts on the last day; Shift moves its start, the arrows its end
    for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await page.evaluate(() => histogram_state.sel), { a: bars - 6, b: bars - 2 });
    assert.match(await page.textContent('#timeline_readout'), /^2021-03-25 to 2021-03-29 ‧ 1 item; Enter searches these days$/);
    await page.keyboard.press('Home');
    assert.deepEqual(await page.evaluate(() => histogram_state.sel), { a: 0, b: bars - 2 });
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('Enter');
    await waitStatus(page, /^displaying 25\/28 results/);
    assert.equal(await page.inputValue('#query_field'), 'alpha timef:[20210102 TO 20210330]');
    assert.equal(await address(page), '/?q=alpha&from=20210102&to=20210330');
  }, { posts: cannedPosts() }));

  test('the histogram redraws at a new width', () => withSized('desktop', async ({ page }) => {
    const wide = await histogramFits(page);
    await page.setViewportSize({ width: 320, height: 700 });
    await page.waitForFunction((w) => histogram_state.layout && histogram_state.layout.width < w, wide.layout);
    const narrow = await histogramFits(page);
    assert.ok(narrow.css < 320 && narrow.css > 250, JSON.stringify(narrow));
    await noSidewaysScroll(page);
    await page.waitForTimeout(300);
    await screenshot(page, 'narrow-320-main');
  }, { posts: cannedPosts() }));
});

describe('entries of every kind', () => {
  for (const size of Object.keys(SIZES)) {
    test(`retweets, tweet links and missing media at ${size} size`, () => withSized(size, async ({ page, errors }) => {
      await search(page, 'rtword');
      const entries = await page.$$eval('.entries > li > article.entry', (es) => es.map((e) => ({
        label: e.querySelector('.retweet-label') && e.querySelector('.retweet-label').textContent,
        summary: e.querySelectorAll('.summary').length,
        text: e.querySelector('.content').textContent,
      })));
      assert.deepEqual(entries, [
        { label: ' retweeted @someone_else', summary: 0, text: ' retweeted @someone_elseplain retweet rtword' },
        { label: ' retweeted @trammell', summary: 0, text: ' retweeted @trammellHappy Blue Beanie Day! rtword zeldman.com/?p=3142' },
      ]);
      // the retweeted tweet's short link is shown as the address it stands for
      const rtLink = page.locator('.entry .content a', { hasText: 'zeldman.com' });
      assert.equal(await rtLink.getAttribute('href'), 'http://zeldman.com/?p=3142');
      await screenshot(page, `${size}-retweets`);

      await search(page, 'linkword');
      const links = await page.$$eval('.entry .content a', (as) => as.map((a) => [a.textContent, a.href, a.rel, a.target, a.title]));
      assert.deepEqual(links, [
        ['example.org/a/long/artic…', 'https://www.example.org/a/long/article', 'noopener noreferrer', '_blank', 'https://www.example.org/a/long/article'],
        ['https://example.net/plain', 'https://example.net/plain', 'noopener noreferrer', '_blank', ''],
      ]);

      await search(page, 'missingword');
      await page.waitForFunction(() => document.querySelectorAll('.thumbnail.missing').length === 2);
      const placeholders = await page.$$eval('.thumbnail.missing', (as) => as.map((a) => [
        a.querySelector('.missing-note').textContent,
        a.querySelector('.missing-description') ? a.querySelector('.missing-description').textContent : null,
        a.querySelector('.missing-file').textContent, a.getAttribute('aria-label')]));
      assert.deepEqual(placeholders, [
        ['image not in the archive', 'a dog in the snow', 'missing-dog.jpg', null],
        ['video not in the archive', null, 'missing-run.mp4', null],
      ]);
      await noSidewaysScroll(page);
      await screenshot(page, `${size}-missing-media`);
      await page.click('.image-thumbnail.missing');
      assert.equal(await page.textContent('#media_view_d h2'), 'This image is not in the archive');
      assert.match(await page.textContent('#media_view_d .missing-view'), /Description: a dog in the snow.*File: missing-dog\.jpg/);
      await screenshot(page, `${size}-missing-media-view`);
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, []);
    }));
  }

  test('a search without matches says so and offers ways out', () => withSized('desktop', async ({ page }) => {
    await page.selectOption('#source_filter', 'twitter');
    await search(page, 'gamma timef:[20210101 TO 20210110]');
    assert.equal(await page.textContent('.no-results h2'), 'No posts match this search');
    const tips = await page.$$eval('.no-results li', (lis) => lis.map((li) => li.textContent));
    assert.deepEqual(tips, [
      'Check the spelling, or try fewer or other words.', 'remove the time range', 'search all sources, not only Twitter',
      'See the search help for phrases, OR, ranges and fields.',
    ]);
    await page.click('.no-results button:text("remove the time range")');
    await page.waitForSelector('.no-results');
    assert.equal(await page.inputValue('#query_field'), 'gamma');
    await page.click('.no-results button:text-matches("search all sources")');
    await waitStatus(page, /^displaying 25\/30 results/);
    assert.equal(await address(page), '/?q=gamma');
    await search(page, 'nothingmatchesthis');
    await page.click('.no-results button:text("search help")');
    assert.equal(await page.isVisible('#search_help_d'), true);
  }, { posts: cannedPosts() }));
});

describe('the system colour preference', () => {
  for (const [scheme, theme] of [['light', 'moonbase'], ['dark', 'moonlight']]) {
    test(`a ${scheme} system starts in ${theme}, a chosen theme wins`, () => withSized('phone', async ({ page }) => {
      assert.equal(await page.getAttribute('body', 'class'), 'theme-' + theme);
      await screenshot(page, `phone-system-${scheme}`);
      await page.click('#settings');
      assert.equal(await page.inputValue('#settings\\:theme'), theme);
      await page.selectOption('#settings\\:theme', 'olivine');
      await page.keyboard.press('Escape');
      await page.reload();
      await page.waitForSelector('.entries');
      assert.equal(await page.getAttribute('body', 'class'), 'theme-olivine');
      await page.click('#settings');
      await page.click('#settings_reset');
      assert.equal(await page.getAttribute('body', 'class'), 'theme-' + theme);
    }, { posts: cannedPosts(), colorScheme: scheme }));
  }
});

describe('under a strict content security policy', () => {
  test('nothing the page does needs inline script or style', () => withSized('desktop', async ({ page, errors }) => {
    const violations = [];
    page.on('console', (msg) => { if (/content security policy|Refused to/i.test(msg.text())) violations.push(msg.text()); });
    await search(page, 'pollword');
    assert.equal(await page.locator('.entry ul.poll li').count(), 3);
    assert.equal(await page.$eval('.entry ul.poll .poll-bar', (b) => getComputedStyle(b).width !== '0px'), true);
    await page.click('.entry .expand');
    await page.waitForSelector('.entry-body code.json span.hljs-attr');
    await search(page, 'mediaword');
    await page.waitForFunction(() => document.querySelector('.entry .image-thumbnail img').naturalWidth > 0);
    await page.click('.entry .image-thumbnail');
    await page.keyboard.press('Escape');
    await page.click('#settings');
    await page.fill('#settings\\:text_font_size', '1.3');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '20.8px');
    await page.click('#settings_reset');
    await page.keyboard.press('Escape');
    await page.click('#search_help');
    await page.click('#more_syntax_link');
    await page.keyboard.press('Escape');
    await search(page, 'rtword');
    await page.waitForTimeout(200);
    assert.deepEqual(violations, []);
    assert.deepEqual(errors, []);

    // Archive markup with event handlers: parsing it, even inertly, makes the policy report
    // the handlers it blocks; nothing runs, and nothing else is reported.
    await search(page, 'hostileword');
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(violations.length > 0);
    for (const v of violations) assert.match(v, /inline event handler|script-src-attr/);
  }, { csp: STRICT_CSP, path: '/?q=pollword' }));
});

// At 320 px: the posts get the first screen, words stay whole, and the histogram's years
// never run together.
describe('at 320 px', () => {
  async function withNarrow(fn) {
    const server = await startMockServer({ posts: [...cannedPosts(), ...extraPosts()] });
    const context = await browser.newContext({ viewport: { width: 320, height: 640 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, colorScheme: 'dark' });
    const page = await context.newPage();
    try {
      await page.goto(server.url + '/');
      await page.waitForSelector('.results .entries .entry');
      await fn({ page, server });
    } finally {
      await context.close();
      server.close();
    }
  }

  test('the first post starts in the upper two thirds of the first screen', () => withNarrow(async ({ page }) => {
    await noSidewaysScroll(page);
    const top = await page.$eval('.entries .entry', (e) => e.getBoundingClientRect().top);
    assert.ok(top < 640 * 2 / 3, `the first post starts at ${top} px of 640`);
    await page.waitForTimeout(300);
    await screenshot(page, 'narrow-main');
  }));

  test('field names in the search help and paths in the import queue break only at the edge', () => withNarrow(async ({ page }) => {
    // Lines of a cell's text: more than one for a name means it was broken.
    const lines = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
    };
    await page.click('#search_help');
    await page.click('#more_syntax_link');
    const names = await page.$$eval('#search_help_d table.fields tbody td:first-child',
      (cells, f) => cells.map((c) => [c.textContent, new Function('return ' + f)()(c)]), lines.toString());
    assert.ok(names.length > 10);
    for (const [name, n] of names) {
      if (!/\s/.test(name)) assert.equal(n, 1, `${name} breaks over ${n} lines`);
    }
    await screenshot(page, 'narrow-search-help');
    await page.keyboard.press('Escape');
    await page.click('#import');
    await page.click('#data_d button[data-show-dialog="import_archive_d"]');
    await page.fill('#import_archive_paths', '/home/someone/Downloads/archives/mastodon-export-20240101-0001.zip');
    await page.click('#import_archive_send');
    await page.waitForFunction(() => document.querySelectorAll('#import_queue_table tbody tr td').length >= 2);
    const [cell, table] = await page.evaluate(() => [
      document.querySelector('#import_queue_table tbody td').getBoundingClientRect().width,
      document.getElementById('import_queue_table').getBoundingClientRect().width]);
    // The path has the dialog's whole width, so it breaks at the edge rather than every few letters.
    assert.ok(cell >= table - 2, `path cell ${cell} px of ${table}`);
    await screenshot(page, 'narrow-import-queue');
  }));

  test('the histogram names only as many years as fit', () => withNarrow(async ({ page }) => {
    // Seventeen years of posts in a band under 300 px wide.
    await page.evaluate(() => build_histogram(document.getElementById('timeline'),
      [{ time: 20090424, twitter: 3, activitystreams: 0 }, { time: 20260703, twitter: 0, activitystreams: 2 }]));
    const layout = await page.evaluate(() => ({ ...histogram_state.layout, by_day: null, twitter: null, activitystreams: null }));
    assert.ok(layout.width < 300);
    assert.ok(layout.year_step >= 2, JSON.stringify(layout));
    await screenshot(page, 'narrow-histogram-years');
  }));
});
