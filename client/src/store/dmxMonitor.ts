// The DMX universe monitor: the overview of every universe the server knows of, and the
// universes being watched, each with its 512 levels and reception statistics. Documents are
// kept as they arrive and drawn once per animation frame; a grid is told only which of its
// cells changed, so the page touches nothing else.
import { batch, signal, type Signal } from '@preact/signals';

import type { ApiError } from '../api/errors';
import { socket } from '../api/ws';
import {
  changedSlots,
  overviewTopic,
  readOverview,
  readUniverse,
  slotCount,
  universeKey,
  universeTopic,
  type DmxProtocol,
  type Overview,
  type UniverseStats,
} from '../dmx/universe';

export const overview = signal<Overview | null>(null);
export const overviewError = signal<ApiError | null>(null);

export interface UniverseInfo {
  state: 'waiting' | 'live' | 'stale' | 'refused';
  error: ApiError | null;
  length: number;
  stats: UniverseStats | null;
  documents: number;
}

type GridListener = (changed: readonly number[], slots: Uint8Array) => void;

interface Watch {
  key: string;
  protocol: DmxProtocol;
  universe: number;
  topic: string;
  shown: Uint8Array;
  next: Uint8Array;
  hasNext: boolean;
  nextMeta: { length: number; stale: boolean; stats: UniverseStats | null } | null;
  documents: number;
  info: Signal<UniverseInfo>;
  infoAt: number;
  infoPending: boolean; // a document's statistics are not shown yet
  grids: Set<GridListener>;
  users: number;
  stop: () => void;
}

const watches = new Map<string, Watch>();
const infoEveryMs = 250; // statistics are redrawn at most this often; levels every frame
// Statistics redrawn in one frame at most: the cards of many universes fall due together, and
// redrawing them all at once would make that frame several times longer than the others.
const infoPerFrame = 8;
const waitingInfo: UniverseInfo = { state: 'waiting', error: null, length: 0, stats: null, documents: 0 };

export function universeInfo(key: string): Signal<UniverseInfo> | undefined {
  return watches.get(key)?.info;
}

let flushQueued = false;
let infoTimer: ReturnType<typeof setTimeout> | null = null;
const changed: number[] = [];

function scheduleFlush(): void {
  if (flushQueued) return;
  flushQueued = true;
  const run = () => {
    flushQueued = false;
    flush();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
}

// Draws what arrived since the last frame: changed cells of every grid, then the statistics
// of the universes whose state changed, and of a few of those whose statistics are due (the
// longest waiting first). What is left waits for a later frame.
function flush(): void {
  const now = performance.now();
  const due: Watch[] = [];
  let nextDueAt = Infinity;
  let left = false;
  batch(() => {
    for (const watch of watches.values()) {
      if (watch.hasNext) {
        watch.hasNext = false;
        changedSlots(watch.shown, watch.next, changed);
        if (changed.length > 0) {
          watch.shown.set(watch.next);
          for (const grid of watch.grids) grid(changed, watch.shown);
        }
      }
      if (!watch.infoPending) continue;
      const meta = watch.nextMeta!;
      const info = watch.info.peek();
      if (info.state !== (meta.stale ? 'stale' : 'live') || info.length !== meta.length) showInfo(watch, now);
      else if (now - watch.infoAt >= infoEveryMs) due.push(watch);
      else nextDueAt = Math.min(nextDueAt, watch.infoAt + infoEveryMs);
    }
    due.sort((a, b) => a.infoAt - b.infoAt);
    for (const [i, watch] of due.entries()) {
      if (i < infoPerFrame) showInfo(watch, now);
      else left = true;
    }
  });
  if (left) scheduleFlush();
  // The last document's statistics are shown even when no other document follows.
  else if (nextDueAt !== Infinity && infoTimer === null) {
    infoTimer = setTimeout(() => {
      infoTimer = null;
      scheduleFlush();
    }, Math.max(0, nextDueAt - now));
  }
  dmxFrames.count += 1;
}

function showInfo(watch: Watch, now: number): void {
  const meta = watch.nextMeta;
  if (!meta) return;
  watch.infoAt = now;
  watch.infoPending = false;
  watch.info.value = { state: meta.stale ? 'stale' : 'live', error: null, length: meta.length, stats: meta.stats, documents: watch.documents };
}

// Counts the frames drawn, for the benchmark and the tests (not a signal: nothing redraws).
export const dmxFrames = { count: 0 };

function receive(watch: Watch, payload: unknown): void {
  const frame = readUniverse(payload, watch.next);
  if (!frame) return;
  watch.hasNext = true;
  watch.infoPending = true;
  watch.documents += 1;
  watch.nextMeta = { length: frame.length, stale: frame.stale, stats: frame.stats };
  scheduleFlush();
}

// Watches one universe while the returned function is not called; views and dashboard
// widgets watching the same universe share one subscription.
export function followUniverse(protocol: DmxProtocol, universe: number): () => void {
  const key = universeKey(protocol, universe);
  let watch = watches.get(key);
  if (!watch) {
    const created: Watch = {
      key,
      protocol,
      universe,
      topic: universeTopic(protocol, universe),
      shown: new Uint8Array(slotCount),
      next: new Uint8Array(slotCount),
      hasNext: false,
      nextMeta: null,
      documents: 0,
      info: signal(waitingInfo),
      infoAt: 0,
      infoPending: false,
      grids: new Set(),
      users: 0,
      stop: () => undefined,
    };
    created.stop = socket.subscribe(created.topic, {
      onData: (payload) => receive(created, payload),
      onError: (error) => {
        created.info.value = { ...created.info.peek(), state: 'refused', error };
      },
    });
    watches.set(key, created);
    watch = created;
  }
  const current = watch;
  current.users += 1;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    current.users -= 1;
    if (current.users > 0) return;
    current.stop();
    watches.delete(key);
  };
}

