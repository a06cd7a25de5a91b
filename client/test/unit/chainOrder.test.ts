import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chainRequest, keyMove, moveItem, reconcileDraft, sameOrder } from '../../src/live/chainOrder';

test('moveItem takes an item out and puts it in at its new place', () => {
  const cases: [from: number, to: number, want: string][] = [
    [0, 2, 'bca'],
    [2, 0, 'cab'],
    [1, 1, 'abc'],
    [0, 9, 'bca'], // past the end: the last place
    [2, -3, 'cab'], // before the start: the first place
    [5, 0, 'abc'], // no such item: unchanged
  ];
  for (const [from, to, want] of cases) assert.equal(moveItem(['a', 'b', 'c'], from, to).join(''), want, `${from} -> ${to}`);
  const list = ['a', 'b'];
  moveItem(list, 0, 1);
  assert.deepEqual(list, ['a', 'b'], 'the given list is left as it was');
});

test('keyMove: only Alt or Ctrl with an arrow, Home or End moves, never past the ends', () => {
  const cases: [key: string, modified: boolean, index: number, want: number | null][] = [
    ['ArrowUp', true, 2, 1],
    ['ArrowDown', true, 2, 3],
    ['ArrowUp', true, 0, null],
    ['ArrowDown', true, 3, null],
    ['Home', true, 2, 0],
    ['End', true, 1, 3],
    ['Home', true, 0, null],
    ['ArrowUp', false, 2, null], // a plain arrow moves the focus, not the device
    ['Enter', true, 2, null],
  ];
  for (const [key, modified, index, want] of cases) assert.equal(keyMove(key, modified, index, 4), want, `${key} ${modified} ${index}`);
});

test('the draft follows the line: gone devices drop out, new ones go last', () => {
  assert.deepEqual(reconcileDraft(['c', 'a', 'b'], ['a', 'b', 'c']), ['c', 'a', 'b']);
  assert.deepEqual(reconcileDraft(['c', 'a', 'b'], ['a', 'c']), ['c', 'a']);
  assert.deepEqual(reconcileDraft(['b', 'a'], ['a', 'b', 'd', 'c']), ['b', 'a', 'd', 'c']);
  assert.deepEqual(reconcileDraft([], ['a']), ['a']);
});

test('the reorder request names the node, its port and the devices in cable order', () => {
  assert.deepEqual(chainRequest('node-1', 2, ['x', 'y']), { artnetDeviceId: 'node-1', portIndex: 2, rdmDeviceIds: ['x', 'y'] });
  assert.ok(sameOrder(['a', 'b'], ['a', 'b']));
  assert.ok(!sameOrder(['a', 'b'], ['b', 'a']));
  assert.ok(!sameOrder(['a'], ['a', 'b']));
});
