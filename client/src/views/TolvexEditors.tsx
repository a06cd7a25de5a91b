// The editable pages of a Tolvex node in the device panel: its DMX ports and switch ports (one
// port saved at a time), its cues (run, edit, save the output as a cue, the cue settings) and
// its presets (load a factory or user preset, save a user preset). Each change shows the
// verdict the server verified by reading the node back.
import { useState } from 'preact/hooks';

import { OperationVerdict } from '../components/Operation';
import {
  choices,
  cueForm,
  cueNumber,
  cueOptionUpdate,
  cueSettingsUpdate,
  dmxPortMembers,
  dmxPortsUpdate,
  factoryPresetForm,
  factoryPresetUpdate,
  factoryUniverseFields,
  formValues,
  networkPortMembers,
  networkPortsUpdate,
  saveUserPresetUpdate,
  type Checked,
  type CueForm,
} from '../device/tolvexForms';
import type { Operation } from '../device/updates';
import { change } from '../store/operations';

type Json = Record<string, unknown>;
type Ask = (p: { title: string; detail: string; confirm: string; run(): void }) => void;

const isRecord = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const records = (value: unknown): Json[] => (Array.isArray(value) ? value.filter(isRecord) : []);
const op = (name: string) => `device/update/tolvex/${name}`;

function Last({ ops, names }: { ops: readonly Operation[]; names: readonly string[] }) {
  const wanted = names.map(op);
  const last = [...ops].reverse().find((o) => wanted.includes(o.op));
  if (!last) return null;
  return <OperationVerdict op={last} retry={() => change(last.deviceId, last.what, last.op, last.payload)} />;
}

function Refused({ text }: { text: string }) {
  return text ? (
    <p class="field-error" role="alert">
      {text}
    </p>
  ) : null;
}

// Sends a checked request, or shows why it was not sent.
function sendChecked<T>(checked: Checked<T>, setError: (e: string) => void, send: (value: T) => void): void {
  if (!checked.ok) return setError(checked.error);
  setError('');
  send(checked.value);
}

type Member = (typeof dmxPortMembers)[number];

function MemberInput({ member, value, set, name }: { member: Member; value: string; set(v: string): void; name: string }) {
  if (member.kind === 'choice' && member.list) {
    const list = choices[member.list] ?? [];
    const known = list.some((c) => String(c.value) === value);
    return (
      <select name={name} aria-label={member.label} value={value} onChange={(e) => set(e.currentTarget.value)}>
        {!known && <option value={value}>{value === '' ? '–' : `Code ${value}`}</option>}
        {list.map((c) => (
          <option key={c.value} value={String(c.value)}>
            {c.label}
          </option>
        ))}
      </select>
    );
  }
  return (
    <input
      name={name}
      aria-label={member.label}
      inputMode={member.kind === 'number' ? 'numeric' : undefined}
      size={member.kind === 'number' ? 5 : 12}
      value={value}
      onInput={(e) => set(e.currentTarget.value)}
    />
  );
}

function PortRow({ index, record, members, prefix, save }: {
  index: number;
  record: Json;
  members: readonly Member[];
  prefix: string;
  save(index: number, form: Record<string, string>, setError: (e: string) => void): void;
}) {
  const [form, setForm] = useState(() => formValues(record, members));
  const [error, setError] = useState('');
  return (
    <tr data-port={index + 1}>
      <td class="num">{index + 1}</td>
      {members.map((m) => (
        <td key={m.key}>
          <MemberInput member={m} name={`${prefix}-${index + 1}-${m.key}`} value={form[m.key] ?? ''} set={(v) => setForm({ ...form, [m.key]: v })} />
        </td>
      ))}
      <td class="actions">
        <button type="button" onClick={() => save(index, form, setError)}>{`Save port ${index + 1}`}</button>
        <Refused text={error} />
      </td>
    </tr>
  );
}

