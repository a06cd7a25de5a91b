// Dashboards: grids of widgets (DMX universes, sensor timelines, group status, device tiles
// with identify, pictures) that every client of the server shares. Changes are a draft until
// saved; when another client saved first, both versions are shown and the user merges them
// or takes the other one.
import { computed } from '@preact/signals';
import { useEffect, useMemo, useState } from 'preact/hooks';

import { ErrorNote, useAction, Verdict } from '../components/Action';
import { OperationVerdict } from '../components/Operation';
import { UniverseGrid } from '../components/UniverseGrid';
import { imageProblem, imageTypes, isImageUrl } from '../dashboard/images';
import {
  addWidget,
  changeLayout,
  differences,
  gridColumns,
  newDashboard,
  removeDashboard,
  removeWidget,
  replaceDashboard,
  type Dashboard,
  type Widget,
} from '../dashboard/workspace';
import { sparkPoints } from '../device/timeline';
import { isProtocol, protocolName, protocols, rateText, universeLabel, universeProblem, type DmxProtocol } from '../dmx/universe';
import { statusText } from '../live/groups';
import { stateText } from '../live/format';
import { followSensors, type DeviceSensors } from '../store/deviceSensors';
import {
  conflict,
  discard,
  draft,
  edit,
  editing,
  followWorkspace,
  imageProgress,
  loadError,
  loadWorkspace,
  loaded,
  mergeAndSave,
  save,
  shown,
  stored,
  takeTheirs,
  uploadImage,
} from '../store/dashboards';
import { groups, statusOf } from '../store/groups';
import { followLive, lastLive, rowSignal, snapshot } from '../store/liveNetwork';
import { change, operationsOf } from '../store/operations';
import { navigate } from '../store/router';
import { refusalSentence, useUniverseInfo } from './DmxMonitorView';

interface Kind {
  type: string;
  label: string;
  size: { width: number; height: number };
}

const kinds: Kind[] = [
  { type: 'dmx-viewer', label: 'DMX universe', size: { width: 6, height: 3 } },
  { type: 'sensor-timeline', label: 'Sensor timeline', size: { width: 4, height: 3 } },
  { type: 'device-group-status', label: 'Group status', size: { width: 3, height: 2 } },
  { type: 'device-tile', label: 'Device', size: { width: 3, height: 2 } },
  { type: 'image', label: 'Picture', size: { width: 4, height: 3 } },
];

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// --- widgets -------------------------------------------------------------------------------

function DmxWidget({ widget }: { widget: Widget }) {
  const protocol = widget.config.protocol;
  const universe = widget.config.universeId;
  if (!isProtocol(protocol) || typeof universe !== 'number' || universeProblem(protocol, universe))
    return <p class="muted">This widget names no universe the server knows.</p>;
  return <DmxWidgetBody protocol={protocol} universe={universe} wide={widget.layout.width >= 8 && widget.layout.height >= 4} />;
}

function DmxWidgetBody({ protocol, universe, wide }: { protocol: DmxProtocol; universe: number; wide: boolean }) {
  const info = useUniverseInfo(protocol, universe);
  if (info.state === 'refused' && info.error)
    return (
      <p class="note note-error" role="alert">
        {refusalSentence(info.error)}
      </p>
    );
  return (
    <>
      <p class="widget-line">
        <span class={`signal signal-${info.state}`}>{info.state === 'stale' ? 'No signal' : info.state === 'live' ? 'Live' : 'Waiting'}</span>{' '}
        <span class="muted">{rateText(info.stats)}</span>{' '}
        <a
          href="/client/dmx"
          onClick={(e) => {
            e.preventDefault();
            navigate('/client/dmx');
          }}
        >
          Open in the monitor
        </a>
      </p>
      <UniverseGrid protocol={protocol} universe={universe} compact={!wide} />
    </>
  );
}

// The sensors of a device, read every few seconds while the component shows.
function useSensors(deviceId: string): DeviceSensors | null {
  const [state, setState] = useState<DeviceSensors | null>(null);
  useEffect(() => {
    setState(null);
    if (!deviceId) return;
    const { state: s, stop } = followSensors(deviceId);
    const unsubscribe = s.subscribe(setState);
    return () => {
      unsubscribe();
      stop();
    };
  }, [deviceId]);
  return state;
}

