import assert from 'node:assert/strict';
import { test } from 'node:test';

import { settlesAtOnce } from '../../src/store/session';

test('a runtime word is followed at once unless it ends a running runtime', () => {
  const table: [settled: string, incoming: string, atOnce: boolean][] = [
    ['', 'IDLE', true], // the first word decides the first screen
    ['', 'RUNNING', true],
    ['IDLE', 'STARTING', true],
    ['STARTING', 'RUNNING', true],
    ['RUNNING', 'RESETTING', true], // a rediscovery keeps the live view
    ['RESETTING', 'RUNNING', true],
    ['STARTING', 'IDLE', true], // a start that failed
    ['RUNNING', 'IDLE', false], // a server shutting down says this just before its socket closes
    ['RESETTING', 'IDLE', false],
    ['RUNNING', 'STARTING', false],
  ];
  for (const [settled, incoming, atOnce] of table)
    assert.equal(settlesAtOnce(settled, incoming), atOnce, `${settled || '(none)'} -> ${incoming}`);
});
