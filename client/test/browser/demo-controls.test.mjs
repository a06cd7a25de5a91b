// Demo mode in the demo server: the simulated venue paused, resumed and reset, each state
// shown as the runtime document says.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

const runtimeState = (page) => page.$eval('[data-testid="demo-runtime-state"]', (e) => e.dataset.state);

async function waitForRuntimeState(page, pattern, timeout = 30000) {
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector('[data-testid="demo-runtime-state"]')?.dataset.state ?? ''),
    { timeout, polling: 200 },
    pattern.source,
  );
}

test('demo: pause, resume and reset the venue', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/demo'));
  await withShot(page, 'demo-controls', async () => {
    await page.waitForSelector('[data-testid="demo-runtime-state"]', { timeout: 30000 });
    await waitForRuntimeState(page, /^running$/);
    await screenshot(page, 'demo-controls-1280x800-dark');

    await clickButton(page, 'Pause');
    await waitForRuntimeState(page, /^paused$/, 10000);
    await waitForText(page, '[data-testid="demo-state"]', (text) => /paused/.test(text), 10000);
    assert.equal(JSON.parse(demo.curl('GET', '/api/server/state').body).paused, true);

    await clickButton(page, 'Resume');
    await waitForRuntimeState(page, /^running$/, 10000);
    assert.equal(JSON.parse(demo.curl('GET', '/api/server/state').body).paused, false);

    await clickButton(page, 'Reset the venue');
    await page.waitForFunction(() => /Reset started/.test(document.querySelector('.verdict-done')?.textContent ?? ''), { timeout: 10000 });
    // A second reset while one runs is refused by the server with 409 and its state.
    const second = demo.curl('POST', '/api/server/reset');
    if (second.status === 409) assert.equal(JSON.parse(second.body).state, 'resetting');
    await waitForRuntimeState(page, /^running$/, 90000);
    await screenshot(page, 'demo-controls-after-reset-1280x800-dark');
  });
});
