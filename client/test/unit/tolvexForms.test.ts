import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readBatchOffer, readBatchResult } from '../../src/device/batch';
import { fileListRefusal } from '../../src/device/fileList';
import {
  cueOptionUpdate,
  cueSettingsUpdate,
  dmxPortsUpdate,
  factoryPresetForm,
  factoryPresetUpdate,
  formValues,
  networkPortMembers,
  networkPortsUpdate,
  saveUserPresetUpdate,
  dmxPortMembers,
} from '../../src/device/tolvexForms';

const dmxPorts = [
  { label: 'A', mode: 2, protocol: 0, universe: 1, mergeMode: 0, sendValue: 255, status: 1 },
  { label: 'B', mode: 2, protocol: 1, universe: 7, mergeMode: 1, sendValue: 0 },
];

test('DMX ports: one port at a time, the entries before it empty, only changed members, typed', () => {
  const form = (i: number, change: Record<string, string>) => ({ ...formValues(dmxPorts[i], dmxPortMembers), ...change });
  const cases: [number, Record<string, string>, unknown][] = [
    [1, { universe: '9' }, [{}, { universe: 9 }]],
    [0, { label: 'Stage', mode: '3', sendValue: '128' }, [{ label: 'Stage', mode: 3, sendValue: 128 }]],
    [0, {}, 'Nothing changed.'],
    [0, { universe: '64000' }, /Universe must be from 0 to 63999/],
    [0, { universe: '1.5' }, /whole number/],
    [0, { sendValue: '256' }, /Send value must be from 0 to 255/],
    [0, { label: 'a\u0007b' }, /control characters/],
    [5, {}, /no port 6/],
  ];
  for (const [index, change, expected] of cases) {
    const result = dmxPortsUpdate(dmxPorts, index, index < dmxPorts.length ? form(index, change) : change);
    if (Array.isArray(expected)) assert.deepEqual(result, { ok: true, value: expected }, JSON.stringify(change));
    else {
      assert.equal(result.ok, false, JSON.stringify(change));
      if (!result.ok) assert.match(result.error, typeof expected === 'string' ? new RegExp(expected) : (expected as RegExp));
    }
  }
  // A code outside the list is kept as it is when the form leaves it alone.
  const odd = [{ label: 'X', mode: 9, protocol: 0, universe: 0, mergeMode: 0, sendValue: 0 }];
  assert.deepEqual(dmxPortsUpdate(odd, 0, { ...formValues(odd[0], dmxPortMembers), label: 'Y' }), { ok: true, value: [{ label: 'Y' }] });
});

test('switch ports: every port goes whole (the node is sent 0 for a field left out)', () => {
  const ports = [
    { ptNetPortActive: 1, ptNetPortName: 'Uplink', ptNetPortRate: 0, ptNetPortDuplex: 1, ptNetVlanTag: 6, ptNetPseSupply: 0, ptNetPseMode: 0, ptNetPseMaxWatt: 0 },
    { ptNetPortActive: 1, ptNetPortName: 'Truss', ptNetPortRate: 3, ptNetPortDuplex: 1, ptNetVlanTag: 0, ptNetPseSupply: 1, ptNetPseMode: 1, ptNetPseMaxWatt: 30 },
  ];
  const form = { ...formValues(ports[1], networkPortMembers), ptNetVlanTag: '2', ptNetPseMaxWatt: '15' };
  const result = networkPortsUpdate(ports, 1, form);
  assert.ok(result.ok);
  if (result.ok) {
    assert.equal(result.value.length, 2);
    assert.deepEqual(result.value[0], ports[0]);
    assert.deepEqual(result.value[1], { ...ports[1], ptNetVlanTag: 2, ptNetPseMaxWatt: 15 });
    for (const port of result.value) assert.equal(Object.keys(port).length, 8);
  }
  // A port the node reported without some fields is filled with the node's defaults.
  const partial = [{ ptNetPortName: 'P1' }];
  const filled = networkPortsUpdate(partial, 0, { ...formValues(partial[0], networkPortMembers), ptNetPortName: 'P2' });
  assert.ok(filled.ok && filled.value[0].ptNetPortRate === 0 && filled.value[0].ptNetPortName === 'P2');
  assert.equal(networkPortsUpdate(ports, 0, formValues(ports[0], networkPortMembers)).ok, false);
  assert.equal(networkPortsUpdate(ports, 0, { ...formValues(ports[0], networkPortMembers), ptNetPseMaxWatt: '-1' }).ok, false);
});

