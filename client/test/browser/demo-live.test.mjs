// The demo server as a person meets it: /client opens the live venue without a question, the
// whole venue appears, search narrows the rows, the columns sort, the keyboard moves the
// selection, and a dropped WebSocket is reconnected and followed again.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { launchBrowser, openPage, screenshot, startDemo, withShot } from './harness.mjs';

const uidKey = (text) => {
  const parts = String(text).toLowerCase().split(':');
  if (parts.length !== 2 || !parts.every((p) => /^[0-9a-f]+$/.test(p))) return String(text);
  return parts[0].padStart(4, '0') + parts[1].padStart(8, '0');
};

// The venue's online nodes and their RDM children, and the device that is offline on purpose.
function venue() {
  const scene = JSON.parse(readFileSync(join(dirname(process.env.MARLIX_DEMO_PROGRAM), 'venue.json'), 'utf8'));
  const offlineId = scene.network?.offlineDeviceId ?? '';
  const nodes = [];
  const children = [];
  let offline = null;
  for (const device of scene.devices) {
    if (device.id === offlineId) {
      offline = device;
      continue;
    }
    nodes.push(device);
    let ports = device.responderConfig?.device?.artnet?.ports ?? [];
    if (!Array.isArray(ports)) ports = Object.values(ports);
    for (const port of ports)
      for (const child of port.rdm_devices ?? [])
        children.push(`${child.uid.manufacturer.toString(16).padStart(4, '0')}:${child.uid.device_id.toString(16).padStart(8, '0')}`);
  }
  return { nodes, children, offline };
}

const count = (page, name) =>
  page.$eval(`[data-count="${name}"]`, (element) => Number.parseInt(element.textContent, 10)).catch(() => -1);

const shownIds = (page) => page.$$eval('tr.device-line', (rows) => rows.map((row) => row.dataset.id));
const shownNames = (page) => page.$$eval('tr.device-line .device-name', (cells) => cells.map((cell) => cell.textContent));

