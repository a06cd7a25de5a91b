// One change sent to a device and what became of it, as the server verified it. Pure: the
// operations store feeds in the command reply, the device/update/completed events, time-outs
// and lost connections, and keeps what these functions return.
import type { ApiError } from '../api/errors';

export type Phase =
  | 'queued' // waits for the change before it on the same device
  | 'sending' // sent, no reply yet
  | 'accepted' // the server took it; the device's verified result is awaited
  | 'succeeded'
  | 'partial'
  | 'failed'
  | 'timeout' // the server gave up waiting for the device
  | 'unknown'; // the client cannot know: no reply it could read, or the connection was lost

export interface FieldOutcome {
  name: string;
  result: string;
  message: string;
}

export interface Operation {
  key: number;
  deviceId: string;
  what: string; // what the user asked for, in words: "Name: Stage left"
  op: string;
  payload: Record<string, unknown>;
  phase: Phase;
  requestId: string;
  message: string;
  progress: string;
  fields: FieldOutcome[];
  willDisconnect: boolean;
}

export const finished = (phase: Phase): boolean =>
  phase !== 'queued' && phase !== 'sending' && phase !== 'accepted';

export const unknownResult = 'Result unknown, the device may have changed: reload.';

export interface UpdateEvent {
  requestId: string;
  deviceId: string;
  property: string;
  completed: boolean;
  result: string;
  phase: string;
  message: string;
  fields: FieldOutcome[];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// A device/update/completed payload, or null when it cannot be read.
export function readUpdateEvent(payload: unknown): UpdateEvent | null {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.requestId !== 'string' || p.requestId === '' || typeof p.completed !== 'boolean') return null;
  const fields = Array.isArray(p.fields)
    ? p.fields
        .filter((f): f is Record<string, unknown> => f !== null && typeof f === 'object')
        .map((f) => ({ name: text(f.name), result: text(f.result), message: text(f.message) }))
    : [];
  return {
    requestId: p.requestId,
    deviceId: text(p.deviceId),
    property: text(p.property),
    completed: p.completed,
    result: text(p.result),
    phase: text(p.phase),
    message: text(p.message),
    fields,
  };
}

// The command reply (a CommandResponse). Success means accepted, not done: the verdict comes
// with the completed event of its request id. A reply without a request id cannot be followed.
export function withReply(op: Operation, reply: unknown): Operation {
  if (op.phase !== 'sending') return op;
  const r = reply !== null && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
  if (r.type === 'success' && typeof r.requestId === 'string' && r.requestId !== '')
    return { ...op, phase: 'accepted', requestId: r.requestId, willDisconnect: r.deviceWillDisconnect === true };
  if (r.type === 'error') return { ...op, phase: 'failed', message: text(r.message) || 'The server refused the change.' };
  return { ...op, phase: 'unknown', message: unknownResult };
}

// A request that ended without a reply: a refusal is the server's verdict; a time-out or a
// lost connection leaves the device's state unknown.
export function withError(op: Operation, error: ApiError): Operation {
  if (op.phase !== 'sending') return op;
  if (error.code === 'timeout' || error.code === 'disconnected' || error.code === 'bad_frame')
    return { ...op, phase: 'unknown', message: unknownResult };
  return { ...op, phase: 'failed', message: error.message };
}

export function withEvent(op: Operation, event: UpdateEvent): Operation {
  if (op.requestId !== event.requestId || finished(op.phase)) return op;
  if (!event.completed) return { ...op, phase: 'accepted', progress: event.message || event.phase || op.progress };
  const failedFields = event.fields.filter((f) => f.result !== 'success');
  switch (event.result) {
    case 'success':
      return { ...op, phase: 'succeeded', message: event.message, fields: event.fields };
    case 'partial_success':
      return { ...op, phase: 'partial', message: event.message, fields: failedFields };
    case 'timeout':
      return { ...op, phase: 'timeout', message: event.message || 'The device did not answer in time.', fields: failedFields };
    default: {
      const reason = event.message || failedFields.map((f) => f.message).find((m) => m !== '') || '';
      return { ...op, phase: 'failed', message: reason || 'The device did not take the change.', fields: failedFields };
    }
  }
}

// No verdict came in time, or the connection was lost while it was awaited.
export function withoutVerdict(op: Operation): Operation {
  return finished(op.phase) || op.phase === 'queued' ? op : { ...op, phase: 'unknown', message: unknownResult };
}

// The words the panel shows for an operation.
export function verdictText(op: Operation): string {
  switch (op.phase) {
    case 'queued':
      return 'Queued: waits for the change before it on this device';
    case 'sending':
      return 'Sending…';
    case 'accepted':
      return op.progress ? `Sent, waiting for the device: ${op.progress}` : 'Sent, waiting for the device…';
    case 'succeeded':
      return 'Succeeded';
    case 'partial':
      return `Partly succeeded; failed: ${op.fields.map((f) => (f.message ? `${f.name} (${f.message})` : f.name)).join(', ')}`;
    case 'failed':
      return `Failed: ${op.message}`;
    case 'timeout':
      return `Timed out: ${op.message}`;
    case 'unknown':
      return op.message || unknownResult;
  }
}

const phaseWords: Record<Phase, string> = {
  queued: 'queued',
  sending: 'sending',
  accepted: 'waiting for the device',
  succeeded: 'succeeded',
  partial: 'partly succeeded',
  failed: 'failed',
  timeout: 'timed out',
  unknown: 'result unknown',
};

// "6 succeeded" or "2 succeeded, 1 failed": a change made to several devices, by phase.
export function phaseSummary(counts: ReadonlyMap<string, number>): string {
  return [...counts].map(([phase, n]) => `${n} ${phaseWords[phase as Phase] ?? phase}`).join(', ');
}
