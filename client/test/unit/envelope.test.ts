import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encodeEnvelope, frameError, parseFrame, routeFrame } from '../../src/api/envelope';

test('parseFrame reads server frames and refuses everything else', () => {
  const cases: [string, unknown, ReturnType<typeof parseFrame>][] = [
    [
      'a response',
      '{"id":"c1","op":"network/live","payload":{"a":1},"type":"response"}',
      { id: 'c1', op: 'network/live', type: 'response', payload: { a: 1 } },
    ],
    [
      'an event without id',
      '{"op":"notifications/live","payload":{},"type":"event"}',
      { id: '', op: 'notifications/live', type: 'event', payload: {} },
    ],
    ['a numeric id is dropped', '{"id":7,"op":"x","type":"error","payload":null}', { id: '', op: 'x', type: 'error', payload: null }],
    ['an array', '[1,2]', null],
    ['no type', '{"id":"c1","op":"x"}', null],
    ['a request echoed back', '{"id":"c1","op":"x","type":"request"}', null],
    ['op is a number', '{"op":5,"type":"response"}', null],
    ['not JSON', 'hello', null],
    ['truncated JSON', '{"op":"network/live","type":"resp', null],
    ['a binary frame', new ArrayBuffer(4), null],
    ['null', 'null', null],
  ];
  for (const [name, text, expected] of cases) assert.deepEqual(parseFrame(text), expected, name);
});

test('frameError takes code and message, with readable defaults', () => {
  const frame = (payload: unknown) => ({ id: '', op: 'x', type: 'error' as const, payload });
  assert.deepEqual(frameError(frame({ code: 'runtime_inactive', message: 'Open a Rig before using this feature.' })), {
    code: 'runtime_inactive',
    message: 'Open a Rig before using this feature.',
  });
  assert.deepEqual(frameError(frame(null)), { code: 'UNKNOWN_ERROR', message: 'The server refused the request.' });
  assert.deepEqual(frameError(frame({ code: 'X', message: '' })), { code: 'X', message: 'The server refused the request.' });
});

test('routeFrame: replies by pending id, pushes by topic, errors by topic or stray', () => {
  const pending = new Set(['c1']);
  const topics = new Set(['network/live']);
  const route = (frame: string) =>
    routeFrame(parseFrame(frame)!, (id) => pending.has(id), (topic) => topics.has(topic));
  assert.deepEqual(route('{"id":"c1","op":"network/live","payload":{"ack":"subscribe"},"type":"response"}'), {
    kind: 'reply',
    id: 'c1',
  });
  // The live data after an acknowledged subscribe carries its id, which is no longer pending.
  assert.deepEqual(route('{"id":"c9","op":"network/live","payload":{},"type":"response"}'), {
    kind: 'push',
    topic: 'network/live',
  });
  assert.deepEqual(route('{"id":"","op":"network/live","payload":{},"type":"response"}'), {
    kind: 'push',
    topic: 'network/live',
  });
  assert.deepEqual(route('{"id":"c1","op":"network/live","payload":{"code":"E"},"type":"error"}'), {
    kind: 'reply',
    id: 'c1',
  });
  assert.deepEqual(route('{"id":"c5","op":"network/live","payload":{"code":"E"},"type":"error"}'), {
    kind: 'topic-error',
    topic: 'network/live',
  });
  assert.deepEqual(route('{"id":"","op":"","payload":{"code":"BAD_ENVELOPE"},"type":"error"}'), {
    kind: 'stray-error',
  });
  assert.deepEqual(route('{"id":"","op":"server/status","payload":{},"type":"response"}'), { kind: 'ignore' });
});

test('encodeEnvelope writes the four members and leaves out an absent payload', () => {
  assert.deepEqual(JSON.parse(encodeEnvelope({ type: 'subscribe', op: 'network/live', id: 'c1' })), {
    type: 'subscribe',
    op: 'network/live',
    id: 'c1',
  });
  assert.deepEqual(
    JSON.parse(encodeEnvelope({ type: 'request', op: 'network/rediscover', id: 'c2', payload: { clearDevices: false } })),
    { type: 'request', op: 'network/rediscover', id: 'c2', payload: { clearDevices: false } },
  );
});
