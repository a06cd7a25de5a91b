// The device panel against marlix-server and olad's dummy RDM responders (as in the first-run
// test, the server and chromium in one namespace, olad in another): a label and a start
// address change of the moving light each end in "Succeeded" only when the responder holds
// the new value (read back with ola_rdm_get), identify goes on and off, and the dimmer, which
// refuses label SETs, shows the device's refusal instead of success.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  clickButton,
  launchBrowser,
  linkNamespaces,
  makeNamespace,
  openPage,
  openRigAsGuest,
  screenshot,
  startOlad,
  startServer,
  withShot,
} from './harness.mjs';

// Guest, a Rig over every universe, the live network with olad's node and six responders.
async function reachLiveNetwork(page) {
  await openRigAsGuest(page, 'Stage');
  await page.waitForSelector('.live-toolbar', { timeout: 60000 });
  await page.waitForFunction(
    () => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= 7,
    { timeout: 90000, polling: 500 },
  );
}

const row = (uid) => `xpath/.//tr[contains(@class,"device-line")][.//td[contains(.,"${uid}")]]`;

async function openDevice(page, uid) {
  const [line] = await page.$$(row(uid));
  assert.ok(line, `a row for ${uid}`);
  await line.click();
  await page.waitForFunction((u) => document.querySelector('.device-panel')?.textContent.includes(u), { timeout: 10000 }, uid);
  await page.waitForSelector('.device-panel [data-form="name"]', { timeout: 15000 });
}

// Waits until the last change of a form has its verdict; answers [phase, text].
async function verdictOf(page, form, timeout = 30000) {
  const selector = `.device-panel [data-form="${form}"] [data-testid="op-verdict"]`;
  await page.waitForFunction(
    (s) => {
      const phase = document.querySelector(s)?.dataset.phase;
      return phase && !['queued', 'sending', 'accepted'].includes(phase);
    },
    { timeout, polling: 100 },
    selector,
  );
  return page.$eval(selector, (e) => [e.dataset.phase, e.textContent]);
}

async function replaceText(page, selector, value) {
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type(selector, value);
}

