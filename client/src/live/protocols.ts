// What the live document says per protocol (its mode, how many devices speak it and in which
// state, its errors, the ports another program holds, the other controllers seen), and the
// host's network interfaces. Pure: the store feeds it the last document and the rows.
import type { LiveDataJson } from '../api/types';
import type { DeviceRow } from './rows';

export type Mode = 'active' | 'passive' | 'disabled';
export const modes: readonly Mode[] = ['active', 'passive', 'disabled'];

// The protocols whose mode the settings document holds, in the server's order.
export const modeProtocols = ['artnet', 'rdm', 'llrp', 'tolvex', 'signet'] as const;

export interface ProtocolStat {
  name: string; // lower case, as the server names it
  colour: string; // '' or a colour the page can use
  mode: Mode | null; // null: the server has no mode for it (sACN, for example)
  devices: number;
  online: number;
  limited: number;
  offline: number;
  errors: { id: string; message: string; timestamp: string }[];
  conflictPorts: number[];
  controllers: { active: boolean; lastSeenMsAgo: number; sourceIps: string[] } | null;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

// A colour from the network goes into a style only in a form that cannot carry anything else.
const safeColour = (value: unknown) => {
  const colour = text(value).trim();
  return /^#[0-9a-fA-F]{3,8}$/.test(colour) || /^[a-zA-Z]{3,20}$/.test(colour) ? colour : '';
};

// The port-conflict list names Sig-Net "sig-net"; everything else uses the protocol's own name.
const conflictName = (name: string) => (name === 'sig-net' ? 'signet' : name);

function readMode(value: unknown): Mode | null {
  const mode = text(value);
  return mode === 'active' || mode === 'passive' || mode === 'disabled' ? mode : null;
}

export function protocolStats(live: LiveDataJson | null, rows: Iterable<DeviceRow>): ProtocolStat[] {
  const stats = new Map<string, ProtocolStat & { rank: number }>();
  const stat = (raw: string) => {
    const name = raw.toLowerCase();
    let entry = stats.get(name);
    if (!entry) {
      entry = {
        name,
        colour: '',
        mode: null,
        devices: 0,
        online: 0,
        limited: 0,
        offline: 0,
        errors: [],
        conflictPorts: [],
        controllers: null,
        rank: Number.MAX_SAFE_INTEGER,
      };
      stats.set(name, entry);
    }
    return entry;
  };
  const metadata = isObject(live?.metadata) ? (live!.metadata as Record<string, unknown>) : {};
  for (const item of list(metadata.protocols)) {
    if (!isObject(item) || text(item.name) === '') continue;
    const entry = stat(text(item.name));
    entry.colour = safeColour(item.color);
    if (typeof item.order === 'number' && Number.isFinite(item.order)) entry.rank = item.order;
  }
  for (const item of list(metadata.protocolModes)) {
    if (!isObject(item) || text(item.name) === '') continue;
    stat(text(item.name)).mode = readMode(item.mode);
  }
  for (const row of rows) {
    const seen = new Set<string>();
    for (const badge of row.protocols) {
      const name = badge.name.toLowerCase();
      if (name === '' || seen.has(name)) continue;
      seen.add(name);
      const entry = stat(name);
      entry.devices += 1;
      if (row.state === 'connected' && (badge.state === '' || badge.state === 'connected')) entry.online += 1;
      else if (row.state === 'connected' || row.state === 'limited') entry.limited += 1;
      else entry.offline += 1;
    }
  }
  for (const item of list(metadata.protocolErrors)) {
    if (!isObject(item)) continue;
    stat(text(item.protocol) || 'unknown').errors.push({
      id: text(item.id),
      message: text(item.message),
      timestamp: text(item.timestamp),
    });
  }
  for (const item of list(metadata.portConflicts)) {
    if (!isObject(item) || typeof item.port !== 'number') continue;
    stat(conflictName(text(item.protocol) || 'unknown')).conflictPorts.push(item.port);
  }
  const external = isObject(metadata.externalControllers) ? metadata.externalControllers : {};
  for (const [key, name] of [
    ['artNet', 'artnet'],
    ['llrp', 'llrp'],
  ] as const) {
    const status = external[key];
    if (!isObject(status)) continue;
    stat(name).controllers = {
      active: status.active === true,
      lastSeenMsAgo: typeof status.lastSeenMsAgo === 'number' ? status.lastSeenMsAgo : 0,
      sourceIps: list(status.sourceIps).filter((ip): ip is string => typeof ip === 'string'),
    };
  }
  return [...stats.values()]
    .sort((a, b) => a.rank - b.rank || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .map(({ rank: _rank, ...entry }) => entry);
}

export interface HostInterface {
  index: number;
  name: string;
  mac: string;
  ipv4: string;
  mask: string;
  gateway: string;
  ipv6: string;
  enabled: boolean;
  devicesFound: number;
}

export function readInterfaces(raw: unknown): HostInterface[] {
  const result: HostInterface[] = [];
  for (const item of list(raw)) {
    if (!isObject(item) || typeof item.index !== 'number' || !Number.isInteger(item.index) || item.index < 0) continue;
    result.push({
      index: item.index,
      name: text(item.name),
      mac: text(item.macAddress),
      ipv4: text(item.ipv4Address),
      mask: text(item.ipv4NetMask),
      gateway: text(item.ipv4Gateway),
      ipv6: text(item.ipv6Address),
      enabled: item.isEnabled === true,
      devicesFound: typeof item.devicesFound === 'number' && item.devicesFound > 0 ? Math.trunc(item.devicesFound) : 0,
    });
  }
  return result;
}

// The settings patch that sets one protocol's mode.
export function modePatch(protocol: string, mode: Mode): Record<string, unknown> {
  return { server: { protocols: { [protocol]: { mode } } } };
}

// What a mode does, for the choice beside it.
export const modeText: Record<Mode, string> = {
  active: 'Active: discovers and talks to devices',
  passive: 'Passive: only listens',
  disabled: 'Disabled: ignored',
};
