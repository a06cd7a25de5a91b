import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatUniverseList, parseUniverseList } from '../../src/views/universeList';

test('parseUniverseList reads numbers and ranges and refuses what the server would', () => {
  const cases: [string, ReturnType<typeof parseUniverseList> | 'error'][] = [
    ['', { universes: [] }],
    ['1', { universes: [1] }],
    ['3, 1 2', { universes: [1, 2, 3] }],
    ['10-12, 11', { universes: [10, 11, 12] }],
    ['0;63999', { universes: [0, 63999] }],
    ['64000', 'error'],
    ['5-3', 'error'],
    ['-1', 'error'],
    ['1.5', 'error'],
    ['abc', 'error'],
    ['0-9999', 'error'],
  ];
  for (const [text, expected] of cases) {
    const result = parseUniverseList(text);
    if (expected === 'error') assert.ok('error' in result, text);
    else assert.deepEqual(result, expected, text);
  }
});

test('formatUniverseList folds runs into ranges', () => {
  assert.equal(formatUniverseList([5, 1, 2, 3, 7, 8]), '1-3, 5, 7, 8');
  assert.equal(formatUniverseList([]), '');
});
