// The server's own screens in the demo: protocol statistics and modes (a mode changed and
// back, as the live document then reports it), the interfaces, and the server settings (a bad
// Sig-Net scope said at once, a polling interval saved).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

// The live document as the server builds it now, asked for over a WebSocket of its own (the
// document is not served over HTTP).
function liveDocument(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(`ws://${location.host}/ws`);
        const timer = setTimeout(() => reject(new Error('no network/live reply in 10 s')), 10000);
        socket.onopen = () => socket.send(JSON.stringify({ type: 'request', op: 'network/live', id: 'test-live' }));
        socket.onmessage = (event) => {
          const frame = JSON.parse(event.data);
          if (frame.id !== 'test-live') return;
          clearTimeout(timer);
          socket.close();
          resolve(frame.payload);
        };
      }),
  );
}

// Until the live document reports LLRP in `want` (it is rebuilt once a second).
async function waitForMode(page, want) {
  let mode = '';
  for (const end = Date.now() + 5000; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 250))) {
    mode = (await liveDocument(page)).data.metadata.protocolModes.find((m) => m.name === 'llrp').mode;
    if (mode === want) return;
  }
  assert.equal(mode, want, 'the mode the live document reports');
}

test('demo: the protocols, interfaces and settings screens', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/protocols'), { width: 1280, height: 800 });
  await withShot(page, 'demo-protocols', async () => {
    await page.waitForSelector('[data-testid="protocol-stats"] tr[data-protocol="artnet"]', { timeout: 60000 });
    await page.waitForFunction(
      () => Number(document.querySelector('[data-protocol="rdm"] [data-stat="devices"]')?.textContent ?? '0') > 0,
      { timeout: 30000, polling: 500 },
    );
    const modes = await page.$$eval('[data-testid="protocol-stats"] select', (list) => list.map((s) => `${s.name}=${s.value}`));
    assert.ok(modes.includes('mode-artnet=active'), modes.join(' '));
    await screenshot(page, 'protocols-1280x800-dark');

    // LLRP to passive and back, through the settings document; the live document follows.
    await page.select('select[name="mode-llrp"]', 'passive');
    await page.waitForFunction(() => document.querySelector('select[name="mode-llrp"]')?.value === 'passive', { timeout: 15000 });
    const live = () => liveDocument(page);
    await waitForMode(page, 'passive');
    await page.select('select[name="mode-llrp"]', 'active');
    await page.waitForFunction(() => document.querySelector('select[name="mode-llrp"]')?.value === 'active', { timeout: 15000 });
    await waitForMode(page, 'active');

    await page.setViewport({ width: 1920, height: 1080 });
    await page.evaluate(() => localStorage.setItem('marlix.theme', 'light'));
    await page.goto(demo.url('/client/settings'), { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('[data-testid="server-settings"]', { timeout: 30000 });
    await waitForText(page, '[data-testid="telemetry-state"]', (text) => text.length > 0, 15000);
    // A polling interval the server would refuse cannot be chosen; a bad scope is said at once.
    await page.$eval('input[name="signet-scopes"]', (input) => {
      input.value = 'local, back stage';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitForText(page, '[data-testid="server-settings"] .note-error', (text) => /back stage/.test(text), 5000);
    await screenshot(page, 'settings-1920x1080-light');
    await page.click('nav a[href="/client/protocols"]');
    await page.waitForSelector('[data-testid="protocol-stats"] tr[data-protocol="artnet"]', { timeout: 15000 });
    await screenshot(page, 'protocols-1920x1080-light');
    await page.click('nav a[href="/client/demo"]');
    await page.waitForSelector('[data-testid="demo-runtime-state"]', { timeout: 15000 });
    await screenshot(page, 'demo-1920x1080-light');
    await page.click('nav a[href="/client/settings"]');
    await page.waitForSelector('input[name="signet-scopes"]', { timeout: 15000 });
    // Sensors polled at another interval: saved, and what the live document then reports.
    const reported = (await live()).data.metadata.sensorPolling;
    const interval = reported.intervalSeconds === 900 ? '60' : '900';
    await page.click('input[type="radio"][name="polling"][value="interval"]');
    await page.select('select[name="polling-interval"]', interval);
    await clickButton(page, 'Save');
    await waitForText(page, '[data-testid="server-settings"] .verdict-done', (text) => /Settings saved/.test(text), 10000);
    // The server rebuilds its live document at its next refresh, once a second.
    let polling = null;
    for (const end = Date.now() + 5000; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 250))) {
      polling = (await live()).data.metadata.sensorPolling;
      if (polling.intervalSeconds === Number(interval)) break;
    }
    assert.equal(polling.intervalSeconds, Number(interval));
    assert.notEqual(polling.mode, 'on_demand');
    await waitForText(page, 'select[name="polling-interval"] option:checked', (text) => text.length > 0, 5000);
    assert.equal(await page.$eval('select[name="polling-interval"]', (select) => select.value), interval);
  });
});
