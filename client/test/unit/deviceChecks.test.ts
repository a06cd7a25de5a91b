import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkIpConfig, checkName, checkPersonality, checkStartAddress, checkUniverse, nameLimit } from '../../src/device/checks';

test('start addresses: whole numbers 1 to 512 only; a footprint past 512 is warned', () => {
  const cases: [string, number | null, number | 'refused', number][] = [
    ['1', null, 1, 0],
    ['512', null, 512, 0],
    [' 17 ', null, 17, 0],
    ['0', null, 'refused', 0],
    ['513', null, 'refused', 0],
    ['1.5', null, 'refused', 0],
    ['', null, 'refused', 0],
    ['12a', null, 'refused', 0],
    ['-3', null, 'refused', 0],
    ['1e2', null, 'refused', 0],
    ['505', 8, 505, 0],
    ['506', 8, 506, 1],
  ];
  for (const [text, footprint, expected, warnings] of cases) {
    const result = checkStartAddress(text, footprint);
    if (expected === 'refused') assert.equal(result.ok, false, JSON.stringify(text));
    else {
      assert.ok(result.ok, JSON.stringify(text));
      assert.equal(result.value, expected);
      assert.equal(result.warnings.length, warnings, text);
    }
  }
});

test('names are counted in UTF-8 bytes against the limit of the protocol used', () => {
  assert.equal(nameLimit('all', true), 32);
  assert.equal(nameLimit('all', false), 63);
  assert.equal(nameLimit('artnet', true), 63);
  const cases: [string, number, boolean][] = [
    ['a'.repeat(32), 32, true],
    ['a'.repeat(33), 32, false],
    ['é'.repeat(16), 32, true], // 32 bytes
    ['é'.repeat(17), 32, false], // 17 characters, 34 bytes
    ['🎛'.repeat(8), 32, true], // four bytes each
    ['a'.repeat(31) + 'é', 32, false],
    ['a'.repeat(63), 63, true],
    ['', 32, false],
    ['   ', 32, false],
  ];
  for (const [name, limit, accepted] of cases) assert.equal(checkName(name, limit).ok, accepted, `${name} (${limit})`);
});

test('IP configuration: bad texts refused, an address off the current network warned', () => {
  const form = (address: string, mask: string, gateway = '') => ({ mode: 'static' as const, address, mask, gateway });
  const cases: [ReturnType<typeof form>, string, 'refused' | string[]][] = [
    [form('10.0.0.7', '255.0.0.0'), '10.0.0.5', []],
    [form('192.168.1.7', '255.255.255.0'), '10.0.0.5', ['outside the network']],
    [form('10.1.0.7', '255.255.0.0'), '10.0.0.5', ['outside the network']],
    [form('10.0.0.7', '255.0.0.0', '10.0.0.1'), '10.0.0.5', []],
    [form('10.0.0.7', '255.255.255.0', '10.0.1.1'), '10.0.0.5', ['gateway']],
    [form('10.0.0.256', '255.0.0.0'), '10.0.0.5', 'refused'],
    [form('10.0.0', '255.0.0.0'), '10.0.0.5', 'refused'],
    [form('10.0.0.7', '255.0.255.0'), '10.0.0.5', 'refused'],
    [form('10.0.0.7', ''), '10.0.0.5', 'refused'],
    [form('10.0.0.7', '255.0.0.0', 'x'), '10.0.0.5', 'refused'],
  ];
  for (const [input, current, expected] of cases) {
    const result = checkIpConfig(input, current);
    const label = JSON.stringify(input);
    if (expected === 'refused') {
      assert.equal(result.ok, false, label);
      continue;
    }
    assert.ok(result.ok, label);
    // The first warning is always that the device may move.
    assert.match(result.warnings[0], /may move/);
    const extra = result.warnings.slice(1);
    assert.equal(extra.length, expected.length, label);
    expected.forEach((part, i) => assert.match(extra[i], new RegExp(part)));
  }
  const dhcp = checkIpConfig({ mode: 'dhcp', address: 'ignored', mask: '', gateway: '' }, '10.0.0.5');
  assert.ok(dhcp.ok);
  assert.deepEqual(dhcp.value, { ipMode: 'dhcp' });
});

test('personality and universe bounds', () => {
  assert.equal(checkPersonality('1', 3).ok, true);
  assert.equal(checkPersonality('3', 3).ok, true);
  for (const bad of ['0', '4', '', '1.5']) assert.equal(checkPersonality(bad, 3).ok, false, bad);
  assert.equal(checkUniverse('32767').ok, true);
  assert.equal(checkUniverse('0').ok, true);
  for (const bad of ['32768', '-1', '', 'x']) assert.equal(checkUniverse(bad).ok, false, bad);
});