// The sensors a timeline widget follows: {deviceId, sensorId} entries of its "sources".
function sensorSources(widget: Widget): { deviceId: string; sensorId: number }[] {
  const list = Array.isArray(widget.config.sources) ? (widget.config.sources as unknown[]) : [];
  const out: { deviceId: string; sensorId: number }[] = [];
  for (const item of list.slice(0, 4)) {
    const source = item as { deviceId?: unknown; sensorId?: unknown } | null;
    if (source && typeof source.deviceId === 'string' && typeof source.sensorId === 'number')
      out.push({ deviceId: source.deviceId, sensorId: source.sensorId });
  }
  return out;
}

function SensorWidget({ widget }: { widget: Widget }) {
  const sources = sensorSources(widget);
  if (sources.length === 0) return <p class="muted">No sensor chosen.</p>;
  return (
    <>
      {sources.map((source) => (
        <SensorLine key={`${source.deviceId}/${source.sensorId}`} deviceId={source.deviceId} sensorId={source.sensorId} />
      ))}
    </>
  );
}

function SensorLine({ deviceId, sensorId }: { deviceId: string; sensorId: number }) {
  const state = useSensors(deviceId);
  if (!state?.loaded) return <p class="muted">Reading the device's sensors…</p>;
  if (state.error) return <ErrorNote error={state.error} />;
  const sensor = state.sensors.find((s) => s.id === sensorId);
  if (!sensor) return <p class="muted">The device reports no sensor {String(sensorId)}.</p>;
  const samples = state.timeline.get(sensor.id!) ?? [];
  const unit = sensor.unitLabel || sensor.displayUnit || '';
  return (
    <div class="sensor-widget">
      <p class="widget-line">
        <strong class="sensor-value">
          {typeof sensor.currentValue === 'number' ? sensor.currentValue : '–'} {unit}
        </strong>{' '}
        <span class="muted">{sensor.description}</span>
      </p>
      <svg class="sparkline" viewBox="0 0 200 60" preserveAspectRatio="none" role="img" aria-label={`${sensor.description ?? 'Sensor'} over time`}>
        <polyline points={sparkPoints(samples, 200, 60)} />
      </svg>
    </div>
  );
}

function GroupWidget({ widget }: { widget: Widget }) {
  const ids = Array.isArray(widget.config.groupIds) ? (widget.config.groupIds as unknown[]).filter((id) => typeof id === 'string') : [];
  if (ids.length === 0) return <p class="muted">No group chosen.</p>;
  return (
    <>
      {ids.map((id) => (
        <GroupLine key={id as string} id={id as string} />
      ))}
    </>
  );
}

function GroupLine({ id }: { id: string }) {
  const group = groups.value.find((g) => g.id === id);
  if (!group) return <p class="muted">A group of this widget no longer exists.</p>;
  const status = statusOf(group);
  return (
    <div class="group-widget">
      <p class="widget-line">
        {group.color && <span class="swatch" style={{ background: group.color }} />}
        <strong>{group.name}</strong>
      </p>
      <p data-testid="group-widget-status">{statusText(status)}</p>
      <meter min={0} max={Math.max(1, status.online + status.offline + status.missing)} value={status.online} aria-label="Members online" />
    </div>
  );
}

function DeviceWidget({ widget }: { widget: Widget }) {
  const deviceId = text(widget.config.deviceId);
  const row = rowSignal(deviceId)?.value;
  const ops = useMemo(() => operationsOf(deviceId), [deviceId]);
  const live = lastLive.value;
  const device = [...(live?.devices ?? []), ...(live?.disconnected ?? [])].find((d) => d?.id === deviceId);
  if (!row) return <p class="muted">The device is not on the network now.</p>;
  const on = device?.identifying === true;
  const last = ops.value.filter((op) => op.op === 'device/identify').at(-1);
  return (
    <div class="device-widget">
      <p class="widget-line">
        <span class={`state state-${row.state}`}>{stateText[row.state]}</span>{' '}
        <a
          href={`/client/devices/${encodeURIComponent(deviceId)}`}
          onClick={(e) => {
            e.preventDefault();
            navigate(`/client/devices/${encodeURIComponent(deviceId)}`);
          }}
        >
          {row.name || row.label || row.id}
        </a>
      </p>
      <p class="muted">{[row.maker, row.model, row.ip].filter(Boolean).join(' · ')}</p>
      <button
        type="button"
        class={`identify-toggle${on ? ' on' : ''}`}
        aria-pressed={on}
        onClick={() => change(deviceId, on ? 'Identify off' : 'Identify on', 'device/identify', { status: on ? 'off' : 'on' })}
      >
        {on ? 'Stop identifying' : 'Identify'}
      </button>
      {last && <OperationVerdict op={last} />}
    </div>
  );
}

