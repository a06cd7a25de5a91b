// The one WebSocket client of the page: requests matched to their replies by id with a
// time-out, topic subscriptions that are made again after every reconnect (the server keeps
// none across connections), reconnects with back-off, and a connection state the header shows.
import { signal } from '@preact/signals';

import { encodeEnvelope, frameError, parseFrame, routeFrame, type Frame } from './envelope';
import { errorFromFrame, timedOut, type ApiError } from './errors';
import { backoffDelay, defaultBackoff, type BackoffOptions } from './reconnect';

export type ConnectionState = 'connecting' | 'open' | 'reconnecting' | 'stopped';

// The part of the browser's WebSocket this module uses; tests give their own.
export interface SocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface TopicListener {
  onData(payload: unknown, frame: Frame): void;
  onError?(error: ApiError): void;
}

export type SubscriptionState = 'waiting' | 'active' | 'refused';

export interface WsClientOptions {
  url: string;
  createSocket?: (url: string) => SocketLike;
  timers?: Timers;
  backoff?: BackoffOptions;
  requestTimeoutMs?: number;
}

interface Pending {
  op: string;
  topic?: string; // set for subscribes
  resolve(payload: unknown): void;
  reject(error: ApiError): void;
  timer: unknown;
}

interface Topic {
  listeners: Set<TopicListener>;
  state: SubscriptionState;
  error: ApiError | null;
}

const OPEN = 1;

