import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { DeviceJson } from '../../src/api/types';
import {
  buildTree,
  compareRows,
  countStates,
  emptySnapshot,
  mergeLive,
  toRow,
  visibleLines,
  withoutGone,
  type Line,
  type Snapshot,
} from '../../src/live/rows';

const port = (index: number, universe: number, target = '') => ({ index, universe, target, protocol: 'Art-Net', total: 1, isOutput: true });

function node(id: string, name: string, ports: ReturnType<typeof port>[], extra: DeviceJson = {}): DeviceJson {
  return { id, deviceName: name, nodeType: 'Node', ipAddress: '', ports, connectionStatus: 'connected', ...extra };
}

function fixture(id: string, name: string, next = '', extra: DeviceJson = {}): DeviceJson {
  return {
    id,
    deviceName: name,
    nodeType: 'Fixture',
    ports: next ? [{ index: 0, universe: 1, target: next, protocol: 'RDM', total: 1, isOutput: true }] : [],
    connectionStatus: 'connected',
    ...extra,
  };
}

function snapshotOf(devices: DeviceJson[], disconnected: DeviceJson[] = []): Snapshot {
  return mergeLive(emptySnapshot, { devices, disconnected });
}

const describe = (lines: Line[]) =>
  lines.map((line) => (line.kind === 'device' ? `${'  '.repeat(line.depth / 2)}${line.id}` : `[${line.key}]`));

test('toRow takes what the table shows, with fallbacks, and refuses rows without id', () => {
  assert.equal(toRow({ deviceName: 'x' }, false), null);
  assert.equal(toRow('text', false), null);
  const row = toRow(
    {
      id: 'a',
      deviceName: '',
      rdmDeviceLabel: 'Spot 1',
      manufacturerLabel: 'Maker',
      modelDescription: '',
      modelId: 'M-1',
      dmxUniverse: 3,
      dmxAddress: 17,
      dmxFootprint: 12,
      softwareLabel: '',
      tolvexInfo: { firmwareVersion: '2.1' },
      protocols: [{ protocol: 'rdm', connectionState: 'connected' }, { connectionState: 'x' } as never],
      problematic: true,
      nodeType: 'Fixture',
      connectionStatus: 'weird',
    },
    false,
  )!;
  assert.equal(row.name, 'Spot 1');
  assert.equal(row.model, 'M-1');
  assert.deepEqual(row.universes, [3]);
  assert.equal(row.address, 17);
  assert.equal(row.footprint, 12);
  assert.equal(row.firmware, '2.1');
  assert.deepEqual(row.protocols, [{ name: 'rdm', state: 'connected' }]);
  assert.equal(row.problem, 'Problem reported');
  assert.equal(row.state, 'connected');
  // A node shows the universes of its ports; a row of the disconnected list is offline.
  const n = toRow(node('n', 'Node', [port(0, 2), port(1, 1), port(2, -1)], { dmxUniverse: 0 }), true)!;
  assert.deepEqual(n.universes, [1, 2]);
  assert.equal(n.state, 'disconnected');
  assert.equal(toRow({ id: 'c', nodeType: 'Controller', dmxUniverse: 0 }, false)!.universes.length, 0);
});

test('mergeLive keeps unchanged rows by identity, keeps the first-seen order and marks missing rows gone', () => {
  const first = snapshotOf([node('a', 'A', []), node('b', 'B', [])]);
  assert.deepEqual(first.order, ['a', 'b']);
  // The server's order changes, one row changes, one arrives, one leaves.
  const second = mergeLive(first, {
    devices: [node('c', 'C', []), node('b', 'B renamed', [])],
    disconnected: [],
  });
  assert.deepEqual(second.order, ['a', 'b', 'c']);
  assert.deepEqual(second.changed.sort(), ['a', 'b', 'c']);
  assert.equal(second.rows.get('a')!.state, 'gone');
  assert.equal(second.rows.get('b')!.name, 'B renamed');
  // Nothing changed: no row object is new and the order is the same array.
  const third = mergeLive(second, { devices: [node('c', 'C', []), node('b', 'B renamed', [])], disconnected: [] });
  assert.deepEqual(third.changed, []);
  assert.equal(third.order, second.order);
  for (const id of ['a', 'b', 'c']) assert.equal(third.rows.get(id), second.rows.get(id));
  // A gone device that comes back takes its old place; an offline one stays in place greyed.
  const fourth = mergeLive(third, { devices: [node('a', 'A', [])], disconnected: [node('b', 'B renamed', [])] });
  assert.deepEqual(fourth.order, ['a', 'b', 'c']);
  assert.equal(fourth.rows.get('a')!.state, 'connected');
  assert.equal(fourth.rows.get('b')!.state, 'disconnected');
  assert.deepEqual(withoutGone(fourth).order, ['a', 'b']);
  assert.deepEqual(countStates(fourth), { total: 3, connected: 1, limited: 0, offline: 2 });
  const withController = mergeLive(fourth, { devices: [{ id: 'ctl', nodeType: 'Controller' }, node('a', 'A', [])] });
  assert.equal(countStates(withController).total, 4);
  assert.equal(countStates(withController, true).total, 3);
});

