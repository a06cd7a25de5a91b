// The panel of one device beside the live table: what the network knows of it, every change
// the API offers for it with the checks made before sending, and the verified result of each.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';

import type { DeviceJson } from '../api/types';
import { ErrorNote, useAction, Verdict } from '../components/Action';
import { OperationVerdict } from '../components/Operation';
import {
  checkIpConfig,
  checkName,
  checkPersonality,
  checkStartAddress,
  checkUniverse,
  endAddress,
  nameLimit,
  utf8Length,
  type IpForm,
  type NameProtocol,
} from '../device/checks';
import { sparkPoints } from '../device/timeline';
import { phaseSummary, type Operation } from '../device/updates';
import { formatAddress, formatSeen, protocolLabel, stateText } from '../live/format';
import {
  activity,
  activityError,
  details,
  detailsError,
  loadActivity,
  loadDetails,
  openPanel,
  panelDevice,
  refreshSensors,
  timeline,
  type SensorJson,
} from '../store/devicePanel';
import { rowSignal, tree } from '../store/liveNetwork';
import { change, changeEach, operationsOf, phaseCounts } from '../store/operations';
import { navigate } from '../store/router';
import { RdmFilesSection } from './RdmFilesSection';
import { TolvexSection } from './TolvexSection';

type Props = { id: string };

