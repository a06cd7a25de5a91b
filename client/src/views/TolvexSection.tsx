// The pages of a Tolvex node in the device panel: its settings (only changed members are
// sent), its DMX ports, its IP configuration, and firmware and web-interface uploads.
import { useEffect, useState } from 'preact/hooks';

import { ErrorNote } from '../components/Action';
import { OperationVerdict } from '../components/Operation';
import type { Operation } from '../device/updates';
import { changedMembers, memberLabel } from '../device/settings';
import { details } from '../store/devicePanel';
import { change } from '../store/operations';
import { firmwareState, showTolvexPages, uploadImage, uploads, type UploadKind } from '../store/tolvex';
import { CuesEditor, DmxPortsEditor, NetworkPortsEditor, PresetsEditor } from './TolvexEditors';

type Json = Record<string, unknown>;

const isRecord = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);

const readOnlyMembers = new Set(['deviceType', 'deviceId']);

function SettingsForm({ id, settings, ops }: { id: string; settings: Json; ops: readonly Operation[] }) {
  const editable = Object.entries(settings).filter(
    ([key, value]) => !readOnlyMembers.has(key) && (typeof value === 'number' || typeof value === 'string'),
  );
  const initial = () => Object.fromEntries(editable.map(([key, value]) => [key, String(value)]));
  const [form, setForm] = useState<Record<string, string>>(initial);
  const [error, setError] = useState('');
  const last = [...ops].reverse().find((op) => op.op === 'device/update/tolvex/settings');
  return (
    <form
      class="device-form tolvex-settings"
      data-form="tolvex-settings"
      onSubmit={(event) => {
        event.preventDefault();
        const changed = changedMembers(settings, form);
        if (typeof changed === 'string') return setError(changed);
        const keys = Object.keys(changed);
        if (keys.length === 0) return setError('Nothing changed.');
        setError('');
        change(id, `Tolvex settings: ${keys.map(memberLabel).join(', ')}`, 'device/update/tolvex/settings', { settings: changed });
      }}
    >
      {typeof settings.deviceType === 'string' && <p class="muted">{settings.deviceType}</p>}
      <div class="settings-grid">
        {editable.map(([key]) => (
          <label key={key}>
            {memberLabel(key)}
            <input name={`tolvex-${key}`} value={form[key] ?? ''} onInput={(e) => setForm({ ...form, [key]: e.currentTarget.value })} />
          </label>
        ))}
      </div>
      <button type="submit">Save settings</button>{' '}
      <button type="button" onClick={() => setForm(initial())}>
        Reset form
      </button>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      {last && <OperationVerdict op={last} retry={() => change(last.deviceId, last.what, last.op, last.payload)} />}
    </form>
  );
}

function Upload({ id, name, kind, ask }: { id: string; name: string; kind: UploadKind; ask(p: { title: string; detail: string; confirm: string; run(): void }): void }) {
  const [file, setFile] = useState<File | null>(null);
  const state = uploads.value?.deviceId === id && uploads.value.kind === kind ? uploads.value : null;
  const label = kind === 'firmware' ? 'firmware' : 'web interface';
  return (
    <div class="device-form" data-form={`upload-${kind}`}>
      <label>
        {kind === 'firmware' ? 'Firmware image' : 'Web-interface image'}
        <input type="file" name={`upload-${kind}`} onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
      </label>
      <button
        type="button"
        disabled={!file || state?.phase === 'sending'}
        onClick={() =>
          file &&
          ask({
            title: `Upload new ${label} to ${name}?`,
            detail: `${file.name} (${file.size} bytes). The node restarts with it and is away for a while; do not switch it off meanwhile.`,
            confirm: `Upload to ${name}`,
            run: () => void uploadImage(id, kind, file),
          })
        }
      >
        {`Upload ${label}…`}
      </button>
      {state && (
        <div class="upload-state" role="status">
          <progress max={Math.max(state.total, 1)} value={state.sent} />{' '}
          <span>{state.phase === 'sending' ? `${Math.round((100 * state.sent) / Math.max(state.total, 1))} % sent` : state.phase === 'sent' ? 'Sent to the server' : ''}</span>
          {state.error && <ErrorNote error={state.error} />}
        </div>
      )}
    </div>
  );
}

export function TolvexSection({ id, name, ops, ask }: { id: string; name: string; ops: readonly Operation[]; ask(p: { title: string; detail: string; confirm: string; run(): void }): void }) {
  const info = details.value?.tolvexInfo;
  useEffect(() => showTolvexPages(id), [id]);
  const settings = isRecord(info) && isRecord(info.settings) ? info.settings : null;
  const ip = isRecord(info) && isRecord(info.ipConfig) ? info.ipConfig : null;
  const fw = firmwareState.value;
  const uploadOps = ops.filter((op) => op.op.startsWith('tolvex/'));
  return (
    <section class="panel-section" data-testid="tolvex">
      <h2>Tolvex node</h2>
      {settings ? (
        <SettingsForm key={`${id}-${JSON.stringify(settings)}`} id={id} settings={settings} ops={ops} />
      ) : (
        <p class="muted">The node's settings have not been read yet.</p>
      )}
      {isRecord(info) && <DmxPortsEditor id={id} info={info} ops={ops} />}
      {isRecord(info) && <NetworkPortsEditor id={id} info={info} ops={ops} />}
      {isRecord(info) && <CuesEditor id={id} name={name} info={info} ops={ops} ask={ask} />}
      {isRecord(info) && <PresetsEditor id={id} name={name} info={info} ops={ops} ask={ask} />}
      {ip && <p class="muted">{`IP ${String(ip.ipAddress ?? '')} / ${String(ip.subnetMask ?? '')}${ip.isDhcp === true ? ' (DHCP)' : ''}`}</p>}
      <Upload id={id} name={name} kind="firmware" ask={ask} />
      <Upload id={id} name={name} kind="web-interface" ask={ask} />
      {fw && (fw.phase || fw.stage || fw.message) && (
        <p class="note" data-testid="firmware-state">
          {`Firmware update: ${[fw.phase, fw.stage, fw.message, fw.result].filter((x) => x).join(' · ')}`}
        </p>
      )}
      <div data-testid="upload-ops">
        {uploadOps.map((op) => (
          <OperationVerdict key={op.key} op={op} />
        ))}
      </div>
    </section>
  );
}