async function search(page, text) {
  await page.click('input.search', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  if (text) await page.type('input.search', text);
}

test('the demo venue opens live, whole, searchable, sortable and by keyboard', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client'));
  await withShot(page, 'demo-venue-live', async () => {
    const { nodes, children, offline } = venue();
    // No question asked: the live network of the seeded Rig.
    await page.waitForFunction(() => location.pathname === '/client/network', { timeout: 30000 });
    await page.waitForSelector('[data-testid="open-rig"]', { timeout: 30000 });
    assert.equal(await page.$eval('[data-testid="open-rig"]', (e) => e.textContent), 'Demo Venue');
    assert.match(await page.$eval('[data-testid="connection"]', (e) => e.textContent), /Connected/);

    // Every online node and RDM child within the discovery time of the venue.
    await page.waitForFunction(
      (expected) => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= expected,
      { timeout: 60000, polling: 500 },
      nodes.length + children.length,
    );
    assert.ok((await count(page, 'total')) >= nodes.length + children.length);
    await screenshot(page, 'demo-live-1280x800-dark');

    // Search by a node's UID finds that node alone; by a child's UID, the child under its node.
    await search(page, nodes[0].rdmUid);
    await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length === 1, { timeout: 5000 });
    await search(page, children[7]);
    await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length === 2, { timeout: 5000 });
    assert.equal(await page.$$eval('tr.port-line', (rows) => rows.length), 1);
    assert.equal(await count(page, 'shown'), 2);
    // The device that is offline on purpose is known from the store only: listed, as offline.
    if (offline) {
      await search(page, offline.rdmUid);
      await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length === 1, { timeout: 5000 });
      assert.match(await page.$eval('tr.device-line', (row) => row.textContent), /Offline/);
    }
    // A search over names narrows the rows to the ones that hold the text.
    await search(page, 'zzz-no-such-device');
    await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length === 0, { timeout: 5000 });
    await search(page, '');
    await page.waitForFunction(() => document.querySelectorAll('tr.device-line').length > 20, { timeout: 5000 });

    // Sorting by name: the node lines are in order, then in reverse.
    const nodeNames = async () =>
      page.$$eval('tr.device-line[aria-level="1"] .device-name', (cells) => cells.map((c) => c.textContent.toLowerCase()));
    await page.click('th.col-name button');
    await page.waitForSelector('th.col-name[aria-sort="ascending"]');
    const ascending = await nodeNames();
    assert.deepEqual(ascending, [...ascending].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    await page.click('th.col-name button');
    await page.waitForSelector('th.col-name[aria-sort="descending"]');
    const descending = await nodeNames();
    assert.deepEqual(descending, [...descending].sort((a, b) => (a < b ? 1 : a > b ? -1 : 0)));
    await page.click('th.col-name button');
    await page.waitForSelector('th.col-name[aria-sort="none"]');

    // Keyboard: "/" focuses the search, arrows move the selection, Enter opens the device.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('search')), true);
    await page.keyboard.press('Escape');
    await page.focus('.table-scroll');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const ids = await shownIds(page);
    const selected = await page.$eval('tr.device-line.selected', (row) => row.dataset.id);
    assert.equal(selected, ids[1]);
    // The selection stays on its row across pushes.
    const before = await page.evaluate(() => document.querySelector('tr.device-line.selected')?.dataset.id);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.equal(await page.evaluate(() => document.querySelector('tr.device-line.selected')?.dataset.id), before);
    const name = await page.$eval('tr.device-line.selected .device-name', (e) => e.textContent);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.pathname.startsWith('/client/devices/'), { timeout: 5000 });
    await page.waitForSelector('#device-title');
    assert.equal(await page.$eval('#device-title', (e) => e.textContent), name);
    // The back button returns to the live network.
    await page.goBack();
    await page.waitForFunction(() => location.pathname === '/client/network', { timeout: 5000 });
    await page.waitForSelector('tr.device-line', { timeout: 10000 });
    assert.ok((await shownNames(page)).length > 0);
    assert.deepEqual(page.problems, []);
  });
});

test('after the server goes away and comes back, the page reconnects and follows the live network again', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'));
  await withShot(page, 'demo-reconnect', async () => {
    // The whole venue first, so that the rows on screen no longer change.
    const { nodes, children } = venue();
    await page.waitForFunction(
      (expected) => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= expected,
      { timeout: 60000, polling: 500 },
      nodes.length + children.length,
    );
    const rowsBefore = await shownIds(page);
    // The server ends: its WebSocket closes. The rows stay on screen, marked as old.
    await demo.end();
    await page.waitForFunction(
      () => /Connection lost/.test(document.querySelector('[data-testid="connection"]')?.textContent ?? ''),
      { timeout: 15000 },
    );
    await page.waitForFunction(
      () => /connection to the server is lost/i.test(document.querySelector('[data-testid="stale"]')?.textContent ?? ''),
      { timeout: 5000 },
    );
    // The same rows in the same order; the note above the table may push the last one out.
    const rowsAfter = await shownIds(page);
    assert.ok(rowsAfter.length >= rowsBefore.length - 2, `${rowsAfter.length} of ${rowsBefore.length} rows left`);
    assert.deepEqual(rowsAfter, rowsBefore.slice(0, rowsAfter.length), 'the last rows stay on screen');
    await screenshot(page, 'demo-reconnect-stale');
    // It comes back on the same port: the page reconnects on its own, subscribes again and the
    // pushes of the new connection clear the note.
    demo.spawn();
    await demo.waitServing();
    await page.waitForFunction(() => document.querySelector('[data-testid="connection"]')?.textContent === 'Connected', {
      timeout: 30000,
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="stale"]') === null, { timeout: 30000 });
    assert.ok((await page.$$('tr.device-line')).length > 0);
    // Only the failed connection attempts while the server was away may have been logged.
    assert.deepEqual(page.problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED|Failed to load resource/.test(p)), []);
  });
});