function Section({ title, children, testid }: { title: string; children: ComponentChildren; testid?: string }) {
  return (
    <section class="panel-section" data-testid={testid}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function latest(ops: readonly Operation[], names: readonly string[]): Operation | undefined {
  for (let i = ops.length - 1; i >= 0; i--) if (names.includes(ops[i].op)) return ops[i];
  return undefined;
}

function reloadAll(id: string) {
  void loadDetails(id);
  void loadActivity(id);
}

function Last({ id, ops, names }: { id: string; ops: readonly Operation[]; names: readonly string[] }) {
  const op = latest(ops, names);
  if (!op) return null;
  return (
    <OperationVerdict
      op={op}
      retry={() => change(op.deviceId, op.what, op.op, op.payload)}
      reload={() => reloadAll(id)}
    />
  );
}

function Refused({ text }: { text: string }) {
  return (
    <p class="field-error" role="alert">
      {text}
    </p>
  );
}

function Warnings({ list }: { list: readonly string[] }) {
  return (
    <>
      {list.map((w) => (
        <p class="field-warning" key={w}>
          {w}
        </p>
      ))}
    </>
  );
}

function NameForm({ id, device, name, ops }: { id: string; device: DeviceJson; name: string; ops: readonly Operation[] }) {
  const [value, setValue] = useState(name);
  const [protocol, setProtocol] = useState<NameProtocol>('all');
  const [error, setError] = useState('');
  const hasRdm = typeof device.rdmUid === 'string' && device.rdmUid !== '';
  const limit = nameLimit(protocol, hasRdm);
  return (
    <form
      class="device-form"
      data-form="name"
      onSubmit={(event) => {
        event.preventDefault();
        const checked = checkName(value, limit);
        if (!checked.ok) return setError(checked.error);
        setError('');
        change(id, `Name: ${checked.value}`, 'device/update/device-name', { deviceName: checked.value, protocol });
      }}
    >
      <label>
        Name
        <input name="device-name" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      <span class="muted byte-count">{`${utf8Length(value)} of ${limit} bytes`}</span>
      <label class="inline">
        Through
        <select name="name-protocol" value={protocol} onChange={(e) => setProtocol(e.currentTarget.value as NameProtocol)}>
          <option value="all">any protocol</option>
          <option value="rdm">RDM</option>
          <option value="artnet">Art-Net</option>
        </select>
      </label>
      <button type="submit">Set name</button>
      {error && <Refused text={error} />}
      <Last id={id} ops={ops} names={['device/update/device-name']} />
    </form>
  );
}

function AddressForm({ id, device, ops }: { id: string; device: DeviceJson; ops: readonly Operation[] }) {
  const footprint = typeof device.dmxFootprint === 'number' && device.dmxFootprint > 0 ? device.dmxFootprint : null;
  const [value, setValue] = useState(typeof device.dmxAddress === 'number' && device.dmxAddress > 0 ? String(device.dmxAddress) : '');
  const [error, setError] = useState('');
  const checked = checkStartAddress(value, footprint);
  const end = checked.ok ? endAddress(checked.value, footprint) : null;
  return (
    <form
      class="device-form"
      data-form="address"
      onSubmit={(event) => {
        event.preventDefault();
        if (!checked.ok) return setError(checked.error);
        setError('');
        change(id, `DMX start address: ${checked.value}`, 'device/update/dmx-start-address', { dmxStartAddress: checked.value });
      }}
    >
      <label>
        DMX start address
        <input name="dmx-address" inputMode="numeric" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      <span class="muted">
        {footprint === null ? 'Footprint unknown' : `Footprint ${footprint}${end !== null ? `: slots ${checked.ok ? checked.value : ''}–${end}` : ''}`}
      </span>
      <button type="submit">Set address</button>
      {error && <Refused text={error} />}
      {checked.ok && <Warnings list={checked.warnings} />}
      <Last id={id} ops={ops} names={['device/update/dmx-start-address']} />
    </form>
  );
}

interface PersonalityJson {
  index?: number;
  label?: string;
  dmxFootprint?: number;
}

function PersonalityForm({ id, device, ops }: { id: string; device: DeviceJson; ops: readonly Operation[] }) {
  const list = (Array.isArray((device as Record<string, unknown>).dmxPersonalities)
    ? ((device as Record<string, unknown>).dmxPersonalities as PersonalityJson[])
    : []
  ).filter((p) => p !== null && typeof p === 'object' && typeof p.index === 'number');
  const count = Math.max(list.length, Number((device as Record<string, unknown>).dmxPersonalityCount) || 0);
  const current = Number((device as Record<string, unknown>).dmxPersonalityIndex) || 0;
  const [value, setValue] = useState(current > 0 ? String(current) : '');
  const [error, setError] = useState('');
  if (count === 0) return null;
  return (
    <form
      class="device-form"
      data-form="personality"
      onSubmit={(event) => {
        event.preventDefault();
        const checked = checkPersonality(value || String(current || list[0]?.index || 1), count);
        if (!checked.ok) return setError(checked.error);
        setError('');
        const label = list.find((p) => p.index === checked.value)?.label ?? '';
        change(id, `Personality: ${checked.value}${label ? ` ${label}` : ''}`, 'device/update/dmx-personality', {
          dmxPersonality: checked.value,
        });
      }}
    >
      <label>
        Personality
        <select
          name="personality"
          value={value || String(current || list[0]?.index || 1)}
          onChange={(e) => setValue(e.currentTarget.value)}
        >
          {list.length === 0
            ? Array.from({ length: count }, (_, i) => (
                <option value={String(i + 1)} key={i}>{`Personality ${i + 1}`}</option>
              ))
            : list.map((p) => (
                <option value={String(p.index)} key={p.index}>
                  {`${p.index}. ${p.label ?? ''} (${p.dmxFootprint ?? '?'} slots)`}
                </option>
              ))}
        </select>
      </label>
      <button type="submit">Set personality</button>
      {error && <Refused text={error} />}
      <Last id={id} ops={ops} names={['device/update/dmx-personality']} />
    </form>
  );
}

function IdentifyToggle({ id, device, ops }: { id: string; device: DeviceJson; ops: readonly Operation[] }) {
  const on = device.identifying === true;
  return (
    <div class="device-form" data-form="identify">
      <button
        type="button"
        class={`identify-toggle${on ? ' on' : ''}`}
        aria-pressed={on}
        onClick={() => change(id, on ? 'Identify off' : 'Identify on', 'device/identify', { status: on ? 'off' : 'on' })}
      >
        {on ? 'Identify is on: switch off' : 'Identify is off: switch on'}
      </button>
      <Last id={id} ops={ops} names={['device/identify']} />
    </div>
  );
}

interface Pending {
  title: string;
  detail: string;
  confirm: string;
  run(): void;
}

function Confirmation({ pending, close }: { pending: Pending; close(): void }) {
  return (
    <div class="confirm" role="alertdialog" aria-labelledby="confirm-title" data-testid="confirm">
      <p id="confirm-title" class="confirm-title">
        {pending.title}
      </p>
      <p>{pending.detail}</p>
      <button
        type="button"
        class="danger"
        onClick={() => {
          close();
          pending.run();
        }}
      >
        {pending.confirm}
      </button>{' '}
      <button type="button" onClick={close} autoFocus>
        Cancel
      </button>
    </div>
  );
}

function IpForm({ id, device, name, ops, ask }: { id: string; device: DeviceJson; name: string; ops: readonly Operation[]; ask(p: Pending): void }) {
  const [form, setForm] = useState<IpForm>({ mode: 'static', address: device.ipAddress ?? '', mask: '255.0.0.0', gateway: '' });
  const [error, setError] = useState('');
  const checked = checkIpConfig(form, device.ipAddress ?? '');
  const set = (part: Partial<IpForm>) => setForm({ ...form, ...part });
  return (
    <form
      class="device-form"
      data-form="ip"
      onSubmit={(event) => {
        event.preventDefault();
        if (!checked.ok) return setError(checked.error);
        setError('');
        const what = checked.value.ipMode === 'dhcp' ? 'IP: DHCP' : `IP: ${checked.value.ipAddress}/${checked.value.subnetMask}`;
        ask({
          title: `Change the IP configuration of ${name}?`,
          detail: checked.warnings.join(' '),
          confirm: `Change IP of ${name}`,
          run: () => change(id, what, 'device/update/ip-config', { ipConfig: checked.value }),
        });
      }}
    >
      <fieldset>
        <legend>IP configuration</legend>
        <label class="inline">
          <input type="radio" name="ip-mode" checked={form.mode === 'static'} onChange={() => set({ mode: 'static' })} /> Static
        </label>
        <label class="inline">
          <input type="radio" name="ip-mode" checked={form.mode === 'dhcp'} onChange={() => set({ mode: 'dhcp' })} /> DHCP
        </label>
        {form.mode === 'static' && (
          <div class="ip-fields">
            <label>
              Address
              <input name="ip-address" value={form.address} onInput={(e) => set({ address: e.currentTarget.value })} />
            </label>
            <label>
              Mask
              <input name="ip-mask" value={form.mask} onInput={(e) => set({ mask: e.currentTarget.value })} />
            </label>
            <label>
              Gateway
              <input name="ip-gateway" value={form.gateway} onInput={(e) => set({ gateway: e.currentTarget.value })} />
            </label>
          </div>
        )}
        {checked.ok && <Warnings list={checked.warnings} />}
        <button type="submit">Change IP…</button>
        {error && <Refused text={error} />}
        <Last id={id} ops={ops} names={['device/update/ip-config']} />
      </fieldset>
    </form>
  );
}

function ArtNetPortForm({ id, device, ops }: { id: string; device: DeviceJson; ops: readonly Operation[] }) {
  const ports = (device.ports ?? []).filter((p) => p && typeof p.index === 'number');
  const [index, setIndex] = useState(ports.length > 0 ? String(ports[0].index) : '');
  const port = ports.find((p) => String(p.index) === index);
  const [universe, setUniverse] = useState(port?.universe !== undefined ? String(port.universe) : '');
  const [portName, setPortName] = useState(port?.portName ?? '');
  const [error, setError] = useState('');
  if (ports.length === 0 || device.nodeType === 'Fixture') return null;
  return (
    <form
      class="device-form"
      data-form="artnet-port"
      onSubmit={(event) => {
        event.preventDefault();
        const checked = checkUniverse(universe);
        if (!checked.ok) return setError(checked.error);
        setError('');
        const update: Record<string, unknown> = { index: Number(index), universe: checked.value };
        if (portName.trim() !== '' && portName !== port?.portName) update.portName = portName;
        change(id, `Port ${index}: universe ${checked.value}`, 'device/update/artnet-port', { artNetPort: update });
      }}
    >
      <fieldset>
        <legend>Art-Net port</legend>
        <label class="inline">
          Port
          <select name="port-index" value={index} onChange={(e) => setIndex(e.currentTarget.value)}>
            {ports.map((p) => (
              <option key={p.index} value={String(p.index)}>{`${p.index}${p.isOutput ? ' out' : ' in'}`}</option>
            ))}
          </select>
        </label>
        <label class="inline">
          Universe
          <input name="port-universe" inputMode="numeric" value={universe} onInput={(e) => setUniverse(e.currentTarget.value)} />
        </label>
        <label class="inline">
          Name
          <input name="port-name" value={portName} onInput={(e) => setPortName(e.currentTarget.value)} />
        </label>
        <button type="submit">Set port</button>
        {error && <Refused text={error} />}
        <Last id={id} ops={ops} names={['device/update/artnet-port']} />
      </fieldset>
    </form>
  );
}

function DangerZone({ id, name, isTolvex, ops, ask }: { id: string; name: string; isTolvex: boolean; ops: readonly Operation[]; ask(p: Pending): void }) {
  return (
    <div class="device-form danger-zone" data-form="danger">
      <button
        type="button"
        class="danger"
        onClick={() =>
          ask({
            title: `Reboot ${name}?`,
            detail: 'The device stops output while it restarts and may leave the list for a while.',
            confirm: `Reboot ${name}`,
            run: () => change(id, 'Reboot', 'device/reboot'),
          })
        }
      >
        Reboot…
      </button>{' '}
      {isTolvex && (
        <button
          type="button"
          class="danger"
          onClick={() =>
            ask({
              title: `Factory reset ${name}?`,
              detail: 'Every setting of the device is lost, its IP configuration included.',
              confirm: `Factory reset ${name}`,
              run: () => change(id, 'Factory reset', 'device/factory-reset'),
            })
          }
        >
          Factory reset…
        </button>
      )}
      <Last id={id} ops={ops} names={['device/reboot', 'device/factory-reset']} />
    </div>
  );
}

function SensorLine({ sensor }: { sensor: SensorJson }) {
  const samples = timeline.value.get(sensor.id ?? -1) ?? [];
  const unit = sensor.displayUnit || sensor.unitLabel || '';
  return (
    <tr data-sensor={sensor.id}>
      <td>{sensor.description ?? `Sensor ${sensor.id}`}</td>
      <td class="num">{`${sensor.currentValue ?? ''}${unit ? ` ${unit}` : ''}`}</td>
      <td class="muted">
        {sensor.normalMin !== undefined && sensor.normalMax !== undefined ? `${sensor.normalMin}–${sensor.normalMax}` : ''}
      </td>
      <td>
        <svg class="spark" viewBox="0 0 120 24" preserveAspectRatio="none" aria-label={`${samples.length} values seen`}>
          <polyline points={sparkPoints(samples, 120, 24)} />
        </svg>
      </td>
    </tr>
  );
}

function Sensors({ id }: { id: string }) {
  const sensors = (details.value?.sensors ?? []).filter((s) => s && typeof s === 'object');
  const [state, refresh] = useAction(() => refreshSensors(id));
  if (sensors.length === 0) return null;
  return (
    <Section title={`Sensors (${sensors.length})`} testid="sensors">
      <table class="panel-table">
        <tbody>
          {sensors.map((s) => (
            <SensorLine sensor={s} key={s.id} />
          ))}
        </tbody>
      </table>
      <button type="button" onClick={() => void refresh()} disabled={state.phase === 'sending'}>
        Refresh sensors
      </button>{' '}
      <Verdict state={state} retry={() => void refresh()} />
    </Section>
  );
}

function Slots() {
  const slots = (details.value?.slots ?? []).filter((s) => s && typeof s === 'object');
  if (slots.length === 0) return null;
  return (
    <Section title={`Slots (${slots.length})`} testid="slots">
      <table class="panel-table">
        <tbody>
          {slots.map((s) => (
            <tr key={s.slotOffset}>
              <td class="num">{(s.slotOffset ?? 0) + 1}</td>
              <td>{s.description ?? `Type ${s.slotType ?? ''}`}</td>
              <td class="muted num">{s.defaultValue ?? ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Section>
  );
}

// Identify for every device of a port's chain at once; each device keeps its own change.
function GroupIdentify({ members }: { members: readonly string[] }) {
  const [keys, setKeys] = useState<number[]>([]);
  const counts = keys.length > 0 ? phaseCounts(keys) : null;
  const start = (on: boolean) =>
    setKeys(changeEach(members, on ? 'Identify on' : 'Identify off', 'device/identify', { status: on ? 'on' : 'off' }));
  return (
    <p class="group-identify" data-testid="group-identify">
      <button type="button" onClick={() => start(true)}>{`Identify all ${members.length} on`}</button>{' '}
      <button type="button" onClick={() => start(false)}>{`Identify all ${members.length} off`}</button>{' '}
      {counts && (
        <span role="status" data-testid="group-result">
          {phaseSummary(counts)}
        </span>
      )}
    </p>
  );
}

// A long chain shows its head until asked for all of it: opening the panel stays quick.
const chainHead = 40;

function Chain({ id }: { id: string }) {
  const groups = tree.value.groups.get(id) ?? [];
  const [all, setAll] = useState(false);
  if (groups.length === 0) return null;
  const total = groups.reduce((n, g) => n + g.members.length, 0);
  return (
    <Section title={`RDM chain (${total})`} testid="chain">
      {groups.map((group) => (
        <div key={group.key}>
          <p class="muted">{`Port ${group.index}${group.universe >= 0 ? `, universe ${group.universe}` : ''}${group.name ? `: ${group.name}` : ''}`}</p>
          <GroupIdentify members={group.members} />
          <ul class="chain">
            {(all ? group.members : group.members.slice(0, chainHead)).map((member) => {
              const row = rowSignal(member)?.value;
              return (
                <li key={member}>
                  <button type="button" class="link" onClick={() => navigate(`/client/devices/${encodeURIComponent(member)}`)}>
                    {row?.name ?? member}
                  </button>{' '}
                  <span class="muted">{row ? `${row.uid} ${formatAddress(row)}` : ''}</span>
                </li>
              );
            })}
          </ul>
          {!all && group.members.length > chainHead && (
            <button type="button" class="link show-all" onClick={() => setAll(true)}>
              {`Show all ${group.members.length} devices of this port`}
            </button>
          )}
        </div>
      ))}
    </Section>
  );
}

interface InterfaceJson {
  interfaceId?: number;
  interfaceType?: string;
  label?: string;
  macAddress?: string;
  ipAddress?: string;
  subnetMask?: string;
  gateway?: string;
  ipConfig?: string;
}

function Interfaces({ device }: { device: DeviceJson }) {
  const list = ((device as Record<string, unknown>).networkInterfaces as InterfaceJson[] | undefined) ?? [];
  if (!Array.isArray(list) || list.length === 0) return null;
  return (
    <Section title="Network interfaces">
      <table class="panel-table">
        <tbody>
          {list.map((n) => (
            <tr key={n.interfaceId}>
              <td>{n.label || n.interfaceType || ''}</td>
              <td>{`${n.ipAddress ?? ''}${n.subnetMask ? ` / ${n.subnetMask}` : ''}`}</td>
              <td class="muted">{`${n.ipConfig ?? ''} ${n.macAddress ?? ''}`}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Section>
  );
}

function Activity({ id }: { id: string }) {
  const entries = activity.value;
  return (
    <Section title="Activity" testid="activity">
      {activityError.value && <ErrorNote error={activityError.value} retry={() => void loadActivity(id)} />}
      {entries === null ? (
        <p class="muted">Loading…</p>
      ) : entries.length === 0 ? (
        <p class="muted">Nothing recorded for this device yet.</p>
      ) : (
        <ol class="activity">
          {entries.slice(0, 50).map((entry, i) => (
            <li key={entry.id ?? i} class={`activity-${entry.type ?? ''}`}>
              <span class="muted">{formatSeen(entry.timestamp ?? '')}</span> <span>{entry.summary ?? ''}</span>
              {entry.details && <span class="muted">{` ${entry.details}`}</span>}
            </li>
          ))}
        </ol>
      )}
    </Section>
  );
}

export function DevicePanel({ id }: Props) {
  // Asked for before the first paint, so the details are on their way while it draws.
  useLayoutEffect(() => openPanel(id), [id]);
  const row = rowSignal(id)?.value;
  const device = panelDevice.value;
  const ops = useMemo(() => operationsOf(id), [id]).value;
  const [pending, setPending] = useState<Pending | null>(null);
  useEffect(() => setPending(null), [id]);
  const name = row?.name ?? id;
  return (
    <aside class="device-panel" aria-labelledby="device-title" data-device={id}>
      <div class="panel-head">
        <h1 id="device-title">{name}</h1>
        <button type="button" class="link" aria-label="Close the device panel" onClick={() => navigate('/client/network')}>
          Close
        </button>
      </div>
      {!row || !device ? (
        <p class="muted">This device is not in the live network (yet).</p>
      ) : (
        <>
          {pending && <Confirmation pending={pending} close={() => setPending(null)} />}
          <dl class="facts">
            <dt>Maker</dt>
            <dd>{row.maker}</dd>
            <dt>Model</dt>
            <dd>{row.model}</dd>
            <dt>RDM UID</dt>
            <dd>{row.uid}</dd>
            <dt>IP</dt>
            <dd>{row.ip}</dd>
            <dt>MAC</dt>
            <dd>{row.mac}</dd>
            <dt>Firmware</dt>
            <dd>{row.firmware}</dd>
            <dt>DMX</dt>
            <dd>{`${formatAddress(row)}${row.universes.length ? ` on universe ${row.universes.join(', ')}` : ''}`}</dd>
            <dt>State</dt>
            <dd>{`${stateText[row.state]}, seen ${formatSeen(row.lastSeen)}`}</dd>
            <dt>Protocols</dt>
            <dd>{row.protocols.map((p) => `${protocolLabel(p.name)} ${p.state}`.trim()).join(', ')}</dd>
            {row.ports.length > 0 && <dt>Ports</dt>}
            {row.ports.length > 0 && (
              <dd>{row.ports.map((p) => `${p.index}: ${p.universe >= 0 ? `universe ${p.universe}` : '–'}${p.name ? ` ${p.name}` : ''}`).join('; ')}</dd>
            )}
          </dl>
          {device.readOnly === true && <p class="note">This device is read-only: the server refuses changes to it.</p>}
          <Section title="Settings" testid="settings">
            <NameForm key={`name-${id}`} id={id} device={device} name={row.label || row.name} ops={ops} />
            <AddressForm key={`addr-${id}`} id={id} device={device} ops={ops} />
            <PersonalityForm key={`pers-${id}`} id={id} device={device} ops={ops} />
            <IdentifyToggle id={id} device={device} ops={ops} />
            {/* A fixture behind a node shows the node's address; only LLRP reaches its own. */}
            {row.ip !== '' && (row.nodeType !== 'Fixture' || row.protocols.some((p) => p.name.toLowerCase() === 'llrp')) && <IpForm key={`ip-${id}`} id={id} device={device} name={name} ops={ops} ask={setPending} />}
            <ArtNetPortForm key={`port-${id}`} id={id} device={device} ops={ops} />
            <DangerZone id={id} name={name} isTolvex={device.isTolvex === true} ops={ops} ask={setPending} />
          </Section>
          {device.isTolvex === true && <TolvexSection id={id} name={name} ops={ops} ask={setPending} />}
          {ops.length > 0 && (
            <Section title="Changes" testid="changes">
              {ops.map((op) => (
                <OperationVerdict key={op.key} op={op} reload={() => reloadAll(id)} />
              ))}
            </Section>
          )}
          {detailsError.value && <ErrorNote error={detailsError.value} retry={() => void loadDetails(id)} />}
          <Chain id={id} />
          <Sensors id={id} />
          <Slots />
          <Interfaces device={device} />
          {row.rawUid !== '' && <RdmFilesSection id={id} name={name} ask={setPending} />}
          <Activity id={id} />
        </>
      )}
    </aside>
  );
}
