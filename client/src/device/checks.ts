// What the device forms check before anything is sent. Pure functions: each answers the value
// to send, or the sentence that says why it cannot be sent, and warnings that let it go ahead.

export type Checked<T> = { ok: true; value: T; warnings: string[] } | { ok: false; error: string };

const ok = <T>(value: T, warnings: string[] = []): Checked<T> => ({ ok: true, value, warnings });
const refuse = <T>(error: string): Checked<T> => ({ ok: false, error });

// Name fields are counted in bytes of UTF-8, as the protocols store them.
export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export type NameProtocol = 'all' | 'rdm' | 'artnet';

// Bytes a name may have: the RDM label field holds 32, the Art-Net long name 64 with its
// terminating zero. "all" tries RDM first on a device that speaks it.
export function nameLimit(protocol: NameProtocol, hasRdm: boolean): number {
  if (protocol === 'rdm') return 32;
  if (protocol === 'artnet') return 63;
  return hasRdm ? 32 : 63;
}

export function checkName(text: string, limit: number): Checked<string> {
  if (text.trim() === '') return refuse('Enter a name.');
  const bytes = utf8Length(text);
  if (bytes > limit) return refuse(`The name is ${bytes} bytes long; the device holds at most ${limit}.`);
  return ok(text);
}

function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  return Number.parseInt(trimmed, 10);
}

// A DMX start address: a whole number 1 to 512. With a footprint the last slot is checked too.
export function checkStartAddress(text: string, footprint: number | null = null): Checked<number> {
  const address = wholeNumber(text);
  if (address === null) return refuse('The start address must be a whole number from 1 to 512.');
  if (address < 1 || address > 512) return refuse(`${address} is outside the DMX addresses 1 to 512.`);
  const warnings: string[] = [];
  if (footprint !== null && footprint > 0 && address + footprint - 1 > 512)
    warnings.push(`With ${footprint} slots the device would end at ${address + footprint - 1}, past 512.`);
  return ok(address, warnings);
}

export function endAddress(address: number, footprint: number | null): number | null {
  return footprint !== null && footprint > 0 ? address + footprint - 1 : null;
}

export function checkPersonality(text: string, count: number): Checked<number> {
  const index = wholeNumber(text);
  if (index === null || index < 1 || index > Math.min(255, Math.max(count, 1)))
    return refuse(`Choose one of the device's personalities (1 to ${Math.max(count, 1)}).`);
  return ok(index);
}

export function parseIpv4(text: string): number | null {
  const parts = text.trim().split('.');
  if (parts.length !== 4) return null;
  let value = 0;
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part)) return null;
    const byte = Number.parseInt(part, 10);
    if (byte > 255) return null;
    value = value * 256 + byte;
  }
  return value >>> 0;
}

function isContiguousMask(mask: number): boolean {
  const inverted = ~mask >>> 0;
  return (inverted & (inverted + 1)) === 0;
}

const networkOf = (address: number, mask: number) => (address & mask) >>> 0;

export interface IpForm {
  mode: 'static' | 'dhcp';
  address: string;
  mask: string;
  gateway: string;
}

export interface IpRequest {
  ipMode: 'static' | 'dhcp';
  ipAddress?: string;
  subnetMask?: string;
  gateway?: string;
}

// An IP configuration to send. Every change may move the device away from the server; an
// address outside the network of the device's current address (with the new mask), or a
// gateway outside the new network, is sent only after the user has read the warning.
export function checkIpConfig(form: IpForm, currentAddress: string): Checked<IpRequest> {
  const moves = 'The device may move to a new address and leave the list for a while.';
  if (form.mode === 'dhcp') return ok({ ipMode: 'dhcp' }, [moves]);
  const address = parseIpv4(form.address);
  if (address === null) return refuse('Enter the IP address as four numbers 0 to 255, such as 10.0.0.5.');
  const mask = parseIpv4(form.mask);
  if (mask === null || !isContiguousMask(mask)) return refuse('Enter a subnet mask such as 255.255.255.0.');
  const warnings = [moves];
  const current = parseIpv4(currentAddress);
  if (current !== null && networkOf(current, mask) !== networkOf(address, mask))
    warnings.push(
      `${form.address.trim()} is outside the network of the device's current address ${currentAddress}: the server may not reach it there.`,
    );
  const request: IpRequest = { ipMode: 'static', ipAddress: form.address.trim(), subnetMask: form.mask.trim() };
  if (form.gateway.trim() !== '') {
    const gateway = parseIpv4(form.gateway);
    if (gateway === null) return refuse('Enter the gateway as four numbers 0 to 255, or leave it empty.');
    if (networkOf(gateway, mask) !== networkOf(address, mask))
      warnings.push(`The gateway ${form.gateway.trim()} is outside the device's new network.`);
    request.gateway = form.gateway.trim();
  }
  return ok(request, warnings);
}

// An Art-Net universe (15 bits).
export function checkUniverse(text: string): Checked<number> {
  const universe = wholeNumber(text);
  if (universe === null || universe > 32767) return refuse('The universe must be a whole number from 0 to 32767.');
  return ok(universe);
}
