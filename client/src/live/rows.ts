// The device rows of the live network view, made from the network/live document: one row per
// device keyed by its id, a row order that survives pushes, the RDM chains as a tree under
// their node and port, search, sorting and the counts per state. Pure functions only: the
// store keeps the results in signals.
import type { DeviceJson, LiveDataJson } from '../api/types';

export type RowState = 'connected' | 'limited' | 'disconnected' | 'gone';

export interface ProtocolBadge {
  name: string;
  state: string;
}

export interface RowPort {
  index: number;
  universe: number;
  target: string;
  name: string;
}

export interface DeviceRow {
  id: string;
  name: string;
  maker: string;
  model: string;
  label: string;
  ip: string;
  mac: string;
  // The RDM UID as "MMMM:DDDDDDDD" (the server sends its hex digits without leading zeros).
  uid: string;
  rawUid: string;
  universes: number[];
  address: number | null;
  footprint: number | null;
  firmware: string;
  protocols: ProtocolBadge[];
  state: RowState;
  lastSeen: string;
  nodeType: string;
  problem: string;
  ports: RowPort[];
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function integer(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : null;
}

function rowState(device: DeviceJson, disconnected: boolean): RowState {
  if (disconnected) return 'disconnected';
  const status = text(device.connectionStatus);
  if (status === 'limited' || status === 'disconnected') return status;
  return 'connected';
}

// The row of one device of the document, or null when it has no id to key it by.
export function toRow(device: unknown, disconnected: boolean): DeviceRow | null {
  if (device === null || typeof device !== 'object') return null;
  const d = device as DeviceJson;
  const id = text(d.id);
  if (id === '') return null;
  const ports: RowPort[] = [];
  if (Array.isArray(d.ports)) {
    for (const port of d.ports) {
      if (port === null || typeof port !== 'object') continue;
      ports.push({
        index: integer(port.index) ?? ports.length,
        universe: integer(port.universe) ?? -1,
        target: text(port.target),
        name: text(port.portName),
      });
    }
  }
  const nodeType = text(d.nodeType);
  const universes = new Set<number>();
  if (nodeType === 'Node' || nodeType === 'Switch') {
    for (const port of ports) if (port.universe >= 0) universes.add(port.universe);
  }
  const own = integer(d.dmxUniverse);
  if (universes.size === 0 && own !== null && own >= 0 && nodeType !== 'Controller')
    universes.add(own);
  const address = integer(d.dmxAddress);
  const footprint = integer(d.dmxFootprint);
  const protocols: ProtocolBadge[] = [];
  if (Array.isArray(d.protocols)) {
    for (const entry of d.protocols) {
      if (entry === null || typeof entry !== 'object') continue;
      const name = text(entry.protocol);
      if (name !== '') protocols.push({ name, state: text(entry.connectionState) });
    }
  }
  const label = text(d.rdmDeviceLabel);
  const name =
    text(d.deviceName) || label || text(d.artnetLongName) || text(d.modelDescription) || uidText(text(d.rdmUid)) || id;
  const tolvex = d.tolvexInfo && typeof d.tolvexInfo === 'object' ? d.tolvexInfo : undefined;
  return {
    id,
    name,
    maker: text(d.manufacturerLabel),
    model: text(d.modelDescription) || text(d.modelId),
    label: label || text(d.artnetLongName),
    ip: text(d.ipAddress),
    mac: text(d.macAddress),
    uid: uidText(text(d.rdmUid)),
    rawUid: text(d.rdmUid),
    universes: [...universes].sort((a, b) => a - b),
    address: address !== null && address > 0 ? address : null,
    footprint: footprint !== null && footprint > 0 ? footprint : null,
    firmware: text(d.softwareLabel) || text(tolvex?.firmwareVersion),
    protocols,
    state: rowState(d, disconnected),
    lastSeen: text(d.lastSeen),
    nodeType,
    problem: d.problematic === true ? text(d.problemReason) || 'Problem reported' : '',
    ports,
  };
}

function sameList<T>(a: readonly T[], b: readonly T[], same: (x: T, y: T) => boolean): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!same(a[i], b[i])) return false;
  return true;
}

