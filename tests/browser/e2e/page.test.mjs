// Browser tests of the page's own behaviour against the mock API (canned, deterministic
// answers): rendering, paging, sorting, entries, histogram, dialogs and settings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startMockServer } from '../mock_server.mjs';
import { launchBrowser, openPage, screenshot, search } from '../support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Each group gets its own mock, so that imports and clears in one do not leak into another.
async function withPage(fn) {
  const server = await startMockServer();
  const { page, errors } = await openPage(browser.context, server.url);
  try {
    await fn({ page, errors, server });
  } finally {
    await page.close();
    server.close();
  }
}

const pageButtons = (page, bar = '.pageheader:not(.pagefooter)') =>
  page.$$eval(`${bar} .page-buttons > *`, (els) => els.map((e) => e.textContent));

describe('search page', () => {
  test('loads without console errors and shows the first page of everything', () => withPage(async ({ page, errors }) => {
    await page.waitForSelector('#maintitle canvas.korvane');
    await page.waitForFunction(() => document.getElementById('korvane_version').textContent === '0.17.0');
    // The span is that of all 65 results, from their per-day counts, not of the 25 on the page.
    await page.waitForFunction(() => document.querySelector('.status-text .results-span').textContent !== '');
    const [first, last] = await page.evaluate(() => {
      const days = korvane_counts.map((r) => r.time);
      return [Math.min(...days), Math.max(...days)].map((t) => String(t).replace(/(\d{4})(\d\d)(\d\d)/, '$1-$2-$3'));
    });
    assert.ok(first < '2021-05-02', first);
    assert.match(await page.textContent('.status-text'),
      new RegExp(`^displaying 25/65 results, page 1/3 from ${first} to ${last} \\(\\d+ (days|months)\\)$`));
    assert.equal(await page.textContent('.pagefooter .status-text'), await page.textContent('.pageheader .status-text'));
    assert.equal(await page.locator('.entries .entry').count(), 25);
    // the first search asks for the default page size and the default sort
    assert.match(await page.evaluate(() => performance.getEntriesByType('resource')
      .map((r) => r.name).find((n) => n.includes('/search?'))), /\/search\?q=&max=25&offset=0&sort=time&source=0$/);
    await page.waitForTimeout(300);
    await screenshot(page, 'main-moonlight');
    assert.deepEqual(errors, []);
  }));

  test('page buttons for last_page 0, 1 and 2, in header and footer', () => withPage(async ({ page }) => {
    await search(page, 'beta');  // 10 matches
    assert.match(await page.textContent('.status-text'), /^displaying 10\/10 results from/);
    assert.deepEqual(await pageButtons(page), ['1']);

    await search(page, 'alpha');  // 30 matches: last_page 1, never a last-page button
    assert.deepEqual(await pageButtons(page), ['1', '>']);
    await page.click('.pageheader:not(.pagefooter) button[title="Next page"]');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.includes('page 2/2'));
    assert.deepEqual(await pageButtons(page), ['<', '2']);
    assert.equal(await page.locator('.entries .entry').count(), 5);

    await search(page, '');  // 65 matches: last_page 2
    assert.deepEqual(await pageButtons(page), ['1', '>', '3']);
    assert.deepEqual(await pageButtons(page, '.pagefooter'), ['1', '>', '3']);
    await page.click('.pagefooter button[title="Next page"]');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.includes('page 2/3'));
    assert.deepEqual(await pageButtons(page), ['<', '2', '>', '3']);
    await page.click('.pageheader:not(.pagefooter) button[title="Last page"]');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.includes('page 3/3'));
    assert.deepEqual(await pageButtons(page), ['1', '<', '3']);
    await page.click('.pageheader:not(.pagefooter) button[title="First page"]');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.includes('page 1/3'));

    await search(page, 'nothingmatchesthis');
    assert.equal(await page.textContent('.status-text'), 'displaying 0/0 results');
    assert.deepEqual(await pageButtons(page), []);
    assert.equal(await page.locator('.entries .entry').count(), 0);
    assert.equal(await page.locator('.pagefooter').count(), 0);
    assert.equal(await page.textContent('.no-results h2'), 'No posts match this search');
  }));

  test('the sort selector re-runs the query at the same offset', () => withPage(async ({ page, server }) => {
    await search(page, 'alpha');
    const firstUrl = () => page.textContent('.entries .entry .post-url');
    assert.equal(await firstUrl(), 'https://example.social/@someone/1029');
    const before = server.state.requests.length;
    await page.selectOption('.pageheader:not(.pagefooter) .sort-button', 'time_asc');
    await page.waitForFunction(() => document.querySelector('.entries .entry .post-url').textContent.endsWith('/1000'));
    const rerun = server.state.requests.slice(before).find((r) => r.path === '/search');
    assert.equal(rerun.search, '?q=alpha&max=25&offset=0&sort=time_asc&source=0');
    assert.equal(await page.$eval('.pageheader .sort-button', (s) => s.value), 'time_asc');
  }));

  test('a search error is shown in place of the results', () => withPage(async ({ page, errors }) => {
    await search(page, 'body:unbalanced(');
    assert.equal(await page.textContent('.pageheader'), 'error: Syntax Error: unbalanced(');
    assert.equal(await page.locator('.entries').count(), 0);
    assert.deepEqual(errors, []);
  }));
});

