import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  changedSlots,
  filterRows,
  parseKey,
  parseUniverseTopic,
  rateText,
  readOverview,
  readUniverse,
  readSenders,
  refusalText,
  senderDetailText,
  senderNameText,
  sendersText,
  universeProblem,
  universeTopic,
} from '../../src/dmx/universe';

test('universe topics and keys: the ranges the server accepts per protocol', () => {
  const cases: [string, number, boolean][] = [
    ['artnet', 0, true],
    ['artnet', 32767, true],
    ['artnet', 32768, false],
    ['sacn', 0, false],
    ['sacn', 1, true],
    ['sacn', 63999, true],
    ['sacn', 64000, false],
    ['signet', 1, true],
    ['signet-preview', 63999, true],
    ['dmx', 1, false],
    ['artnet', 1.5, false],
  ];
  for (const [protocol, universe, ok] of cases) {
    assert.equal(universeProblem(protocol, universe) === '', ok, `${protocol} ${universe}`);
    if (ok) {
      const topic = universeTopic(protocol as 'artnet', universe);
      assert.deepEqual(parseUniverseTopic(topic), { protocol, universe });
      assert.deepEqual(parseKey(`${protocol}:${universe}`), { protocol, universe });
    } else assert.equal(parseKey(`${protocol}:${universe}`), null);
  }
  for (const topic of ['network/dmx-universe/ArtNet/1', 'network/dmx-universe/artnet/1x', 'network/dmx-universe/artnet/', 'network/live'])
    assert.equal(parseUniverseTopic(topic), null, topic);
  assert.equal(parseKey('artnet'), null);
  assert.equal(parseKey('artnet:-1'), null);
});

test('a universe document: levels kept, bad levels zero, short lists filled, long ones cut', () => {
  const cases: { name: string; slots: unknown[]; expect: (s: Uint8Array) => void }[] = [
    { name: 'full', slots: Array.from({ length: 512 }, (_, i) => i % 256), expect: (s) => assert.equal(s[511], 255) },
    { name: 'short', slots: [10, 20], expect: (s) => assert.deepEqual([s[0], s[1], s[2], s[511]], [10, 20, 0, 0]) },
    { name: 'bad values', slots: [256, -1, 'x', null, 7], expect: (s) => assert.deepEqual([...s.slice(0, 5)], [0, 0, 0, 0, 7]) },
    { name: 'too long', slots: Array.from({ length: 600 }, () => 9), expect: (s) => assert.equal(s.length, 512) },
  ];
  for (const c of cases) {
    const frame = readUniverse({ protocol: 'artnet', universeId: 1, length: 512, stale: false, slots: c.slots, stats: null });
    assert.ok(frame, c.name);
    c.expect(frame.slots);
  }
  // A reused buffer is cleared beyond a short list.
  const buffer = new Uint8Array(512).fill(200);
  readUniverse({ universeId: 1, slots: [1] }, buffer);
  assert.deepEqual([buffer[0], buffer[1], buffer[511]], [1, 0, 0]);
  for (const bad of [null, 'x', [], { universeId: 1 }, { slots: [] }, { universeId: 'one', slots: [] }])
    assert.equal(readUniverse(bad), null, JSON.stringify(bad));
  const frame = readUniverse({
    protocol: 'sacn',
    universeId: 3,
    length: 24,
    stale: true,
    slots: [],
    stats: { packetCount: 40, receivedAtMs: 1e12, minIntervalMs: 20, maxIntervalMs: 30, meanIntervalMs: 25, framerate: 40 },
  })!;
  assert.equal(frame.stale, true);
  assert.equal(frame.length, 24);
  assert.equal(rateText(frame.stats), '40 frames/s');
  assert.equal(rateText(null), 'No frames yet');
  assert.equal(rateText({ ...frame.stats!, framerate: null }), 'No frames in the last 2 s');
});

test('changedSlots lists exactly the cells to redraw', () => {
  const a = new Uint8Array(512);
  const b = new Uint8Array(512);
  assert.deepEqual(changedSlots(a, b), []);
  b[0] = 1;
  b[511] = 255;
  b[100] = 3;
  const out = [99];
  assert.deepEqual(changedSlots(a, b, out), [0, 100, 511]);
  assert.equal(out.length, 3);
});

