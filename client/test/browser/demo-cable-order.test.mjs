// The cable order of an RDM line in the demo venue, changed with the keyboard, saved through
// the reorder request and still there after a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

// The names of the devices on the first line with several devices, in the table's order.
const lineNames = (page, key) =>
  page.evaluate((want) => {
    const rows = [...document.querySelectorAll('tr.device-line, tr.port-line')];
    const start = rows.findIndex((row) => row.dataset.portKey === want);
    const names = [];
    for (const row of rows.slice(start + 1)) {
      if (!row.classList.contains('device-line') || row.getAttribute('aria-level') !== '3') break;
      names.push(row.dataset.id);
    }
    return names;
  }, key);

test('demo: the cable order of an RDM line, changed with the keyboard, outlives a reload', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'));
  await withShot(page, 'demo-cable-order', async () => {
    // Once the venue is discovered (lines stop growing), the first line with several devices;
    // the search for its node's address keeps the node and its line in sight.
    await page.waitForFunction(
      () => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= 214,
      { timeout: 90000, polling: 500 },
    );
    await page.waitForSelector('tr.port-line .chain-order-open', { timeout: 30000 });
    const key = await page.$eval('tr.port-line:has(.chain-order-open)', (row) => row.dataset.portKey);
    const nodeId = key.slice(0, key.lastIndexOf('#'));
    const address = await page.$eval(`tr.device-line[data-id="${nodeId}"] .col-ip`, (cell) => cell.textContent);
    const search = async () => {
      await page.$eval('input.search', (input, value) => {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, address);
      await page.waitForSelector(`tr.port-line[data-port-key="${key}"]`, { timeout: 30000 });
    };
    await search();
    const before = await lineNames(page, key);
    assert.ok(before.length >= 2, `the line ${key} has ${before.length} devices`);
    await page.$eval(`tr.port-line[data-port-key="${key}"] .chain-order-open`, (button) => button.click());
    await page.waitForSelector('[data-testid="chain-order"] li', { timeout: 5000 });
    assert.deepEqual(await page.$$eval('[data-testid="chain-order"] li', (items) => items.map((i) => i.dataset.id)), before);

    // The first device goes one down with Alt+Down, the last one up to the top with Alt+Home.
    await page.focus('[data-testid="chain-order"] li');
    await page.keyboard.down('Alt');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.up('Alt');
    const want = [before[1], before[0], ...before.slice(2)];
    if (before.length > 2) {
      await page.focus(`[data-testid="chain-order"] li[data-id="${before[before.length - 1]}"]`);
      await page.keyboard.down('Alt');
      await page.keyboard.press('Home');
      await page.keyboard.up('Alt');
      want.unshift(want.pop());
    }
    assert.deepEqual(await page.$$eval('[data-testid="chain-order"] li', (items) => items.map((i) => i.dataset.id)), want);
    await screenshot(page, 'demo-cable-order-1280x800-dark');
    await clickButton(page, 'Save order');
    await waitForText(page, '[data-testid="chain-order"] .verdict-done', (text) => /Reordering successful/.test(text), 10000);
    // The server applies the order at its next refresh; the table then shows it (with the
    // editor closed the whole line is in sight).
    await clickButton(page, 'Close', '//*[@data-testid="chain-order"]');
    const end = Date.now() + 20000;
    while ((await lineNames(page, key)).join('\n') !== want.join('\n')) {
      if (Date.now() > end) assert.deepEqual(await lineNames(page, key), want, 'the table shows the saved order');
      await new Promise((resolve) => setTimeout(resolve, 250));
    }

    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('input.search', { timeout: 60000 });
    await search();
    assert.deepEqual(await lineNames(page, key), want);
  });
});
