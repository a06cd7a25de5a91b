// Device groups as the live document reports them, and the member lists the client sends.
import type { RowState } from './rows';

export interface Group {
  id: string;
  name: string;
  color: string; // '' or '#rrggbb'
  deviceIds: string[]; // current ids of the members found on the network
  stored: number; // members kept by the server, found or not
  present: number;
  missing: number;
}

const colourPattern = /^#[0-9a-fA-F]{6}$/;

// The server accepts an empty colour (none) or '#' and six hex digits.
export function groupColourProblem(colour: string): string {
  return colour === '' || colourPattern.test(colour) ? '' : 'A colour is # followed by six hex digits, for example #e57373.';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.trunc(value) : 0;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

// Groups without an id cannot be changed, and are left out.
export function readGroups(raw: unknown): Group[] {
  if (!Array.isArray(raw)) return [];
  const out: Group[] = [];
  for (const item of raw) {
    if (item === null || typeof item !== 'object') continue;
    const g = item as Record<string, unknown>;
    if (typeof g.id !== 'string' || g.id === '') continue;
    const deviceIds = texts(g.deviceIds);
    const present = Math.max(count(g.presentCount), deviceIds.length);
    const missing = count(g.missingCount);
    out.push({
      id: g.id,
      name: typeof g.name === 'string' ? g.name : '',
      color: typeof g.color === 'string' && colourPattern.test(g.color) ? g.color : '',
      deviceIds,
      stored: Math.max(texts(g.stableDeviceIds).length, present + missing),
      present,
      missing,
    });
  }
  return out;
}

// The member list to send: the server replaces the members it can see by this list and keeps
// the absent ones by itself, so only the ids of devices on the network go out.
export function membersAfter(group: Group, add: readonly string[], remove: readonly string[]): string[] {
  const next = new Set(group.deviceIds);
  for (const id of add) next.add(id);
  for (const id of remove) next.delete(id);
  return [...next].sort();
}

export interface GroupStatus {
  online: number; // members connected or limited now
  offline: number; // members on the network but not answering, or gone since
  missing: number; // stored members not found on the network
}

export function groupStatus(group: Group, stateOf: (id: string) => RowState | undefined): GroupStatus {
  let online = 0;
  let offline = 0;
  for (const id of group.deviceIds) {
    const state = stateOf(id);
    if (state === 'connected' || state === 'limited') online += 1;
    else offline += 1;
  }
  return { online, offline, missing: group.missing };
}

export function statusText(status: GroupStatus): string {
  const total = status.online + status.offline + status.missing;
  if (total === 0) return 'No devices yet';
  const parts = [`${status.online} of ${total} online`];
  if (status.offline > 0) parts.push(`${status.offline} offline`);
  if (status.missing > 0) parts.push(`${status.missing} not found`);
  return parts.join(' · ');
}