export function samePorts(a: readonly RowPort[], b: readonly RowPort[]): boolean {
  return sameList(
    a,
    b,
    (x, y) => x.index === y.index && x.universe === y.universe && x.target === y.target && x.name === y.name,
  );
}

export function sameRow(a: DeviceRow, b: DeviceRow): boolean {
  return a.lastSeen === b.lastSeen && sameRowApartFromSeen(a, b);
}

// Whether two rows differ at most in their last-seen time, which nearly every push changes.
export function sameRowApartFromSeen(a: DeviceRow, b: DeviceRow): boolean {
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.maker === b.maker &&
    a.model === b.model &&
    a.label === b.label &&
    a.ip === b.ip &&
    a.mac === b.mac &&
    a.uid === b.uid &&
    a.address === b.address &&
    a.footprint === b.footprint &&
    a.firmware === b.firmware &&
    a.state === b.state &&
    a.nodeType === b.nodeType &&
    a.problem === b.problem &&
    sameList(a.universes, b.universes, (x, y) => x === y) &&
    sameList(a.protocols, b.protocols, (x, y) => x.name === y.name && x.state === y.state) &&
    samePorts(a.ports, b.ports)
  );
}

export interface Snapshot {
  rows: ReadonlyMap<string, DeviceRow>;
  order: readonly string[]; // first-seen order: rows keep their place across pushes
}

export interface Merge extends Snapshot {
  changed: string[]; // ids whose row differs from the previous one (new rows included)
  orderChanged: boolean;
}

export const emptySnapshot: Snapshot = { rows: new Map(), order: [] };

// The next snapshot from a pushed document. A row that is unchanged keeps the same object, so
// whoever shows it can tell by identity that nothing is to be drawn. A device that is in
// neither list any more stays, marked "gone", until the rows are cleared.
export function mergeLive(previous: Snapshot, live: LiveDataJson): Merge {
  const incoming = new Map<string, DeviceRow>();
  const arrivalOrder: string[] = [];
  const take = (list: unknown, disconnected: boolean) => {
    if (!Array.isArray(list)) return;
    for (const device of list) {
      const row = toRow(device, disconnected);
      if (!row || incoming.has(row.id)) continue;
      incoming.set(row.id, row);
      arrivalOrder.push(row.id);
    }
  };
  take(live.devices, false);
  take(live.disconnected, true);

  const rows = new Map<string, DeviceRow>();
  const changed: string[] = [];
  const order: string[] = [];
  for (const id of previous.order) {
    const before = previous.rows.get(id)!;
    const now = incoming.get(id);
    let row: DeviceRow;
    if (now) row = sameRow(before, now) ? before : now;
    else row = before.state === 'gone' ? before : { ...before, state: 'gone' };
    if (row !== before) changed.push(id);
    rows.set(id, row);
    order.push(id);
  }
  for (const id of arrivalOrder) {
    if (rows.has(id)) continue;
    rows.set(id, incoming.get(id)!);
    order.push(id);
    changed.push(id);
  }
  const orderChanged = order.length !== previous.order.length;
  return { rows, order: orderChanged ? order : previous.order, changed, orderChanged };
}

// The snapshot without the rows of devices that are gone.
export function withoutGone(snapshot: Snapshot): Snapshot {
  const rows = new Map<string, DeviceRow>();
  const order: string[] = [];
  for (const id of snapshot.order) {
    const row = snapshot.rows.get(id)!;
    if (row.state === 'gone') continue;
    rows.set(id, row);
    order.push(id);
  }
  return { rows, order };
}

export interface PortGroup {
  key: string; // node id, "#", port index
  nodeId: string;
  index: number;
  universe: number;
  name: string;
  members: string[]; // the RDM chain, in line order
}

export interface Tree {
  roots: string[];
  groups: ReadonlyMap<string, PortGroup[]>; // node id -> its ports that have a chain
  parent: ReadonlyMap<string, string>; // chain member -> port group key
}

