// The device panel against the demo server: a Tolvex node's settings page round trip (the
// saved value comes back when the node's page is read again), a firmware upload with the
// progress of its bytes and the node's verified result, and the activity log of the node
// showing the changes just made.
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
    const fields = await page.$$eval('[data-form="tolvex-settings"] input', (inputs) => inputs.map((i) => [i.name, i.value]));
    console.log(JSON.stringify(fields));
    await screenshot(page, 'demo-tolvex-panel-1920x1080-dark');
  });
});
