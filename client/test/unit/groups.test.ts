import assert from 'node:assert/strict';
import { test } from 'node:test';

import { groupColourProblem, groupStatus, membersAfter, readGroups, statusText } from '../../src/live/groups';
import type { RowState } from '../../src/live/rows';

test('group colours the server accepts', () => {
  const cases: [string, boolean][] = [
    ['', true],
    ['#e57373', true],
    ['#E5A0fF', true],
    ['red', false],
    ['#e5737', false],
    ['#e573733', false],
    ['e57373', false],
    ['#g57373', false],
  ];
  for (const [colour, ok] of cases) assert.equal(groupColourProblem(colour) === '', ok, colour);
});

test('readGroups keeps what can be shown and changed, and drops the rest', () => {
  const groups = readGroups([
    { id: 'a', name: 'Front', color: '#ff0000', deviceIds: ['d1', 'd2'], stableDeviceIds: ['k1', 'k2', 'k3'], presentCount: 2, missingCount: 1 },
    { id: '', name: 'no id' },
    null,
    'text',
    // a colour the page cannot use safely is not shown; counts that are not numbers read as 0
    { id: 'b', name: 7, color: 'url(x)', deviceIds: ['d3', 4], presentCount: 'many', missingCount: -2 },
  ]);
  assert.deepEqual(groups, [
    { id: 'a', name: 'Front', color: '#ff0000', deviceIds: ['d1', 'd2'], stored: 3, present: 2, missing: 1 },
    { id: 'b', name: '', color: '', deviceIds: ['d3'], stored: 1, present: 1, missing: 0 },
  ]);
  assert.deepEqual(readGroups(undefined), []);
  assert.deepEqual(readGroups({ id: 'a' }), []);
});

test('membersAfter adds and removes without duplicates, in a stable order', () => {
  const [group] = readGroups([{ id: 'g', deviceIds: ['b', 'a'] }]);
  const cases: [string[], string[], string[]][] = [
    [['c'], [], ['a', 'b', 'c']],
    [['a'], [], ['a', 'b']],
    [[], ['b'], ['a']],
    [['c', 'c'], ['a', 'x'], ['b', 'c']],
  ];
  for (const [add, remove, expected] of cases) assert.deepEqual(membersAfter(group, add, remove), expected, `${add} - ${remove}`);
});

test('group status counts members by their live state', () => {
  const states = new Map<string, RowState>([
    ['on', 'connected'],
    ['half', 'limited'],
    ['off', 'disconnected'],
    ['left', 'gone'],
  ]);
  const [group] = readGroups([{ id: 'g', deviceIds: ['on', 'half', 'off', 'left', 'unknown'], missingCount: 2 }]);
  const status = groupStatus(group, (id) => states.get(id));
  assert.deepEqual(status, { online: 2, offline: 3, missing: 2 });
  assert.equal(statusText(status), '2 of 7 online · 3 offline · 2 not found');
  assert.equal(statusText({ online: 0, offline: 0, missing: 0 }), 'No devices yet');
  assert.equal(statusText({ online: 3, offline: 0, missing: 0 }), '3 of 3 online');
});