test('cues: an edit carries every member; cue settings and numbers are checked', () => {
  assert.deepEqual(cueOptionUpdate(3, { name: 'Walk-in', fadeTime: '20', holdTime: '0', linkCue: '4' }), {
    ok: true,
    value: { cueNumber: 3, name: 'Walk-in', fadeTime: 20, holdTime: 0, linkCue: 4 },
  });
  for (const bad of [
    { name: 'x', fadeTime: '', holdTime: '0', linkCue: '0' },
    { name: 'x', fadeTime: '1', holdTime: '70000', linkCue: '0' },
    { name: 'x', fadeTime: '1', holdTime: '0', linkCue: '2.5' },
    { name: 'tab\there', fadeTime: '1', holdTime: '0', linkCue: '0' },
  ])
    assert.equal(cueOptionUpdate(1, bad).ok, false, JSON.stringify(bad));
  assert.deepEqual(cueSettingsUpdate({ resendEthernet: true, fadeOffTime: '5', resendPriority: '100' }), {
    ok: true,
    value: { resendEthernet: true, fadeOffTime: 5, resendPriority: 100 },
  });
  assert.equal(cueSettingsUpdate({ resendEthernet: false, fadeOffTime: '5', resendPriority: '201' }).ok, false);
});

test('presets: the factory form follows the node model; a user preset needs a number and a name', () => {
  const forms: [string, number, string][] = [
    ['TOLVEX Pellow', 3, 'pellow'],
    ['TOLVEX Vask', 15, 'vask15'],
    ['TOLVEX Vask', 14, 'general'],
    ['', 15, 'general'],
  ];
  for (const [type, index, form] of forms) assert.equal(factoryPresetForm(type, index), form, `${type} ${index}`);
  assert.deepEqual(factoryPresetUpdate('TOLVEX Pellow', 3, { universeA: '1', universeB: '' }), {
    ok: true,
    value: { presetIndex: 3, universeA: 1 },
  });
  assert.deepEqual(factoryPresetUpdate('', 2, { startUniverse: '10', universeA: '5' }), { ok: true, value: { presetIndex: 2, startUniverse: 10 } });
  assert.equal(factoryPresetUpdate('', 2, { startUniverse: 'x' }).ok, false);
  assert.deepEqual(saveUserPresetUpdate('2', 'Show A'), { ok: true, value: { presetIndex: 2, name: 'Show A' } });
  for (const [index, name] of [['0', 'A'], ['', 'A'], ['2', ' '], ['2', 'a\nb']])
    assert.equal(saveUserPresetUpdate(index, name).ok, false, `${index} ${name}`);
});

test('firmware batch: 501 is "not offered" with the reason; the empty-list refusal means offered', () => {
  assert.equal(readBatchOffer({ status: 501, code: 'http_501', message: 'The server answered with status 501.' }).state, 'not-offered');
  assert.equal(readBatchOffer({ status: 500, code: 'http_500', message: 'At least one deviceId is required' }).state, 'offered');
  assert.equal(readBatchOffer({ status: 0, code: 'INTERNAL_ERROR', message: 'At least one deviceId is required' }).state, 'offered');
  assert.equal(readBatchOffer({ status: 0, code: 'unreachable', message: 'The Marlix server cannot be reached.' }).state, 'unclear');
  assert.deepEqual(readBatchResult({ batchId: 'b', totalRequested: 3, accepted: [{}, {}], skipped: [], rejected: [{}] }), {
    batchId: 'b',
    totalRequested: 3,
    accepted: 2,
    skipped: 0,
    rejected: 1,
  });
  assert.deepEqual(readBatchResult('nonsense'), { batchId: '', totalRequested: 0, accepted: 0, skipped: 0, rejected: 0 });
});

test('a file list that cannot be read is explained, never left as a bare error', () => {
  const cases: [Parameters<typeof fileListRefusal>[0], RegExp][] = [
    [{ status: 0, code: 'INTERNAL_ERROR', message: 'RDM request failed' }, /Dimmer does not offer RDM file transfer/],
    [{ status: 0, code: 'BAD_REQUEST', message: 'Device NACK: UNKNOWN_PID' }, /does not offer RDM file transfer/],
    [{ status: 0, code: 'timeout', message: 'The server did not answer in time.' }, /did not list its files in time/],
    [{ status: 0, code: '404', message: 'Device not found' }, /cannot reach Dimmer now/],
    [{ status: 0, code: 'NOT_FOUND', message: 'Device not found: 92103b22' }, /cannot reach Dimmer now/],
    [{ status: 0, code: 'disconnected', message: 'lost' }, /connection to the server was lost/],
    [{ status: 0, code: 'BAD_PAYLOAD', message: 'deviceId is required' }, /could not be read/],
  ];
  for (const [error, sentence] of cases) {
    const refusal = fileListRefusal(error, 'Dimmer');
    assert.match(refusal.sentence, sentence, error.code);
    assert.equal(refusal.detail, error.message);
  }
});
