// Signing in and out of the demo: a guest signs out and in again; the registration says what it
// needs; a saved sign-in the server no longer takes is said so and dropped, the ticket
// appearing in no address, console line, log or store file.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

// Every file below `dir`, as text (the writable root: store, logs, captures).
function filesBelow(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) found.push(...filesBelow(path));
    else if (info.isFile()) found.push(path);
  }
  return found;
}

test('demo: a guest signs out and in; a stale saved sign-in is said so and dropped', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const ticket = 'stale-ticket-0f3a9c41d2b7e8a6';
  const page = await openPage(browser, t, demo.url('/client/network'));
  const addresses = [];
  page.on('framenavigated', (frame) => addresses.push(frame.url()));
  page.on('request', (request) => addresses.push(request.url()));
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  await withShot(page, 'demo-accounts', async () => {
    await waitForText(page, '[data-testid="session-user"]', (text) => text === 'Guest');
    await page.click('xpath/.//span[contains(@class,"user")]//button[normalize-space(.)="Sign out"]');
    await page.waitForSelector('xpath/.//header//button[normalize-space(.)="Sign in"]', { timeout: 10000 });
    assert.equal(await page.$('[data-testid="session-user"]'), null);
    assert.deepEqual(JSON.parse(demo.curl('GET', '/api/server/session/user').body), {});
    await page.click('xpath/.//header//button[normalize-space(.)="Sign in"]');
    await page.waitForSelector('#sign-in-title', { timeout: 10000 });
    const auth = JSON.parse(demo.curl('GET', '/api/server/auth/state').body);
    // Registration needs an online sign-in's proof: the screen says so, or why not at all.
    await page.click('[data-testid="registration"] > summary');
    const why = await page.$eval('[data-testid="registration-why"]', (e) => e.textContent);
    if (auth.userAccountsEnabled) {
      assert.match(why, /proof of an online sign-in/);
      assert.match(await page.$eval('[data-testid="offline-why"]', (e) => e.textContent), /No account is registered/);
    } else assert.match(why, /no user accounts/);
    await screenshot(page, 'demo-sign-in-1280x800-dark');
    await clickButton(page, 'Continue as guest');
    await waitForText(page, '[data-testid="session-user"]', (text) => text === 'Guest');

    // A saved sign-in the server does not know: it is tried once, said so, and dropped; the
    // demo then goes on as a guest.
    await page.evaluate((value) => localStorage.setItem('marlix.offlineTicket', value), ticket);
    await demo.curl('POST', '/api/server/session/user', {});
    await page.reload({ waitUntil: 'domcontentloaded' });
    if (auth.userAccountsEnabled) {
      await page.waitForFunction(() => localStorage.getItem('marlix.offlineTicket') === null, { timeout: 15000 });
      // To the sign-in screen within the page: the refusal is known to this page only.
      await page.evaluate(() => {
        history.pushState(null, '', '/client/sign-in');
        dispatchEvent(new PopStateEvent('popstate'));
      });
      await waitForText(page, '.note-error', (text) => /saved sign-in of this browser is no longer valid/.test(text), 15000);
      await screenshot(page, 'demo-stale-sign-in-1280x800-dark');
    }
    await waitForText(page, '[data-testid="session-user"]', (text) => text === 'Guest', 15000);
    assert.equal(addresses.filter((url) => url.includes(ticket)).length, 0, 'the ticket is in no address');
    assert.equal(consoleLines.filter((line) => line.includes(ticket)).length, 0, 'nor in the console');
    const inFiles = filesBelow(demo.root).filter((file) => readFileSync(file).includes(ticket));
    assert.deepEqual(inFiles, [], 'nor in any log or store file');
    assert.ok(!demo.log.includes(ticket), 'nor in the console output of the server');
  });
});
