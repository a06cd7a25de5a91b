// A Sig-Net K0 set from a passphrase in the demo: the page shows that a K0 is set and when,
// and the passphrase is found nowhere afterwards: not in any reply or WebSocket frame the page
// received, not on the console or in the address, not in the server's output or its files.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (info?.isDirectory()) out.push(...filesUnder(path));
    else if (info?.isFile()) out.push(path);
  }
  return out;
}

test('a K0 set from a passphrase is shown as set, and the passphrase is kept nowhere', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  // Unique per run; the passphrase rules refuse three identical characters in a row, which a
  // pid or a clock reading can hold ("1000").
  const passphrase = `quartz-${process.pid}-lantern-${Date.now()}`.replace(/(.)\1\1+/g, '$1$1');
  const page = await openPage(browser, t, demo.url('/client/network'));
  const seen = [];
  page.on('response', (response) => {
    seen.push(response.text().then((body) => `${response.url()}\n${body}`, () => ''));
  });
  page.on('console', (message) => seen.push(Promise.resolve(`console: ${message.text()}`)));
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameReceived', (event) => seen.push(Promise.resolve(event.response.payloadData)));

  await withShot(page, 'demo-signet-key', async () => {
    await page.waitForSelector('nav a[href="/client/settings"]', { timeout: 30000 });
    await page.click('nav a[href="/client/settings"]');
    // The demo venue's own key set comes with a K0 of its own.
    await waitForText(page, '[data-testid="k0-state"]', (text) => /K0 is set/.test(text));

    // A hex key of the wrong length is refused in the page.
    await page.click('input[name="k0-source"]:nth-of-type(1)');
    const [hexChoice] = await page.$$('xpath/.//label[contains(.,"As 64 hex digits")]/input');
    await hexChoice.click();
    await page.type('input[name="k0-value"]', 'abcd');
    await clickButton(page, 'Set K0');
    await waitForText(page, '#signet-title ~ .verdict, form .note-error', (text) => /64 hexadecimal digits/.test(text), 5000);

    const [phraseChoice] = await page.$$('xpath/.//label[contains(.,"From a passphrase")]/input');
    await phraseChoice.click();
    await page.type('input[name="k0-value"]', passphrase);
    await clickButton(page, 'Set K0');
    await waitForText(page, '[data-testid="key-sets"]', (text) => /Default\s*set/.test(text), 15000);
    assert.equal(await page.$eval('input[name="k0-value"]', (input) => input.value), '');
    assert.match(await page.$eval('[data-testid="key-sets"]', (e) => e.textContent), /Default\s*set/);
    await screenshot(page, 'demo-signet-key-1280x800-dark');

    // A reload reads the state back from the server; the key itself never comes back.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForText(page, '[data-testid="k0-state"]', (text) => /A K0 is set/.test(text), 30000);
    assert.doesNotMatch(await page.evaluate(() => location.href), new RegExp(passphrase));
    assert.doesNotMatch(await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })), new RegExp(passphrase));

    const received = await Promise.all(seen);
    assert.ok(received.some((text) => /"hasK0":true/.test(text)), 'the masked view was received');
    assert.deepEqual(received.filter((text) => text.includes(passphrase)), []);
    assert.ok(!demo.log.includes(passphrase), 'not in the server output');
    const holding = filesUnder(demo.root).filter((path) => readFileSync(path).includes(passphrase));
    assert.deepEqual(holding, []);
    assert.deepEqual(page.problems, []);
  });
});
