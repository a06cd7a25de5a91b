// The forms of a Tolvex node's DMX ports, switch ports, cues and presets: the node's value
// lists, the checks made before sending, and the request each form sends. Pure.
//
// What the server does with each request decides its shape: a DMX port list sends only its
// first changed entry (so one port is saved at a time, the entries before it empty); a switch
// port list posts every field of every entry, unset ones as 0 (so every port goes whole); a
// cue edit posts name, fade, hold and link together, unset ones as 0 (so all go).

type Json = Record<string, unknown>;

export interface Choice {
  value: number;
  label: string;
}

const list = (...labels: string[]): Choice[] => labels.map((label, value) => ({ value, label }));

// The node's own value lists (as the server's enumeration dictionary names them).
export const choices: Record<string, Choice[]> = {
  portMode: list('Disable', 'Input', 'Output', 'Send Value'),
  protocol: list('Artnet', 'sACN', 'None'),
  mergeMode: list('OFF', 'HTP', 'LTP', 'Toggle', 'Backup'),
  zr9PortRate: list('Auto', '10Mbps', '100Mbps', '1000Mbps'),
  zr9PortDuplex: list('Half', 'Full'),
  zr9VlanTag: list('A: VLANA', 'B: VLANB', 'C: VLANC', 'D: VLAND', 'E: VLANE', 'F: VLANF', 'TRUNK: TRUNK'),
  zr9PseMode: list('PoE (802.3af)', 'PoE+ (802.3at)'),
};

