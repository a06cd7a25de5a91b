// The DMX universe monitor's documents as the client reads them: the topic of one universe,
// a universe document (512 levels and reception statistics), the overview of every universe
// the server knows of, and which levels changed between two frames. Pure functions only.

export type DmxProtocol = 'artnet' | 'sacn' | 'signet' | 'signet-preview';

export const protocols: readonly DmxProtocol[] = ['artnet', 'sacn', 'signet', 'signet-preview'];

// The universes the server accepts a topic for, per protocol word.
export const universeRange: Record<DmxProtocol, { first: number; last: number }> = {
  artnet: { first: 0, last: 32767 },
  sacn: { first: 1, last: 63999 },
  signet: { first: 1, last: 63999 },
  'signet-preview': { first: 1, last: 63999 },
};

export const slotCount = 512;
export const overviewTopic = 'network/dmx-overview';
const topicPrefix = 'network/dmx-universe/';

export function isProtocol(value: unknown): value is DmxProtocol {
  return typeof value === 'string' && (protocols as readonly string[]).includes(value);
}

export function protocolName(protocol: string): string {
  switch (protocol) {
    case 'sacn':
      return 'sACN';
    case 'signet':
      return 'Sig-Net';
    case 'signet-preview':
      return 'Sig-Net Preview';
    default:
      return 'Art-Net';
  }
}

export function universeKey(protocol: string, universe: number): string {
  return `${protocol}:${universe}`;
}

export function universeLabel(protocol: string, universe: number): string {
  return `${protocolName(protocol)} ${universe}`;
}

// Why a universe cannot be watched, or '' when it can.
export function universeProblem(protocol: string, universe: number): string {
  if (!isProtocol(protocol)) return 'Choose Art-Net, sACN, Sig-Net or Sig-Net Preview.';
  const range = universeRange[protocol];
  if (!Number.isInteger(universe) || universe < range.first || universe > range.last)
    return `${protocolName(protocol)} universes go from ${range.first} to ${range.last}.`;
  return '';
}

export function universeTopic(protocol: DmxProtocol, universe: number): string {
  return `${topicPrefix}${protocol}/${universe}`;
}

export function parseUniverseTopic(topic: string): { protocol: DmxProtocol; universe: number } | null {
  if (!topic.startsWith(topicPrefix)) return null;
  const match = /^([a-z-]+)\/(\d{1,5})$/.exec(topic.slice(topicPrefix.length));
  if (!match || !isProtocol(match[1])) return null;
  const universe = Number(match[2]);
  return universeProblem(match[1], universe) === '' ? { protocol: match[1], universe } : null;
}

export interface UniverseStats {
  packetCount: number;
  receivedAtMs: number | null;
  minIntervalMs: number | null;
  maxIntervalMs: number | null;
  meanIntervalMs: number | null;
  framerate: number | null;
}

