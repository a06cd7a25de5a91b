// The order of the RDM devices on the line behind one node port, as the user arranges it: moves
// within the list, what the server's reorder request carries, and whether the table shows the
// asked-for order yet (the server applies it at its next refresh).

export interface ChainRequest {
  artnetDeviceId: string;
  portIndex: number;
  rdmDeviceIds: string[];
}

// The list with the item at `from` taken out and put in at `to` (both clamped to the list).
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list];
  if (list.length === 0 || from < 0 || from >= list.length) return next;
  const target = Math.min(list.length - 1, Math.max(0, to));
  const [item] = next.splice(from, 1);
  next.splice(target, 0, item);
  return next;
}

// How a key moves the focused item: Alt (or Ctrl) with an arrow moves it one place, with Home
// or End to either end; null when the key does not move it.
export function keyMove(
  key: string,
  modified: boolean,
  index: number,
  length: number,
): number | null {
  if (!modified) return null;
  switch (key) {
    case 'ArrowUp':
      return index > 0 ? index - 1 : null;
    case 'ArrowDown':
      return index < length - 1 ? index + 1 : null;
    case 'Home':
      return index > 0 ? 0 : null;
    case 'End':
      return index < length - 1 ? length - 1 : null;
    default:
      return null;
  }
}

export function sameOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

export function chainRequest(nodeId: string, portIndex: number, order: readonly string[]): ChainRequest {
  return { artnetDeviceId: nodeId, portIndex, rdmDeviceIds: [...order] };
}

// The draft kept while the line changes under it: members that left are dropped, new ones go
// to the end in the line's order, so a save never names a device that is not there.
export function reconcileDraft(draft: readonly string[], line: readonly string[]): string[] {
  const present = new Set(line);
  const kept = draft.filter((id) => present.has(id));
  const known = new Set(kept);
  return [...kept, ...line.filter((id) => !known.has(id))];
}