function ImageWidget({ widget }: { widget: Widget }) {
  const url = widget.config.url;
  const caption = text(widget.config.caption);
  if (!isImageUrl(url)) return <p class="muted">No picture.</p>;
  return (
    <figure class="image-widget">
      <img src={url} alt={caption || 'Dashboard picture'} />
      {caption && <figcaption>{caption}</figcaption>}
    </figure>
  );
}

function widgetTitle(widget: Widget): string {
  if (typeof widget.title === 'string' && widget.title.trim() !== '') return widget.title;
  const c = widget.config;
  switch (widget.type) {
    case 'dmx-viewer':
      return isProtocol(c.protocol) && typeof c.universeId === 'number' ? universeLabel(c.protocol, c.universeId) : 'DMX universe';
    case 'sensor-timeline':
      return 'Sensor timeline';
    case 'device-group-status':
      return 'Group status';
    case 'device-tile':
      return rowSignal(text(c.deviceId))?.value.name || text(c.deviceName) || 'Device';
    case 'image':
      return text(c.caption) || 'Picture';
    default:
      return widget.type;
  }
}

function WidgetBody({ widget }: { widget: Widget }) {
  switch (widget.type) {
    case 'dmx-viewer':
      return <DmxWidget widget={widget} />;
    case 'sensor-timeline':
      return <SensorWidget widget={widget} />;
    case 'device-group-status':
      return <GroupWidget widget={widget} />;
    case 'device-tile':
      return <DeviceWidget widget={widget} />;
    case 'image':
      return <ImageWidget widget={widget} />;
    default:
      return <p class="muted">This client cannot show widgets of the kind "{widget.type}".</p>;
  }
}

function LayoutControls({ dashboard, widget }: { dashboard: Dashboard; widget: Widget }) {
  const l = widget.layout;
  const move = (delta: Partial<typeof l>) => edit((ws) => replaceDashboard(ws, changeLayout(dashboard, widget.id, delta)));
  const title = widgetTitle(widget);
  const buttons: [string, string, () => void][] = [
    ['←', `Move ${title} left`, () => move({ column: l.column - 1 })],
    ['→', `Move ${title} right`, () => move({ column: l.column + 1 })],
    ['↑', `Move ${title} up`, () => move({ row: l.row - 1 })],
    ['↓', `Move ${title} down`, () => move({ row: l.row + 1 })],
    ['−W', `Make ${title} narrower`, () => move({ width: l.width - 1 })],
    ['+W', `Make ${title} wider`, () => move({ width: l.width + 1 })],
    ['−H', `Make ${title} lower`, () => move({ height: l.height - 1 })],
    ['+H', `Make ${title} taller`, () => move({ height: l.height + 1 })],
  ];
  return (
    <div class="widget-controls">
      {buttons.map(([label, aria, run]) => (
        <button key={label} type="button" aria-label={aria} title={aria} onClick={run}>
          {label}
        </button>
      ))}
      <button type="button" class="danger" onClick={() => edit((ws) => replaceDashboard(ws, removeWidget(dashboard, widget.id)))}>
        Remove
      </button>
    </div>
  );
}

function WidgetCard({ dashboard, widget }: { dashboard: Dashboard; widget: Widget }) {
  const l = widget.layout;
  const style = {
    gridColumn: `${Math.round(l.column) + 1} / span ${Math.max(1, Math.round(l.width))}`,
    gridRow: `${Math.round(l.row) + 1} / span ${Math.max(1, Math.round(l.height))}`,
  };
  return (
    <article class="widget" style={style} data-widget={widget.id} data-widget-type={widget.type}>
      <header>
        <h3>{widgetTitle(widget)}</h3>
      </header>
      <div class="widget-body">
        <WidgetBody widget={widget} />
      </div>
      {editing.value && <LayoutControls dashboard={dashboard} widget={widget} />}
    </article>
  );
}