// The RDM chains as a tree: a node's port names the first device of its line, and each device
// on the line names the next one through its own port. The controller row (which names every
// node) is a root but never a parent.
export function buildTree(snapshot: Snapshot): Tree {
  const { rows, order } = snapshot;
  const parent = new Map<string, string>();
  const groups = new Map<string, PortGroup[]>();
  const isController = (id: string) => rows.get(id)?.nodeType === 'Controller';
  for (const id of order) {
    const row = rows.get(id)!;
    if (row.nodeType === 'Controller' || row.nodeType === 'Fixture') continue;
    for (const port of row.ports) {
      if (port.target === '' || !rows.has(port.target) || isController(port.target)) continue;
      const key = `${id}#${port.index}`;
      const members: string[] = [];
      const seen = new Set<string>([id]);
      let next: string | undefined = port.target;
      while (next !== undefined && rows.has(next) && !seen.has(next) && !parent.has(next)) {
        const member: DeviceRow = rows.get(next)!;
        if (member.nodeType === 'Controller') break;
        seen.add(next);
        members.push(next);
        parent.set(next, key);
        next = member.nodeType === 'Fixture' ? member.ports.find((p) => p.target !== '')?.target : undefined;
      }
      if (members.length === 0) continue;
      const list = groups.get(id) ?? [];
      list.push({ key, nodeId: id, index: port.index, universe: port.universe, name: port.name, members });
      groups.set(id, list);
    }
  }
  // A node reached as the head of another node's line would nest nodes; keep nodes at the top.
  for (const [member, key] of [...parent]) {
    const type = rows.get(member)?.nodeType;
    if (type !== 'Fixture' && type !== '' && type !== 'Unknown') {
      parent.delete(member);
      const nodeId = key.slice(0, key.lastIndexOf('#'));
      const list = groups.get(nodeId) ?? [];
      for (const group of list) group.members = group.members.filter((m) => m !== member);
      groups.set(nodeId, list.filter((group) => group.members.length > 0));
    }
  }
  const roots = order.filter((id) => !parent.has(id));
  return { roots, groups, parent };
}

export type Column =
  | 'name'
  | 'maker'
  | 'model'
  | 'ip'
  | 'mac'
  | 'uid'
  | 'universe'
  | 'address'
  | 'firmware'
  | 'protocols'
  | 'state'
  | 'lastSeen';

export interface Sort {
  column: Column;
  descending: boolean;
}

function ipKey(ip: string): string {
  if (ip === '') return '';
  const parts = ip.split('.');
  if (parts.length !== 4 || parts.some((p) => !/^\d{1,3}$/.test(p))) return `~${ip}`;
  return parts.map((p) => p.padStart(3, '0')).join('.');
}

const stateRank: Record<RowState, number> = { connected: 0, limited: 1, disconnected: 2, gone: 3 };

function sortValue(row: DeviceRow, column: Column): string | number {
  switch (column) {
    case 'name':
      return row.name.toLowerCase();
    case 'maker':
      return row.maker.toLowerCase();
    case 'model':
      return row.model.toLowerCase();
    case 'ip':
      return ipKey(row.ip);
    case 'mac':
      return row.mac.toLowerCase();
    case 'uid':
      return row.uid.toLowerCase();
    case 'universe':
      return row.universes.length ? row.universes[0] : Number.MAX_SAFE_INTEGER;
    case 'address':
      return row.address ?? Number.MAX_SAFE_INTEGER;
    case 'firmware':
      return row.firmware.toLowerCase();
    case 'protocols':
      return row.protocols.map((p) => p.name).join(',');
    case 'state':
      return stateRank[row.state];
    case 'lastSeen':
      return row.lastSeen;
  }
}

