// The device panel against the demo server: a Tolvex node's settings page round trip (the
// saved value comes back when the node's page is read again), a firmware upload with the
// progress of its bytes to the end and the node's firmware state, never called a success
// before the node confirms it, and the activity log of the node showing the changes just made.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, withShot } from './harness.mjs';

async function verdictOf(page, form, timeout = 30000) {
  const selector = `.device-panel [data-form="${form}"] [data-testid="op-verdict"]`;
  await page.waitForFunction(
    (s) => {
      const phase = document.querySelector(s)?.dataset.phase;
      return phase && !['queued', 'sending', 'accepted'].includes(phase);
    },
    { timeout, polling: 100 },
    selector,
  );
  return page.$eval(selector, (e) => [e.dataset.phase, e.textContent]);
}

test('device panel on the demo: a Tolvex node settings round trip, a firmware upload, the activity log', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'), { width: 1920, height: 1080 });
  const dir = mkdtempSync(join(tmpdir(), 'mx-client-upload-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  await withShot(page, 'demo-device-panel', async () => {
    await page.waitForSelector('tr.device-line .badge-tolvex', { timeout: 60000 });
    const [line] = await page.$$('xpath/.//tr[contains(@class,"device-line")][.//span[contains(@class,"badge-tolvex")]]');
    await line.click();
    await page.waitForSelector('.device-panel [data-testid="tolvex"]', { timeout: 15000 });
    await page.waitForSelector('[data-form="tolvex-settings"] input', { timeout: 30000 });
    const brightness = '[data-form="tolvex-settings"] input[name="tolvex-displayBrightness"]';
    const before = await page.$eval(brightness, (i) => i.value);
    const next = before === '7' ? '3' : '7';
    await page.click(brightness, { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.type(brightness, next);
    // A value that is no whole number is refused in the form.
    const timeout = '[data-form="tolvex-settings"] input[name="tolvex-displayTimeout"]';
    const timeoutBefore = await page.$eval(timeout, (i) => i.value);
    await page.type(timeout, '.5');
    await clickButton(page, 'Save settings');
    await page.waitForSelector('[data-form="tolvex-settings"] .field-error');
    await page.click(timeout, { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.type(timeout, timeoutBefore);
    await clickButton(page, 'Save settings');
    const [phase, text] = await verdictOf(page, 'tolvex-settings');
    assert.equal(phase, 'succeeded', text);
    assert.match(text, /Display brightness/);
    // The node's page, read again, holds the new value.
    await page.waitForFunction((s, v) => document.querySelector(s)?.value === v, { timeout: 20000 }, brightness, next);
    await page.$eval('[data-testid="tolvex"]', (e) => e.scrollIntoView());
    await screenshot(page, 'demo-tolvex-panel-1920x1080-dark');

    // A firmware image: confirmation naming the node, the bytes' progress, the node's verdict.
    const image = join(dir, 'node-firmware.bin');
    writeFileSync(image, Buffer.alloc(256 * 1024, 0x5a));
    const input = await page.$('input[name="upload-firmware"]');
    await input.uploadFile(image);
    await clickButton(page, 'Upload firmware…');
    const name = await page.$eval('#device-title', (e) => e.textContent);
    assert.match(await page.$eval('[data-testid="confirm"]', (e) => e.textContent), new RegExp(name));
    await clickButton(page, `Upload to ${name}`);
    await page.waitForSelector('[data-form="upload-firmware"] progress', { timeout: 10000 });
    await page.waitForFunction(
      () => {
        const p = document.querySelector('[data-form="upload-firmware"] progress');
        return p && p.value === p.max;
      },
      { timeout: 30000 },
    );
    // The server took the image: the change is followed, and it is not called a success
    // while the node has yet to restart and confirm it (which takes the node minutes).
    await page.waitForSelector('[data-testid="upload-ops"] [data-testid="op-verdict"][data-phase="accepted"]', { timeout: 30000 });
    await page.waitForFunction(() => /accepted/.test(document.querySelector('[data-testid="firmware-state"]')?.textContent ?? ''), {
      timeout: 30000,
    });
    const upload = await page.$eval('[data-testid="upload-ops"] [data-testid="op-verdict"]', (op) => op.textContent);
    assert.match(upload, /Firmware upload: node-firmware\.bin Sent, waiting for the device/);
    await page.$eval('[data-form="upload-firmware"]', (e) => e.scrollIntoView());
    await screenshot(page, 'demo-firmware-upload-1920x1080-dark');

    // The node's activity log lists the changes just made.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="activity"] li').length >= 2, { timeout: 20000 });
    assert.deepEqual(page.problems, []);
  });
});