test('the overview: rows keyed and deduplicated, states and sources read, filters by protocol family', () => {
  const overview = readOverview({
    totals: { total: 4, live: 1, stale: 1, unmonitored: 2, artnet: 2, sacn: 1, signet: 1 },
    universes: [
      { protocol: 'artnet', universeId: 1, label: 'Art-Net 1', sources: ['graph', 'monitor'], sourceSummary: 'Graph, Viewer', summary: '1 Gateway, 0 RDM Devices', nodeIds: ['n1'], signalState: 'stale', length: 512, isAutoDetected: true },
      { protocol: 'artnet', universeId: 1, label: 'duplicate' },
      { protocol: 'sacn', universeId: 3, signalState: 'weird' },
      { protocol: 'artnet', universeId: 2, sources: ['observed'], signalState: 'live', length: 900, sourceAddresses: ['10.0.0.9', 7, '192.168.1.20'] },
      { protocol: 'signet-preview', universeId: 4 },
      { universeId: 5 },
      'row',
    ],
  })!;
  assert.deepEqual(overview.rows.map((r) => [r.key, r.signalState, r.length]), [
    ['artnet:1', 'stale', 512],
    ['artnet:2', 'live', 512],
    ['sacn:3', 'unmonitored', 0],
    ['signet-preview:4', 'unmonitored', 0],
  ]);
  assert.equal(overview.rows[1].label, 'Art-Net 2');
  assert.equal(overview.rows[1].sourceSummary, 'Observed');
  assert.deepEqual(overview.rows[0].nodeIds, ['n1']);
  // Senders: only texts kept; a row without the member (an older server) has none.
  assert.deepEqual(overview.rows[1].senders, ['10.0.0.9', '192.168.1.20']);
  assert.deepEqual(overview.rows[0].senders, []);
  assert.equal(sendersText(overview.rows[1].senders), 'from 2 senders');
  assert.equal(sendersText(['10.0.0.9']), 'from 10.0.0.9');
  assert.equal(sendersText([]), '');
  assert.equal(overview.totals.sacn, 1);
  const keys = (filter: 'all' | 'artnet' | 'sacn' | 'signet', q = '') => filterRows(overview.rows, filter, q).map((r) => r.key);
  assert.deepEqual(keys('signet'), ['signet-preview:4']);
  assert.deepEqual(keys('sacn'), ['sacn:3']);
  assert.deepEqual(keys('all', 'gateway'), ['artnet:1']);
  assert.deepEqual(keys('artnet', 'observed'), ['artnet:2']);
  assert.deepEqual(keys('all', '192.168.1.20'), ['artnet:2']);
  assert.equal(readOverview({}), null);
});

test('senders: priority and name beside each address, the highest marked only where it tells them apart', () => {
  // [what, addresses, priorities, names, each sender as "address: detail"]
  const cases: [string, unknown, unknown, unknown, string[]][] = [
    ['sACN: the higher priority marked', ['10.0.0.1', '10.0.0.2'], [100, 150], ['Desk', 'Backup'], ['10.0.0.1: priority 100 · “Desk”', '10.0.0.2: priority 150 (highest) · “Backup”']],
    ['two at the top are both marked', ['a', 'b', 'c'], [150, 150, 20], [null, null, null], ['a: priority 150 (highest)', 'b: priority 150 (highest)', 'c: priority 20']],
    ['all equal: none is marked', ['a', 'b'], [100, 100], ['', ''], ['a: priority 100', 'b: priority 100']],
    ['one sender is never marked', ['a'], [100], ['Desk'], ['a: priority 100 · “Desk”']],
    ['Art-Net: neither', ['10.42.0.200'], [null], [null], ['10.42.0.200: ']],
    ['a server without the lists', ['a', 'b'], undefined, undefined, ['a: ', 'b: ']],
    ['short or odd lists leave the rest unknown', ['a', 'b', 'c'], [90, '100', -1], [7], ['a: priority 90', 'b: ', 'c: ']],
    ['a non-text address is skipped, the lists stay aligned', ['a', 7, 'c'], [10, 20, 30], ['A', 'B', 'C'], ['a: priority 10 · “A”', 'c: priority 30 (highest) · “C”']],
    ['at most 8', Array.from({ length: 10 }, (_, i) => `s${i}`), [], [], Array.from({ length: 8 }, (_, i) => `s${i}: `)],
  ];
  for (const [what, addresses, priorities, names, expected] of cases) {
    const senders = readSenders(addresses, priorities, names);
    assert.deepEqual(senders.map((s) => `${s.address}: ${senderDetailText(s)}`), expected, what);
  }
  // A console that stopped is listed until the universe falls silent, but no longer counts.
  const ages: [string, unknown, string[]][] = [
    ['the stopped backup is not the highest', [12000, 200], ['a: priority 150 · not heard for 12 s', 'b: priority 100']],
    ['3.0 s is still live', [3000, 200], ['a: priority 150 (highest)', 'b: priority 100']],
    ['odd ages count as unknown, so live', ['soon', -5], ['a: priority 150 (highest)', 'b: priority 100']],
  ];
  for (const [what, given, expected] of ages) {
    const senders = readSenders(['a', 'b'], [150, 100], [null, null], given);
    assert.deepEqual(senders.map((s) => `${s.address}: ${senderDetailText(s)}`), expected, what);
  }
  // A name as sent: controls and direction overrides show as a mark; markup stays text.
  assert.equal(senderNameText('Desk\u0007\u202eevil<b>'), 'Desk\ufffd\ufffdevil<b>');
  assert.equal(senderNameText('Pult Süd 2'), 'Pult Süd 2');

  // From the overview row, searchable by name.
  const overview = readOverview({
    universes: [{ protocol: 'sacn', universeId: 5, sourceAddresses: ['10.95.0.2'], sourcePriorities: [100], sourceNames: ['OLA Server'], sourceAgesMs: [40] }],
  })!;
  assert.deepEqual(overview.rows[0].senderDetails, [{ address: '10.95.0.2', priority: 100, name: 'OLA Server', ageMs: 40, live: true, highest: false }]);
  assert.deepEqual(filterRows(overview.rows, 'all', 'ola server').map((r) => r.key), ['sacn:5']);
});

test('refused subscriptions say what to do', () => {
  assert.match(refusalText('CAPACITY_LIMIT'), /Stop watching one/);
  assert.match(refusalText('ATTACH_FAILED'), /Add the universe to the Rig/);
  assert.equal(refusalText('runtime_inactive'), '');
});