// --- adding a widget -------------------------------------------------------------------------

const deviceChoices = computed(() =>
  snapshot.value.order
    .map((id) => snapshot.value.rows.get(id)!)
    .filter((row) => row && row.state !== 'gone')
    .map((row) => ({ id: row.id, name: row.name || row.label || row.id })),
);

function SensorChoice({ deviceId, value, onChange }: { deviceId: string; value: string; onChange: (v: string) => void }) {
  const state = useSensors(deviceId);
  const sensors = state?.sensors.filter((s) => typeof s.id === 'number') ?? [];
  if (!deviceId) return null;
  if (!state?.loaded) return <span class="muted">Reading the device's sensors…</span>;
  if (sensors.length === 0) return <span class="muted">This device reports no sensors.</span>;
  return (
    <label>
      Sensor{' '}
      <select name="widget-sensor" value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">Choose…</option>
        {sensors.map((s) => (
          <option key={s.id} value={String(s.id)}>
            {s.description || `Sensor ${s.id}`}
          </option>
        ))}
      </select>
    </label>
  );
}

function AddWidgetForm({ dashboard }: { dashboard: Dashboard }) {
  const [type, setType] = useState('dmx-viewer');
  const [protocol, setProtocol] = useState<DmxProtocol>('artnet');
  const [universe, setUniverse] = useState('1');
  const [deviceId, setDeviceId] = useState('');
  const [sensorId, setSensorId] = useState('');
  const [groupId, setGroupId] = useState('');
  const [caption, setCaption] = useState('');
  const [file, setFile] = useState<File | null>(null);
  const [problem, setProblem] = useState('');
  const kind = kinds.find((k) => k.type === type)!;

  const [uploading, add] = useAction(async () => {
    let config: Record<string, unknown>;
    let title: string;
    const deviceName = rowSignal(deviceId)?.value.name || deviceId;
    switch (type) {
      case 'dmx-viewer': {
        const n = Number(universe);
        const why = universe.trim() === '' ? 'Give a universe number.' : universeProblem(protocol, n);
        if (why) throw new Error(why);
        config = { protocol, universeId: n };
        title = universeLabel(protocol, n);
        break;
      }
      case 'sensor-timeline':
        if (!deviceId || sensorId === '') throw new Error('Choose a device and one of its sensors.');
        config = { sources: [{ deviceId, sensorId: Number(sensorId) }], window: 'all' };
        title = `${deviceName}: sensor ${sensorId}`;
        break;
      case 'device-group-status':
        if (!groupId) throw new Error('Choose a group.');
        config = { groupIds: [groupId] };
        title = `Group ${groups.value.find((g) => g.id === groupId)?.name ?? ''}`;
        break;
      case 'device-tile':
        if (!deviceId) throw new Error('Choose a device.');
        config = { deviceId };
        title = deviceName;
        break;
      default: {
        if (!file) throw new Error('Choose a picture.');
        const url = await uploadImage(file);
        config = { url, caption };
        title = caption || 'Picture';
      }
    }
    edit((ws) =>
      replaceDashboard(ws, addWidget(ws.dashboards.find((d) => d.id === dashboard.id) ?? dashboard, type, config, kind.size, { title })),
    );
    setFile(null);
    return `${kind.label} added; save to share it`;
  });

  const progress = imageProgress.value;
  return (
    <form
      class="add-widget"
      aria-label="Add a widget"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <label>
        Widget{' '}
        <select name="widget-kind" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
          {kinds.map((k) => (
            <option key={k.type} value={k.type}>
              {k.label}
            </option>
          ))}
        </select>
      </label>
      {type === 'dmx-viewer' && (
        <>
          <select name="widget-protocol" aria-label="Protocol" value={protocol} onChange={(e) => setProtocol((e.target as HTMLSelectElement).value as DmxProtocol)}>
            {protocols.map((p) => (
              <option key={p} value={p}>
                {protocolName(p)}
              </option>
            ))}
          </select>
          <input name="widget-universe" aria-label="Universe" inputMode="numeric" size={6} value={universe} onInput={(e) => setUniverse((e.target as HTMLInputElement).value)} />
        </>
      )}
      {(type === 'sensor-timeline' || type === 'device-tile') && (
        <select name="widget-device" aria-label="Device" value={deviceId} onChange={(e) => setDeviceId((e.target as HTMLSelectElement).value)}>
          <option value="">Choose a device…</option>
          {deviceChoices.value.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
      )}
      {type === 'sensor-timeline' && <SensorChoice deviceId={deviceId} value={sensorId} onChange={setSensorId} />}
      {type === 'device-group-status' && (
        <select name="widget-group" aria-label="Group" value={groupId} onChange={(e) => setGroupId((e.target as HTMLSelectElement).value)}>
          <option value="">{groups.value.length === 0 ? 'No group yet' : 'Choose a group…'}</option>
          {groups.value.map((g) => (
            <option key={g.id} value={g.id}>
              {g.name}
            </option>
          ))}
        </select>
      )}
      {type === 'image' && (
        <>
          <input
            type="file"
            name="widget-image"
            aria-label="Picture"
            accept={imageTypes.join(',')}
            onChange={(e) => {
              const chosen = (e.target as HTMLInputElement).files?.[0] ?? null;
              setFile(chosen);
              setProblem(chosen ? imageProblem(chosen) : '');
            }}
          />
          <input name="widget-caption" aria-label="Caption" placeholder="Caption" value={caption} onInput={(e) => setCaption((e.target as HTMLInputElement).value)} />
        </>
      )}
      <button type="submit" disabled={uploading.phase === 'sending' || (type === 'image' && problem !== '')}>
        Add
      </button>
      {progress && (
        <progress max={progress.total} value={progress.sent} aria-label="Upload progress" />
      )}
      {problem && (
        <p class="note note-error" role="alert">
          {problem}
        </p>
      )}
      <Verdict state={uploading} />
    </form>
  );
}

// --- the page --------------------------------------------------------------------------------

function ConflictNote() {
  const theirs = conflict.value;
  const mine = draft.value;
  const [merging, merge] = useAction(mergeAndSave);
  if (!theirs || !mine) return merging.phase === 'idle' ? null : <Verdict state={merging} />;
  const diffs = differences(mine, theirs);
  return (
    <section class="note note-warning conflict" role="alert" aria-labelledby="conflict-title" data-testid="dashboard-conflict">
      <h2 id="conflict-title">Another client saved the dashboards while you were editing</h2>
      <p>
        Their version (revision {theirs.revision}) is stored now; yours is not saved. Merge to keep the widgets of both, or
        take theirs and drop your changes.
      </p>
      {diffs.length > 0 && (
        <ul class="conflict-diff">
          {diffs.map((d) => (
            <li key={d.dashboard}>
              <strong>{d.dashboard}</strong>: {d.onlyTheirs.length > 0 && <>theirs has {d.onlyTheirs.length} widget(s) you do not ({d.onlyTheirs.join(', ')}); </>}
              {d.onlyMine.length > 0 && <>yours has {d.onlyMine.length} they do not ({d.onlyMine.join(', ')})</>}
            </li>
          ))}
        </ul>
      )}
      <p>
        <button type="button" onClick={() => void merge()}>
          Merge, keep both
        </button>{' '}
        <button type="button" onClick={takeTheirs}>
          Take theirs
        </button>{' '}
        <Verdict state={merging} />
      </p>
    </section>
  );
}

function Tabs({ current }: { current: string | null }) {
  const list = shown.value.dashboards;
  return (
    <nav class="dashboard-tabs" aria-label="Dashboards">
      {list.map((d) => (
        <a
          key={d.id}
          href={`/client/dashboards/${encodeURIComponent(d.id)}`}
          aria-current={d.id === current ? 'page' : undefined}
          onClick={(e) => {
            e.preventDefault();
            navigate(`/client/dashboards/${encodeURIComponent(d.id)}`);
          }}
        >
          {d.name || d.id}
        </a>
      ))}
    </nav>
  );
}

function NewDashboardForm() {
  const [name, setName] = useState('');
  return (
    <form
      class="new-dashboard"
      onSubmit={(e) => {
        e.preventDefault();
        const trimmed = name.trim();
        if (!trimmed) return;
        let id = '';
        edit((ws) => {
          const made = newDashboard(ws, trimmed);
          id = made.id;
          return made.workspace;
        });
        editing.value = true;
        setName('');
        navigate(`/client/dashboards/${encodeURIComponent(id)}`);
      }}
    >
      <input name="dashboard-name" aria-label="Name of a new dashboard" placeholder="New dashboard" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <button type="submit" disabled={name.trim() === ''}>
        Create
      </button>
    </form>
  );
}

function SaveBar() {
  const [saving, run, reset] = useAction(save);
  const unsaved = draft.value !== null;
  // A conflict settled by merging, taking theirs or discarding leaves no refusal on screen.
  const inConflict = conflict.value !== null;
  useEffect(() => {
    if (!inConflict) reset();
  }, [inConflict, reset]);
  return (
    <div class="save-bar">
      <button type="button" aria-pressed={editing.value} onClick={() => (editing.value = !editing.value)}>
        {editing.value ? 'Done editing' : 'Edit'}
      </button>
      {unsaved && (
        <>
          <span class="unsaved" data-testid="unsaved">
            Unsaved changes
          </span>
          <button type="button" class="primary" onClick={() => void run()} disabled={saving.phase === 'sending' || conflict.value !== null}>
            Save
          </button>
          <button type="button" onClick={discard}>
            Discard
          </button>
        </>
      )}
      <Verdict state={saving} retry={() => void run()} />
      <span class="muted revision" data-testid="revision">
        {stored.value.revision > 0 ? `Revision ${stored.value.revision}` : 'Not saved yet'}
      </span>
    </div>
  );
}

function DashboardGrid({ dashboard }: { dashboard: Dashboard }) {
  const rows = dashboard.widgets.reduce((n, w) => Math.max(n, w.layout.row + w.layout.height), 1);
  const widgets = [...dashboard.widgets].sort((a, b) => a.order - b.order);
  return (
    <div class={`dashboard-grid${editing.value ? ' editing' : ''}`} style={{ gridTemplateColumns: `repeat(${gridColumns}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${rows}, 5.5rem)` }} data-testid="dashboard-grid">
      {widgets.map((w) => (
        <WidgetCard key={w.id} dashboard={dashboard} widget={w} />
      ))}
    </div>
  );
}

function DashboardEditor({ dashboard }: { dashboard: Dashboard }) {
  const [name, setName] = useState(dashboard.name);
  useEffect(() => setName(dashboard.name), [dashboard.id, dashboard.name]);
  return (
    <div class="dashboard-editor">
      <label>
        Name{' '}
        <input
          name="dashboard-rename"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          onBlur={() => {
            if (name.trim() && name !== dashboard.name) edit((ws) => replaceDashboard(ws, { ...dashboard, name: name.trim() }));
          }}
        />
      </label>
      <button
        type="button"
        class="danger"
        onClick={() => {
          if (!confirm(`Delete the dashboard "${dashboard.name}" and its ${dashboard.widgets.length} widget(s)? Others see it gone once you save.`)) return;
          edit((ws) => removeDashboard(ws, dashboard.id));
          navigate('/client/dashboards');
        }}
      >
        Delete dashboard
      </button>
      <AddWidgetForm dashboard={dashboard} />
    </div>
  );
}

export function DashboardView({ id }: { id: string | null }) {
  useEffect(() => followWorkspace(), []);
  useEffect(() => followLive(), []);
  const ws = shown.value;
  const current = (id ? ws.dashboards.find((d) => d.id === id) : ws.dashboards[0]) ?? null;
  return (
    <section class="view dashboard-view" aria-labelledby="dashboards-title">
      <h1 id="dashboards-title">Dashboards</h1>
      {loadError.value && <ErrorNote error={loadError.value} retry={() => void loadWorkspace()} />}
      <ConflictNote />
      <div class="dashboard-toolbar">
        <Tabs current={current?.id ?? null} />
        <NewDashboardForm />
      </div>
      <SaveBar />
      {!loaded.value && !loadError.value && <p class="muted">Reading the dashboards…</p>}
      {loaded.value && ws.dashboards.length === 0 && <p class="muted">No dashboard yet. Give one a name above to start.</p>}
      {id && loaded.value && !current && <p class="muted">There is no dashboard "{id}" (any more).</p>}
      {current && (
        <>
          {editing.value && <DashboardEditor dashboard={current} />}
          {current.widgets.length === 0 ? (
            <p class="muted">This dashboard has no widgets yet. {editing.value ? 'Add one above.' : 'Choose Edit to add some.'}</p>
          ) : (
            <DashboardGrid dashboard={current} />
          )}
        </>
      )}
    </section>
  );
}