function PortTable({ testid, form, title, ports, members, prefix, extra, save, ops, names }: {
  testid: string;
  form: string;
  title: string;
  ports: Json[];
  members: readonly Member[];
  prefix: string;
  extra?: (record: Json) => string;
  save(index: number, form: Record<string, string>, setError: (e: string) => void): void;
  ops: readonly Operation[];
  names: string[];
}) {
  if (ports.length === 0) return null;
  return (
    <div class="device-form tolvex-ports" data-form={form}>
      <h3>{title}</h3>
      <div class="table-wide">
        <table class="panel-table" data-testid={testid}>
          <thead>
            <tr>
              <th>Port</th>
              {members.map((m) => (
                <th key={m.key}>{m.label}</th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {ports.map((port, i) => (
              // Keyed by the node's values: a port read again starts a fresh form.
              <PortRow key={`${i}-${JSON.stringify(port)}`} index={i} record={port} members={members} prefix={prefix} save={save} />
            ))}
          </tbody>
        </table>
      </div>
      {extra && (
        <p class="muted">
          {ports
            .map((p, i) => `${i + 1}: ${extra(p)}`)
            .filter((t) => !t.endsWith(': '))
            .join(' · ')}
        </p>
      )}
      <Last ops={ops} names={names} />
    </div>
  );
}

export function DmxPortsEditor({ id, info, ops }: { id: string; info: Json; ops: readonly Operation[] }) {
  const ports = records(info.dmxPorts);
  return (
    <PortTable
      testid="tolvex-ports"
      form="tolvex-dmx-ports"
      title="DMX ports"
      ports={ports}
      members={dmxPortMembers}
      prefix="dmx-port"
      extra={(p) => (typeof p.deviceCount === 'number' && p.deviceCount >= 0 ? `${p.deviceCount} RDM devices` : '')}
      ops={ops}
      names={['dmx-ports']}
      save={(index, form, setError) =>
        sendChecked(dmxPortsUpdate(ports, index, form), setError, (value) =>
          change(id, `DMX port ${index + 1}: ${Object.keys(value[index]).join(', ')}`, op('dmx-ports'), { dmxPorts: value }),
        )
      }
    />
  );
}

export function NetworkPortsEditor({ id, info, ops }: { id: string; info: Json; ops: readonly Operation[] }) {
  const zr9 = isRecord(info.settings) && isRecord(info.settings.zr9) ? info.settings.zr9 : {};
  const ports = records(zr9.ports);
  const status = records(zr9.portStatus);
  return (
    <PortTable
      testid="tolvex-network-ports"
      form="tolvex-network-ports"
      title="Switch ports"
      ports={ports}
      members={networkPortMembers}
      prefix="net-port"
      extra={(p) => {
        const s = status[ports.indexOf(p)];
        if (!s) return '';
        const rate = choices.zr9PortRate.find((c) => c.value === s.gtNetPortRate)?.label ?? '';
        return `${s.gtNetPortEn ? 'link up' : 'link down'}${rate ? ` ${rate}` : ''}${typeof s.gtNetPseWatts === 'string' && s.gtNetPseWatts ? `, ${s.gtNetPseWatts} W` : ''}`;
      }}
      ops={ops}
      names={['network-ports']}
      save={(index, form, setError) =>
        sendChecked(networkPortsUpdate(ports, index, form), setError, (value) =>
          change(id, `Switch port ${index + 1}`, op('network-ports'), { networkPorts: value }),
        )
      }
    />
  );
}

function CueRow({ id, name, cue, ask }: { id: string; name: string; cue: Json; ask: Ask }) {
  const number = typeof cue.idx === 'number' ? cue.idx : typeof cue.cueNumber === 'number' ? cue.cueNumber : 0;
  const [form, setForm] = useState<CueForm>(() => cueForm(cue));
  const [error, setError] = useState('');
  const set = (part: Partial<CueForm>) => setForm({ ...form, ...part });
  const input = (key: keyof CueForm, label: string, size: number) => (
    <input name={`cue-${number}-${key}`} aria-label={label} size={size} value={form[key]} onInput={(e) => set({ [key]: e.currentTarget.value })} />
  );
  return (
    <tr data-cue={number}>
      <td class="num">{number}</td>
      <td>{input('name', 'Cue name', 10)}</td>
      <td>{input('fadeTime', 'Fade time', 4)}</td>
      <td>{input('holdTime', 'Hold time', 4)}</td>
      <td>{input('linkCue', 'Linked cue', 4)}</td>
      <td class="actions">
        <button
          type="button"
          onClick={() =>
            sendChecked(cueOptionUpdate(number, form), setError, (value) =>
              change(id, `Cue ${number}: ${String(value.name) || 'options'}`, op('cue-option'), { cueOption: value }),
            )
          }
        >
          Save
        </button>{' '}
        <button type="button" onClick={() => change(id, `Run cue ${number}`, op('run-cue'), { runCue: { cueNumber: number } })}>
          Run
        </button>{' '}
        <button
          type="button"
          title={`Store what the outputs send now as cue ${number}`}
          onClick={() =>
            ask({
              title: `Replace cue ${number} of ${name}?`,
              detail: `The node stores what its outputs send now as cue ${number}, in place of the levels it holds.`,
              confirm: `Store cue ${number}`,
              run: () => change(id, `Store the output as cue ${number}`, op('save-cue'), { saveCue: { cueNumber: number } }),
            })
          }
        >
          Store…
        </button>
        <Refused text={error} />
      </td>
    </tr>
  );
}

function CueSettings({ id, settings, ops }: { id: string; settings: Json; ops: readonly Operation[] }) {
  const [form, setForm] = useState(() => ({
    resendEthernet: settings.resendEthernet === true,
    fadeOffTime: settings.fadeOffTime === undefined ? '0' : String(settings.fadeOffTime),
    resendPriority: settings.resendPriority === undefined ? '0' : String(settings.resendPriority),
  }));
  const [error, setError] = useState('');
  return (
    <form
      class="device-form inline-form"
      data-form="tolvex-cue-settings"
      onSubmit={(event) => {
        event.preventDefault();
        sendChecked(cueSettingsUpdate(form), setError, (value) => change(id, 'Cue settings', op('cue-settings'), { cueSettings: value }));
      }}
    >
      <label class="inline">
        <input type="checkbox" name="cue-resend-ethernet" checked={form.resendEthernet} onChange={(e) => setForm({ ...form, resendEthernet: e.currentTarget.checked })} /> Resend over
        Ethernet
      </label>{' '}
      <label class="inline">
        Fade-off time
        <input name="cue-fade-off" size={5} value={form.fadeOffTime} onInput={(e) => setForm({ ...form, fadeOffTime: e.currentTarget.value })} />
      </label>{' '}
      <label class="inline">
        Resend priority
        <input name="cue-resend-priority" size={4} value={form.resendPriority} onInput={(e) => setForm({ ...form, resendPriority: e.currentTarget.value })} />
      </label>{' '}
      <button type="submit">Save cue settings</button>
      <Refused text={error} />
      <Last ops={ops} names={['cue-settings']} />
    </form>
  );
}

export function CuesEditor({ id, name, info, ops, ask }: { id: string; name: string; info: Json; ops: readonly Operation[]; ask: Ask }) {
  const cues = records(info.cues);
  const running = isRecord(info.cueStatus) && typeof info.cueStatus.runningCueName === 'string' ? info.cueStatus.runningCueName : '';
  const [other, setOther] = useState('');
  const [error, setError] = useState('');
  return (
    <div class="device-form tolvex-cues" data-form="tolvex-cues">
      <h3>Cues</h3>
      <p class="muted" data-testid="cue-status">
        {running ? `Running: ${running}` : 'No cue reported running.'}
      </p>
      {cues.length === 0 ? (
        <p class="muted">The node lists no cues (or they have not been read yet).</p>
      ) : (
        <div class="table-wide">
          <table class="panel-table" data-testid="tolvex-cues">
            <thead>
              <tr>
                <th>Cue</th>
                <th>Name</th>
                <th>Fade</th>
                <th>Hold</th>
                <th>Link</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {cues.map((cue, i) => (
                <CueRow key={`${i}-${String(cue.idx)}-${String(cue.name)}-${String(cue.fadeTime)}-${String(cue.holdTime)}-${String(cue.linkCue)}`} id={id} name={name} cue={cue} ask={ask} />
              ))}
            </tbody>
          </table>
        </div>
      )}
      <p>
        <label class="inline">
          Cue number
          <input name="cue-number" size={5} inputMode="numeric" value={other} onInput={(e) => setOther(e.currentTarget.value)} />
        </label>{' '}
        <button
          type="button"
          onClick={() => sendChecked(cueNumber(other), setError, (n) => change(id, `Run cue ${n}`, op('run-cue'), { runCue: { cueNumber: n } }))}
        >
          Run cue
        </button>{' '}
        <button
          type="button"
          onClick={() =>
            sendChecked(cueNumber(other), setError, (n) =>
              ask({
                title: `Store the output of ${name} as cue ${n}?`,
                detail: `The node stores what its outputs send now as cue ${n}${cues.some((c) => c.idx === n) ? ', in place of the cue it holds under that number' : ''}.`,
                confirm: `Store cue ${n}`,
                run: () => change(id, `Store the output as cue ${n}`, op('save-cue'), { saveCue: { cueNumber: n } }),
              }),
            )
          }
        >
          Store output as cue…
        </button>
      </p>
      <Refused text={error} />
      <Last ops={ops} names={['cue-option', 'run-cue', 'save-cue']} />
      {isRecord(info.cueSettings) && <CueSettings key={JSON.stringify(info.cueSettings)} id={id} settings={info.cueSettings} ops={ops} />}
    </div>
  );
}

function FactoryPresets({ id, name, info, ask }: { id: string; name: string; info: Json; ask: Ask }) {
  const presets = records(info.presets).filter((p) => !p.hidden);
  const deviceType = isRecord(info.settings) && typeof info.settings.deviceType === 'string' ? info.settings.deviceType : '';
  const [index, setIndex] = useState(presets.length > 0 ? String(presets[0].index) : '');
  const [universes, setUniverses] = useState<Record<string, string>>({});
  const [error, setError] = useState('');
  if (presets.length === 0) return null;
  const chosen = presets.find((p) => String(p.index) === index);
  const presetIndex = Number(index) || 0;
  const fields = factoryUniverseFields[factoryPresetForm(deviceType, presetIndex)];
  return (
    <p class="factory-presets">
      <label class="inline">
        Factory preset
        <select name="factory-preset" value={index} onChange={(e) => setIndex(e.currentTarget.value)}>
          {presets.map((p) => (
            <option key={String(p.index)} value={String(p.index)}>{`${String(p.index)}. ${typeof p.name === 'string' ? p.name : ''}`}</option>
          ))}
        </select>
      </label>{' '}
      {fields.map((f) => (
        <label class="inline" key={f.key}>
          {f.label}
          <input name={`factory-${f.key}`} size={5} inputMode="numeric" value={universes[f.key] ?? ''} onInput={(e) => setUniverses({ ...universes, [f.key]: e.currentTarget.value })} />
        </label>
      ))}{' '}
      <button
        type="button"
        class="danger"
        onClick={() =>
          sendChecked(factoryPresetUpdate(deviceType, presetIndex, universes), setError, (value) =>
            ask({
              title: `Load factory preset ${presetIndex} on ${name}?`,
              detail: `${typeof chosen?.name === 'string' ? `${chosen.name}: ` : ''}the node's ports and settings are replaced by the preset's. The node may be away for a moment.`,
              confirm: `Load preset ${presetIndex}`,
              run: () => change(id, `Load factory preset ${presetIndex}`, op('load-factory-preset'), { loadFactoryPreset: value }),
            }),
          )
        }
      >
        Load…
      </button>
      <Refused text={error} />
    </p>
  );
}

function UserPresets({ id, name, info, ask }: { id: string; name: string; info: Json; ask: Ask }) {
  const presets = records(info.userPresets);
  const [withIp, setWithIp] = useState(false);
  const [index, setIndex] = useState('');
  const [presetName, setPresetName] = useState('');
  const [error, setError] = useState('');
  return (
    <div class="user-presets">
      {presets.length > 0 && (
        <table class="panel-table" data-testid="tolvex-user-presets">
          <tbody>
            {presets.map((p) => (
              <tr key={String(p.index)} data-preset={String(p.index)}>
                <td class="num">{String(p.index ?? '')}</td>
                <td>{typeof p.name === 'string' ? p.name : ''}</td>
                <td>
                  <button
                    type="button"
                    class="danger"
                    onClick={() =>
                      ask({
                        title: `Load user preset ${String(p.index)} on ${name}?`,
                        detail: withIp
                          ? 'The node takes the preset with its IP settings: it may move to another address and leave the list for a while.'
                          : "The node's ports and settings are replaced by the preset's; its IP settings stay.",
                        confirm: `Load preset ${String(p.index)}`,
                        run: () =>
                          change(id, `Load user preset ${String(p.index)}${withIp ? ' with IP' : ''}`, op('load-user-preset'), {
                            loadUserPreset: { presetNumber: p.index, presetWithIp: withIp },
                          }),
                      })
                    }
                  >
                    Load…
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {presets.length > 0 && (
        <label class="inline">
          <input type="checkbox" name="preset-with-ip" checked={withIp} onChange={(e) => setWithIp(e.currentTarget.checked)} /> Load with the preset's IP
          settings
        </label>
      )}
      <p>
        <label class="inline">
          Save as user preset
          <input name="user-preset-index" size={4} inputMode="numeric" placeholder="No." value={index} onInput={(e) => setIndex(e.currentTarget.value)} />
        </label>{' '}
        <label class="inline">
          Name
          <input name="user-preset-name" size={14} value={presetName} onInput={(e) => setPresetName(e.currentTarget.value)} />
        </label>{' '}
        <button
          type="button"
          onClick={() =>
            sendChecked(saveUserPresetUpdate(index, presetName), setError, (value) => {
              const existing = presets.find((p) => p.index === value.presetIndex);
              const save = () => change(id, `Save user preset ${String(value.presetIndex)}: ${String(value.name)}`, op('save-user-preset'), { saveUserPreset: value });
              if (!existing) return save();
              ask({
                title: `Replace user preset ${String(value.presetIndex)} of ${name}?`,
                detail: `It holds "${typeof existing.name === 'string' ? existing.name : ''}" now; the node's present configuration takes its place.`,
                confirm: `Replace preset ${String(value.presetIndex)}`,
                run: save,
              });
            })
          }
        >
          Save preset
        </button>
      </p>
      <Refused text={error} />
    </div>
  );
}

export function PresetsEditor({ id, name, info, ops, ask }: { id: string; name: string; info: Json; ops: readonly Operation[]; ask: Ask }) {
  if (records(info.presets).length === 0 && !Array.isArray(info.userPresets)) return null;
  return (
    <div class="device-form tolvex-presets" data-form="tolvex-presets">
      <h3>Presets</h3>
      <FactoryPresets key={`f-${JSON.stringify(info.presets ?? null)}`} id={id} name={name} info={info} ask={ask} />
      <UserPresets key={`u-${JSON.stringify(info.userPresets ?? null)}`} id={id} name={name} info={info} ask={ask} />
      <Last ops={ops} names={['load-factory-preset', 'load-user-preset', 'save-user-preset']} />
    </div>
  );
}
