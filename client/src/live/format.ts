// Texts of the live table's cells.
import type { DeviceRow, RowState } from './rows';

// A stored UTC time ("2026-12-18T02:03:04Z") as the local time of day, with the date when it
// is not today; the text as given when it is not such a time.
export function formatSeen(text: string, now: Date = new Date()): string {
  if (text === '') return '';
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return text;
  const two = (n: number) => String(n).padStart(2, '0');
  const clock = `${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}`;
  const sameDay =
    time.getFullYear() === now.getFullYear() &&
    time.getMonth() === now.getMonth() &&
    time.getDate() === now.getDate();
  return sameDay ? clock : `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${clock}`;
}

export function formatAddress(row: DeviceRow): string {
  if (row.address === null) return '';
  if (row.footprint === null || row.footprint <= 1) return String(row.address);
  return `${row.address}–${row.address + row.footprint - 1}`;
}

export const stateText: Record<RowState, string> = {
  connected: 'Online',
  limited: 'Limited',
  disconnected: 'Offline',
  gone: 'Gone',
};

const protocolNames: Record<string, string> = {
  artnet: 'Art-Net',
  rdm: 'RDM',
  llrp: 'LLRP',
  sacn: 'sACN',
  signet: 'Sig-Net',
  tolvex: 'Tolvex',
  dmx: 'DMX',
  rdmnet: 'RDMnet',
};

export function protocolLabel(name: string): string {
  return protocolNames[name.toLowerCase()] ?? name;
}
