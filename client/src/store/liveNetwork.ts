// The live network: the rows of the last good network/live document, one signal per row so a
// push redraws only the rows that changed, the table's view settings (search, sort, collapsed
// nodes, selection) and why the data shown may be old.
import { batch, computed, signal, type Signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import type { LiveDataJson, LiveMetadataJson, LiveResponseJson } from '../api/types';
import { socket } from '../api/ws';
import {
  buildTree,
  countStates,
  emptySnapshot,
  mergeLive,
  sameLines,
  sameRowApartFromSeen,
  samePorts,
  visibleLines,
  withoutGone,
  type DeviceRow,
  type Line,
  type Snapshot,
  type Sort,
  type Tree,
} from '../live/rows';

export const snapshot = signal<Snapshot>(emptySnapshot);
export const metadata = signal<LiveMetadataJson | null>(null);
export const hideController = signal(true);
// The status of the last push ("RUNNING" when it carried data).
export const liveStatus = signal('');
export const lastGoodAt = signal<number | null>(null);
export const received = signal(0); // documents applied; tests and the benchmark wait on it
// Views read these rather than the signals above, so a push that changes neither redraws none.
export const hasLive = computed(() => received.value > 0);
export const problem = signal<{ at: number; text: string } | null>(null);
export const refusal = signal<ApiError | null>(null);
// The last good document as received, for views that read more of a device than its row.
export const lastLive = signal<LiveDataJson | null>(null);
export const discovering = computed(() => metadata.value?.discovery?.isDiscovering === true);

export const query = signal('');
export const sort = signal<Sort | null>(null);
export const collapsed = signal<ReadonlySet<string>>(new Set());
export const selectedId = signal<string | null>(null);

const rowSignals = new Map<string, Signal<DeviceRow>>();

export function rowSignal(id: string): Signal<DeviceRow> | undefined {
  return rowSignals.get(id);
}

// The table line of a row is replaced only when more than its last-seen time changed; that
// time has a signal of its own, so a push that only moves it redraws one cell per line.
const lineSignals = new Map<string, Signal<DeviceRow>>();
const seenSignals = new Map<string, Signal<string>>();

export function lineSignal(id: string): Signal<DeviceRow> | undefined {
  return lineSignals.get(id);
}

export function seenSignal(id: string): Signal<string> | undefined {
  return seenSignals.get(id);
}

// The RDM chains; rebuilt only when a push changes the rows' order, kinds or ports.
export const tree = signal<Tree>(buildTree(emptySnapshot));
let previousCounts = countStates(emptySnapshot);
export const counts = computed(() => {
  const next = countStates(snapshot.value, hideController.value);
  const same = (Object.keys(next) as (keyof typeof next)[]).every((key) => next[key] === previousCounts[key]);
  if (!same) previousCounts = next;
  return previousCounts;
});

let previousLines: Line[] = [];
export const lines = computed(() => {
  // Without a search or a sort the lines depend on the tree alone, not on the rows' texts, so
  // a push that changes only texts leaves them alone.
  const byContent = query.value.trim() !== '' || sort.value !== null;
  const rows = byContent ? snapshot.value : snapshot.peek();
  const next = visibleLines(rows, tree.value, {
    query: query.value,
    sort: sort.value,
    collapsed: collapsed.value,
    hideController: hideController.value,
  });
  if (sameLines(previousLines, next)) return previousLines;
  previousLines = next;
  return next;
});

export const deviceLines = computed(() =>
  lines.value.filter((line): line is Extract<Line, { kind: 'device' }> => line.kind === 'device'),
);

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Applies one network/live payload. A payload that cannot be read keeps the rows shown and
// says why; a reply without data (the runtime is starting or resetting) does the same.
export function applyLive(payload: unknown, now: number = Date.now()): void {
  if (!isObject(payload)) {
    problem.value = { at: now, text: 'The last update from the server could not be read.' };
    return;
  }
  const response = payload as LiveResponseJson;
  const status = typeof response.status === 'string' ? response.status : '';
  const data = response.data;
  if (!isObject(data)) {
    batch(() => {
      liveStatus.value = status;
      if (status === 'RUNNING' || status === '')
        problem.value = { at: now, text: 'The last update from the server carried no device list.' };
    });
    return;
  }
  const live = data as LiveDataJson;
  if (!Array.isArray(live.devices) || (live.disconnected !== undefined && !Array.isArray(live.disconnected))) {
    problem.value = { at: now, text: 'The last update from the server could not be read.' };
    return;
  }
  const before = snapshot.peek();
  const merge = mergeLive(before, live);
  const structural =
    merge.orderChanged ||
    merge.changed.some((id) => {
      const old = before.rows.get(id);
      const now = merge.rows.get(id)!;
      return !old || old.nodeType !== now.nodeType || !samePorts(old.ports, now.ports);
    });
  batch(() => {
    for (const id of merge.changed) {
      const row = merge.rows.get(id)!;
      const existing = rowSignals.get(id);
      if (existing) existing.value = row;
      else rowSignals.set(id, signal(row));
      const line = lineSignals.get(id);
      if (!line) lineSignals.set(id, signal(row));
      else if (!sameRowApartFromSeen(line.peek(), row)) line.value = row;
      const seen = seenSignals.get(id);
      if (seen) seen.value = row.lastSeen;
      else seenSignals.set(id, signal(row.lastSeen));
    }
    if (merge.changed.length > 0 || merge.orderChanged) snapshot.value = merge;
    if (structural) tree.value = buildTree(merge);
    lastLive.value = live;
    metadata.value = isObject(live.metadata) ? (live.metadata as LiveMetadataJson) : null;
    const settings = live.settings;
    hideController.value = !(isObject(settings) && settings.hideController === false);
    liveStatus.value = status;
    lastGoodAt.value = now;
    problem.value = null;
    refusal.value = null;
    received.value += 1;
  });
}

// Asks for the live document at once after a change, so the screen does not wait for the
// next push; a failure leaves that to the push.
export async function rereadLive(): Promise<void> {
  try {
    applyLive(await socket.request('network/live'));
  } catch {
    // the next push brings the change
  }
}

// Drops the rows of devices that have left the network (after a rediscovery).
export function clearGone(): void {
  const next = withoutGone(snapshot.peek());
  for (const id of rowSignals.keys())
    if (!next.rows.has(id)) {
      rowSignals.delete(id);
      lineSignals.delete(id);
      seenSignals.delete(id);
    }
  batch(() => {
    snapshot.value = next;
    tree.value = buildTree(next);
  });
}

let followers = 0;
let unsubscribe: (() => void) | null = null;

// Follows network/live while at least one view shows it.
export function followLive(): () => void {
  followers += 1;
  if (followers === 1) {
    unsubscribe = socket.subscribe('network/live', {
      onData(payload) {
        applyLive(payload);
      },
      onError(error) {
        refusal.value = error;
      },
    });
  }
  return () => {
    followers -= 1;
    if (followers === 0 && unsubscribe) {
      unsubscribe();
      unsubscribe = null;
    }
  };
}

export function toggleCollapsed(key: string): void {
  const next = new Set(collapsed.peek());
  if (next.has(key)) next.delete(key);
  else next.add(key);
  collapsed.value = next;
}

export function sortBy(column: Sort['column']): void {
  const current = sort.peek();
  if (!current || current.column !== column) sort.value = { column, descending: false };
  else if (!current.descending) sort.value = { column, descending: true };
  else sort.value = null;
}

// Moves the selection by `step` device lines (arrow keys); keeps it when the list is empty.
export function moveSelection(step: number): void {
  const list = deviceLines.peek();
  if (list.length === 0) return;
  const index = list.findIndex((line) => line.id === selectedId.peek());
  const next = index < 0 ? (step > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, index + step));
  selectedId.value = list[next].id;
}

export async function rediscover(clearDevices = false): Promise<string> {
  try {
    const reply = await socket.request<{ message?: string }>('network/rediscover', {
      clearDevices,
      includePassiveProtocols: false,
    });
    if (clearDevices) clearGone();
    return reply?.message ?? 'Discovery started';
  } catch (error) {
    throw toApiError(error);
  }
}

export async function stopDiscovery(): Promise<string> {
  const reply = await socket.request<{ message?: string }>('network/stop-discovery');
  return reply?.message ?? 'Discovery stopped';
}
