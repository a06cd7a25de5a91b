// Disabling a network interface against marlix-server and olad (the server and chromium in one
// namespace of the test, olad in a second one linked to it): once the link to olad is disabled
// in the Protocols view, the server sends nothing more over it and olad's node and responders
// go offline; enabled again, the server talks over it again and they come back online.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { clickButton, launchBrowser, linkNamespaces, makeNamespace, openPage, openRigAsGuest, screenshot, startOlad, startServer, waitForText, withShot } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const serverAddress = '10.96.0.1';
const oladDevices = 7; // the Art-Net node and its six RDM responders

// Packets the server's end of the link has sent, from the kernel's counters.
function sentPackets(netns, link) {
  const read = spawnSync('ip', ['-n', netns, '-s', '-j', 'link', 'show', 'dev', link], { encoding: 'utf8' });
  assert.equal(read.status, 0, read.stderr);
  return JSON.parse(read.stdout)[0].stats64.tx.packets;
}

async function packetsWithin(netns, link, ms) {
  const before = sentPackets(netns, link);
  await sleep(ms);
  return sentPackets(netns, link) - before;
}

const onlineAtLeast = (page, n, timeout) =>
  page.waitForFunction((want) => Number.parseInt(document.querySelector('[data-count="connected"]')?.textContent ?? '0', 10) >= want, { timeout, polling: 250 }, n);

async function openView(page, href, selector) {
  await page.click(`nav a[href="${href}"]`);
  await page.waitForSelector(selector, { timeout: 15000 });
}

async function switchInterface(page, enable) {
  await openView(page, '/client/protocols', '[data-testid="interfaces"]');
  const line = `xpath/.//tr[@data-interface][.//td[contains(.,"${serverAddress}")]]`;
  const [row] = await page.$$(line);
  assert.ok(row, `an interface line with ${serverAddress}`);
  const name = await row.evaluate((r) => r.dataset.interface);
  const scope = `//tr[@data-interface="${name}"]`;
  if (enable) await clickButton(page, 'Enable', scope);
  else {
    await clickButton(page, 'Disable', scope);
    await clickButton(page, `Disable ${name}`, scope);
  }
  await waitForText(page, `tr[data-interface="${name}"] [data-testid="interface-state"]`, enable ? (text) => text === 'Enabled' : (text) => text === 'Disabled', 15000);
  return name;
}

test('a disabled interface carries nothing and its devices go offline; enabled again, they come back', async (t) => {
  const netns = makeNamespace(t, 'ifsrv');
  if (!netns) return;
  const olaNetns = makeNamespace(t, 'ifola');
  if (!olaNetns) return;
  linkNamespaces(t, netns, `${serverAddress}/24`, olaNetns, '10.96.0.2/24');
  // No IPv6 on the test's links: the kernel's own router solicitations stay out of the count.
  spawnSync('ip', ['netns', 'exec', netns, 'sysctl', '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1']);
  const ola = await startOlad(t, olaNetns);
  if (!ola) return;
  const server = await startServer(t, { netns });
  const browser = await launchBrowser(t, { netns });
  if (!browser) return;
  const page = await openPage(browser, t, server.url('/client/network'), { width: 1280, height: 800 });
  const online = () => page.$eval('[data-count="connected"]', (e) => Number.parseInt(e.textContent, 10));
  await withShot(page, 'server-interface-disable', async () => {
    await openRigAsGuest(page, 'Stage');
    await page.waitForSelector('.live-toolbar', { timeout: 60000 });
    await onlineAtLeast(page, oladDevices, 90000);

    const name = await switchInterface(page, false);
    // The server's traffic on the link: a steady stream while enabled, none once disabled
    // (what was already queued is let through first).
    await sleep(1000);
    const whileDisabled = await packetsWithin(netns, name, 5000);
    await openView(page, '/client/network', '.live-toolbar');
    const disabledAt = Date.now();
    await page.waitForFunction(() => document.querySelector('[data-count="connected"]')?.textContent === '0 online', { timeout: 60000, polling: 250 });
    const offlineAfter = Date.now() - disabledAt;
    assert.equal(await page.$eval('[data-count="offline"]', (e) => Number.parseInt(e.textContent, 10)) >= oladDevices, true);
    await screenshot(page, 'server-interface-disabled-1280x800-dark');

    await switchInterface(page, true);
    const enabledAt = Date.now();
    const whileEnabled = await packetsWithin(netns, name, 5000);
    await openView(page, '/client/network', '.live-toolbar');
    await onlineAtLeast(page, oladDevices, 60000);
    console.log(
      `${name}: ${whileDisabled} packets sent in 5 s while disabled, ${whileEnabled} while enabled; ` +
        `olad's devices offline ${offlineAfter} ms after the disable, online ${Date.now() - enabledAt} ms after the enable (${await online()} online)`,
    );
    // An answer of the kernel to olad's ARP at most.
    assert.ok(whileDisabled <= 2, `${whileDisabled} packets went out over the disabled ${name}`);
    assert.ok(whileEnabled > 10, `only ${whileEnabled} packets went out over the enabled ${name}`);
    assert.deepEqual(page.problems.filter((p) => !/status of 501 .*\/api\/server\/state\)$/.test(p)), []);
  });
});
