// The DMX monitor against marlix-server and olad (the server and chromium in one namespace of
// the test, olad in a second one linked to it): olad sends E1.31 on universe 3; the universe
// is watched in the monitor (the server joins its multicast group for it), and each level
// `ola_set_dmx` sets appears in the universe's grid within 2 s; olad's address is listed as
// the universe's sender, with the priority olad sends at (E1.31's default, 100) and its source
// name (the host's name before "-OLA Server"). Then a second sender at a higher priority
// joins the universe: the levels follow it, and it is the one marked as the highest.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { clickButton, launchBrowser, linkNamespaces, makeNamespace, openPage, openRigAsGuest, screenshot, startOlad, startServer, waitForText, withShot } from './harness.mjs';

const universe = 3;
const key = `sacn:${universe}`;

// An E1.31 data packet sender written from the standard's layout (python3, in `netns`, from
// `from`): `slots` levels at `priority` under `name`, ten packets a second until the test ends.
function startSacnSender(t, netns, { from, priority, name, slots }) {
  const script = `
import socket, struct, sys, time
source, universe, priority, name, slots = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode(), bytes(int(v) for v in sys.argv[5].split(','))
length = 126 + len(slots)
group = '239.255.%d.%d' % (universe >> 8, universe & 0xFF)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
sequence = 0
while True:
    sequence = (sequence + 1) & 0xFF
    packet = struct.pack('>HH12sHI16s', 0x10, 0, b'ASC-E1.17\\0\\0\\0', 0x7000 | (length - 16), 4, bytes(range(0x40, 0x50)))
    packet += struct.pack('>HI64sBHBBH', 0x7000 | (length - 38), 2, name, priority, 0, sequence, 0, universe)
    packet += struct.pack('>HBBHHHB', 0x7000 | (length - 115), 2, 0xA1, 0, 1, len(slots) + 1, 0) + slots
    s.sendto(packet, (group, 5568))
    time.sleep(0.1)
`;
  const child = spawn('ip', ['netns', 'exec', netns, 'python3', '-c', script, from, String(universe), String(priority), name, slots.join(',')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  t.after(() => child.kill('SIGKILL'));
  return { errors: () => errors, stop: () => child.kill('SIGKILL') };
}

// Another address on the namespace's link that carries `beside`.
function addAddress(netns, beside, address) {
  const shown = spawnSync('ip', ['-n', netns, '-o', '-4', 'addr', 'show'], { encoding: 'utf8' }).stdout;
  const line = shown.split('\n').find((l) => l.includes(` ${beside}/`));
  assert.ok(line, `no link with ${beside} in ${netns}: ${shown}`);
  const device = line.trim().split(/\s+/)[1];
  const result = spawnSync('ip', ['-n', netns, 'addr', 'add', address, 'dev', device], { encoding: 'utf8' });
  assert.equal(result.status, 0, `ip addr add ${address}: ${result.stderr}`);
}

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

    // A backup console at priority 150: the server's port takes its levels instead of olad's,
    // and both are listed, the backup marked as the highest.
    addAddress(olaNetns, '10.95.0.2', '10.95.0.3/24');
    const backup = startSacnSender(t, olaNetns, { from: '10.95.0.3', priority: 150, name: 'Backup desk', slots: [42, 42, 42, 42] });
    const card = `[data-universe="${key}"]`;
    await waitForText(page, `${card} [data-sender="10.95.0.3"]`, (text) => text === 'sACN sender 10.95.0.3 · priority 150 (highest) · “Backup desk”', 10000).catch((error) => {
      throw new Error(`${error.message}; the sender said: ${backup.errors()}`);
    });
    assert.match(await page.$eval(`${card} [data-sender="10.95.0.2"]`, (e) => e.textContent), /^sACN sender 10\.95\.0\.2 · priority 100 · “[^”]*OLA Server”$/);
    assert.deepEqual(await page.$$eval(`${card} li.dmx-sender-highest`, (list) => list.map((e) => e.dataset.sender)), ['10.95.0.3']);
    await page.waitForFunction((selector) => [...document.querySelectorAll(selector)].slice(0, 4).every((c) => c.textContent === '42'), { timeout: 5000, polling: 100 }, `[data-grid="${key}"] .dmx-cell`);
    const row = `[data-universe-row="${key}"]`;
    await waitForText(page, row, (text) => text.includes('from 2 senders'), 5000);
    assert.equal(await page.$eval(`${row} [data-sender="10.95.0.3"]`, (e) => e.textContent), '10.95.0.3 · priority 150 (highest) · “Backup desk”');
    await screenshot(page, 'server-dmx-monitor-two-senders-1280x800-dark');
    await page.setViewport({ width: 1920, height: 1080 });
    await page.click('button.theme-switch');
    await screenshot(page, 'server-dmx-monitor-two-senders-1920x1080-light');

    // The backup stops: it stays listed while olad keeps the universe heard, but as not heard
    // for a while, and nobody is marked the highest any more.
    backup.stop();
    await waitForText(page, `${card} [data-sender="10.95.0.3"]`, (text) => /^sACN sender 10\.95\.0\.3 · priority 150 · “Backup desk” · not heard for \d+ s$/.test(text), 10000);
    assert.deepEqual(await page.$$eval(`${card} li.dmx-sender-highest`, (list) => list.length), 0);
    await screenshot(page, 'server-dmx-monitor-backup-stopped-1920x1080-light');
    assert.deepEqual(page.problems.filter((p) => !/status of 501 .*\/api\/server\/state\)$/.test(p)), []);
  });
});
