import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import type { ApiError } from '../../src/api/errors';
import { socket, type TopicListener } from '../../src/api/ws';
import { finished } from '../../src/device/updates';
import { change, operations } from '../../src/store/operations';

// The socket's requests and the completed-event topic, driven by the test.
interface Sent {
  op: string;
  payload: Record<string, unknown>;
  resolve(reply: unknown): void;
  reject(error: ApiError): void;
}
const sent: Sent[] = [];
let events: TopicListener | null = null;
socket.request = ((op: string, payload?: unknown) =>
  new Promise((resolve, reject) => sent.push({ op, payload: payload as Record<string, unknown>, resolve, reject }))) as typeof socket.request;
socket.subscribe = (topic: string, listener: TopicListener) => {
  if (topic === 'device/update/completed') events = listener;
  return () => undefined;
};

const settle = () => new Promise((resolve) => setImmediate(resolve));
const phaseOf = (key: number) => operations.value.find((o) => o.key === key)?.phase;
const accept = (s: Sent, requestId: string) => s.resolve({ type: 'success', status: '200', message: 'Command executed successfully', requestId });
const complete = (requestId: string, result: string, message = '') =>
  events!.onData({ requestId, deviceId: 'x', property: 'p', completed: true, result, message, fields: [] }, {} as never);

test('changes to one device go one at a time; other devices do not wait', async () => {
  const a1 = change('dev-a', 'Name: A', 'device/update/device-name', { deviceName: 'A' });
  const a2 = change('dev-a', 'DMX start address: 5', 'device/update/dmx-start-address', { dmxStartAddress: 5 });
  const b1 = change('dev-b', 'Identify on', 'device/identify', { status: 'on' });
  assert.deepEqual(sent.map((s) => [s.op, s.payload.deviceId]), [
    ['device/update/device-name', 'dev-a'],
    ['device/identify', 'dev-b'],
  ]);
  assert.equal(phaseOf(a2), 'queued');
  // Accepted is not done: the second change still waits for the first one's verdict.
  accept(sent[0], 'r-a1');
  await settle();
  assert.equal(phaseOf(a1), 'accepted');
  assert.equal(sent.length, 2);
  complete('r-a1', 'failure', 'Device rejected command: UNSUPPORTED_COMMAND_CLASS');
  assert.equal(phaseOf(a1), 'failed');
  assert.equal(operations.value.find((o) => o.key === a1)?.message, 'Device rejected command: UNSUPPORTED_COMMAND_CLASS');
  assert.equal(sent.length, 3);
  assert.deepEqual(sent[2].payload, { dmxStartAddress: 5, deviceId: 'dev-a' });
  // A verdict that comes before the reply naming its request is kept for it.
  complete('r-a2', 'success');
  accept(sent[2], 'r-a2');
  await settle();
  assert.equal(phaseOf(a2), 'succeeded');
  // The other device's refusal is its own.
  sent[1].reject({ status: 0, code: '400', message: 'Identify failed' });
  await settle();
  assert.equal(phaseOf(b1), 'failed');
});

test('no reply, a lost connection or no verdict in time leave the result unknown and free the queue', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const first = change('dev-c', 'Name: C', 'device/update/device-name', { deviceName: 'C' });
    const second = change('dev-c', 'Name: D', 'device/update/device-name', { deviceName: 'D' });
    const request = sent[sent.length - 1];
    accept(request, 'r-c1');
    await settle();
    mock.timers.tick(44000);
    assert.equal(phaseOf(first), 'accepted');
    mock.timers.tick(2000);
    assert.equal(phaseOf(first), 'unknown');
    // The queue goes on: the next change is sent; a lost connection leaves it unknown too.
    const next = sent[sent.length - 1];
    assert.equal(next.payload.deviceName, 'D');
    next.reject({ status: 0, code: 'disconnected', message: 'lost' });
    await settle();
    assert.equal(phaseOf(second), 'unknown');
    assert.ok(operations.value.filter((o) => o.deviceId === 'dev-c').every((o) => finished(o.phase)));
  } finally {
    mock.timers.reset();
  }
});