// A code outside its list is shown as itself (the node may know more than the list).
export function choiceLabel(listName: string, value: unknown): string {
  const found = choices[listName]?.find((c) => c.value === value);
  return found ? found.label : value === undefined ? '' : String(value);
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

export function wholeNumber(text: string, label: string, min: number, max: number): Checked<number> {
  const t = text.trim();
  if (!/^-?\d+$/.test(t)) return { ok: false, error: `${label} must be a whole number from ${min} to ${max}.` };
  const value = Number.parseInt(t, 10);
  if (value < min || value > max) return { ok: false, error: `${label} must be from ${min} to ${max}.` };
  return { ok: true, value };
}

const u16 = 65535;
const universeMax = 63999;
const controlChar = /[\u0000-\u001f\u007f]/;

// Names go to the node in a form field: no control characters (the server drops them).
function checkText(text: string, label: string, required: boolean): Checked<string> {
  if (required && text.trim() === '') return { ok: false, error: `${label} is required.` };
  if (controlChar.test(text)) return { ok: false, error: `${label} may not hold control characters.` };
  return { ok: true, value: text };
}

// The members a port form edits, each with how it is checked.
interface Member {
  key: string;
  label: string;
  kind: 'text' | 'number' | 'choice';
  list?: string;
  min?: number;
  max?: number;
}

export const dmxPortMembers: Member[] = [
  { key: 'label', label: 'Label', kind: 'text' },
  { key: 'mode', label: 'Mode', kind: 'choice', list: 'portMode' },
  { key: 'protocol', label: 'Protocol', kind: 'choice', list: 'protocol' },
  { key: 'universe', label: 'Universe', kind: 'number', min: 0, max: universeMax },
  { key: 'mergeMode', label: 'Merge', kind: 'choice', list: 'mergeMode' },
  { key: 'sendValue', label: 'Send value', kind: 'number', min: 0, max: 255 },
];

export const networkPortMembers: Member[] = [
  { key: 'ptNetPortName', label: 'Name', kind: 'text' },
  { key: 'ptNetPortActive', label: 'Enabled', kind: 'choice', list: 'onOff' },
  { key: 'ptNetPortRate', label: 'Rate', kind: 'choice', list: 'zr9PortRate' },
  { key: 'ptNetPortDuplex', label: 'Duplex', kind: 'choice', list: 'zr9PortDuplex' },
  { key: 'ptNetVlanTag', label: 'VLAN', kind: 'choice', list: 'zr9VlanTag' },
  { key: 'ptNetPseSupply', label: 'PoE', kind: 'choice', list: 'onOff' },
  { key: 'ptNetPseMode', label: 'PoE mode', kind: 'choice', list: 'zr9PseMode' },
  { key: 'ptNetPseMaxWatt', label: 'PoE limit (W)', kind: 'number', min: 0, max: u16 },
];

choices.onOff = list('Off', 'On');

// The form's text of a member of a record.
export function formValues(record: Json, members: readonly Member[]): Record<string, string> {
  return Object.fromEntries(members.map((m) => [m.key, record[m.key] === undefined ? '' : String(record[m.key])]));
}

function readMember(member: Member, text: string): Checked<string | number> {
  if (member.kind === 'text') return checkText(text, member.label, false);
  if (member.kind === 'choice') {
    // A code the list does not name stays what it was.
    return wholeNumber(text, member.label, -2147483648, 2147483647);
  }
  return wholeNumber(text, member.label, member.min ?? 0, member.max ?? u16);
}

// The members of one port that the form changed, typed; an error names the first bad value.
export function changedPortMembers(record: Json, form: Record<string, string>, members: readonly Member[]): Checked<Json> {
  const out: Json = {};
  for (const member of members) {
    const text = form[member.key];
    if (text === undefined) continue;
    const was = record[member.key];
    if (was === undefined && text === '') continue;
    const read = readMember(member, text);
    if (!read.ok) return read;
    if (read.value !== was) out[member.key] = read.value;
  }
  return { ok: true, value: out };
}

// "dmxPorts" for a change of the port at `index`: the ports before it as empty entries.
export function dmxPortsUpdate(ports: readonly Json[], index: number, form: Record<string, string>): Checked<Json[]> {
  const record = ports[index];
  if (!record) return { ok: false, error: `The node has no port ${index + 1}.` };
  const changed = changedPortMembers(record, form, dmxPortMembers);
  if (!changed.ok) return changed;
  if (Object.keys(changed.value).length === 0) return { ok: false, error: 'Nothing changed.' };
  return { ok: true, value: [...Array.from({ length: index }, () => ({})), changed.value] };
}

const networkPortKeys = networkPortMembers.map((m) => m.key);

// "networkPorts" for a change of the port at `index`: every port whole, in the node's order.
export function networkPortsUpdate(ports: readonly Json[], index: number, form: Record<string, string>): Checked<Json[]> {
  const record = ports[index];
  if (!record) return { ok: false, error: `The switch has no port ${index + 1}.` };
  const changed = changedPortMembers(record, form, networkPortMembers);
  if (!changed.ok) return changed;
  if (Object.keys(changed.value).length === 0) return { ok: false, error: 'Nothing changed.' };
  const whole = (port: Json): Json =>
    Object.fromEntries(networkPortKeys.map((key) => [key, port[key] ?? (key === 'ptNetPortName' ? '' : 0)]));
  return { ok: true, value: ports.map((port, i) => (i === index ? whole({ ...port, ...changed.value }) : whole(port))) };
}

export interface CueForm {
  name: string;
  fadeTime: string;
  holdTime: string;
  linkCue: string;
}

export function cueForm(cue: Json): CueForm {
  const text = (v: unknown) => (v === undefined ? '0' : String(v));
  return {
    name: typeof cue.name === 'string' ? cue.name : '',
    fadeTime: text(cue.fadeTime),
    holdTime: text(cue.holdTime),
    linkCue: text(cue.linkCue),
  };
}

// "cueOption": every member, since the node is sent 0 for any that is left out.
export function cueOptionUpdate(cueNumber: number, form: CueForm): Checked<Json> {
  const name = checkText(form.name, 'Cue name', false);
  if (!name.ok) return name;
  const fade = wholeNumber(form.fadeTime, 'Fade time', 0, u16);
  if (!fade.ok) return fade;
  const hold = wholeNumber(form.holdTime, 'Hold time', 0, u16);
  if (!hold.ok) return hold;
  const link = wholeNumber(form.linkCue, 'Linked cue', 0, u16);
  if (!link.ok) return link;
  return { ok: true, value: { cueNumber, name: name.value, fadeTime: fade.value, holdTime: hold.value, linkCue: link.value } };
}

export function cueNumber(text: string): Checked<number> {
  return wholeNumber(text, 'Cue number', 1, u16);
}

export interface CueSettingsForm {
  resendEthernet: boolean;
  fadeOffTime: string;
  resendPriority: string;
}

export function cueSettingsUpdate(form: CueSettingsForm): Checked<Json> {
  const fade = wholeNumber(form.fadeOffTime, 'Fade-off time', 0, u16);
  if (!fade.ok) return fade;
  const priority = wholeNumber(form.resendPriority, 'Resend priority', 0, 200);
  if (!priority.ok) return priority;
  return { ok: true, value: { resendEthernet: form.resendEthernet, fadeOffTime: fade.value, resendPriority: priority.value } };
}

// Which universes a factory preset asks for depends on the node's model.
export type FactoryForm = 'general' | 'pellow' | 'vask15';

export function factoryPresetForm(deviceType: string, presetIndex: number): FactoryForm {
  if (deviceType === 'TOLVEX Pellow') return 'pellow';
  if (deviceType === 'TOLVEX Vask' && presetIndex === 15) return 'vask15';
  return 'general';
}

export const factoryUniverseFields: Record<FactoryForm, { key: string; label: string }[]> = {
  general: [{ key: 'startUniverse', label: 'Start universe' }],
  pellow: [
    { key: 'universeA', label: 'Universe A' },
    { key: 'universeB', label: 'Universe B' },
  ],
  vask15: [
    { key: 'startUniverse', label: 'Start universe' },
    { key: 'universe2', label: 'Universe 2' },
    { key: 'universe3', label: 'Universe 3' },
  ],
};

export function factoryPresetUpdate(deviceType: string, presetIndex: number, universes: Record<string, string>): Checked<Json> {
  const out: Json = { presetIndex };
  for (const field of factoryUniverseFields[factoryPresetForm(deviceType, presetIndex)]) {
    const text = universes[field.key] ?? '';
    if (text.trim() === '') continue;
    const read = wholeNumber(text, field.label, 0, universeMax);
    if (!read.ok) return read;
    out[field.key] = read.value;
  }
  return { ok: true, value: out };
}

export function saveUserPresetUpdate(indexText: string, name: string): Checked<Json> {
  const index = wholeNumber(indexText, 'Preset number', 1, u16);
  if (!index.ok) return index;
  const checked = checkText(name, 'Preset name', true);
  if (!checked.ok) return checked;
  return { ok: true, value: { presetIndex: index.value, name: checked.value } };
}