describe('entries', () => {
  test('privacy icons with labels, attachment counts, dates and links that open new tabs', () => withPage(async ({ page }) => {
    await search(page, 'post number');
    const icons = await page.$$eval('.entry .privacy', (els) => els.map((e) => [e.textContent, e.title, e.querySelectorAll('svg[aria-hidden="true"] path').length]));
    const byTitle = Object.fromEntries(icons.map(([label, title, paths]) => [title, label + ' ' + paths]));
    assert.deepEqual(byTitle, {
      'visibility: public': 'public 1', 'visibility: unlisted': 'unlisted 1', 'visibility: followers': 'followers only 1',
      'visibility: dm': 'direct message 1', 'visibility: private': 'private 1',
    });
    const links = await page.$$eval('.entries a[href^="http"]', (as) => as.map((a) => [a.target, a.rel]));
    assert.ok(links.length >= 50);
    for (const [target, rel] of links) {
      assert.equal(target, '_blank');
      assert.equal(rel, 'noopener noreferrer');
    }
    await search(page, 'mediaword');
    assert.equal(await page.textContent('.entry .attachment-count'), '2 attachments');
    assert.equal(await page.textContent('.entry .date'), '2021-07-01 14:00:00 UTC');
    await search(page, 'tweetword');
    assert.equal(await page.textContent('.entry .attachment-count'), '1 attachment');
  }));

  test('a content warning is shown in italics above the body', () => withPage(async ({ page }) => {
    await search(page, 'cwword');
    const summary = page.locator('.entry .content > i.summary');
    assert.equal(await summary.textContent(), '[cw] spoilers <b>ahead</b>');
    assert.equal(await page.$eval('.entry .content', (c) => c.firstElementChild.tagName + c.children[1].tagName), 'IBR');
  }));

  test('archive HTML cannot run code or leave the page', () => withPage(async ({ page, errors }) => {
    await search(page, 'hostileword');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const content = page.locator('.entry .content');
    assert.equal(await content.locator('img, script, iframe').count(), 0);
    assert.equal(await content.locator('a', { hasText: 'click' }).getAttribute('href'), null);
    assert.equal(await page.textContent('.entry .privacy'), 'weird');
    assert.deepEqual(errors, []);
  }));

  test('expanding an entry shows its highlighted source', () => withPage(async ({ page }) => {
    await search(page, 'cwword');
    const expand = page.locator('.entry .expand');
    assert.equal(await expand.textContent(), '+');
    assert.equal(await expand.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('.entry-body').isVisible(), false);
    await expand.click();
    assert.equal(await expand.textContent(), '–');
    assert.equal(await expand.getAttribute('aria-expanded'), 'true');
    const code = page.locator('.entry-body pre code.json');
    const text = await code.textContent();
    assert.match(text, /^\/\* Source: \*\/\n\{\n  "type": "Create",/);
    assert.match(text, /\n\/\* korvane metadata: \*\/\n\{\n  "id": "1103",/);
    const meta = JSON.parse(text.split('/* korvane metadata: */\n')[1]);
    assert.equal(meta.body, undefined);
    assert.equal(meta.source, undefined);
    assert.equal(meta.summary, 'spoilers <b>ahead</b>');
    assert.ok(await code.locator('span.hljs-attr').count() > 3, 'keys are coloured');
    await screenshot(page, 'entry-expanded');
    await expand.click();
    assert.equal(await expand.textContent(), '+');
    assert.equal(await page.locator('.entry-body').isVisible(), false);
  }));

  test('a poll shows one bar per option with its share', () => withPage(async ({ page }) => {
    await search(page, 'pollword');
    const options = await page.$$eval('.entry ul.poll li', (lis) => lis.map((li) => ({
      width: li.querySelector('.poll-bar').style.width,
      text: Array.from(li.children).slice(1).map((c) => c.textContent).join(' '),
    })));
    assert.deepEqual(options, [
      { width: '75%', text: '○ 3/4 75% green' },
      { width: '25%', text: '○ 1/4 25% black' },
      { width: '0%', text: '○ 0/4 0% <b>none</b>' },
    ]);
    await screenshot(page, 'entry-poll');
  }));

  test('image and video thumbnails load from the page origin and open in the media view', () => withPage(async ({ page, server }) => {
    // the video's file is not in the mock's archive: its source errors, the thumbnail says so
    let videoSource = null;
    page.on('request', (r) => { if (r.url().includes('clip.mp4')) videoSource = new URL(r.url()).pathname + new URL(r.url()).search; });
    const before = server.state.requests.length;
    await search(page, 'mediaword');
    const img = page.locator('.entry .image-thumbnail img');
    assert.equal(await img.getAttribute('src'), '/attachment/activitystreams/media_attachments/files/1/cat.png?media_type=image%2Fpng');
    assert.equal(await img.getAttribute('title'), 'a cat');
    await page.waitForFunction(() => document.querySelector('.entry .image-thumbnail img').naturalWidth > 0);
    // the page came without sources; the post's source followed in a request by its id
    const searches = server.state.requests.slice(before).filter((r) => r.path === '/search').map((r) => r.search);
    assert.deepEqual(searches, ['?q=mediaword&max=25&offset=0&sort=time&source=0', '?q=id%3A%221101%22&max=4&offset=0&sort=time&kind=all']);
    await page.waitForSelector('.entry .video-thumbnail.missing .media-missing');
    assert.equal(videoSource, '/attachment/activitystreams/media_attachments/files/1/clip.mp4?media_type=video%2Fmp4');

    await page.click('.entry .image-thumbnail');
    assert.equal(await page.isVisible('#media_view_d'), true);
    const full = page.locator('#media_view_d .content img');
    assert.equal(await full.getAttribute('src'), '/attachment/activitystreams/media_attachments/files/1/cat.png?media_type=image%2Fpng');
    assert.equal(await full.evaluate((e) => e.style.maxWidth), (Math.min(1100, 900) - 100) + 'px');
    await page.click('#media_view_d .close-button');
    assert.equal(await page.isVisible('#overlay'), false);

    await page.click('.entry .video-thumbnail');
    assert.equal(await page.textContent('#media_view_d .missing-view h2'), 'This video is not in the archive');
    await page.keyboard.press('Escape');

    await search(page, 'tweetword');
    assert.equal(await page.getAttribute('.entry .image-thumbnail img', 'src'), '/attachment/twitter/tweet_media/1102-Abc.png');
  }));
});

describe('histogram', () => {
  const layoutOf = (page) => page.evaluate(() => {
    const l = histogram_state.layout;
    return { x_base: l.x_base, bar_width: l.bar_width, bars: l.bars, divider: l.divider };
  });
  const barX = async (page, layout, n) => {
    const box = await page.locator('#timeline').boundingBox();
    return { x: box.x + layout.x_base + layout.bar_width * n + layout.bar_width / 2, y: box.y + 40 };
  };
  const drag = async (page, layout, from, to) => {
    const a = await barX(page, layout, from);
    const b = await barX(page, layout, to);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, a.y);
    await page.mouse.move(b.x, b.y);
    await page.mouse.up();
  };

  test('draws bars and writes a dragged range into the query, replacing an earlier one', () => withPage(async ({ page }) => {
    await search(page, 'alpha');
    await page.waitForFunction(() => Array.isArray(korvane_counts) && korvane_counts.length === 30);
    const layout = await layoutOf(page);
    assert.equal(layout.bars, 89);  // 2021-01-01 to 2021-03-30, the last day included
    const coloured = await page.evaluate(() => {
      const c = document.getElementById('timeline');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] === 0x66 && d[i + 1] === 0x66 && d[i + 2] === 0x99) n++;
      return n;
    });
    assert.ok(coloured > 100, `bar pixels: ${coloured}`);
    assert.equal(await page.evaluate(() => [document.getElementById('timeline').width, document.getElementById('timeline').style.width].join()), '720,720px');

    // hovering writes the day and its count under the bars
    const hover = await barX(page, layout, 3);
    await page.mouse.move(hover.x, hover.y);
    await screenshot(page, 'histogram-hover');

    await page.fill('#query_field', 'alpha');
    await drag(page, layout, 10, 3);  // right to left gives the same range as left to right
    assert.equal(await page.inputValue('#query_field'), 'alpha timef:[20210104 TO 20210112]');
    await drag(page, layout, 30, 33);
    assert.equal(await page.inputValue('#query_field'), 'alpha timef:[20210131 TO 20210204]');
    // the query is not run until it is submitted
    assert.match(await page.textContent('.status-text'), /^displaying 25\/30/);
    await page.click('form.query button[type=submit]');
    await page.waitForFunction(() => /^displaying 2\/2 results/.test(document.querySelector('.status-text').textContent));
  }));

  test('a fresh page draws the counts kept from the last visit at once, and its answer refines them', () => withPage(async ({ page, server }) => {
    await page.waitForFunction(() => count_painted === count_seq && korvane_counts.length > 0);
    const everything = await page.evaluate(() => korvane_counts.length);
    // The next visit's counts hang until released: the band must not wait for them.
    let release;
    const released = new Promise((r) => { release = r; });
    const fresh = await page.context().newPage();
    try {
      await fresh.route('**/count?*', async (route) => { await released; await route.continue(); });
      await fresh.goto(server.url + '/');
      await fresh.waitForSelector('.results .pageheader');
      assert.equal(await fresh.evaluate(() => count_painted), 0);
      assert.equal(await fresh.evaluate(() => histogram_state.layout !== null && korvane_counts.length), everything);
      assert.equal(await fresh.evaluate(() => document.querySelector('.timeline').classList.contains('provisional')), false);
      // Another query shows them dimmed until its own counts arrive.
      await fresh.goto(server.url + '/?q=beta');
      await fresh.waitForSelector('.results .pageheader');
      assert.equal(await fresh.evaluate(() => count_painted), 0);
      assert.equal(await fresh.evaluate(() => korvane_counts.length), everything);
      assert.equal(await fresh.evaluate(() => document.querySelector('.timeline').classList.contains('provisional')), true);
      release();
      await fresh.waitForFunction(() => count_painted === count_seq && count_painted > 0);
      assert.equal(await fresh.evaluate(() => document.querySelector('.timeline').classList.contains('provisional')), false);
      const beta = await fresh.evaluate(() => korvane_counts.length);
      assert.ok(beta > 0 && beta < everything, `${beta} days of beta, ${everything} of everything`);
    } finally {
      release();
      await fresh.close();
    }
  }));

  test('a query without matches leaves only the centre line', () => withPage(async ({ page }) => {
    await search(page, 'nothingmatchesthis');
    await page.waitForFunction(() => Array.isArray(korvane_counts) && korvane_counts.length === 0);
    const colours = await page.evaluate(() => {
      const c = document.getElementById('timeline');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < d.length; i += 4) if (d[i + 3]) seen.add(d.slice(i, i + 3).join());
      return [...seen];
    });
    assert.deepEqual(colours, ['136,136,136']);
  }));
});

