// The demo venue, organised: a group is made, given two devices from the live table's
// selection, renamed and recoloured, and is still there after a reload; then the Rig is
// stopped and Rigs are created, edited and deleted after a confirmation, each refusal of the
// server shown as a sentence.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickButton, launchBrowser, openPage, screenshot, startDemo, waitForText, withShot } from './harness.mjs';

const groupItem = (name) => `xpath/.//li[contains(@class,"group")][.//button[contains(@class,"group-name")][normalize-space(.)="${name}"]]`;

async function groupStatus(page, name) {
  const [item] = await page.$$(groupItem(name));
  return item ? item.$eval('[data-testid="group-status"]', (e) => e.textContent) : null;
}

async function waitForGroupStatus(page, name, pattern) {
  await page.waitForFunction(
    (xpath, source) => {
      const item = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      const status = item?.querySelector('[data-testid="group-status"]')?.textContent ?? '';
      return new RegExp(source).test(status);
    },
    { timeout: 15000, polling: 200 },
    groupItem(name).slice('xpath/'.length),
    pattern.source,
  );
}

async function openGroups(page) {
  await page.waitForSelector('[data-testid="groups"] > summary', { timeout: 30000 });
  const open = await page.$eval('[data-testid="groups"]', (e) => e.open);
  if (!open) await page.click('[data-testid="groups"] > summary');
}

// RDM responders: each is kept by the group under its UID.
async function selectDevice(page, index) {
  const rows = await page.$$('tr.device-line.state-connected[aria-level="3"]');
  const row = rows[index];
  const id = await row.evaluate((e) => e.dataset.id);
  await row.click();
  await page.waitForFunction((want) => location.pathname.endsWith(encodeURIComponent(want)), { timeout: 10000 }, id);
  return { id, name: await row.$eval('.device-name', (e) => e.textContent) };
}

// The group's button for the selected device ("Add <its name>").
async function addSelected(page, group) {
  const [button] = await page.$$(`${groupItem(group)}//div[contains(@class,"group-line")]//button[starts-with(normalize-space(.),"Add ")]`);
  assert.ok(button, 'an Add button for the selected device');
  await button.click();
}

