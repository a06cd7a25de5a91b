// The DMX monitor against the demo server: the venue's DMX sources are listed by protocol with
// their senders' addresses (sACN ones with their priority and source name), a universe's
// levels move as the demo's waveform does, a universe
// without an input is refused with what to do; and a notice of the server reaches the header's
// unread count and the list.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

// The level of channel 1 and the frames received of a watched universe.
const levelOf = (page, key, channel) =>
  page.$eval(`[data-grid="${key}"] .dmx-cell:nth-child(${channel})`, (cell) => cell.textContent);

test('the DMX monitor lists the venue universes and shows their levels moving', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/dmx'), { width: 1280, height: 800 });
  await withShot(page, 'dmx-monitor-demo', async () => {
    await page.waitForSelector('#dmx-title', { timeout: 60000 });
    // The venue's gateways are patched to Art-Net 1 and 5, where its generators send.
    for (const key of ['artnet:5', 'artnet:1']) await page.waitForSelector(`[data-universe-row="${key}"]`, { timeout: 45000 });
    // Patched, and heard from the venue's generator (the sender named after the device at its
    // address).
    await waitForText(page, '[data-universe-row="artnet:5"]', (text) => /Graph, Observed · \d+ Gateways?.* · from 10\.42\.0\.200/.test(text), 20000);
    // In the order a person reads: Art-Net 2 before Art-Net 10.
    const order = await page.$$eval('[data-universe-row^="artnet:"]', (rows) => rows.map((r) => Number(r.dataset.universeRow.split(':')[1])));
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    await page.click('[data-universe-row="artnet:5"] th button');
    await page.waitForSelector('[data-grid="artnet:5"]', { timeout: 10000 });
    await waitForText(page, '[data-universe="artnet:5"] [data-testid="universe-state"]', (t) => t === 'Live', 20000);
    await waitForText(page, '[data-universe="artnet:5"] [data-testid="universe-rate"]', (t) => /frames\/s/.test(t), 20000);
    assert.equal(await page.$eval('[data-universe="artnet:5"] [data-sender="10.42.0.200"]', (e) => e.textContent), 'Art-Net sender 10.42.0.200 · Art-Net Source');

    // The demo's sine wave on universe 5: channel 1 takes several values within 3 s.
    const seen = new Set();
    const end = Date.now() + 3000;
    while (Date.now() < end) {
      seen.add(await levelOf(page, 'artnet:5', 1));
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
    assert.ok(seen.size >= 3, `channel 1 showed ${[...seen].join(', ')}`);
    // ArtDmx carries no priority: none is shown for its sender.
    assert.doesNotMatch(await page.$eval('[data-universe-row="artnet:5"]', (e) => e.textContent), /priority/);

    // The venue's sACN generator on universe 17 sends at priority 100 under the venue's name.
    // sACN is multicast: the server hears the universe once it is watched and joins its group.
    await page.select('select[name="dmx-protocol"]', 'sacn');
    await page.type('input[name="dmx-universe"]', '17');
    await clickButton(page, 'Watch');
    await waitForText(page, '[data-universe-row="sacn:17"]', (text) => text.includes('from 10.42.0.201 · priority 100 · “Marlix Demo Venue”'), 20000);
    await waitForText(
      page,
      '[data-universe="sacn:17"] [data-sender="10.42.0.201"]',
      (text) => text === 'sACN sender 10.42.0.201 · priority 100 · “Marlix Demo Venue”',
      20000,
    );
    await page.click('.dmx-filter button:nth-child(3)'); // sACN
    await screenshot(page, 'dmx-monitor-sacn-1280x800-dark');
    await page.click('.dmx-filter button:nth-child(1)'); // All
    await screenshot(page, 'dmx-monitor-1280x800-dark');

    // A second universe watched: both as compact grids until one is opened.
    await page.click('[data-universe-row="artnet:1"] input[type="checkbox"]');
    await page.waitForSelector('[data-grid="artnet:1"]', { timeout: 10000 });
    await page.setViewport({ width: 1920, height: 1080 });
    await page.click('button.theme-switch');
    await screenshot(page, 'dmx-monitor-1920x1080-light');
    // A number outside the protocol's range is refused in the form; a silent universe waits.
    await page.select('select[name="dmx-protocol"]', 'sacn');
    await page.type('input[name="dmx-universe"]', '0');
    await clickButton(page, 'Watch');
    await waitForText(page, 'form.dmx-add .note-error', (t) => /sACN universes go from 1 to 63999/.test(t), 5000);
    await page.click('input[name="dmx-universe"]', { clickCount: 3 });
    await page.type('input[name="dmx-universe"]', '63000');
    await clickButton(page, 'Watch');
    await waitForText(page, '[data-universe="sacn:63000"] [data-testid="universe-rate"]', (t) => t === 'No frames yet', 15000);
    await screenshot(page, 'dmx-monitor-silent-1920x1080-light');
    await page.setViewport({ width: 1280, height: 800 });
    await screenshot(page, 'dmx-monitor-1280x800-light');

    // A notice of the server: counted in the header, listed, and seen once the list is open.
    const reorder = demo.curl('POST', '/api/network/reorder', { data: [] });
    assert.ok(reorder.status < 300, `reorder answered ${reorder.status}: ${reorder.body}`);
    await waitForText(page, '[data-testid="unread-count"]', (t) => t === '1', 15000);
    await page.click('a.notifications-link');
    await waitForText(page, '[data-testid="notices"]', (t) => /Device order applied/.test(t), 5000);
    await page.waitForFunction(() => !document.querySelector('[data-testid="unread-count"]'), { timeout: 5000 });
    assert.match(await page.$eval('[data-testid="firmware-session"]', (e) => e.textContent), /No firmware update is running/);
    await screenshot(page, 'notifications-1280x800-light');
    assert.deepEqual(page.problems, []);
  });
});