export interface UniverseFrame {
  protocol: string;
  universe: number;
  length: number;
  stale: boolean;
  slots: Uint8Array;
  stats: UniverseStats | null;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function count(value: unknown): number {
  const n = finite(value);
  return n !== null && n > 0 ? Math.trunc(n) : 0;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function readStats(value: unknown): UniverseStats | null {
  const stats = record(value);
  if (!stats) return null;
  return {
    packetCount: count(stats.packetCount),
    receivedAtMs: finite(stats.receivedAtMs),
    minIntervalMs: finite(stats.minIntervalMs),
    maxIntervalMs: finite(stats.maxIntervalMs),
    meanIntervalMs: finite(stats.meanIntervalMs),
    framerate: finite(stats.framerate),
  };
}

// One universe document's payload, or null when it is not one. Levels outside 0-255 or not
// numbers read as 0; a short slot list is filled with zeros, a long one cut at 512. `into`
// is reused when given, so a stream of documents does not allocate a frame each.
export function readUniverse(payload: unknown, into?: Uint8Array): UniverseFrame | null {
  const doc = record(payload);
  if (!doc || !Array.isArray(doc.slots)) return null;
  const universe = finite(doc.universeId);
  if (universe === null) return null;
  const slots = into ?? new Uint8Array(slotCount);
  const list = doc.slots as unknown[];
  const n = Math.min(list.length, slotCount);
  for (let i = 0; i < n; i++) {
    const v = list[i];
    slots[i] = typeof v === 'number' && v >= 0 && v <= 255 ? v : 0;
  }
  if (n < slotCount) slots.fill(0, n);
  return {
    protocol: typeof doc.protocol === 'string' ? doc.protocol : '',
    universe: Math.trunc(universe),
    length: Math.min(count(doc.length), slotCount),
    stale: doc.stale === true,
    slots,
    stats: readStats(doc.stats),
  };
}

// The indices whose level differs between two frames, written into `out` (cleared first).
export function changedSlots(shown: Uint8Array, next: Uint8Array, out: number[] = []): number[] {
  out.length = 0;
  for (let i = 0; i < slotCount; i++) if (shown[i] !== next[i]) out.push(i);
  return out;
}

export function rateText(stats: UniverseStats | null): string {
  if (!stats || stats.packetCount === 0) return 'No frames yet';
  if (stats.framerate === null) return 'No frames in the last 2 s';
  return `${stats.framerate.toFixed(stats.framerate < 10 ? 1 : 0)} frames/s`;
}

function ms(value: number | null): string {
  return value === null ? '–' : `${value.toFixed(value < 10 ? 1 : 0)} ms`;
}

export function intervalText(stats: UniverseStats | null): string {
  if (!stats || stats.meanIntervalMs === null) return 'No interval measured yet';
  return `every ${ms(stats.meanIntervalMs)} (${ms(stats.minIntervalMs)} to ${ms(stats.maxIntervalMs)})`;
}

export type SignalState = 'live' | 'stale' | 'unmonitored';

export interface OverviewRow {
  key: string;
  protocol: string;
  universe: number;
  label: string;
  sources: string[];
  sourceSummary: string;
  summary: string;
  nodeIds: string[];
  // The addresses DMX of this universe was heard from lately, oldest first.
  senders: string[];
  // The same senders with what each said of itself last.
  senderDetails: Sender[];
  signalState: SignalState;
  length: number;
  autoDetected: boolean;
}

export interface Overview {
  rows: OverviewRow[];
  totals: { total: number; live: number; stale: number; unmonitored: number; artnet: number; sacn: number; signet: number };
}

const sourceNames: Record<string, string> = {
  graph: 'Graph',
  monitor: 'Viewer',
  debug: 'Debug',
  observed: 'Observed',
  discovery: 'Discovery',
};

// What a source kind means to a user, for the universe list.
export function sourceText(kind: string): string {
  switch (kind) {
    case 'graph':
      return 'a gateway of the Rig is patched to it';
    case 'observed':
      return 'DMX data heard on the network';
    case 'monitor':
      return 'watched in a viewer';
    case 'discovery':
      return 'found by discovery';
    default:
      return sourceNames[kind] ?? kind;
  }
}

const maxSenders = 8; // as many as the server keeps per universe

// One sender of a universe. sACN carries a priority (0-200) and a source name; Sig-Net a
// priority per slot, of which the server gives the highest; Art-Net neither (null).
export interface Sender {
  address: string;
  priority: number | null;
  name: string | null;
  // How long ago it was last heard; null when the server does not say.
  ageMs: number | null;
  // Still sending: heard within the time a receiver waits before it takes a source as lost
  // (sACN 2.5 s, Sig-Net 3 s).
  live: boolean;
  // A live sender whose priority is the highest of the live ones while another's is lower:
  // the one a receiver that merges by priority follows.
  highest: boolean;
}

export const senderLostMs = 3000;

function priorityOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 255 ? value : null;
}

// The senders of an overview row, from its parallel lists; a missing or short list (an older
// server) leaves priority, name and age unknown.
export function readSenders(addresses: unknown, priorities: unknown, names: unknown, ages?: unknown): Sender[] {
  const list = Array.isArray(addresses) ? addresses : [];
  const at = (values: unknown, i: number) => (Array.isArray(values) ? values[i] : undefined);
  const senders: Sender[] = [];
  for (let i = 0; i < list.length && senders.length < maxSenders; i++) {
    if (typeof list[i] !== 'string') continue;
    const name = at(names, i);
    const age = finite(at(ages, i));
    const ageMs = age !== null && age >= 0 ? Math.trunc(age) : null;
    senders.push({
      address: list[i],
      priority: priorityOf(at(priorities, i)),
      name: typeof name === 'string' ? name : null,
      ageMs,
      live: ageMs === null || ageMs <= senderLostMs,
      highest: false,
    });
  }
  const known = senders.filter((s) => s.live).map((s) => s.priority).filter((p): p is number => p !== null);
  if (known.length > 1) {
    const top = Math.max(...known);
    if (known.some((p) => p < top)) for (const s of senders) s.highest = s.live && s.priority === top;
  }
  return senders;
}

// A source name as sent can hold control characters, or ones that turn the direction of the
// text around it; each shows as a replacement mark instead. It is always inserted as text.
export function senderNameText(name: string): string {
  return name.replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '\ufffd');
}

