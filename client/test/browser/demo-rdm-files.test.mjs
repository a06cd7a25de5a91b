// RDM file transfer (E1.37-4) in the device panel against the demo server: a demo node lists
// the file it offers, the file downloads with its progress, an upload replaces it with the
// progress the server reports, and the next download brings back exactly what was uploaded.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, searchTable, startDemo, withShot } from './harness.mjs';

// Waits for the transfer to end; answers its state and text, and the largest share of the
// bytes the progress bar showed before the end.
async function transferOf(page, timeout = 120000) {
  let seen = 0;
  const end = Date.now() + timeout;
  for (;;) {
    const now = await page.evaluate(() => {
      const box = document.querySelector('[data-testid="rdm-transfer"]');
      const bar = box?.querySelector('progress');
      return box ? { state: box.dataset.state, text: box.textContent, share: bar && bar.max > 0 ? bar.value / bar.max : 0 } : null;
    });
    if (now && now.state === 'running') seen = Math.max(seen, now.share);
    if (now && now.state !== 'running') return { ...now, seen };
    if (Date.now() > end) throw new Error(`the transfer did not end: ${JSON.stringify(now)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('RDM file transfer on a demo node: list, download, upload with progress, download again', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'), { width: 1920, height: 1080 });
  const dir = mkdtempSync(join(tmpdir(), 'mx-client-rdm-files-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The downloads land in the test's folder (the panel's verdict does not depend on it).
  const session = await page.createCDPSession();
  await session.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: dir }).catch(() => undefined);
  await withShot(page, 'demo-rdm-files', async () => {
    // A device of the demo with its own RDM UID that is neither a fixture behind a node nor a
    // Tolvex node: the Ethernet fixture Front Wash Left, by the id the venue gives it. While the
    // venue is being found a device may first show under a passing record, and a gateway shows
    // its RDM before it is known as a Tolvex node, so badges alone are no guide early on.
    await searchTable(page, '10.42.0.20');
    const node = `xpath/.//tr[contains(@class,"device-line")][@data-id="ebd8032d-b6b7-585f-a31d-5be219f8f3f5"][contains(@class,"state-connected")][.//span[contains(@class,"badge-rdm")]][.//span[contains(@class,"badge-artnet")]]`;
    await page.waitForSelector(node, { timeout: 60000 });
    await page.click('tr.device-line[data-id="ebd8032d-b6b7-585f-a31d-5be219f8f3f5"] .device-name');
    await page.waitForSelector('[data-testid="rdm-files"]', { timeout: 15000 });
    await page.$eval('[data-testid="rdm-files"]', (e) => e.scrollIntoView());
    await clickButton(page, 'List files');
    await page.waitForSelector('[data-testid="rdm-files"] tr[data-file], [data-testid="rdm-files"] .note-error', { timeout: 60000 });
    await page.$eval('[data-testid="rdm-files"]', (e) => e.scrollIntoView());
    assert.equal(await page.$('[data-testid="rdm-files"] .note-error'), null, await page.$eval('[data-testid="rdm-files"]', (e) => e.textContent));
    const listed = await page.$eval('[data-testid="rdm-files"] tr[data-file]', (e) => e.textContent);
    assert.match(listed, /Software update/);

    await clickButton(page, 'Download', '//*[@data-testid="rdm-files"]');
    const first = await transferOf(page);
    assert.equal(first.state, 'done', `${first.text}\n${demo.log.split('\n').filter((l) => /ftc/i.test(l)).slice(-15).join('\n')}`);
    const before = Number(/\((\d+) bytes\)/.exec(first.text)?.[1]);
    assert.ok(before > 0, first.text);

    const image = join(dir, 'show-file.bin');
    const bytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7) % 256));
    writeFileSync(image, bytes);
    const input = await page.$('[data-testid="rdm-files"] input[type="file"]');
    await input.uploadFile(image);
    // The button is offered once the chosen file is known to the form.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="rdm-files"] button')].some((b) => b.textContent === 'Upload…' && !b.disabled),
    );
    await page.$eval('[data-testid="rdm-files"]', (e) => e.scrollIntoView());
    await clickButton(page, 'Upload…', '//*[@data-testid="rdm-files"]');
    const name = await page.$eval('#device-title', (e) => e.textContent);
    await clickButton(page, `Upload to ${name}`);
    const uploaded = await transferOf(page, 180000);
    await page.$eval('[data-testid="rdm-files"]', (e) => e.scrollIntoView());
    await screenshot(page, 'demo-rdm-upload-1920x1080-dark');
    assert.equal(uploaded.state, 'done', uploaded.text);
    assert.match(uploaded.text, /Stored on the device: 3000 bytes/);
    assert.ok(uploaded.seen > 0, 'the progress bar moved while the upload ran');

    await clickButton(page, 'List files again');
    await page.waitForSelector('[data-testid="rdm-files"] tr[data-file]', { timeout: 60000 });
    await clickButton(page, 'Download', '//*[@data-testid="rdm-files"]');
    const second = await transferOf(page);
    const ftcLog = () => demo.log.split('\n').filter((l) => /ftc|file transfer|E1\.37-4/i.test(l)).slice(-15).join('\n');
    assert.equal(second.state, 'done', `${second.text}\n${ftcLog()}`);
    assert.match(second.text, /\(3000 bytes\)/);
    await page.$eval('[data-testid="rdm-files"]', (e) => e.scrollIntoView());
    await screenshot(page, 'demo-rdm-download-1920x1080-dark');
    assert.deepEqual(page.problems, []);
  });
});
