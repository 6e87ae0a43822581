// Shared set-up of the browser tests: headless Chromium through playwright-core, pages that
// record console errors and failed scripts, and the screenshot folder.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const screenshotDir = path.join(here, 'screenshots');

export async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 900 },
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

// Opens the page and waits for the first search to be rendered. The returned errors list
// fills with console errors and uncaught exceptions for the life of the page.
export async function openPage(context, baseUrl) {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(baseUrl + '/');
  await page.waitForSelector('.results .pageheader');
  return { page, errors };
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
  await page.waitForFunction((n) => search_painted > n, before);
  await page.waitForSelector('.results .pageheader');
}
