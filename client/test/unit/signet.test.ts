import assert from 'node:assert/strict';
import { test } from 'node:test';

import { k0Patch, readSignetView } from '../../src/live/signet';

test('k0Patch sends a passphrase as typed and a hex key only when it is 64 digits', () => {
  const good = 'AB'.repeat(32);
  const cases: [Parameters<typeof k0Patch>, ReturnType<typeof k0Patch> | 'error'][] = [
    [['passphrase', ' spaces kept '], { k0Passphrase: ' spaces kept ' }],
    [['passphrase', ''], 'error'],
    [['hex', good], { k0Hex: good.toLowerCase() }],
    [['hex', `${good.slice(0, 32)} \n${good.slice(32)}`], { k0Hex: good.toLowerCase() }],
    [['hex', good.slice(2)], 'error'],
    [['hex', `${good}00`], 'error'],
    [['hex', `${good.slice(2)}zz`], 'error'],
    [['hex', ''], 'error'],
  ];
  for (const [args, expected] of cases) {
    const result = k0Patch(...args);
    if (expected === 'error') assert.ok('error' in result, JSON.stringify(args));
    else assert.deepEqual(result, expected, JSON.stringify(args));
  }
});

test('readSignetView keeps the flags and times, and reads nothing else of a key set', () => {
  const view = readSignetView({
    securityMode: 'secure',
    hasK0: true,
    k0SetAt: '2026-12-18T06:24:51Z',
    keySets: [{ id: 'default', name: '', hasK0: true, k0SetAt: '2026-12-18T06:24:51Z', k0Hex: 'ff'.repeat(32) }, null, { id: 'b', hasK0: 'yes' }],
  });
  assert.deepEqual(view, {
    securityMode: 'secure',
    hasK0: true,
    k0SetAt: '2026-12-18T06:24:51Z',
    keySets: [
      { id: 'default', name: 'Default', hasK0: true, k0SetAt: '2026-12-18T06:24:51Z' },
      { id: 'b', name: 'Default', hasK0: false, k0SetAt: '' },
    ],
  });
  assert.equal(readSignetView(undefined), null);
  assert.equal(readSignetView([]), null);
});
