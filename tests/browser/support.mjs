// Shared set-up of the browser tests: headless Chromium through playwright-core, pages that
// record console errors and failed scripts, the screenshot folder, and a real korvane to test.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const screenshotDir = path.join(here, 'screenshots');
export const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

export async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 900 },
    // The page follows the system's colour preference; the default theme is the dark one.
    colorScheme: 'dark',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// An attachment the archive does not hold answers 404, which the browser itself reports on
// the console; the page shows a placeholder for it, so it is no error of the page.
export function isExpectedMiss(msg) {
  const where = msg.location() && msg.location().url ? msg.location().url : '';
  return /^Failed to load resource: the server responded with a status of 404/.test(msg.text())
    && new URL(where, 'http://x').pathname.startsWith('/attachment/');
}

// Opens the page and waits for the first search to be rendered. The returned errors list
// fills with console errors and uncaught exceptions for the life of the page.
export async function openPage(context, baseUrl) {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !isExpectedMiss(msg)) errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(baseUrl + '/');
  await page.waitForSelector('.results .pageheader, .results .welcome');
  await page.waitForFunction(() => sources_in_flight === 0);
  return { page, errors };
}

// Runs `fn` with a fresh page on `baseUrl` (and the page's error list); the page is closed after.
export async function withPage(context, baseUrl, fn) {
  const { page, errors } = await openPage(context, baseUrl);
  try {
    await fn({ page, errors });
  } finally {
    await page.close();
  }
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png'), fullPage: false });
}

// Runs a search through the form and waits until its answer is on the page.
export async function search(page, query) {
  const before = await page.evaluate(() => search_painted);
  await page.fill('#query_field', query);
  await page.click('form.query button[type=submit]');
  await page.waitForFunction((n) => search_painted > n && sources_in_flight === 0, before);
  await page.waitForSelector('.results .pageheader, .results .welcome');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Imports `archives` into the database at `dbPath` with the korvane at `binary`.
export function importArchives(binary, dbPath, archives) {
  // Progress output goes to a pipe, so keep room for it: a full buffer would kill the child.
  const run = spawnSync(binary, ['--db-path', dbPath, 'import', ...archives], {
    encoding: 'utf8', timeout: 600000, maxBuffer: 256 * 1024 * 1024, stdio: ['ignore', 'ignore', 'pipe'],
  });
  if (run.status !== 0) {
    const last = (run.stderr || '').trim().split('\n').slice(-2).join(' | ');
    throw new Error(`korvane import failed (${run.status ?? run.signal}): ${last.slice(-400)}`);
  }
}

// Starts `korvane serve` on a free port and waits until /status answers.
export async function startKorvane(binary, dbPath) {
  const port = await freePort();
  // stdin stays open: the server's console ends the program at end of input.
  const child = spawn(binary, ['serve', '--listen', `127.0.0.1:${port}`], {
    env: { ...process.env, KOR_DB_PATH: dbPath, KOR_LOG: process.env.KOR_LOG || 'warn' },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`korvane serve exited (${child.exitCode}): ${stderr.slice(-2000)}`);
    try {
      const res = await fetch(url + '/status');
      if (res.ok) {
        await res.json();
        return { url, stop: () => child.kill('SIGINT') };
      }
    } catch (e) {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  child.kill('SIGKILL');
  throw new Error('korvane serve did not answer /status within 30 s: ' + stderr.slice(-2000));
}

// The two sizes the page is tested at: a desktop window and a phone with touch.
export const SIZES = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
};

// A browser for tests that need contexts of their own (a phone's emulation is per context).
export async function launchPlainBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update'],
  });
}

// A page at `size` with the error list of openPage; `colorScheme` picks the system preference.
export async function openSizedPage(browser, size, url, { colorScheme = 'dark' } = {}) {
  const context = await browser.newContext({ ...SIZES[size], colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !isExpectedMiss(msg)) errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  await page.waitForSelector('.results .pageheader, .results .welcome');
  await page.waitForFunction(() => sources_in_flight === 0);
  return { page, errors, close: () => context.close() };
}

// Serious and critical findings of axe-core on the page as it is now. The script goes in as an
// inline tag: the page's context must bypass the server's script policy.
export async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

// Fails when the page is wider than its window.
export async function noSidewaysScroll(page) {
  const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= width, `the page is ${scroll} px wide in a ${width} px window`);
}