export function compareRows(a: DeviceRow, b: DeviceRow, sort: Sort): number {
  const x = sortValue(a, sort.column);
  const y = sortValue(b, sort.column);
  let result = x < y ? -1 : x > y ? 1 : 0;
  // Empty texts go last whichever way is asked.
  if (x === '' && y !== '') return 1;
  if (y === '' && x !== '') return -1;
  if (sort.descending) result = -result;
  return result !== 0 ? result : a.name.localeCompare(b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

const uidPattern = /^([0-9a-f]{1,4}):([0-9a-f]{1,8})$/i;

// "7ff0:1a" -> "7FF0:0000001A"; any other text stays as it is.
export function uidText(raw: string): string {
  const parts = uidPattern.exec(raw);
  if (!parts) return raw;
  return `${parts[1].padStart(4, '0')}:${parts[2].padStart(8, '0')}`.toUpperCase();
}

export function matches(row: DeviceRow, words: readonly string[]): boolean {
  if (words.length === 0) return true;
  const haystack = [row.name, row.maker, row.model, row.label, row.uid, row.rawUid, row.ip]
    .join('\n')
    .toLowerCase();
  // A whole UID matches in either spelling: "7ff0:1" and "7FF0:00000001" name one device.
  return words.every((word) => haystack.includes(word) || (uidPattern.test(word) && haystack.includes(uidText(word).toLowerCase())));
}

export function searchWords(query: string): string[] {
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter((word) => word !== '');
}

export type Line =
  | { kind: 'device'; id: string; depth: number; group: string | null; expandable: boolean; open: boolean }
  | {
      kind: 'port';
      key: string;
      nodeId: string;
      index: number;
      universe: number;
      name: string;
      count: number;
      open: boolean;
    };

export interface ViewOptions {
  query: string;
  sort: Sort | null;
  collapsed: ReadonlySet<string>; // node ids and port group keys
  hideController: boolean;
}

// The lines the table shows, in order. While searching, a line shows when its device matches
// or a device below it does, and nothing is collapsed.
export function visibleLines(snapshot: Snapshot, tree: Tree, options: ViewOptions): Line[] {
  const { rows } = snapshot;
  const words = searchWords(options.query);
  const searching = words.length > 0;
  const sorted = (ids: readonly string[]) => {
    if (!options.sort) return ids;
    const sort = options.sort;
    return [...ids].sort((a, b) => compareRows(rows.get(a)!, rows.get(b)!, sort));
  };
  const lines: Line[] = [];
  for (const id of sorted(tree.roots)) {
    const row = rows.get(id)!;
    if (options.hideController && row.nodeType === 'Controller') continue;
    const groups = tree.groups.get(id) ?? [];
    const shownGroups = groups.map((group) => ({
      group,
      members: sorted(group.members).filter((m) => !searching || matches(rows.get(m)!, words)),
    }));
    const anyMember = shownGroups.some((g) => g.members.length > 0);
    if (searching && !matches(row, words) && !anyMember) continue;
    const expandable = groups.length > 0;
    const open = searching || !options.collapsed.has(id);
    lines.push({ kind: 'device', id, depth: 0, group: null, expandable, open });
    if (!open) continue;
    for (const { group, members } of shownGroups) {
      if (members.length === 0) continue;
      lines.push({
        kind: 'port',
        key: group.key,
        nodeId: id,
        index: group.index,
        universe: group.universe,
        name: group.name,
        count: group.members.length,
        open: searching || !options.collapsed.has(group.key),
      });
      if (!searching && options.collapsed.has(group.key)) continue;
      for (const member of members)
        lines.push({ kind: 'device', id: member, depth: 2, group: group.key, expandable: false, open: true });
    }
  }
  return lines;
}

export interface Counts {
  total: number;
  connected: number;
  limited: number;
  offline: number;
}

// The counts per state; the controller row (the server itself) is left out when it is hidden.
export function countStates(snapshot: Snapshot, hideController = false): Counts {
  const counts: Counts = { total: 0, connected: 0, limited: 0, offline: 0 };
  for (const row of snapshot.rows.values()) {
    if (hideController && row.nodeType === 'Controller') continue;
    counts.total += 1;
    if (row.state === 'connected') counts.connected += 1;
    else if (row.state === 'limited') counts.limited += 1;
    else counts.offline += 1;
  }
  return counts;
}

export function sameLines(a: readonly Line[], b: readonly Line[]): boolean {
  return sameList(a, b, (x, y) => {
    if (x.kind === 'device' && y.kind === 'device')
      return (
        x.id === y.id &&
        x.depth === y.depth &&
        x.group === y.group &&
        x.expandable === y.expandable &&
        x.open === y.open
      );
    if (x.kind === 'port' && y.kind === 'port')
      return (
        x.key === y.key &&
        x.universe === y.universe &&
        x.count === y.count &&
        x.name === y.name &&
        x.open === y.open
      );
    return false;
  });
}