export function retryUniverse(key: string): void {
  const watch = watches.get(key);
  if (!watch) return;
  watch.info.value = { ...watch.info.peek(), state: 'waiting', error: null };
  socket.retrySubscription(watch.topic);
}

// A grid's cells follow the universe's levels: the listener gets every cell at once, then
// only the cells that change.
export function attachGrid(key: string, listener: GridListener): () => void {
  const watch = watches.get(key);
  if (!watch) return () => undefined;
  watch.grids.add(listener);
  const all = Array.from({ length: slotCount }, (_, i) => i);
  listener(all, watch.shown);
  return () => watch.grids.delete(listener);
}

let overviewUsers = 0;
let stopOverview: (() => void) | null = null;

export function followOverview(): () => void {
  overviewUsers += 1;
  if (overviewUsers === 1)
    stopOverview = socket.subscribe(overviewTopic, {
      onData(payload) {
        const next = readOverview(payload);
        if (next) {
          overview.value = next;
          overviewError.value = null;
        }
      },
      onError(error) {
        overviewError.value = error;
      },
    });
  let done = false;
  return () => {
    if (done) return;
    done = true;
    overviewUsers -= 1;
    if (overviewUsers === 0 && stopOverview) {
      stopOverview();
      stopOverview = null;
    }
  };
}

export function retryOverview(): void {
  overviewError.value = null;
  socket.retrySubscription(overviewTopic);
}

// The universes the monitor view shows, kept in the browser across reloads.
const storageKey = 'marlix.dmx.watched';
const maxWatched = 64; // the server's limit of universe topics per connection

function storedWatched(): string[] {
  try {
    const raw = JSON.parse(globalThis.localStorage?.getItem(storageKey) ?? '[]');
    return Array.isArray(raw) ? raw.filter((k): k is string => typeof k === 'string').slice(0, maxWatched) : [];
  } catch {
    return [];
  }
}

export const watched = signal<readonly string[]>(storedWatched());
export const focused = signal<string | null>(null);

function keepWatched(next: readonly string[]): void {
  watched.value = next;
  try {
    globalThis.localStorage?.setItem(storageKey, JSON.stringify(next));
  } catch {
    // private mode: the list lasts as long as the page
  }
}

// Starts or stops watching a universe in the monitor view; false when the limit is reached.
export function toggleWatched(key: string): boolean {
  const list = watched.peek();
  if (list.includes(key)) {
    keepWatched(list.filter((k) => k !== key));
    if (focused.peek() === key) focused.value = null;
    return true;
  }
  if (list.length >= maxWatched) return false;
  keepWatched([...list, key]);
  return true;
}

export function watchMany(keys: readonly string[]): number {
  const list = [...watched.peek()];
  let added = 0;
  for (const key of keys) {
    if (list.length >= maxWatched) break;
    if (list.includes(key)) continue;
    list.push(key);
    added++;
  }
  keepWatched(list);
  return added;
}

export function unwatchAll(): void {
  keepWatched([]);
  focused.value = null;
}

export const watchLimit = maxWatched;
