import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  readUpdateEvent,
  verdictText,
  withError,
  withEvent,
  withoutVerdict,
  withReply,
  type Operation,
} from '../../src/device/updates';

const sending: Operation = {
  key: 1,
  deviceId: 'd1',
  what: 'Name: Left',
  op: 'device/update/device-name',
  payload: { deviceName: 'Left' },
  phase: 'sending',
  requestId: '',
  message: '',
  progress: '',
  fields: [],
  willDisconnect: false,
};

const accepted = withReply(sending, { type: 'success', status: '200', message: 'Command executed successfully', requestId: 'r1' });

const completed = (result: string, extra: Record<string, unknown> = {}) =>
  readUpdateEvent({ requestId: 'r1', deviceId: 'd1', property: 'deviceName', completed: true, result, fields: [], ...extra })!;

test('a command reply is never success: it is accepted and waits for the verified result', () => {
  assert.equal(accepted.phase, 'accepted');
  assert.equal(accepted.requestId, 'r1');
  const cases: [unknown, string][] = [
    [{ type: 'error', status: '400', message: 'Invalid parameter', requestId: '' }, 'failed'],
    [{ type: 'success', status: '200', message: 'Command executed successfully', requestId: '' }, 'unknown'],
    ['not json', 'unknown'],
    [null, 'unknown'],
  ];
  for (const [reply, phase] of cases) assert.equal(withReply(sending, reply).phase, phase, JSON.stringify(reply));
  assert.equal(withReply(sending, { type: 'error', message: 'Device not found' }).message, 'Device not found');
  assert.equal(withReply(sending, { type: 'success', requestId: 'r', deviceWillDisconnect: true }).willDisconnect, true);
});

test('the completed event gives the verdict; other events and other requests do not', () => {
  const cases: [ReturnType<typeof completed>, string, RegExp][] = [
    [completed('success'), 'succeeded', /^Succeeded$/],
    [
      completed('failure', { message: 'Device rejected command: UNSUPPORTED_COMMAND_CLASS' }),
      'failed',
      /^Failed: Device rejected command: UNSUPPORTED_COMMAND_CLASS$/,
    ],
    [
      completed('failure', { fields: [{ name: 'deviceName', result: 'failure', message: 'NACK: write protect' }] }),
      'failed',
      /NACK: write protect/,
    ],
    [
      completed('partial_success', {
        fields: [
          { name: 'ipAddress', result: 'success', message: '' },
          { name: 'gateway', result: 'failure', message: 'not read back' },
        ],
      }),
      'partial',
      /failed: gateway \(not read back\)$/,
    ],
    [completed('timeout', { message: 'Update timed out' }), 'timeout', /^Timed out: Update timed out$/],
    [completed('something new'), 'failed', /^Failed:/],
  ];
  for (const [event, phase, text] of cases) {
    const next = withEvent(accepted, event);
    assert.equal(next.phase, phase, event.result);
    assert.match(verdictText(next), text);
  }
  const started = readUpdateEvent({ requestId: 'r1', completed: false, phase: 'verifying', startedAt: 'x' })!;
  assert.equal(withEvent(accepted, started).phase, 'accepted');
  assert.match(verdictText(withEvent(accepted, started)), /verifying/);
  const other = readUpdateEvent({ requestId: 'r2', completed: true, result: 'success' })!;
  assert.equal(withEvent(accepted, other), accepted);
  // A verdict is final: a late event does not change it.
  const failed = withEvent(accepted, completed('failure'));
  assert.equal(withEvent(failed, completed('success')).phase, 'failed');
});

test('no reply, a lost connection or no verdict in time leave the result unknown', () => {
  const errors: [string, string][] = [
    ['timeout', 'unknown'],
    ['disconnected', 'unknown'],
    ['400', 'failed'],
    ['BAD_PAYLOAD', 'failed'],
  ];
  for (const [code, phase] of errors)
    assert.equal(withError(sending, { status: 0, code, message: 'm' }).phase, phase, code);
  const lost = withoutVerdict(accepted);
  assert.equal(lost.phase, 'unknown');
  assert.equal(verdictText(lost), 'Result unknown, the device may have changed: reload.');
  assert.equal(withoutVerdict({ ...sending, phase: 'queued' }).phase, 'queued');
  assert.equal(withoutVerdict(withEvent(accepted, completed('success'))).phase, 'succeeded');
});

test('unreadable events are dropped', () => {
  for (const payload of [null, [], 'x', {}, { requestId: '', completed: true }, { requestId: 'r1' }, { requestId: 'r1', completed: 'yes' }])
    assert.equal(readUpdateEvent(payload), null, JSON.stringify(payload));
});