describe('dialogs', () => {
  test('search help, about and the query guide open from their links', () => withPage(async ({ page }) => {
    await page.click('#search_help');
    assert.equal(await page.isVisible('#search_help_d'), true);
    assert.equal(await page.locator('#search_help_d > table.fields tbody tr').count(), 18);
    assert.equal(await page.getAttribute('#search_help_d abbr >> nth=0', 'title'), '2020-10-18T14:35:02Z');
    await page.click('#more_syntax_link');
    assert.equal(await page.isVisible('#more_syntax'), true);
    await screenshot(page, 'dialog-search-help');
    await page.click('#overlay', { position: { x: 5, y: 5 } });  // outside the dialog
    assert.equal(await page.isVisible('#overlay'), false);

    await page.click('#about');
    await page.waitForSelector('#changelog h1');
    assert.equal(await page.textContent('#changelog h1'), 'Changelog');
    await screenshot(page, 'dialog-about');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#overlay'), false);

    await page.click('#import');
    await page.click('#data_d [data-show-dialog="data_query_help_d"]');
    assert.equal(await page.isVisible('#data_query_help_d'), true);
    assert.equal(await page.isVisible('#data_d'), false);
    await screenshot(page, 'dialog-query-guide');
    await page.click('#data_query_help_d button[data-show-dialog="data_d"]');
    await page.click('#data_d button[data-show-dialog="export_archive_d"]');
    assert.equal(await page.getAttribute('#export_download', 'href'), '/export');
    await screenshot(page, 'dialog-export');
  }));

  test('the data dialog polls the status and leads to the statistics view', () => withPage(async ({ page, server }) => {
    await page.click('#import');
    await page.waitForFunction(() => document.getElementById('data_storage_size').textContent === '12.3 MB');
    assert.equal(await page.textContent('#data_storage_location'), '"/tmp/mock db"');
    // while an import holds the database the last known figures stay
    server.state.busy = true;
    const polls = server.state.requests.filter((r) => r.path === '/status').length;
    while (server.state.requests.filter((r) => r.path === '/status').length < polls + 3) await page.waitForTimeout(100);
    assert.equal(await page.textContent('#data_storage_size'), '12.3 MB');
    assert.equal(await page.textContent('#data_storage_location'), '"/tmp/mock db"');
    server.state.busy = false;
    await screenshot(page, 'dialog-data');
    // The old dialog of averages is gone: the data dialog leads to the statistics view.
    assert.equal(await page.locator('#statistics_d').count(), 0);
    await page.click('#data_stats_link');
    await page.waitForSelector('#stats_view:not([hidden])');
    assert.equal(await page.isVisible('#overlay'), false);
    assert.equal(await page.evaluate(() => location.search), '?view=stats');
  }));

  test('import by path shows the queue and then the new posts', () => withPage(async ({ page, server }) => {
    await page.click('#import');
    await page.click('#data_d button[data-show-dialog="import_archive_d"]');
    await screenshot(page, 'dialog-import');
    await page.click('#import_archive_send');  // nothing to send: stays
    assert.equal(await page.isVisible('#import_archive_d'), true);
    await page.fill('#import_archive_paths', '/tmp/archives/mastodon export.zip\n\n/tmp/twitter.zip');
    await page.click('#import_archive_send');
    assert.equal(await page.isVisible('#import_progress_d'), true);
    await page.waitForFunction(() => document.querySelectorAll('#import_queue_table tbody tr').length === 2);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#import_queue_table tbody tr td:nth-child(2)'))
      .every((td) => td.textContent === 'imported'));
    assert.deepEqual(await page.$$eval('#import_queue_table tbody td:first-child', (tds) => tds.map((t) => t.textContent)),
      ['/tmp/archives/mastodon export.zip', '/tmp/twitter.zip']);
    await screenshot(page, 'dialog-import-queue');
    assert.ok(server.state.requests.some((r) => r.method === 'POST' && r.path === '/import'));

    await page.click('#import_clear_queue');
    await page.waitForFunction(() => document.getElementById('import_clear_queue').textContent === 'clear queue: done');
    await page.waitForFunction(() => document.querySelector('#import_queue_table tbody td').textContent.startsWith('No imports waiting or running.'));
    // closing refreshes the results, which now hold the imported posts
    await page.click('#import_progress_d .close-button');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.startsWith('displaying 25/67'));
    await search(page, 'importword');
    assert.equal(await page.locator('.entries .entry').count(), 2);
  }));

  test('clear db empties the results and reports done once', () => withPage(async ({ page }) => {
    page.on('dialog', (d) => {
      assert.match(d.message(), /^Erase every imported post from korvane\?/);
      d.accept();
    });
    await page.click('#import');
    await page.click('#import_clear');
    await page.click('#import_clear');
    await page.waitForFunction(() => document.getElementById('import_clear').textContent === 'erase the database: done');
    await page.waitForTimeout(200);
    assert.equal(await page.textContent('#import_clear'), 'erase the database: done');
    await page.click('#data_d .close-button');
    await page.waitForSelector('.results .welcome');
    assert.equal(await page.locator('.entries .entry').count(), 0);
  }));

  test('settings apply at once, survive a reload and reset to the page defaults', () => withPage(async ({ page, errors }) => {
    await page.click('#settings');
    assert.equal(await page.inputValue('#settings\\:text_font'), 'Lato');
    assert.equal(await page.inputValue('#settings\\:misc_font'), 'Iosevka Slab Web');
    assert.equal(await page.inputValue('#settings\\:text_font_size'), '1.00');
    assert.equal(await page.inputValue('#settings\\:theme'), 'moonlight');
    await screenshot(page, 'dialog-settings');

    await page.fill('#settings\\:page_entries', '10');
    await page.selectOption('#settings\\:theme', 'moonbase');
    await page.fill('#settings\\:text_font_size', '1.2');
    await page.fill('#settings\\:misc_font', "Dosis'; } body { color: red");  // refused, others still apply
    assert.equal(await page.getAttribute('body', 'class'), 'theme-moonbase');
    const css = () => page.evaluate(() => document.body.style.cssText);
    assert.match(await css(), /--text-font-size: 1\.20em;/);
    assert.doesNotMatch(await css(), /--misc-font:/);
    await page.fill('#settings\\:misc_font', 'Dosis');
    await page.click('#settings_close');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.startsWith('displaying 10/65'));

    await page.reload();
    await page.waitForSelector('.results .status-text');
    await page.waitForFunction(() => document.querySelector('.status-text').textContent.startsWith('displaying 10/65'));
    assert.equal(await page.getAttribute('body', 'class'), 'theme-moonbase');
    assert.match(await css(), /--misc-font: ["']Dosis["'];/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '19.2px');
    await page.waitForTimeout(300);
    await screenshot(page, 'main-moonbase');

    await page.click('#settings');
    await page.click('#settings_reset');
    assert.equal(await page.inputValue('#settings\\:misc_font'), 'Iosevka Slab Web');
    assert.equal(await page.inputValue('#settings\\:text_font_size'), '1.00');
    assert.equal(await page.getAttribute('body', 'class'), 'theme-moonlight');
    await page.selectOption('#settings\\:theme', 'olivine');
    await page.click('#settings_close');
    await page.waitForTimeout(300);
    await screenshot(page, 'main-olivine');
    await page.evaluate(() => localStorage.clear());
    assert.deepEqual(errors, []);
  }));
});
