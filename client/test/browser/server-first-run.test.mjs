// marlix-server from a fresh writable root, as a new user meets it and as the README's
// "Running on a real network" tells it: a deep link to the live network leads through sign-in
// and a new Rig to the live view of a network (olad as an Art-Net node with RDM responders),
// each refusal explained on the way; the back button moves between the views; the protocols
// screen counts what was found; the demo child starts, its client opens and leads back, it
// stops; the logs, the command log and the captures are where the README says. The server and chromium run in a network namespace of the test, olad in
// a second one linked to it, so all traffic stays there.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  clickButton,
  launchBrowser,
  linkNamespaces,
  makeNamespace,
  openPage,
  screenshot,
  startOlad,
  startServer,
  withShot,
} from './harness.mjs';

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

test('first run: sign in, create and open a Rig, reach the live network', async (t) => {
  const netns = makeNamespace(t, 'srv');
  if (!netns) return;
  const olaNetns = makeNamespace(t, 'ola');
  if (!olaNetns) return;
  linkNamespaces(t, netns, '10.93.0.1/24', olaNetns, '10.93.0.2/24');
  const ola = await startOlad(t, olaNetns);
  if (!ola) return;
  const server = await startServer(t, { netns });
  const browser = await launchBrowser(t, { netns });
  if (!browser) return;

  // What the API says before anything is set up, as the client will meet it.
  assert.equal(server.curl('GET', '/api/rigs').status, 403);
  assert.equal(server.curl('GET', '/api/server/settings').status, 503);

  const page = await openPage(browser, t, server.url('/client/network'));
  await withShot(page, 'server-first-run', async () => {
    // The deep link is kept; the step it needs is shown in its place.
    await page.waitForSelector('#sign-in-title', { timeout: 30000 });
    assert.equal(await page.evaluate(() => location.pathname), '/client/network');
    await screenshot(page, 'first-run-sign-in-1280x800-dark');
    await clickButton(page, 'Continue as guest');
    await page.waitForSelector('#rigs-title', { timeout: 15000 });
    assert.match(await text(page, '.view'), /Open a Rig to see the live network\./);
    assert.match(await text(page, '.view'), /No Rig yet/);
    assert.equal(await text(page, '[data-testid="session-user"]'), 'Guest');

    // A Rig with a bad universe list is refused in the form, not sent.
    await page.type('input[name="rig-name"]', 'Stage');
    await page.click('input[type="radio"][name="scope"][value="selected"]');
    await page.type('input[name="rig-universes"]', '1, 70000');
    await clickButton(page, 'Create and open');
    await page.waitForFunction(() => /outside/.test(document.querySelector('.note-error')?.textContent ?? ''), {
      timeout: 5000,
    });
    // olad's Art-Net port sits on a universe of its own numbering: take every universe.
    await page.click('input[type="radio"][name="scope"][value="all"]');
    await screenshot(page, 'first-run-new-rig-1280x800-dark');
    await clickButton(page, 'Create and open');

    // The Rig opens and the deep link's view appears: the live network of the namespace.
    await page.waitForSelector('.live-toolbar', { timeout: 60000 });
    await page.waitForFunction(() => document.querySelector('[data-testid="open-rig"]')?.textContent === 'Stage', {
      timeout: 30000,
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="runtime-state"]')?.textContent === 'Running', {
      timeout: 30000,
    });
    // olad's node and its six dummy RDM responders, the responders under the node's port.
    await page.waitForFunction(
      () => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= 7,
      { timeout: 90000, polling: 500 },
    );
    const node = await page.$('xpath/.//tr[contains(@class,"device-line")][.//td[contains(.,"10.93.0.2")]]');
    assert.ok(node, 'the Art-Net node at 10.93.0.2');
    assert.equal(await node.evaluate((row) => row.getAttribute('aria-level')), '1');
    assert.ok((await page.$$('tr.device-line[aria-level="3"]')).length >= 6, 'its RDM responders nested under it');
    assert.ok(await page.$('tr.port-line'));
    await screenshot(page, 'first-run-live-1280x800-dark');

    // What the server sees per protocol, and the namespace's interface it reached olad on.
    await page.click('nav a[href="/client/protocols"]');
    await page.waitForFunction(
      () => Number(document.querySelector('[data-protocol="rdm"] [data-stat="devices"]')?.textContent ?? '0') >= 6,
      { timeout: 30000, polling: 500 },
    );
    assert.ok(Number(await text(page, '[data-protocol="artnet"] [data-stat="devices"]')) >= 1);
    await page.waitForSelector('[data-testid="interfaces"] tr[data-interface]', { timeout: 15000 });
    await screenshot(page, 'first-run-protocols-1280x800-dark');
    await page.goBack();
    await page.waitForSelector('.live-toolbar', { timeout: 10000 });

    // Navigation and the back button.
    await page.click('nav a[href="/client/rigs"]');
    await page.waitForSelector('#rigs-title');
    assert.match(await text(page, '.view'), /Stage\s*is open/);
    await page.goBack();
    await page.waitForSelector('.live-toolbar', { timeout: 10000 });
    assert.equal(await page.evaluate(() => location.pathname), '/client/network');

    // A refusal of the server: a Rig cannot be created while one is open; the note says what
    // to do, and its button does it.
    const busy = server.curl('POST', '/api/rigs', { name: 'Other', scopeMode: 'all', selectedUniverses: [] });
    assert.equal(busy.status, 409);
    await page.click('nav a[href="/client/rigs"]');
    await clickButton(page, 'Stop');
    await page.waitForFunction(() => /No Rig open/.test(document.querySelector('[data-testid="runtime-state"]')?.textContent ?? ''), {
      timeout: 30000,
    });
    assert.ok(await page.$('xpath/.//button[normalize-space(.)="Open Stage"]'));
    // The demo beside the server: started, its own client opened, back, stopped.
    await page.click('nav a[href="/client/demo"]');
    await page.waitForSelector('[data-testid="demo-child-state"]', { timeout: 15000 });
    await clickButton(page, 'Start the demo');
    await page.waitForFunction(() => document.querySelector('[data-testid="demo-child-state"]')?.dataset.state === 'running', {
      timeout: 120000,
      polling: 500,
    });
    await screenshot(page, 'server-demo-running-1280x800-dark');
    const serverOrigin = await page.evaluate(() => location.origin);
    await page.click('[data-testid="open-demo"]');
    await page.waitForFunction((origin) => location.origin !== origin && location.pathname.startsWith('/client'), { timeout: 30000 }, serverOrigin);
    // The link back shows once the page has read the way back, and taken it out of the address.
    await page.waitForSelector('a.back-to-server', { timeout: 60000 });
    assert.equal(await page.evaluate(() => new URLSearchParams(location.search).has('from')), false, 'the way back is not left in the address');
    await page.waitForSelector('tr.device-line', { timeout: 90000 });
    await screenshot(page, 'server-demo-client-1280x800-dark');
    await page.click('a.back-to-server');
    await page.waitForFunction((origin) => location.origin === origin, { timeout: 30000 }, serverOrigin);
    await page.waitForSelector('[data-testid="demo-child-state"]', { timeout: 30000 });
    await clickButton(page, 'Stop the demo');
    await page.waitForFunction(() => document.querySelector('[data-testid="demo-child-state"]')?.dataset.state === 'stopped', {
      timeout: 60000,
      polling: 500,
    });

    // What the README says is where: the log of the session, the command log and the
    // captures of the protocols' traffic in the writable root's logs folder, the store in data.
    const logs = readdirSync(join(server.root, 'root', 'logs'));
    assert.ok(logs.some((name) => /^marlix-server-.+\.log$/.test(name)), logs.join(' '));
    assert.ok(logs.includes('commands.log'), logs.join(' '));
    assert.ok(logs.some((name) => name.endsWith('.pcap')), logs.join(' '));
    assert.ok(existsSync(join(server.root, 'root', 'data', 'keldra.db')));
    assert.ok(existsSync(join(server.root, 'root', 'demo')), 'the demo child keeps a root of its own');

    // The one failed load is the client asking whether this is the demo server: the server
    // program answers /api/server/state with 501.
    assert.deepEqual(page.problems.filter((p) => !/status of 501 .*\/api\/server\/state\)$/.test(p)), []);
  });
});