test('groups of the demo venue: create, fill from the selection, rename, colour, keep, delete', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/network'));
  await withShot(page, 'demo-groups', async () => {
    await page.waitForSelector('tr.device-line.state-connected[aria-level="3"]', { timeout: 30000 });
    await openGroups(page);

    // A colour the server would refuse never leaves the form: only a picker is offered, so the
    // server's own check is what a hand-made request meets.
    assert.equal(demo.curl('POST', '/api/network/groups', { name: 'Bad', color: 'red' }).status, 400);

    await page.type('input[name="group-name"]', 'Truss <b>left</b>');
    await page.$eval('input[name="group-colour"]', (input) => {
      input.value = '#3366cc';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await clickButton(page, 'Create group');
    await page.waitForSelector(groupItem('Truss <b>left</b>'), { timeout: 15000 });
    assert.equal(await groupStatus(page, 'Truss <b>left</b>'), 'No devices yet');
    // Text stays text: no element was made from the name.
    assert.equal(await page.$$eval('.groups b', (list) => list.length), 0);

    // Two devices join through the table's selection; the status counts them online.
    const first = await selectDevice(page, 0);
    await addSelected(page, 'Truss <b>left</b>');
    await waitForGroupStatus(page, 'Truss <b>left</b>', /^1 of 1 online$/);
    const second = await selectDevice(page, 1);
    await addSelected(page, 'Truss <b>left</b>');
    await waitForGroupStatus(page, 'Truss <b>left</b>', /^2 of 2 online$/);
    await screenshot(page, 'demo-groups-1280x800-dark');

    // Rename, as the details of the group offer it.
    const [nameButton] = await page.$$(`${groupItem('Truss <b>left</b>')}//button[contains(@class,"group-name")]`);
    await nameButton.click();
    await clickButton(page, 'Rename', groupItem('Truss <b>left</b>').slice('xpath/.'.length));
    const rename = await page.waitForSelector('input[aria-label^="New name of"]');
    await rename.click({ clickCount: 3 });
    await rename.type('Truss L');
    await clickButton(page, 'Save name');
    await page.waitForSelector(groupItem('Truss L'), { timeout: 15000 });

    // After a reload the group, its name, colour and members come back from the server.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('tr.device-line.state-connected', { timeout: 30000 });
    await openGroups(page);
    await page.waitForSelector(groupItem('Truss L'), { timeout: 15000 });
    await waitForGroupStatus(page, 'Truss L', /^2 of 2 online$/);
    const [item] = await page.$$(groupItem('Truss L'));
    assert.match(await item.$eval('.group-swatch', (e) => e.getAttribute('style') ?? ''), /#3366cc/i);
    const [toggle] = await item.$$('button.group-name');
    await toggle.click();
    // Names of demo devices change as their labels are read, so the members are compared by id.
    const members = await item.$$eval('.group-members li', (list) => list.map((li) => li.dataset.deviceId));
    assert.deepEqual(members.sort(), [first.id, second.id].sort());
    await page.setViewport({ width: 1920, height: 1080 });
    await clickButton(page, 'Light theme');
    await screenshot(page, 'demo-groups-1920x1080-light');
    await page.setViewport({ width: 1280, height: 800 });

    // One member leaves; the group goes only after the confirmation.
    await clickButton(page, 'Remove', `//ul[contains(@class,"group-members")]/li[@data-device-id="${first.id}"]`);
    await waitForGroupStatus(page, 'Truss L', /^1 of 1 online$/);
    await clickButton(page, 'Delete group', groupItem('Truss L').slice('xpath/.'.length));
    await clickButton(page, 'Cancel', groupItem('Truss L').slice('xpath/.'.length));
    assert.ok((await page.$$(groupItem('Truss L'))).length === 1);
    await clickButton(page, 'Delete group', groupItem('Truss L').slice('xpath/.'.length));
    await clickButton(page, 'Delete Truss L');
    await page.waitForFunction((xpath) => !document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue, { timeout: 15000 }, groupItem('Truss L').slice('xpath/'.length));
    assert.deepEqual(page.problems, []);
  });
});

test('Rigs of the demo: backup refused to a guest, then create, edit, delete with confirmation', async (t) => {
  const demo = await startDemo(t);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, demo.url('/client/rigs'));
  await withShot(page, 'demo-rigs', async () => {
    await page.waitForSelector('#rigs-title', { timeout: 30000 });
    // The backup is the signed-in user's: the guest hears why not.
    await page.waitForSelector('xpath/.//button[normalize-space(.)="Download backup"]', { timeout: 30000 });
    await clickButton(page, 'Download backup');
    await waitForText(page, '.rig-backup', (text) => /Sign in and open this Rig to back it up\./.test(text), 10000);

    // Rigs change only while none runs.
    await clickButton(page, 'Stop');
    await page.waitForSelector('input[name="rig-name"]', { timeout: 30000 });
    const created = demo.curl('POST', '/api/rigs', { name: 'Balcony', scopeMode: 'all', selectedUniverses: [] });
    assert.equal(created.status, 201);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('xpath/.//button[normalize-space(.)="Edit Balcony"]', { timeout: 30000 });

    // Edit: a bad universe list is refused in the form; a good one is saved and shown.
    await clickButton(page, 'Edit Balcony');
    const form = 'form[aria-label="Edit Balcony"]';
    await page.waitForSelector(form);
    await page.click(`${form} input[name="edit-rig-name"]`, { clickCount: 3 });
    await page.type(`${form} input[name="edit-rig-name"]`, 'Balcony rail');
    const [selected] = await page.$$(`${form} input[type="radio"]`).then((radios) => radios.slice(1));
    await selected.click();
    await page.type(`${form} input[name="edit-rig-universes"]`, '3, 70000');
    await clickButton(page, 'Save');
    await waitForText(page, `${form} .note-error`, (text) => /outside/.test(text), 5000);
    await page.click(`${form} input[name="edit-rig-universes"]`, { clickCount: 3 });
    await page.type(`${form} input[name="edit-rig-universes"]`, '3-5, 9');
    await clickButton(page, 'Save');
    await page.waitForSelector('xpath/.//tr[td[normalize-space(.)="Balcony rail"]][td[normalize-space(.)="3-5, 9"]]', { timeout: 15000 });
    const stored = JSON.parse(demo.curl('GET', '/api/rigs').body).find((rig) => rig.name === 'Balcony rail');
    assert.deepEqual([stored.scopeMode, stored.selectedUniverses], ['selected', [3, 4, 5, 9]]);
    await screenshot(page, 'demo-rigs-1280x800-dark');
    await page.setViewport({ width: 1920, height: 1080 });
    await clickButton(page, 'Light theme');
    await screenshot(page, 'demo-rigs-1920x1080-light');

    // A second Rig of the same name is the server's to refuse; the form shows its sentence.
    await clickButton(page, 'Edit Demo Venue');
    const other = 'form[aria-label="Edit Demo Venue"]';
    await page.waitForSelector(other);
    await page.click(`${other} input[name="edit-rig-name"]`, { clickCount: 3 });
    await page.type(`${other} input[name="edit-rig-name"]`, 'Balcony rail');
    await clickButton(page, 'Save', `//form[@aria-label="Edit Demo Venue"]`);
    await page.waitForSelector(`${other} .note-error`, { timeout: 10000 });
    await clickButton(page, 'Cancel', `//form[@aria-label="Edit Demo Venue"]`);

    // Delete asks first; Cancel keeps the Rig.
    await clickButton(page, 'Delete Balcony rail');
    await clickButton(page, 'Cancel', '//div[@role="alertdialog"]');
    assert.equal(JSON.parse(demo.curl('GET', '/api/rigs').body).length, 2);
    await clickButton(page, 'Delete Balcony rail');
    await clickButton(page, 'Yes, delete Balcony rail');
    await page.waitForFunction(() => !/Balcony rail/.test(document.querySelector('.rig-list')?.textContent ?? ''), { timeout: 15000 });
    assert.deepEqual(JSON.parse(demo.curl('GET', '/api/rigs').body).map((rig) => rig.name), ['Demo Venue']);
  });
});
