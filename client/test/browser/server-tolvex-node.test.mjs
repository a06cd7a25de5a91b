// The device panel against marlix-server and the python3 stand-in Tolvex node of the Tolvex
// tests (lib/Tolvex/tolvex/tests/fake_node.py), which keeps what is posted to it. The node is
// found as the server finds a real one: an Art-Net node with the family's ESTA code answers
// ArtPoll, and its address serves the node's pages on port 80 (both in a namespace of their
// own, the server and chromium in another). Through the panel: a settings change, a DMX port,
// a cue edit and a cue run each end in "Succeeded" only once the node holds the value, and a
// firmware upload runs with its progress to the node's confirmation.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { clickButton, launchBrowser, linkNamespaces, makeNamespace, openPage, openRigAsGuest, screenshot, startServer, withShot } from './harness.mjs';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const fakeNode = join(source, 'lib', 'Tolvex', 'tolvex', 'tests', 'fake_node.py');
const artNetNode = join(source, 'test', 'support', 'peers', 'artnet_node.py');
const nodeIp = '10.95.0.2';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The node's pages, in the shapes nodes send them.
const envelope = (data) => JSON.stringify({ code: 200, data });
const pages = {
  'index.json': envelope({ FirmwareVer: '1.4.2', BootVer: '1.0.1', WebVer: '3.0', MACAddress: '02:00:00:00:95:02', RDMUID: '22a6:00009502', OnTime: '0d 00:01:00' }),
  'Setting.json': envelope({ DeviceName: 'Truss node', DeviceType: 'TOLVEX Tenner', DeviceID: 12, DisplayTimeout: 3, DisplayBrightness: 7, LEDBrightness: 2, HomeScreenMode: 0, GlobalRDMmode: 1, UniverseMode: 1, startupmode: 1 }),
  'IP.json': envelope({ addressmode: 3, ipaddress: nodeIp, netmask: '255.255.255.0', gateway: '' }),
  'DMXPorts.json': envelope([
    { ptLabel: 'Port A', ptUniverse: 1, ptMode: 2, ptProtocol: 0, ptMergeMode: 0, ptSendValue: 0 },
    { ptLabel: 'Port B', ptUniverse: 2, ptMode: 2, ptProtocol: 0, ptMergeMode: 0, ptSendValue: 0 },
  ]),
  'Cues.json': envelope([
    { Name: 'Preset', fadeTime: 10, holdTime: 0, linkCue: 0 },
    { Name: 'Walk-in', fadeTime: 30, holdTime: 5, linkCue: 0 },
  ]),
  'CuesSetting.json': JSON.stringify({ CuesResendEth: 0, CuesFadeOffTime: 15, CuesResendPri: 100 }),
  'CuesStatus.json': envelope({ CueRunningName: 'Preset' }),
  'UserPresets.json': envelope([{ Owner: 1, name: 'Matinee' }]),
  'Identify.json': envelope({ IdentifyStatus: 0 }),
  'NetPortsSet.json': envelope([
    { ptNetPortActive: 1, ptNetPortName: 'Uplink', ptNetPortRate: 3, ptNetPortDuplex: 1, ptNetVlanTag: 6, ptNetPseSupply: 0, ptNetPseMode: 0, ptNetPseMaxWatt: 0 },
    { ptNetPortActive: 1, ptNetPortName: 'Port 2', ptNetPortRate: 0, ptNetPortDuplex: 1, ptNetVlanTag: 0, ptNetPseSupply: 1, ptNetPseMode: 1, ptNetPseMaxWatt: 30 },
  ]),
};