test('device panel: label, start address and identify verified on olad responders', async (t) => {
  const netns = makeNamespace(t, 'dsrv');
  if (!netns) return;
  const olaNetns = makeNamespace(t, 'dola');
  if (!olaNetns) return;
  linkNamespaces(t, netns, '10.94.0.1/24', olaNetns, '10.94.0.2/24');
  const ola = await startOlad(t, olaNetns);
  if (!ola) return;
  await startServer(t, { netns }).then(async (server) => {
    const browser = await launchBrowser(t, { netns });
    if (!browser) return;
    const page = await openPage(browser, t, server.url('/client/network'));
    const rdmGet = (uid, pid) => ola.client(['ola_rdm_get', '-u', '1', '--uid', uid, pid]).stdout;
    await withShot(page, 'server-device-panel', async () => {
      await reachLiveNetwork(page);
      await openDevice(page, '7A70:FFFFFF02');
      assert.match(await page.evaluate(() => location.pathname), /^\/client\/devices\//);

      // Checks before sending: nothing goes out for a refused value.
      await replaceText(page, 'input[name="dmx-address"]', '513');
      await clickButton(page, 'Set address');
      await page.waitForSelector('[data-form="address"] .field-error');
      assert.equal(await page.$('[data-form="address"] [data-testid="op-verdict"]'), null);

      await replaceText(page, 'input[name="device-name"]', 'Stage left wash');
      await clickButton(page, 'Set name');
      // A second change to the same device waits for the first.
      await replaceText(page, 'input[name="dmx-address"]', '101');
      await clickButton(page, 'Set address');
      const [namePhase, nameText] = await verdictOf(page, 'name');
      assert.equal(namePhase, 'succeeded', nameText);
      assert.match(rdmGet('7a70:ffffff02', 'device_label'), /Stage left wash/);
      const [addressPhase, addressText] = await verdictOf(page, 'address');
      assert.equal(addressPhase, 'succeeded', addressText);
      assert.match(rdmGet('7a70:ffffff02', 'dmx_start_address'), /\b101\b/);
      await screenshot(page, 'device-panel-1280x800-dark');

      await clickButton(page, 'Identify is off: switch on');
      const [onPhase, onText] = await verdictOf(page, 'identify');
      assert.equal(onPhase, 'succeeded', onText);
      assert.match(rdmGet('7a70:ffffff02', 'identify_device'), /Identify State: true/);
      await page.waitForSelector('[data-form="identify"] button[aria-pressed="true"]', { timeout: 15000 });
      await clickButton(page, 'Identify is on: switch off');
      await page.waitForFunction(
        () => document.querySelector('[data-form="identify"] [data-testid="op-verdict"] .op-what')?.textContent === 'Identify off',
      );
      const [offPhase, offText] = await verdictOf(page, 'identify');
      assert.equal(offPhase, 'succeeded', offText);
      assert.match(rdmGet('7a70:ffffff02', 'identify_device'), /Identify State: false/);

      // The activity log of the device shows the changes just made, newest first.
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="activity"] li').length >= 2, {
        timeout: 15000,
      });

      // Identify for the whole chain of the node's port: each responder answers for itself.
      const [node] = await page.$$('xpath/.//tr[contains(@class,"device-line")][@aria-level="1"][.//td[contains(.,"10.94.0.2")]]');
      await node.click();
      await page.waitForSelector('[data-testid="group-identify"]', { timeout: 15000 });
      for (const [label, state] of [['Identify all 6 on', 'true'], ['Identify all 6 off', 'false']]) {
        await clickButton(page, label);
        await page.waitForFunction(() => document.querySelector('[data-testid="group-result"]')?.textContent === '6 succeeded', {
          timeout: 60000,
        });
        for (const uid of ['7a70:ffffff00', '7a70:ffffff03', '7a70:ffffff05'])
          assert.match(rdmGet(uid, 'identify_device'), new RegExp(`Identify State: ${state}`), uid);
      }
      await openDevice(page, '7A70:FFFFFF02');

      // The responder holds no files: asking for its list ends in the server's refusal as a
      // sentence with a way to try again, not in a spinner or an empty success.
      await clickButton(page, 'List files');
      await page.waitForSelector('[data-testid="rdm-files"] .note-error', { timeout: 60000 });
      assert.equal(await page.$('[data-testid="rdm-files"] table'), null);

      // The sensor responder's sensors, with their values, from the details the panel asks for.
      await openDevice(page, '7A70:FFFFFF04');
      await page.waitForSelector('[data-testid="sensors"] tr[data-sensor]', { timeout: 30000 });
      const sensors = await page.$$eval('[data-testid="sensors"] tr[data-sensor]', (rows) => rows.map((r) => r.textContent));
      assert.ok(sensors.length >= 1 && sensors.every((line) => /\d/.test(line)), JSON.stringify(sensors));

      // The dimmer refuses label SETs: the panel shows the refusal, never success.
      await openDevice(page, '7A70:FFFFFF01');
      await replaceText(page, 'input[name="device-name"]', 'Refused');
      await clickButton(page, 'Set name');
      const [refusedPhase, refusedText] = await verdictOf(page, 'name');
      assert.equal(refusedPhase, 'failed', refusedText);
      assert.doesNotMatch(refusedText, /Succeeded/);
      assert.match(refusedText, /UNSUPPORTED_COMMAND_CLASS|not|rejected|refused/i);
      assert.doesNotMatch(rdmGet('7a70:ffffff01', 'device_label'), /Refused/);
      await screenshot(page, 'device-panel-refused-1280x800-dark');
      await page.setViewport({ width: 1920, height: 1080 });
      await screenshot(page, 'device-panel-1920x1080-dark');
      await page.click('button.theme-switch');
      await screenshot(page, 'device-panel-1920x1080-light');
      await page.setViewport({ width: 1280, height: 800 });
      await screenshot(page, 'device-panel-1280x800-light');
      // A narrow window shows the panel alone; closing it brings the table back.
      await page.setViewport({ width: 800, height: 900 });
      assert.equal(await page.$eval('.view.live', (e) => getComputedStyle(e).display), 'none');
      await screenshot(page, 'device-panel-800x900-light');
      await page.click('.device-panel .panel-head button');
      await page.waitForFunction(() => location.pathname === '/client/network');
      await page.waitForSelector('tr.device-line');
      assert.equal(await page.$('.device-panel'), null);
    });
  });
});