test('mergeLive skips rows it cannot key and duplicates of one id', () => {
  const merged = snapshotOf([node('a', 'A', []), { deviceName: 'no id' }, null as never, node('a', 'A again', [])]);
  assert.deepEqual(merged.order, ['a']);
  assert.equal(merged.rows.get('a')!.name, 'A');
});

test('buildTree nests each RDM chain under its node and port and survives broken links', () => {
  const snapshot = snapshotOf([
    { id: 'ctl', nodeType: 'Controller', ports: [port(0, -1, 'n1'), port(1, -1, 'n2')] },
    node('n1', 'Node 1', [port(0, 1, 'f1'), port(1, 2, 'f4'), port(2, 3, 'missing')]),
    fixture('f1', 'Fixture 1', 'f2'),
    fixture('f2', 'Fixture 2', 'f3'),
    fixture('f3', 'Fixture 3', 'f1'), // a loop back to the head ends the line
    fixture('f4', 'Fixture 4'),
    node('n2', 'Node 2', [port(0, 5, 'n1')]), // a node never nests under another
    fixture('f9', 'Loose fixture'),
  ]);
  const tree = buildTree(snapshot);
  assert.deepEqual(tree.roots, ['ctl', 'n1', 'n2', 'f9']);
  assert.deepEqual(
    tree.groups.get('n1')!.map((g) => [g.key, g.universe, g.members]),
    [
      ['n1#0', 1, ['f1', 'f2', 'f3']],
      ['n1#1', 2, ['f4']],
    ],
  );
  assert.equal(tree.groups.get('n2')?.length ?? 0, 0);
  assert.equal(tree.parent.get('f2'), 'n1#0');
});

test('visibleLines: collapse, search with context, sorting within a port, hidden controller', () => {
  const snapshot = snapshotOf([
    { id: 'ctl', nodeType: 'Controller', deviceName: 'Marlix', ports: [port(0, -1, 'n1')] },
    node('n1', 'Stage left', [port(0, 1, 'f1'), port(1, 2, 'f3')], { ipAddress: '10.0.0.2' }),
    fixture('f1', 'Wash B', 'f2', { manufacturerLabel: 'Acme' }),
    fixture('f2', 'Wash A', '', { rdmUid: '7a70:1' }),
    fixture('f3', 'Spot', '', { rdmUid: '7a70:102' }),
    node('n2', 'Stage right', [], { ipAddress: '10.0.0.10' }),
  ]);
  const tree = buildTree(snapshot);
  const view = (options: Partial<Parameters<typeof visibleLines>[2]>) =>
    describe(visibleLines(snapshot, tree, { query: '', sort: null, collapsed: new Set(), hideController: true, ...options }));
  assert.deepEqual(view({}), ['n1', '[n1#0]', '  f1', '  f2', '[n1#1]', '  f3', 'n2']);
  assert.deepEqual(view({ hideController: false })[0], 'ctl');
  assert.deepEqual(view({ collapsed: new Set(['n1']) }), ['n1', 'n2']);
  assert.deepEqual(view({ collapsed: new Set(['n1#0']) }), ['n1', '[n1#0]', '[n1#1]', '  f3', 'n2']);
  // Search: a match deep in a chain brings its node and port along, even when collapsed.
  assert.deepEqual(view({ query: 'acme', collapsed: new Set(['n1']) }), ['n1', '[n1#0]', '  f1']);
  // The server writes UIDs without leading zeros; a whole UID matches in either spelling, a
  // part of one as typed.
  assert.deepEqual(view({ query: '7A70:00000001' }), ['n1', '[n1#0]', '  f2']);
  assert.deepEqual(view({ query: '7a70:1' }), ['n1', '[n1#0]', '  f2', '[n1#1]', '  f3']);
  assert.deepEqual(view({ query: '7a70:00000102' }), ['n1', '[n1#1]', '  f3']);
  assert.deepEqual(view({ query: '0000010' }), ['n1', '[n1#1]', '  f3']);
  assert.equal(snapshot.rows.get('f3')!.uid, '7A70:00000102');
  assert.deepEqual(view({ query: 'stage 10.0.0.1' }), ['n2']);
  assert.deepEqual(view({ query: 'nothing matches' }), []);
  // Sorting orders the nodes and the devices within each port, never across ports.
  assert.deepEqual(view({ sort: { column: 'name', descending: false } }), ['n1', '[n1#0]', '  f2', '  f1', '[n1#1]', '  f3', 'n2']);
  assert.deepEqual(view({ sort: { column: 'ip', descending: true } })[0], 'n2');
  // The lines of a port say how many devices hang on it.
  const portLine = visibleLines(snapshot, tree, { query: '', sort: null, collapsed: new Set(), hideController: true })[1];
  assert.equal(portLine.kind === 'port' && portLine.count, 2);
});

test('compareRows sorts addresses as numbers and puts empty values last both ways', () => {
  const rows = ['10.0.0.10', '10.0.0.9', '', '2.0.0.1'].map((ip, i) => toRow({ id: `r${i}`, ipAddress: ip, deviceName: `d${i}` }, false)!);
  const order = (descending: boolean) =>
    [...rows].sort((a, b) => compareRows(a, b, { column: 'ip', descending })).map((r) => r.ip);
  assert.deepEqual(order(false), ['2.0.0.1', '10.0.0.9', '10.0.0.10', '']);
  assert.deepEqual(order(true), ['10.0.0.10', '10.0.0.9', '2.0.0.1', '']);
});