// What a sender said of itself, after its address: "priority 150 (highest) · “Desk”", and
// "not heard for 12 s" once it has stopped.
export function senderDetailText(sender: Sender): string {
  const parts: string[] = [];
  if (sender.priority !== null) parts.push(`priority ${sender.priority}${sender.highest ? ' (highest)' : ''}`);
  if (sender.name) parts.push(`“${senderNameText(sender.name)}”`);
  if (!sender.live && sender.ageMs !== null) parts.push(`not heard for ${Math.floor(sender.ageMs / 1000)} s`);
  return parts.join(' · ');
}

// The senders of a universe as a short text for the universe list.
export function sendersText(senders: readonly string[]): string {
  if (senders.length === 0) return '';
  if (senders.length === 1) return `from ${senders[0]}`;
  return `from ${senders.length} senders`;
}

export function readOverview(payload: unknown): Overview | null {
  const doc = record(payload);
  if (!doc || !Array.isArray(doc.universes)) return null;
  const rows: OverviewRow[] = [];
  const seen = new Set<string>();
  for (const item of doc.universes as unknown[]) {
    const row = record(item);
    if (!row || typeof row.protocol !== 'string') continue;
    const universe = finite(row.universeId);
    if (universe === null || universe < 0) continue;
    const key = universeKey(row.protocol, Math.trunc(universe));
    if (seen.has(key)) continue;
    seen.add(key);
    const sources = texts(row.sources);
    const state = row.signalState === 'live' || row.signalState === 'stale' ? row.signalState : 'unmonitored';
    rows.push({
      key,
      protocol: row.protocol,
      universe: Math.trunc(universe),
      label: typeof row.label === 'string' && row.label !== '' ? row.label : universeLabel(row.protocol, universe),
      sources,
      sourceSummary:
        typeof row.sourceSummary === 'string' ? row.sourceSummary : sources.map((k) => sourceNames[k] ?? k).join(', '),
      summary: typeof row.summary === 'string' ? row.summary : '',
      nodeIds: texts(row.nodeIds),
      senders: texts(row.sourceAddresses).slice(0, maxSenders),
      senderDetails: readSenders(row.sourceAddresses, row.sourcePriorities, row.sourceNames, row.sourceAgesMs),
      signalState: state,
      length: Math.min(count(row.length), slotCount),
      autoDetected: row.isAutoDetected === true,
    });
  }
  // The server orders its rows by text ("artnet:10" before "artnet:2"); a person reads numbers.
  const rank = (protocol: string) => {
    const at = (protocols as readonly string[]).indexOf(protocol);
    return at < 0 ? protocols.length : at;
  };
  rows.sort((a, b) => rank(a.protocol) - rank(b.protocol) || a.protocol.localeCompare(b.protocol) || a.universe - b.universe);
  const totals = record(doc.totals) ?? {};
  return {
    rows,
    totals: {
      total: count(totals.total) || rows.length,
      live: count(totals.live),
      stale: count(totals.stale),
      unmonitored: count(totals.unmonitored),
      artnet: count(totals.artnet),
      sacn: count(totals.sacn),
      signet: count(totals.signet),
    },
  };
}

export type ProtocolFilter = 'all' | 'artnet' | 'sacn' | 'signet';

export function filterRows(rows: readonly OverviewRow[], filter: ProtocolFilter, query = ''): OverviewRow[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  return rows.filter((row) => {
    if (filter !== 'all') {
      const family = row.protocol === 'signet-preview' ? 'signet' : row.protocol;
      if (family !== filter) return false;
    }
    const names = row.senderDetails.map((s) => s.name ?? '').join(' ');
    const text = `${row.label} ${row.universe} ${row.sourceSummary} ${row.summary} ${row.senders.join(' ')} ${names}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export function parseKey(key: string): { protocol: DmxProtocol; universe: number } | null {
  const cut = key.lastIndexOf(':');
  if (cut < 0) return null;
  const protocol = key.slice(0, cut);
  const universe = Number(key.slice(cut + 1));
  if (!/^\d{1,5}$/.test(key.slice(cut + 1)) || !isProtocol(protocol) || universeProblem(protocol, universe) !== '') return null;
  return { protocol, universe };
}

// A refused universe subscription as a sentence; '' leaves it to the general explanation.
export function refusalText(code: string): string {
  switch (code) {
    case 'CAPACITY_LIMIT':
      return 'The server is already watching as many universes as it can for this page (64). Stop watching one first.';
    case 'ATTACH_FAILED':
      return 'The open Rig has no DMX input on this universe. Add the universe to the Rig, or choose one from the list.';
    case 'BAD_SUBSCRIPTION':
      return 'The server does not accept this universe number for this protocol.';
    default:
      return '';
  }
}
