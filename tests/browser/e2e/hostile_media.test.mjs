// A hostile archive against the real korvane (KORVANE_BINARY): its SVG and HTML files carry
// script that would clear the database from korvane's own origin. Whatever type the address
// asks for, and however the browser meets the file (as an image, opened on its own, framed),
// no script of it runs, and the page itself runs no script it did not ship. Skipped, with
// the reason, without the binary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, importArchives, startKorvane } from '../support.mjs';

const binary = process.env.KORVANE_BINARY;
let skipReason = null;
if (!binary) skipReason = 'KORVANE_BINARY is not set: hostile media tests skipped';
else if (!fs.existsSync(binary)) skipReason = `KORVANE_BINARY ${binary} does not exist: hostile media tests skipped`;

// Each payload tells the server it ran (a POST to /clear with the page's origin) and marks
// the window it ran in.
const payload = "fetch('/clear',{method:'POST'});document.title='script ran';";
const files = {
  'media_attachments/files/1/original/evil.svg':
    `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" onload="${payload}">` +
    `<script>${payload}</script><rect width="40" height="40" fill="red"/></svg>`,
  'media_attachments/files/1/original/evil.html': `<!DOCTYPE html><html><body><script>${payload}</script></body></html>`,
};

let dir;
let korvane;
let browser;

function writeArchive(archive) {
  const post = (n, name, type) => ({
    id: `https://example.social/users/me/statuses/${n}/activity`,
    type: 'Create',
    actor: 'https://example.social/users/me',
    published: '2024-01-0' + n + 'T10:00:00Z',
    to: ['https://www.w3.org/ns/activitystreams#Public'],
    cc: [],
    object: {
      id: `https://example.social/users/me/statuses/${n}`,
      type: 'Note',
      url: `https://example.social/@me/${n}`,
      published: '2024-01-0' + n + 'T10:00:00Z',
      attributedTo: 'https://example.social/users/me',
      content: `<p>hostile media ${n}</p>`,
      to: ['https://www.w3.org/ns/activitystreams#Public'],
      cc: [],
      sensitive: false,
      attachment: [{ type: 'Document', mediaType: type, url: '/' + name, name: 'hostile' }],
    },
  });
  const names = Object.keys(files);
  const outbox = {
    '@context': 'https://www.w3.org/ns/activitystreams',
    type: 'OrderedCollection',
    totalItems: 2,
    orderedItems: [post(1, names[0], 'image/svg+xml'), post(2, names[1], 'text/html')],
  };
  const members = { 'outbox.json': JSON.stringify(outbox), ...files };
  const script = 'import json, sys, zipfile\n' +
    'members = json.load(sys.stdin)\n' +
    'with zipfile.ZipFile(sys.argv[1], "w") as z:\n' +
    '    for name, text in members.items():\n' +
    '        z.writestr(name, text)\n';
  const run = spawnSync('python3', ['-c', script, archive], { input: JSON.stringify(members), encoding: 'utf8' });
  if (run.status !== 0) throw new Error('could not write the archive: ' + run.stderr);
}

before(async () => {
  if (skipReason) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-hostile-'));
  const archive = path.join(dir, 'hostile.zip');
  writeArchive(archive);
  importArchives(binary, path.join(dir, 'db'), [archive]);
  korvane = await startKorvane(binary, path.join(dir, 'db'));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (korvane) korvane.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function hostileTest(name, fn) {
  test(name, async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    await fn();
  });
}

const address = (name, type) => `${korvane.url}/attachment/activitystreams/${name}` +
  (type ? '?media_type=' + encodeURIComponent(type) : '');
const addresses = () => {
  const [svg, html] = Object.keys(files);
  return [
    address(svg), address(svg, 'image/svg+xml'), address(svg, 'text/html'),
    address(html), address(html, 'text/html'), address(html, 'image/svg+xml'),
  ];
};
const total = async () => {
  const res = await fetch(korvane.url + '/search?q=', { method: 'POST' });
  return (await res.json()).total;
};

describe('a hostile archive', () => {
  hostileTest('its script files go out only as sandboxed downloads', async () => {
    for (const url of addresses()) {
      const res = await fetch(url);
      assert.equal(res.status, 200, url);
      assert.equal(res.headers.get('content-type'), 'application/octet-stream', url);
      assert.match(res.headers.get('content-disposition'), /^attachment/, url);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', url);
      assert.match(res.headers.get('content-security-policy'), /^sandbox;/, url);
    }
  });

  hostileTest('a hostile SVG or HTML file runs no script, however the browser meets it', async () => {
    const clears = [];
    const onRequest = (req) => {
      if (new URL(req.url()).pathname === '/clear') clears.push(req.url());
    };
    browser.context.on('request', onRequest);
    try {
      // Opened on its own, as a link to it would.
      for (const url of addresses()) {
        const page = await browser.context.newPage();
        try {
          await page.goto(url, { timeout: 10000 }).catch(() => {});  // a download aborts the navigation
          await page.waitForTimeout(300);
          assert.notEqual(await page.title().catch(() => ''), 'script ran', url);
        } finally {
          await page.close();
        }
      }
      // Met inside the page: as an image, a frame, an object, and fetched then injected.
      const { page, errors } = await openPage(browser.context, korvane.url);
      try {
        const ran = await page.evaluate(async (urls) => {
          for (const url of urls) {
            const img = document.createElement('img');
            img.src = url;
            document.body.append(img);
            const frame = document.createElement('iframe');
            frame.src = url;
            document.body.append(frame);
            const object = document.createElement('object');
            object.data = url;
            document.body.append(object);
          }
          // Script text smuggled in as markup never runs: the page allows only its own scripts.
          const script = document.createElement('script');
          script.textContent = 'window.injected = true;';
          document.body.append(script);
          await new Promise((r) => setTimeout(r, 1500));
          return { injected: window.injected === true, title: document.title };
        }, addresses());
        assert.equal(ran.injected, false, 'an inline script not shipped with the page ran');
        assert.notEqual(ran.title, 'script ran');
        assert.ok(errors.every((e) => !e.includes('script ran')), errors.join('\n'));
      } finally {
        await page.close();
      }
    } finally {
      browser.context.off('request', onRequest);
    }
    assert.deepEqual(clears, [], 'a script of the archive reached /clear');
    assert.equal(await total(), 2, 'the posts are all still there');
  });
});
