import assert from 'node:assert/strict';
import { test } from 'node:test';

import { modePatch, protocolStats, readInterfaces } from '../../src/live/protocols';
import { toRow, type DeviceRow } from '../../src/live/rows';

const row = (id: string, protocols: [string, string][], disconnected = false, status = 'connected'): DeviceRow =>
  toRow({ id, connectionStatus: status, protocols: protocols.map(([protocol, connectionState]) => ({ protocol, connectionState })) }, disconnected)!;

test('protocol statistics: modes, colours and order from the metadata, device counts from the rows', () => {
  const live = {
    metadata: {
      protocols: [
        { name: 'rdm', color: '#2f9e7a', order: 2 },
        { name: 'artnet', color: 'url(javascript:x)', order: 1 },
      ],
      protocolModes: [
        { name: 'artnet', mode: 'active' },
        { name: 'rdm', mode: 'passive' },
        { name: 'llrp', mode: 'disabled' },
        { name: 'tolvex', mode: 'INVALID' },
      ],
      protocolErrors: [{ id: 'rdm-uid:1', protocol: 'rdm', message: 'listed twice', timestamp: '2026-12-19T10:00:00Z' }],
      portConflicts: [
        { id: 'conflict:6454', port: 6454, protocol: 'artnet', timestamp: '' },
        { id: 'conflict:5683', port: 5683, protocol: 'sig-net', timestamp: '' },
      ],
      externalControllers: { hasAny: true, artNet: { active: true, lastSeenMsAgo: 1200, sourceIps: ['10.0.0.9'] }, llrp: { active: false, lastSeenMsAgo: 0, sourceIps: [] } },
    },
  };
  const rows = [
    row('a', [['ARTNET', 'connected'], ['RDM', 'connected']]),
    row('b', [['artnet', 'disconnected']]),
    row('c', [['rdm', '']], true),
    row('d', [['rdm', 'connected']], false, 'limited'),
    row('e', [['sacn', 'connected'], ['sacn', 'connected']]), // named twice, counted once
  ];
  const stats = protocolStats(live, rows);
  const by = new Map(stats.map((s) => [s.name, s]));
  assert.deepEqual(stats.slice(0, 2).map((s) => s.name), ['artnet', 'rdm'], 'the server order first');
  assert.equal(by.get('artnet')!.colour, '', 'a colour that is not a plain colour is dropped');
  assert.equal(by.get('rdm')!.colour, '#2f9e7a');
  assert.deepEqual(
    ['artnet', 'rdm', 'llrp', 'tolvex', 'sacn'].map((n) => by.get(n)!.mode),
    ['active', 'passive', 'disabled', null, null],
  );
  const counts = (n: string) => {
    const s = by.get(n)!;
    return [s.devices, s.online, s.limited, s.offline];
  };
  assert.deepEqual(counts('artnet'), [2, 1, 1, 0], 'a connected device whose Art-Net is not counts as limited');
  assert.deepEqual(counts('rdm'), [3, 1, 1, 1]);
  assert.deepEqual(counts('sacn'), [1, 1, 0, 0]);
  assert.equal(by.get('rdm')!.errors.length, 1);
  assert.deepEqual(by.get('artnet')!.conflictPorts, [6454]);
  assert.deepEqual(by.get('signet')!.conflictPorts, [5683], 'the conflict list spells Sig-Net "sig-net"');
  assert.deepEqual(by.get('artnet')!.controllers, { active: true, lastSeenMsAgo: 1200, sourceIps: ['10.0.0.9'] });
  assert.equal(by.get('llrp')!.controllers!.active, false);
  assert.deepEqual(protocolStats(null, []), []);
  assert.deepEqual(protocolStats({ metadata: 'nonsense' } as never, []), []);
});

test('network interfaces: what can be shown and switched, the rest dropped', () => {
  const list = readInterfaces([
    { index: 2, name: 'eth0', macAddress: '02:00:00:00:00:01', ipv4Address: '10.0.0.1', ipv4NetMask: '255.255.255.0', ipv4Gateway: '', ipv6Address: '', isEnabled: true, devicesFound: 7.0 },
    { index: 3, name: 'wlan0', isEnabled: 'yes' },
    { index: -1, name: 'bad' },
    { index: 1.5, name: 'half' },
    { name: 'no index' },
    null,
  ]);
  assert.deepEqual(
    list.map((i) => [i.index, i.name, i.enabled, i.devicesFound]),
    [
      [2, 'eth0', true, 7],
      [3, 'wlan0', false, 0],
    ],
  );
  assert.deepEqual(readInterfaces({}), []);
});

test('a protocol mode goes to the settings document under its protocol', () => {
  assert.deepEqual(modePatch('llrp', 'passive'), { server: { protocols: { llrp: { mode: 'passive' } } } });
});
