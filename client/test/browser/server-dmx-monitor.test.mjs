// The DMX monitor against marlix-server and olad (the server and chromium in one namespace of
// the test, olad in a second one linked to it): olad sends E1.31 on universe 3; the universe
// is watched in the monitor (the server joins its multicast group for it), and each level
// `ola_set_dmx` sets appears in the universe's grid within 2 s; olad's address is listed as
// the universe's sender, with the priority olad sends at (E1.31's default, 100) and its source
// name (the host's name before "-OLA Server").
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, linkNamespaces, makeNamespace, openPage, openRigAsGuest, screenshot, startOlad, startServer, waitForText, withShot } from './harness.mjs';

const universe = 3;
const key = `sacn:${universe}`;

const levels = (first) => Array.from({ length: 8 }, (_, i) => (first + i * 17) % 256).join(',');

test('olad levels set with ola_set_dmx appear in the DMX monitor within 2 s', async (t) => {
  const netns = makeNamespace(t, 'dmx');
  if (!netns) return;
  const olaNetns = makeNamespace(t, 'dmxola');
  if (!olaNetns) return;
  linkNamespaces(t, netns, '10.95.0.1/24', olaNetns, '10.95.0.2/24');
  const ola = await startOlad(t, olaNetns, { sacnUniverse: universe });
  if (!ola) return;
  const server = await startServer(t, { netns });
  const browser = await launchBrowser(t, { netns });
  if (!browser) return;
  const setDmx = (values) => {
    const result = ola.client(['ola_set_dmx', '-u', String(universe), '-d', values]);
    assert.equal(result.status, 0, `ola_set_dmx: ${result.stdout}${result.stderr}`);
  };

  const page = await openPage(browser, t, server.url('/client/dmx'), { width: 1280, height: 800 });
  await withShot(page, 'server-dmx-monitor', async () => {
    await openRigAsGuest(page, 'Stage');
    await page.waitForSelector('#dmx-title', { timeout: 60000 });

    await page.select('select[name="dmx-protocol"]', 'sacn');
    await page.type('input[name="dmx-universe"]', String(universe));
    await clickButton(page, 'Watch');
    await page.waitForSelector(`[data-grid="${key}"]`, { timeout: 10000 });
    await waitForText(page, `[data-universe="${key}"] [data-testid="universe-state"]`, (text) => text === 'Live' || text === 'Waiting for data', 15000);

    const cells = () => page.$$eval(`[data-grid="${key}"] .dmx-cell`, (list) => list.slice(0, 8).map((c) => c.textContent).join(','));
    const times = [];
    for (const first of [11, 200, 73]) {
      const want = levels(first);
      const start = Date.now();
      setDmx(want);
      await page
        .waitForFunction(
          (selector, expected) => [...document.querySelectorAll(selector)].slice(0, 8).map((c) => c.textContent).join(',') === expected,
          { timeout: 2000, polling: 50 },
          `[data-grid="${key}"] .dmx-cell`,
          want,
        )
        .catch(async () => {
          throw new Error(`levels ${want} not shown within 2 s; the grid shows ${await cells()}`);
        });
      times.push(Date.now() - start);
    }
    console.log(`ola_set_dmx to the grid: ${times.join(', ')} ms`);
    assert.match(await page.$eval(`[data-universe="${key}"]`, (e) => e.textContent), /Frames received\d+/);
    // The sender heard on the network, in the card's sources and in the universe list.
    await page.waitForSelector(`[data-universe="${key}"] [data-sender="10.95.0.2"]`, { timeout: 15000 });
    await waitForText(page, `[data-universe="${key}"] [data-sender="10.95.0.2"]`, (text) => /^sACN sender 10\.95\.0\.2 · priority 100 · “[^”]*OLA Server”$/.test(text), 5000);
    await waitForText(page, `[data-universe-row="${key}"]`, (text) => /Observed.*from 10\.95\.0\.2 · priority 100/.test(text), 5000);
    await screenshot(page, 'server-dmx-monitor-1280x800-dark');
    assert.deepEqual(page.problems.filter((p) => !/status of 501 .*\/api\/server\/state\)$/.test(p)), []);
  });
});
