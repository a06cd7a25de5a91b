// Dashboards against the demo server. Two pages edit the shared dashboards at once: the second
// save meets the first one's revision, shows the other version, and the merge keeps the
// widgets of both, which the first page then sees too. A picture is uploaded and shown, a file
// of another type is refused before it is sent.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { deflateSync } from 'node:zlib';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

const widgets = (page) => page.$$eval('[data-testid="dashboard-grid"] .widget', (list) => list.map((w) => w.querySelector('h3')?.textContent ?? ''));

async function openDashboards(page) {
  await page.waitForSelector('#dashboards-title', { timeout: 60000 });
  await page.waitForFunction(() => !/Reading the dashboards/.test(document.querySelector('.dashboard-view')?.textContent ?? ''), {
    timeout: 30000,
  });
}

// A DMX universe widget, added to the open dashboard's draft.
async function addUniverseWidget(page, universe) {
  await page.bringToFront(); // a page in the background draws nothing and takes no clicks
  if (!(await page.$('form.add-widget'))) await clickButton(page, 'Edit');
  await page.waitForSelector('form.add-widget');
  await page.select('select[name="widget-kind"]', 'dmx-viewer');
  await page.select('select[name="widget-protocol"]', 'artnet');
  await page.click('input[name="widget-universe"]', { clickCount: 3 });
  await page.type('input[name="widget-universe"]', String(universe));
  await page.click('form.add-widget button[type="submit"]');
  await page.waitForSelector('[data-testid="unsaved"]', { timeout: 5000 });
}

// A 2x2 PNG, written by hand: signature, IHDR, one IDAT, IEND.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(2, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = Buffer.from([0, 255, 168, 59, 255, 168, 59, 0, 40, 40, 40, 40, 40, 40]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('two pages edit the dashboards at once: the conflict is shown and the merge keeps both', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const first = await openPage(browser, t, demo.url('/client/dashboards'), { width: 1280, height: 800 });
  await withShot(first, 'dashboards-first', async () => {
    await openDashboards(first);
    // A dashboard both pages work on, stored before either edits.
    if (!(await first.$('.dashboard-tabs a'))) {
      await first.type('input[name="dashboard-name"]', 'Stage');
      await clickButton(first, 'Create');
      await clickButton(first, 'Save');
      await waitForText(first, '[data-testid="revision"]', (text) => /Revision \d+/.test(text), 15000);
    }
    const revision = await first.$eval('[data-testid="revision"]', (e) => e.textContent);
    const second = await openPage(browser, t, demo.url('/client/dashboards'), { width: 1280, height: 800 });
    await withShot(second, 'dashboards-second', async () => {
      await openDashboards(second);
      await second.waitForFunction((want) => document.querySelector('[data-testid="revision"]')?.textContent === want, { timeout: 15000 }, revision);
      const before = (await widgets(first)).length;

      // Both add a widget to the same revision; the first saves.
      await addUniverseWidget(first, 5);
      await addUniverseWidget(second, 1);
      await first.bringToFront();
      await clickButton(first, 'Save');
      await waitForText(first, '.save-bar', (text) => /Saved \(revision \d+\)/.test(text), 15000);

      // The second save meets the first one's revision.
      await second.bringToFront();
      await clickButton(second, 'Save');
      await second.waitForSelector('[data-testid="dashboard-conflict"]', { timeout: 15000 });
      const note = await second.$eval('[data-testid="dashboard-conflict"]', (e) => e.textContent);
      assert.match(note, /Another client saved the dashboards while you were editing/);
      assert.match(note, /theirs has 1 widget/);
      assert.match(note, /yours has 1 they do not/);
      await screenshot(second, 'dashboards-conflict-1280x800-dark');

      await clickButton(second, 'Merge, keep both');
      await waitForText(second, '.dashboard-view', (text) => /Merged and saved \(revision \d+\)/.test(text), 15000);
      assert.equal(await second.$('[data-testid="dashboard-conflict"]'), null);
      const after = await second.$eval('.dashboard-view', (e) => e.textContent);
      assert.doesNotMatch(after, /Not saved/, 'the settled conflict left its refusal on screen');
      const merged = await widgets(second);
      assert.equal(merged.length, before + 2, `widgets after the merge: ${merged.join(', ')}`);
      assert.ok(merged.includes('Art-Net 5') && merged.includes('Art-Net 1'), merged.join(', '));

      // The first page, with nothing left to save, reads the merged version by itself.
      await first.bringToFront();
      await first.waitForFunction(
        (n) => document.querySelectorAll('[data-testid="dashboard-grid"] .widget').length === n,
        { timeout: 20000, polling: 250 },
        before + 2,
      );
      // The levels of the demo's Art-Net 5 move inside its widget.
      const cell = '[data-widget-type="dmx-viewer"] .dmx-grid';
      await second.bringToFront();
      await second.waitForSelector(cell, { timeout: 10000 });
      await screenshot(second, 'dashboards-merged-1280x800-dark');
    });
  });
});

test('a dashboard picture: uploaded and shown; another type refused before it is sent', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/dashboards'), { width: 1920, height: 1080, theme: 'light' });
  await withShot(page, 'dashboards-picture', async () => {
    await openDashboards(page);
    if (!(await page.$('.dashboard-tabs a'))) {
      await page.type('input[name="dashboard-name"]', 'Stage');
      await clickButton(page, 'Create');
    }
    if (!(await page.$('form.add-widget'))) await clickButton(page, 'Edit');
    await page.select('select[name="widget-kind"]', 'image');
    const dir = mkdtempSync(join(tmpdir(), 'mx-dash-'));
    const text = join(dir, 'notes.txt');
    writeFileSync(text, 'not a picture');
    const png = join(dir, 'stage.png');
    writeFileSync(png, tinyPng());

    const input = await page.waitForSelector('input[name="widget-image"]');
    await input.uploadFile(text);
    await waitForText(page, 'form.add-widget .note-error', (t) => /not a PNG, JPEG, GIF or WebP image/.test(t), 5000);
    assert.ok(await page.$eval('form.add-widget button[type="submit"]', (b) => b.disabled));

    await input.uploadFile(png);
    await page.type('input[name="widget-caption"]', 'Stage plan');
    await page.waitForFunction(() => !document.querySelector('form.add-widget button[type="submit"]').disabled, { timeout: 5000 });
    await page.click('form.add-widget button[type="submit"]');
    await page.waitForSelector('[data-widget-type="image"] img', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('[data-widget-type="image"] img')?.naturalWidth === 2, { timeout: 10000 });
    const src = await page.$eval('[data-widget-type="image"] img', (img) => img.getAttribute('src'));
    assert.match(src, /^\/api\/server\/dashboard\/images\/[0-9a-f-]+\.png$/);
    await clickButton(page, 'Save');
    await waitForText(page, '.save-bar', (t) => /Saved \(revision \d+\)/.test(t), 15000);

    // The server's own refusal of a type it does not take, as the client would meet it.
    const refused = demo.curl('POST', '/api/server/dashboard/images', {});
    assert.equal(refused.status, 415);
    await screenshot(page, 'dashboards-picture-1920x1080-light');
  });
});