// A program in `netns` until the test ends; its output, and a wait for a line of it.
function runIn(t, netns, argv) {
  const child = spawn('ip', ['netns', 'exec', netns, ...argv], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let exited = false;
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  child.on('exit', () => (exited = true));
  t.after(async () => {
    if (!exited) child.kill('SIGTERM');
    for (let i = 0; i < 50 && !exited; i++) await sleep(100);
    if (!exited) child.kill('SIGKILL');
  });
  return {
    output: () => output,
    async waitFor(text, limitMs = 10000) {
      const end = Date.now() + limitMs;
      while (!output.includes(text)) {
        if (exited || Date.now() > end) throw new Error(`${argv[1]} did not print "${text}":\n${output}`);
        await sleep(50);
      }
    },
  };
}

async function verdictOf(page, form, timeout = 30000) {
  const selector = `.device-panel [data-form="${form}"] [data-testid="op-verdict"]`;
  await page.waitForFunction(
    (s) => {
      const phase = [...document.querySelectorAll(s)].pop()?.dataset.phase;
      return phase && !['queued', 'sending', 'accepted'].includes(phase);
    },
    { timeout, polling: 100 },
    selector,
  );
  return page.$$eval(selector, (list) => [list.at(-1).dataset.phase, list.at(-1).textContent]);
}

async function replaceText(page, selector, value) {
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type(selector, value);
}

test('device panel against the stand-in Tolvex node: settings, DMX port, cues and a firmware upload, each verified', async (t) => {
  if (!existsSync(fakeNode) || !existsSync(artNetNode)) return t.skip('the stand-in node scripts are not in this checkout');
  const netns = makeNamespace(t, 'tsrv');
  if (!netns) return;
  const nodeNetns = makeNamespace(t, 'tnode');
  if (!nodeNetns) return;
  linkNamespaces(t, netns, '10.95.0.1/24', nodeNetns, `${nodeIp}/24`);
  const dir = mkdtempSync(join(tmpdir(), 'mx-client-tolvex-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const [name, body] of Object.entries(pages)) writeFileSync(join(dir, name), body);
  const requests = join(dir, 'requests.log');
  const posts = () =>
    (existsSync(requests) ? readFileSync(requests, 'utf8') : '')
      .split('\n')
      .filter((line) => line.trim() !== '')
      .map((line) => JSON.parse(line))
      .filter((entry) => entry.method === 'POST');
  const node = runIn(t, nodeNetns, ['python3', '-u', fakeNode, '--log', requests, '--address', nodeIp, '--port', '80', '--pages', dir, '--keep-posts', '--version-after-upload', '1.5.0']);
  await node.waitFor('fake_node listening');
  const artNet = runIn(t, nodeNetns, ['python3', '-u', artNetNode, '--ip', nodeIp, '--esta', '0x22A6', '--short-name', 'Truss node', '--mac', '02:00:00:00:95:02']);
  await artNet.waitFor('"ready"');

  const server = await startServer(t, { netns });
  const browser = await launchBrowser(t, { netns });
  if (!browser) return;
  const page = await openPage(browser, t, server.url('/client/network'), { width: 1920, height: 1080 });
  await withShot(page, 'server-tolvex-node', async () => {
    await openRigAsGuest(page, 'Truss');
    await page.waitForSelector('tr.device-line .badge-tolvex', { timeout: 90000 });
    const [line] = await page.$$('xpath/.//tr[contains(@class,"device-line")][.//span[contains(@class,"badge-tolvex")]]');
    await line.click();
    const brightness = '[data-form="tolvex-settings"] input[name="tolvex-displayBrightness"]';
    await page.waitForFunction((s) => document.querySelector(s)?.value === '7', { timeout: 60000 }, brightness);

    // A settings change: sent as the node's own form field, "Succeeded" once read back.
    await replaceText(page, brightness, '3');
    await clickButton(page, 'Save settings');
    const [settingsPhase, settingsText] = await verdictOf(page, 'tolvex-settings');
    assert.equal(settingsPhase, 'succeeded', settingsText);
    const saved = posts().find((p) => p.path === '/save_setting');
    assert.ok(saved, JSON.stringify(posts()));
    assert.deepEqual(saved.form.find(([k]) => k === 'DisplayBrightness'), ['DisplayBrightness', '3']);
    await page.waitForFunction((s) => document.querySelector(s)?.value === '3', { timeout: 20000 }, brightness);

    // One DMX port: the node is sent that port only, by its number.
    await page.waitForSelector('[data-form="tolvex-dmx-ports"] input[name="dmx-port-2-label"]', { timeout: 30000 });
    await replaceText(page, 'input[name="dmx-port-2-label"]', 'Truss');
    await clickButton(page, 'Save port 2', '//*[@data-form="tolvex-dmx-ports"]');
    const [portPhase, portText] = await verdictOf(page, 'tolvex-dmx-ports');
    assert.equal(portPhase, 'succeeded', portText);
    const port = posts().find((p) => p.path === '/save_dmx_port');
    assert.deepEqual(port.form.find(([k]) => k === 'idx'), ['idx', '2']);
    assert.deepEqual(port.form.find(([k]) => k === 'ptLabel'), ['ptLabel', 'Truss']);

    // A switch port: every port goes to the node whole, by its number, and is read back.
    await page.waitForSelector('input[name="net-port-2-ptNetPortName"]', { timeout: 30000 });
    await replaceText(page, 'input[name="net-port-2-ptNetPortName"]', 'Truss feed');
    await page.select('select[name="net-port-2-ptNetVlanTag"]', '2');
    await clickButton(page, 'Save port 2', '//*[@data-form="tolvex-network-ports"]');
    const [switchPhase, switchText] = await verdictOf(page, 'tolvex-network-ports');
    assert.equal(switchPhase, 'succeeded', switchText);
    const switchPosts = posts().filter((p) => p.path === '/save_network_port');
    assert.deepEqual(switchPosts.map((p) => p.form.find(([k]) => k === 'idx')[1]).sort(), ['1', '2']);
    const second = switchPosts.find((p) => p.form.some(([k, v]) => k === 'idx' && v === '2'));
    assert.deepEqual(second.form.find(([k]) => k === 'ptNetPortName'), ['ptNetPortName', 'Truss feed']);
    assert.deepEqual(second.form.find(([k]) => k === 'ptNetVlanTag'), ['ptNetVlanTag', '2']);
    await page.$eval('[data-form="tolvex-network-ports"]', (e) => e.scrollIntoView());
    await screenshot(page, 'tolvex-node-switch-1920x1080-dark');
    await page.setViewport({ width: 1280, height: 800 });
    await page.click('button.theme-switch');
    await page.$eval('[data-form="tolvex-dmx-ports"]', (e) => e.scrollIntoView());
    await screenshot(page, 'tolvex-node-ports-1280x800-light');
    await page.click('button.theme-switch');
    await page.setViewport({ width: 1920, height: 1080 });

    // A cue renamed (verified against the node's cue list), then run.
    await page.waitForSelector('input[name="cue-2-name"]', { timeout: 30000 });
    await replaceText(page, 'input[name="cue-2-name"]', 'Walk-out');
    await clickButton(page, 'Save', '//tr[@data-cue="2"]');
    const [cuePhase, cueText] = await verdictOf(page, 'tolvex-cues');
    assert.equal(cuePhase, 'succeeded', cueText);
    assert.match(cueText, /Cue 2: Walk-out/);
    assert.ok(posts().some((p) => p.path === '/edit_cues' && p.form.some(([k, v]) => k === 'Name' && v === 'Walk-out')));
    await clickButton(page, 'Run', '//tr[@data-cue="1"]');
    await page.waitForFunction(() => /Run cue 1/.test([...document.querySelectorAll('[data-form="tolvex-cues"] [data-testid="op-verdict"]')].pop()?.textContent ?? ''));
    const [runPhase, runText] = await verdictOf(page, 'tolvex-cues');
    assert.equal(runPhase, 'succeeded', runText);
    assert.ok(posts().some((p) => p.path === '/run_cues'));
    await page.$eval('[data-form="tolvex-cues"]', (e) => e.scrollIntoView());
    await screenshot(page, 'tolvex-node-cues-1920x1080-dark');

    // A user preset, loaded only after the confirmation naming the node, without its IP.
    const presetsBefore = posts().length;
    await clickButton(page, 'Load…', '//tr[@data-preset="1"]');
    await page.waitForSelector('[data-testid="confirm"]');
    assert.equal(posts().length, presetsBefore, 'nothing is sent before the confirmation');
    assert.match(await page.$eval('[data-testid="confirm"]', (e) => e.textContent), /Load user preset 1 on .*IP settings stay/);
    await clickButton(page, 'Load preset 1');
    const [presetPhase, presetText] = await verdictOf(page, 'tolvex-presets');
    assert.equal(presetPhase, 'succeeded', presetText);
    assert.match(presetText, /Load user preset 1/);

    // A firmware image: the bytes' progress, then the node's own confirmation.
    const image = join(dir, 'node-1.5.0.bin');
    writeFileSync(image, Buffer.alloc(192 * 1024, 0x3c));
    await (await page.$('input[name="upload-firmware"]')).uploadFile(image);
    await clickButton(page, 'Upload firmware…');
    const name = await page.$eval('#device-title', (e) => e.textContent);
    await clickButton(page, `Upload to ${name}`);
    await page.waitForFunction(
      () => {
        const p = document.querySelector('[data-form="upload-firmware"] progress');
        return p && p.value === p.max;
      },
      { timeout: 30000 },
    );
    await page.waitForSelector('[data-testid="upload-ops"] [data-testid="op-verdict"]', { timeout: 30000 });
    await page.$eval('[data-form="upload-firmware"]', (e) => e.scrollIntoView());
    await screenshot(page, 'tolvex-node-upload-1920x1080-dark');
    const upload = posts().find((p) => p.path === '/upload.cgi');
    assert.ok(upload, 'the node received the image');
    assert.equal(upload.parts[0].size, 192 * 1024);
    const uploadVerdict = '[data-testid="upload-ops"] [data-testid="op-verdict"]';
    await page.waitForFunction(
      (s) => !['queued', 'sending', 'accepted'].includes(document.querySelector(s)?.dataset.phase ?? 'sending'),
      { timeout: 150000, polling: 500 },
      uploadVerdict,
    );
    const [uploadPhase, uploadText] = await page.$eval(uploadVerdict, (e) => [e.dataset.phase, e.textContent]);
    assert.equal(uploadPhase, 'succeeded', uploadText);
    await screenshot(page, 'tolvex-node-upload-done-1920x1080-dark');
    assert.deepEqual(page.problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
