// Every change sent to a device, per device: one at a time per device (the server serialises
// per destination anyway, so a second change waits here where the user can see it), each with
// its verdict from the command reply and the device/update/completed event of its request.
import { computed, signal } from '@preact/signals';

import { toApiError } from '../api/errors';
import { socket } from '../api/ws';
import {
  finished,
  readUpdateEvent,
  withError,
  withEvent,
  withoutVerdict,
  withReply,
  type Operation,
  type UpdateEvent,
} from '../device/updates';

// How long an accepted change may wait for its verified result: longer than the server's own
// time-out of that kind of change (images take minutes), so a verdict that does not come
// means its event was lost. Every progress event starts the wait again.
const verdictWaitMs = (op: string) => (op.startsWith('tolvex/') ? 450000 : 45000);
const keptFinished = 30;

export const operations = signal<readonly Operation[]>([]);

export const operationsOf = (deviceId: string) =>
  computed(() => operations.value.filter((op) => op.deviceId === deviceId));

let nextKey = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
// Events that came before the reply that names their request.
const early = new Map<string, UpdateEvent>();
const listeners = new Set<(op: Operation) => void>();

// Called with every operation that has just finished (the panel reloads what it shows).
export function onFinished(listener: (op: Operation) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function replace(key: number, change: (op: Operation) => Operation): void {
  let done: Operation | null = null;
  operations.value = operations.peek().map((op) => {
    if (op.key !== key) return op;
    const next = change(op);
    if (!finished(op.phase) && finished(next.phase)) done = next;
    return next;
  });
  if (done) settle(done);
}

function settle(op: Operation): void {
  const timer = timers.get(op.key);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(op.key);
  // Drop the oldest finished ones beyond what the panels show.
  const list = operations.peek();
  const done = list.filter((o) => finished(o.phase));
  if (done.length > keptFinished) {
    const drop = new Set(done.slice(0, done.length - keptFinished).map((o) => o.key));
    operations.value = list.filter((o) => !drop.has(o.key));
  }
  for (const listener of [...listeners]) listener(op);
  startNext(op.deviceId);
  if (!operations.peek().some((o) => !finished(o.phase))) releaseUpdates();
}

function startNext(deviceId: string): void {
  const list = operations.peek().filter((op) => op.deviceId === deviceId);
  if (list.some((op) => op.phase === 'sending' || op.phase === 'accepted')) return;
  const next = list.find((op) => op.phase === 'queued');
  if (next) send(next);
}

function send(op: Operation): void {
  replace(op.key, (o) => ({ ...o, phase: 'sending' }));
  socket.request(op.op, { ...op.payload, deviceId: op.deviceId }).then(
    (reply) => afterReply(op.key, reply),
    (error) => replace(op.key, (o) => withError(o, toApiError(error))),
  );
}

function afterReply(key: number, reply: unknown): void {
  replace(key, (o) => withReply(o, reply));
  const current = operations.peek().find((o) => o.key === key);
  if (!current || current.phase !== 'accepted') return;
  const seen = early.get(current.requestId);
  if (seen) {
    early.delete(current.requestId);
    replace(key, (o) => withEvent(o, seen));
  }
  if (!finished(operations.peek().find((o) => o.key === key)?.phase ?? 'unknown')) waitForVerdict(current);
}

function waitForVerdict(op: Operation): void {
  const timer = timers.get(op.key);
  if (timer !== undefined) clearTimeout(timer);
  timers.set(op.key, setTimeout(() => replace(op.key, withoutVerdict), verdictWaitMs(op.op)));
}

function receive(payload: unknown): void {
  const event = readUpdateEvent(payload);
  if (!event) return;
  const op = operations.peek().find((o) => o.requestId === event.requestId);
  if (op) {
    replace(op.key, (o) => withEvent(o, event));
    if (!event.completed && op.phase === 'accepted') waitForVerdict(op);
  }
  else if (event.completed) {
    early.set(event.requestId, event);
    if (early.size > 200) early.delete(early.keys().next().value as string);
  }
}

let followers = 0;
let stopFollowing: (() => void) | null = null;
let lastConnection = -1;

function followUpdatesOnce(): void {
  if (stopFollowing) return;
  stopFollowing = socket.subscribe('device/update/completed', { onData: receive });
  lastConnection = socket.connections.peek();
}

function releaseUpdates(): void {
  if (followers > 0 || !stopFollowing) return;
  stopFollowing();
  stopFollowing = null;
}

// A panel that shows device changes follows the completed events while it is open.
export function followUpdates(): () => void {
  followers += 1;
  followUpdatesOnce();
  return () => {
    followers -= 1;
    if (!operations.peek().some((o) => !finished(o.phase))) releaseUpdates();
  };
}

// A lost connection loses the events of changes awaiting their verdict.
socket.connections.subscribe((count) => {
  if (lastConnection >= 0 && count !== lastConnection) {
    for (const op of operations.peek()) if (op.phase === 'accepted') replace(op.key, withoutVerdict);
  }
  lastConnection = count;
});
socket.state.subscribe((state) => {
  if (state === 'open') return;
  for (const op of operations.peek()) if (op.phase === 'accepted') replace(op.key, withoutVerdict);
});

// Queues one change for a device; it is sent when the device has no other change in flight.
export function change(deviceId: string, what: string, op: string, payload: Record<string, unknown> = {}): number {
  followUpdatesOnce();
  const key = nextKey++;
  const entry: Operation = {
    key,
    deviceId,
    what,
    op,
    payload,
    phase: 'queued',
    requestId: '',
    message: '',
    progress: '',
    fields: [],
    willDisconnect: false,
  };
  operations.value = [...operations.peek(), entry];
  startNext(deviceId);
  return key;
}

// The same change for several devices: each device keeps its own state.
export function changeEach(deviceIds: readonly string[], what: string, op: string, payload: Record<string, unknown> = {}): number[] {
  return deviceIds.map((id) => change(id, what, op, payload));
}

// How many of these changes are in each phase, for a summary of a change made to several.
export function phaseCounts(keys: readonly number[]): Map<string, number> {
  const wanted = new Set(keys);
  const counts = new Map<string, number>();
  for (const op of operations.value) if (wanted.has(op.key)) counts.set(op.phase, (counts.get(op.phase) ?? 0) + 1);
  return counts;
}

export function dismissFinished(deviceId: string): void {
  operations.value = operations.peek().filter((op) => op.deviceId !== deviceId || !finished(op.phase));
}

// A change sent by another route (an upload's HTTP reply): it is followed from its reply on.
export function track(deviceId: string, what: string, op: string, reply: unknown): void {
  followUpdatesOnce();
  const key = nextKey++;
  const entry: Operation = {
    key,
    deviceId,
    what,
    op,
    payload: {},
    phase: 'sending',
    requestId: '',
    message: '',
    progress: '',
    fields: [],
    willDisconnect: false,
  };
  operations.value = [...operations.peek(), entry];
  afterReply(key, reply);
}
