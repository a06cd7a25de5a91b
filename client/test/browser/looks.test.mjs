// How the live network looks and keeps its habits: dark by default, the light theme kept
// across a reload, readable at 1280x800 and at 1920x1080 with the whole venue, and device text
// shown as text even when it looks like HTML.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchBrowser, openPage, screenshot, startDemo, withShot } from './harness.mjs';

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

test('dark first, light kept, both sizes, device text as text', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'), { width: 1280, height: 800 });
  await withShot(page, 'looks', async () => {
    await page.waitForFunction(
      () => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= 214,
      { timeout: 60000, polling: 500 },
    );
    assert.equal(await theme(page), 'dark');
    // At 1280x800 the table fits the width: no column is pushed out of sight.
    const overflow = await page.$eval('.table-scroll', (e) => e.scrollWidth - e.clientWidth);
    assert.ok(overflow <= 0, `the table is ${overflow} px wider than its box at 1280x800`);
    await screenshot(page, 'live-1280x800-dark');

    await page.click('button.theme-switch');
    assert.equal(await theme(page), 'light');
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('tr.device-line', { timeout: 30000 });
    assert.equal(await theme(page), 'light');
    await screenshot(page, 'live-1280x800-light');

    await page.setViewport({ width: 1920, height: 1080 });
    await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length >= 30, { timeout: 5000 });
    await screenshot(page, 'live-1920x1080-light');
    await page.click('button.theme-switch');
    assert.equal(await theme(page), 'dark');
    await screenshot(page, 'live-1920x1080-dark');

    // A label that looks like markup: renamed over the API, shown literally, never run.
    const fixture = await page.$eval('tr.device-line[aria-level="3"]', (row) => row.dataset.id);
    const label = '<img src=x onerror=alert(1)>';
    const renamed = demo.curl('POST', `/api/device/${encodeURIComponent(fixture)}/device-name`, {
      deviceName: label,
      protocol: 'rdm',
    });
    assert.ok(renamed.status < 300, `rename answered ${renamed.status}: ${renamed.body}`);
    let dialogs = 0;
    page.on('dialog', async (dialog) => {
      dialogs += 1;
      await dialog.dismiss();
    });
    await page.type('input.search', 'onerror');
    await page.waitForFunction(
      (text) => [...document.querySelectorAll('tr.device-line .device-name')].some((cell) => cell.textContent === text),
      { timeout: 45000, polling: 500 },
      label,
    );
    assert.equal(await page.$$eval('.live-table img', (images) => images.length), 0);
    assert.equal(dialogs, 0);
    await screenshot(page, 'live-markup-label');
  });
});
