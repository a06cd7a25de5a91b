// Several devices picked in the live table for one change made to each of them: identify on
// or off for all, and the firmware update of several Tolvex nodes where the server offers it.
import { computed, signal } from '@preact/signals';

import { toApiError } from '../api/errors';
import { api } from '../api/http';
import { readBatchOffer, readBatchResult, type BatchOffer } from '../device/batch';
import { finished } from '../device/updates';
import { rowSignal, snapshot } from './liveNetwork';
import { changeEach, operations } from './operations';

export const picked = signal<ReadonlySet<string>>(new Set());

// The picked devices still in the live network, in the order they were picked.
export const pickedIds = computed(() => {
  void snapshot.value; // a device that left the network leaves the selection
  return [...picked.value].filter((id) => rowSignal(id) !== undefined);
});

export function togglePicked(id: string): void {
  const next = new Set(picked.peek());
  if (next.has(id)) next.delete(id);
  else next.add(id);
  picked.value = next;
}

export function clearPicked(): void {
  picked.value = new Set();
  lastChange.value = null;
}

// The last change made to the selection: which operation keys belong to it.
export const lastChange = signal<{ what: string; keys: number[] } | null>(null);

export function identifyPicked(on: boolean): void {
  const ids = pickedIds.peek();
  if (ids.length === 0) return;
  const what = on ? 'Identify on' : 'Identify off';
  lastChange.value = { what, keys: changeEach(ids, what, 'device/identify', { status: on ? 'on' : 'off' }) };
}

// The operations of the last change, each with its device, once they are known.
export const lastChangeOps = computed(() => {
  const change = lastChange.value;
  if (!change) return [];
  const wanted = new Set(change.keys);
  return operations.value.filter((op) => wanted.has(op.key));
});

export const lastChangeDone = computed(() => lastChangeOps.value.every((op) => finished(op.phase)));

// Whether the server offers the firmware batch, once asked (see readBatchOffer).
export const batchOffer = signal<BatchOffer>({ state: 'unknown' });

export async function checkBatchOffer(): Promise<void> {
  const state = batchOffer.peek().state;
  if (state === 'checking' || state === 'offered' || state === 'not-offered') return;
  batchOffer.value = { state: 'checking' };
  try {
    await api('POST', '/api/server/tolvex/firmware-update-batch', { deviceIds: [] });
    batchOffer.value = readBatchOffer(null);
  } catch (error) {
    batchOffer.value = readBatchOffer(toApiError(error));
  }
}

// Starts the server's firmware batch for the picked Tolvex nodes; answers what it said.
export async function startFirmwareBatch(ids: readonly string[], onlyIfOutdated: boolean): Promise<string> {
  const reply = await api('POST', '/api/server/tolvex/firmware-update-batch', { deviceIds: [...ids], onlyIfOutdated });
  const result = readBatchResult(reply);
  return `Firmware update asked for ${result.totalRequested || ids.length} nodes: ${result.accepted} accepted, ${result.skipped} skipped, ${result.rejected} refused.`;
}
