import assert from 'node:assert/strict';
import { test } from 'node:test';

import { WsClient, type SocketLike, type Timers } from '../../src/api/ws';

// A socket the test opens, answers and closes by hand.
class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  last() {
    return this.sent[this.sent.length - 1] as { id: string; op: string; type: string; payload?: unknown };
  }
}

class FakeTimers implements Timers {
  time = 1000;
  private next = 1;
  private readonly due = new Map<number, { at: number; run: () => void }>();
  setTimeout(run: () => void, ms: number) {
    const handle = this.next++;
    this.due.set(handle, { at: this.time + ms, run });
    return handle;
  }
  clearTimeout(handle: unknown) {
    this.due.delete(handle as number);
  }
  now() {
    return this.time;
  }
  advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const ready = [...this.due.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at);
      if (ready.length === 0) break;
      const [handle, timer] = ready[0];
      this.due.delete(handle);
      this.time = timer.at;
      timer.run();
    }
    this.time = end;
  }
}

function setup(requestTimeoutMs = 1000) {
  const sockets: FakeSocket[] = [];
  const timers = new FakeTimers();
  const client = new WsClient({
    url: 'ws://test/ws',
    createSocket: () => {
      const socket = new FakeSocket();
      sockets.push(socket);
      return socket;
    },
    timers,
    backoff: { baseMs: 500, maxMs: 4000, random: () => 0 },
    requestTimeoutMs,
  });
  client.start();
  return { client, sockets, timers };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('requests are matched to their replies by id, also out of order, and errors keep code and message', async () => {
  const { client, sockets } = setup();
  sockets[0].open();
  const first = client.request('network/rediscover', { clearDevices: false });
  const firstId = sockets[0].last().id;
  const second = client.request('network/stop-discovery');
  const secondId = sockets[0].last().id;
  assert.notEqual(firstId, secondId);
  assert.deepEqual(sockets[0].sent[0], {
    type: 'request',
    op: 'network/rediscover',
    id: firstId,
    payload: { clearDevices: false },
  });
  sockets[0].receive({ id: secondId, op: 'network/stop-discovery', payload: { code: 'runtime_inactive', message: 'Open a Rig before using this feature.' }, type: 'error' });
  sockets[0].receive({ id: firstId, op: 'network/rediscover', payload: { status: 'ok', message: 'Faster discovery started' }, type: 'response' });
  assert.deepEqual(await first, { status: 'ok', message: 'Faster discovery started' });
  await assert.rejects(second, { status: 0, code: 'runtime_inactive', message: 'Open a Rig before using this feature.' });
});

test('a request without a reply times out, and its late reply is dropped', async () => {
  const { client, sockets, timers } = setup(1000);
  sockets[0].open();
  let pushes = 0;
  client.subscribe('server/status', { onData: () => pushes++ });
  const subscribeId = sockets[0].last().id;
  sockets[0].receive({ id: subscribeId, op: 'server/status', payload: { ack: 'subscribe' }, type: 'response' });
  const request = client.request('server/config');
  const id = sockets[0].last().id;
  timers.advance(1000);
  await assert.rejects(request, { code: 'timeout' });
  sockets[0].receive({ id, op: 'server/config', payload: {}, type: 'response' });
  assert.equal(pushes, 0);
});

test('requests made before the connection opens are sent when it does', async () => {
  const { client, sockets } = setup();
  const request = client.request('server/config');
  assert.equal(sockets[0].sent.length, 0);
  sockets[0].open();
  assert.equal(sockets[0].sent.length, 1);
  sockets[0].receive({ id: sockets[0].last().id, op: 'server/config', payload: { a: 1 }, type: 'response' });
  assert.deepEqual(await request, { a: 1 });
});

test('a lost connection fails what is pending, reconnects with back-off and subscribes again', async () => {
  const { client, sockets, timers } = setup();
  sockets[0].open();
  const data: unknown[] = [];
  client.subscribe('network/live', { onData: (payload) => data.push(payload) });
  const firstSubscribe = sockets[0].last();
  assert.equal(firstSubscribe.type, 'subscribe');
  sockets[0].receive({ id: firstSubscribe.id, op: 'network/live', payload: { ack: 'subscribe' }, type: 'response' });
  // The current data follows with the subscribe's id, the periodic pushes with an empty id.
  sockets[0].receive({ id: firstSubscribe.id, op: 'network/live', payload: { n: 1 }, type: 'response' });
  sockets[0].receive({ id: '', op: 'network/live', payload: { n: 2 }, type: 'response' });
  assert.deepEqual(data, [{ n: 1 }, { n: 2 }]);
  await settle();
  assert.equal(client.subscriptions.value.get('network/live'), 'active');

  const pending = client.request('server/config');
  sockets[0].close();
  await assert.rejects(pending, { code: 'disconnected' });
  assert.equal(client.state.value, 'reconnecting');
  assert.equal(client.retryAt.value, timers.now() + 500);
  assert.equal(client.subscriptions.value.get('network/live'), 'waiting');

  timers.advance(499);
  assert.equal(sockets.length, 1);
  timers.advance(1);
  assert.equal(sockets.length, 2);
  sockets[1].close(); // refused again: the next wait is twice as long
  timers.advance(999);
  assert.equal(sockets.length, 2);
  timers.advance(1);
  assert.equal(sockets.length, 3);

  sockets[2].open();
  assert.equal(client.state.value, 'open');
  assert.equal(client.connections.value, 2);
  const again = sockets[2].last();
  assert.equal(again.type, 'subscribe');
  assert.equal(again.op, 'network/live');
  assert.notEqual(again.id, firstSubscribe.id);
  sockets[2].receive({ id: '', op: 'network/live', payload: { n: 3 }, type: 'response' });
  assert.deepEqual(data.at(-1), { n: 3 });

  // After a good connection the back-off starts from the base again.
  sockets[2].close();
  assert.equal(client.retryAt.value, timers.now() + 500);
});

test('a refused subscription tells its listeners and can be asked for again', async () => {
  const { client, sockets } = setup();
  sockets[0].open();
  const errors: string[] = [];
  client.subscribe('network/live', { onData: () => undefined, onError: (error) => errors.push(error.code) });
  const id = sockets[0].last().id;
  sockets[0].receive({ id, op: 'network/live', payload: { code: 'runtime_inactive', message: 'Open a Rig before using this feature.' }, type: 'error' });
  await settle();
  assert.deepEqual(errors, ['runtime_inactive']);
  assert.equal(client.subscriptions.value.get('network/live'), 'refused');
  // A listener that comes later hears of the refusal at once.
  const late: string[] = [];
  client.subscribe('network/live', { onData: () => undefined, onError: (error) => late.push(error.code) });
  assert.deepEqual(late, ['runtime_inactive']);
  const before = sockets[0].sent.length;
  client.retrySubscription('network/live');
  assert.equal(sockets[0].sent.length, before + 1);
  sockets[0].receive({ id: sockets[0].last().id, op: 'network/live', payload: { ack: 'subscribe' }, type: 'response' });
  await settle();
  assert.equal(client.subscriptions.value.get('network/live'), 'active');
});

test('the last listener to leave unsubscribes; frames that cannot be read are counted', () => {
  const { client, sockets } = setup();
  sockets[0].open();
  const stopA = client.subscribe('server/status', { onData: () => undefined });
  const stopB = client.subscribe('server/status', { onData: () => undefined });
  assert.equal(sockets[0].sent.filter((f) => f.type === 'subscribe').length, 1);
  stopA();
  assert.equal(sockets[0].sent.filter((f) => f.type === 'unsubscribe').length, 0);
  stopB();
  assert.deepEqual(
    sockets[0].sent.filter((f) => f.type === 'unsubscribe').map((f) => f.op),
    ['server/status'],
  );
  sockets[0].receive('{"op":"network/live","type":"respo');
  sockets[0].receive({ id: '', op: '', payload: { code: 'BAD_ENVELOPE', message: 'Invalid WS envelope' }, type: 'error' });
  assert.equal(client.badFrames.value, 1);
  assert.equal(client.lastProblem.value?.error.code, 'BAD_ENVELOPE');
});

test('stop ends the connection for good', async () => {
  const { client, sockets, timers } = setup();
  sockets[0].open();
  const pending = client.request('server/config');
  client.stop();
  await assert.rejects(pending, { code: 'disconnected' });
  timers.advance(60000);
  assert.equal(sockets.length, 1);
  await assert.rejects(client.request('server/config'), { code: 'disconnected' });
});