const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export class WsClient {
  readonly state = signal<ConnectionState>('connecting');
  // When the next reconnect attempt is due (timers' clock), while reconnecting.
  readonly retryAt = signal<number | null>(null);
  // Counts the connections opened; stores re-read what they show after a reconnect.
  readonly connections = signal(0);
  // The last frame the client could not read, or an error frame that belonged to no request.
  readonly lastProblem = signal<{ at: number; error: ApiError } | null>(null);
  readonly badFrames = signal(0);
  // Per topic: whether the server accepted the subscription of this connection.
  readonly subscriptions = signal<ReadonlyMap<string, SubscriptionState>>(new Map());

  private readonly options: Required<Omit<WsClientOptions, 'createSocket'>> & {
    createSocket: (url: string) => SocketLike;
  };
  private socket: SocketLike | null = null;
  private attempt = 0;
  private reconnectTimer: unknown = null;
  private nextId = 1;
  private readonly pending = new Map<string, Pending>();
  private readonly topics = new Map<string, Topic>();
  private queue: string[] = [];

  constructor(options: WsClientOptions) {
    this.options = {
      url: options.url,
      createSocket: options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike),
      timers: options.timers ?? browserTimers,
      backoff: options.backoff ?? defaultBackoff,
      requestTimeoutMs: options.requestTimeoutMs ?? 15000,
    };
  }

  start(): void {
    if (this.socket || this.state.value === 'open') return;
    this.state.value = 'connecting';
    this.open();
  }

  stop(): void {
    this.state.value = 'stopped';
    if (this.reconnectTimer !== null) this.options.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
    this.failPending();
  }

  // Ends the current connection as a lost one: the client reconnects as after any loss.
  dropConnection(): void {
    this.socket?.close();
  }

  request<T = unknown>(op: string, payload?: unknown, timeoutMs?: number): Promise<T> {
    return this.send('request', op, payload, undefined, timeoutMs) as Promise<T>;
  }

  // Follows a topic; returns the function that stops following it. The first listener makes
  // the subscription, the last one to leave ends it.
  subscribe(topic: string, listener: TopicListener): () => void {
    let entry = this.topics.get(topic);
    if (!entry) {
      entry = { listeners: new Set(), state: 'waiting', error: null };
      this.topics.set(topic, entry);
      this.publishSubscriptions();
      if (this.state.value === 'open') this.sendSubscribe(topic);
    }
    entry.listeners.add(listener);
    if (entry.state === 'refused' && entry.error) listener.onError?.(entry.error);
    return () => {
      const current = this.topics.get(topic);
      if (!current || !current.listeners.delete(listener) || current.listeners.size > 0) return;
      this.topics.delete(topic);
      this.publishSubscriptions();
      if (this.state.value === 'open')
        this.send('unsubscribe', topic, undefined, undefined).catch(() => undefined);
    };
  }

  // Asks again for a topic the server refused (for example once a Rig is open).
  retrySubscription(topic: string): void {
    const entry = this.topics.get(topic);
    if (!entry || entry.state !== 'refused' || this.state.value !== 'open') return;
    this.sendSubscribe(topic);
  }

  private open(): void {
    let socket: SocketLike;
    try {
      socket = this.options.createSocket(this.options.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.attempt = 0;
      this.retryAt.value = null;
      this.state.value = 'open';
      this.connections.value += 1;
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) socket.send(text);
      for (const topic of this.topics.keys()) this.sendSubscribe(topic);
    };
    socket.onmessage = (event) => {
      if (this.socket === socket) this.receive(event.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.failPending();
      for (const entry of this.topics.values()) entry.state = 'waiting';
      this.publishSubscriptions();
      if (this.state.value !== 'stopped') this.scheduleReconnect();
    };
    socket.onerror = () => undefined; // a close follows
  }

  private scheduleReconnect(): void {
    this.state.value = 'reconnecting';
    const delay = backoffDelay(this.attempt, this.options.backoff);
    this.attempt += 1;
    this.retryAt.value = this.options.timers.now() + delay;
    this.reconnectTimer = this.options.timers.setTimeout(() => {
      this.reconnectTimer = null;
      if (this.state.value === 'stopped') return;
      this.open();
    }, delay);
  }

  private failPending(): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    this.queue = [];
    for (const entry of waiting) {
      this.options.timers.clearTimeout(entry.timer);
      entry.reject(
        errorFromFrame('disconnected', 'The connection to the server was lost before it answered.'),
      );
    }
  }

  private send(
    type: 'request' | 'subscribe' | 'unsubscribe',
    op: string,
    payload: unknown,
    topic: string | undefined,
    timeoutMs?: number,
  ): Promise<unknown> {
    const id = `c${this.nextId++}`;
    const text = encodeEnvelope({ type, op, id, payload });
    return new Promise((resolve, reject) => {
      if (this.state.value === 'stopped') {
        reject(errorFromFrame('disconnected', 'The client is not connected to the server.'));
        return;
      }
      const timer = this.options.timers.setTimeout(() => {
        if (!this.pending.delete(id)) return;
        this.queue = this.queue.filter((queued) => queued !== text);
        reject(timedOut(op));
      }, timeoutMs ?? this.options.requestTimeoutMs);
      this.pending.set(id, { op, topic, resolve, reject, timer });
      if (this.socket && this.socket.readyState === OPEN && this.state.value === 'open')
        this.socket.send(text);
      else this.queue.push(text);
    });
  }

  private sendSubscribe(topic: string): void {
    const entry = this.topics.get(topic);
    if (!entry) return;
    entry.state = 'waiting';
    this.send('subscribe', topic, undefined, topic).then(
      () => {
        const current = this.topics.get(topic);
        if (current !== entry) return;
        entry.state = 'active';
        entry.error = null;
        this.publishSubscriptions();
      },
      (error: ApiError) => {
        const current = this.topics.get(topic);
        if (current !== entry || error.code === 'disconnected') return;
        entry.state = 'refused';
        entry.error = error;
        this.publishSubscriptions();
        for (const listener of [...entry.listeners]) listener.onError?.(error);
      },
    );
  }

  private receive(data: unknown): void {
    const frame = parseFrame(data);
    if (!frame) {
      this.badFrames.value += 1;
      this.lastProblem.value = {
        at: this.options.timers.now(),
        error: errorFromFrame('bad_frame', 'The server sent data the client could not read.'),
      };
      return;
    }
    const routing = routeFrame(
      frame,
      (id) => this.pending.has(id),
      (topic) => this.topics.has(topic),
    );
    switch (routing.kind) {
      case 'reply': {
        const entry = this.pending.get(routing.id)!;
        this.pending.delete(routing.id);
        this.options.timers.clearTimeout(entry.timer);
        if (frame.type === 'error') {
          const { code, message } = frameError(frame);
          entry.reject(errorFromFrame(code, message));
        } else entry.resolve(frame.payload);
        return;
      }
      case 'push':
        for (const listener of [...this.topics.get(routing.topic)!.listeners])
          listener.onData(frame.payload, frame);
        return;
      case 'topic-error': {
        const { code, message } = frameError(frame);
        for (const listener of [...this.topics.get(routing.topic)!.listeners])
          listener.onError?.(errorFromFrame(code, message));
        return;
      }
      case 'stray-error': {
        const { code, message } = frameError(frame);
        this.lastProblem.value = { at: this.options.timers.now(), error: errorFromFrame(code, message) };
        return;
      }
      case 'ignore':
        return;
    }
  }

  private publishSubscriptions(): void {
    const states = new Map<string, SubscriptionState>();
    for (const [topic, entry] of this.topics) states.set(topic, entry.state);
    this.subscriptions.value = states;
  }
}

function socketUrl(): string {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return `${scheme}${location.host}/ws`;
}

// The page's one client; started by main.
export const socket = new WsClient({ url: typeof location === 'undefined' ? '' : socketUrl() });
