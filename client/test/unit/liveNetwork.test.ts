import assert from 'node:assert/strict';
import { test } from 'node:test';

import { effect } from '@preact/signals';

import {
  applyLive,
  counts,
  lastGoodAt,
  lines,
  liveStatus,
  moveSelection,
  problem,
  query,
  lineSignal,
  rowSignal,
  seenSignal,
  selectedId,
  snapshot,
} from '../../src/store/liveNetwork';

const device = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  deviceName: name,
  nodeType: 'Node',
  connectionStatus: 'connected',
  ports: [],
  lastSeen: '2026-12-18T02:00:00Z',
  ...extra,
});

const push = (devices: unknown[], extra: Record<string, unknown> = {}) => ({
  status: 'RUNNING',
  sessionId: 's',
  data: { devices, disconnected: [], networkInterfaces: [], metadata: {}, ...extra },
});

test('a push redraws only the rows that changed; a bad push keeps the last good rows and says why', () => {
  applyLive(push([device('a', 'A'), device('b', 'B'), device('c', 'C')]), 1000);
  assert.equal(lastGoodAt.value, 1000);
  assert.deepEqual(snapshot.value.order, ['a', 'b', 'c']);

  const redraws: Record<string, number> = { a: 0, b: 0, c: 0 };
  const stops = ['a', 'b', 'c'].map((id) =>
    effect(() => {
      void rowSignal(id)!.value;
      redraws[id] += 1;
    }),
  );
  let lineChanges = 0;
  const stopLines = effect(() => {
    void lines.value;
    lineChanges += 1;
  });

  // Only b changes: only b's signal fires, and the line list stays the same object.
  applyLive(push([device('a', 'A'), device('b', 'B', { lastSeen: '2026-12-18T02:00:01Z' }), device('c', 'C')]), 2000);
  assert.deepEqual(redraws, { a: 1, b: 2, c: 1 });
  assert.equal(lineChanges, 1);

  // Selection is by id: it stays on b when the server's order changes.
  selectedId.value = null;
  moveSelection(1);
  moveSelection(1);
  assert.equal(selectedId.value, 'b');
  applyLive(push([device('c', 'C'), device('b', 'B', { lastSeen: '2026-12-18T02:00:01Z' }), device('a', 'A')]), 3000);
  assert.equal(selectedId.value, 'b');
  assert.deepEqual(snapshot.value.order, ['a', 'b', 'c']);

  const cases: [string, unknown, string][] = [
    ['not an object', 'garbage', 'could not be read'],
    ['devices is no list', { status: 'RUNNING', data: { devices: {} } }, 'could not be read'],
    ['running without data', { status: 'RUNNING' }, 'carried no device list'],
  ];
  for (const [name, payload, text] of cases) {
    applyLive(payload, 4000);
    assert.match(problem.value?.text ?? '', new RegExp(text), name);
    assert.equal(snapshot.value.rows.size, 3, name);
    assert.equal(lastGoodAt.value, 3000, name);
  }
  // A reply while the runtime restarts has no data: the rows stay, the status tells why.
  applyLive({ status: 'STARTING', sessionId: 's' }, 5000);
  assert.equal(liveStatus.value, 'STARTING');
  assert.equal(snapshot.value.rows.size, 3);
  // The next good push clears the problem.
  applyLive(push([device('a', 'A'), device('b', 'B'), device('c', 'C', { connectionStatus: 'limited' })]), 6000);
  assert.equal(problem.value, null);
  assert.equal(liveStatus.value, 'RUNNING');
  assert.deepEqual(counts.value, { total: 3, connected: 2, limited: 1, offline: 0 });

  query.value = 'b';
  assert.deepEqual(
    lines.value.map((line) => (line.kind === 'device' ? line.id : line.key)),
    ['b'],
  );
  query.value = '';
  for (const stop of [...stops, stopLines]) stop();
});

test("a push that moves only a row's last-seen time leaves its table line alone", () => {
  applyLive(push([device('s1', 'One'), device('s2', 'Two')]), 5000);
  const line = lineSignal('s1')!.value;
  let lineRedraws = 0;
  let seenRedraws = 0;
  const stopLine = effect(() => {
    void lineSignal('s1')!.value;
    lineRedraws += 1;
  });
  const stopSeen = effect(() => {
    void seenSignal('s1')!.value;
    seenRedraws += 1;
  });
  applyLive(push([device('s1', 'One', { lastSeen: '2026-12-18T02:00:01Z' }), device('s2', 'Two')]), 6000);
  assert.equal(lineSignal('s1')!.value, line, 'the line keeps its row');
  assert.equal(seenSignal('s1')!.value, '2026-12-18T02:00:01Z');
  assert.equal(rowSignal('s1')!.value.lastSeen, '2026-12-18T02:00:01Z', 'the row itself is current');
  applyLive(push([device('s1', 'Renamed', { lastSeen: '2026-12-18T02:00:01Z' }), device('s2', 'Two')]), 7000);
  assert.equal(lineSignal('s1')!.value.name, 'Renamed');
  stopLine();
  stopSeen();
  assert.deepEqual([lineRedraws, seenRedraws], [2, 2]);
});
