// Several devices at once in the demo's live table: picked with their boxes (and Ctrl-click),
// identify on then off for all of them, each device with its own verdict; with a Tolvex node
// picked, the firmware batch says why this server does not offer it instead of a button that
// fails.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, searchTable, startDemo, withShot } from './harness.mjs';

// Two Ethernet fixtures and a gateway of the shipped venue (Front Wash Left and Right, Main
// Rack Node A).
const fixtureIds = ['ebd8032d-b6b7-585f-a31d-5be219f8f3f5', '51b55942-c825-5501-99b6-221ddf2e4da8'];
const gatewayId = '1fd35e02-02bf-5e86-8754-88d859898902';

test('live table: identify for a selection, and the firmware batch explained', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'), { width: 1280, height: 800 });
  let batchAsked = null;
  page.on('response', (response) => {
    if (response.url().endsWith('/api/server/tolvex/firmware-update-batch')) batchAsked = response.status();
  });
  await withShot(page, 'demo-selection', async () => {
    const tolvex = './/span[contains(@class,"badge-tolvex")]';
    const rdm = './/span[contains(@class,"badge-rdm")]';
    await page.waitForSelector(`xpath/.//tr[contains(@class,"device-line")][${tolvex}]`, { timeout: 60000 });
    // Two RDM devices that are no Tolvex nodes, and one Tolvex node, each by the id the venue
    // gives it: while the venue is being found, a device may first show under a passing record
    // (later merged away, so a change sent to it finds no device) and a gateway shows its RDM
    // before it is known as a Tolvex node.
    await searchTable(page, '10.42.0.2');
    for (const id of fixtureIds) {
      await page.waitForSelector(`xpath/.//tr[contains(@class,"device-line")][@data-id="${id}"][${rdm}][contains(@class,"state-connected")]`, {
        timeout: 60000,
      });
      await page.click(`tr.device-line[data-id="${id}"] input.pick`);
    }
    await page.waitForFunction(() => document.querySelector('[data-testid="picked-count"]')?.textContent === '2 devices picked');
    // Picking opens no panel.
    assert.equal(await page.$('.device-panel'), null);
    assert.equal(await page.$('[data-testid="batch-firmware"]'), null, 'no Tolvex node picked, no firmware batch');

    for (const [label, word] of [['Identify picked on', 'on'], ['Identify picked off', 'off']]) {
      await clickButton(page, label);
      await page.waitForFunction(
        (w) => document.querySelector('.selection-result .op-what')?.textContent === `Identify ${w}: ` && document.querySelector('[data-testid="selection-result"]')?.textContent === '2 succeeded',
        { timeout: 60000, polling: 200 },
        word,
      );
    }
    await screenshot(page, 'selection-identify-1280x800-dark');

    // Ctrl-click adds a Tolvex node: the batch is asked for with an empty list and explained.
    // The pick outlives the search.
    await searchTable(page, '10.42.0.10');
    const nodeName = `tr.device-line[data-id="${gatewayId}"] .device-name`;
    await page.waitForSelector(`xpath/.//tr[contains(@class,"device-line")][@data-id="${gatewayId}"][${tolvex}]`, { timeout: 60000 });
    await page.keyboard.down('Control');
    await page.click(nodeName);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.querySelector('[data-testid="picked-count"]')?.textContent === '3 devices picked');
    await page.waitForSelector('[data-testid="batch-firmware"][data-offer="not-offered"]', { timeout: 20000 });
    // The bar is drawn again as pushes come; read it once its text has settled.
    await page.waitForFunction(
      () => /does not update the firmware/.test(document.querySelector('[data-testid="batch-firmware"]')?.textContent ?? ''),
      { timeout: 20000, polling: 200 },
    );
    assert.equal(batchAsked, 501);
    const batch = await page.$eval('[data-testid="batch-firmware"]', (e) => ({ text: e.textContent, disabled: e.querySelector('button').disabled }));
    assert.equal(batch.disabled, true);
    assert.match(batch.text, /Update firmware of 1 Tolvex node/);
    assert.match(batch.text, /does not update the firmware of several nodes at once/);
    await screenshot(page, 'selection-batch-1280x800-dark');
    await page.click('button.theme-switch');
    await screenshot(page, 'selection-batch-1280x800-light');

    await clickButton(page, 'Clear the selection');
    await page.waitForFunction(() => document.querySelector('[data-testid="selection-bar"]') === null);
    assert.equal((await page.$$('tr.device-line.picked')).length, 0);
    assert.deepEqual(page.problems.filter((p) => !/status of 501/.test(p)), []);
  });
});
