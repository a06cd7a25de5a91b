// The DMX monitor: the universes the server knows of (patched gateways, DMX heard on the
// network, by protocol), and for each universe being watched its 512 levels live, its signal
// state, frame rate and intervals, and where its data comes from.
import { computed, signal, type Signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { explain, type ApiError } from '../api/errors';
import { ErrorNote } from '../components/Action';
import { UniverseGrid } from '../components/UniverseGrid';
import {
  filterRows,
  intervalText,
  parseKey,
  protocolName,
  protocols,
  rateText,
  refusalText,
  senderDetailText,
  sendersText,
  sourceText,
  universeKey,
  universeLabel,
  universeProblem,
  universeRange,
  type DmxProtocol,
  type OverviewRow,
  type ProtocolFilter,
  type Sender,
} from '../dmx/universe';
import {
  focused,
  followOverview,
  followUniverse,
  overview,
  overviewError,
  retryOverview,
  retryUniverse,
  toggleWatched,
  universeInfo,
  unwatchAll,
  watchLimit,
  watchMany,
  watched,
  type UniverseInfo,
} from '../store/dmxMonitor';
import { followLive, snapshot } from '../store/liveNetwork';

const filter = signal<ProtocolFilter>('all');
const search = signal('');
const rowsShown = computed(() => filterRows(overview.value?.rows ?? [], filter.value, search.value));
const rowByKey = computed(() => new Map((overview.value?.rows ?? []).map((row) => [row.key, row] as const)));
const limitNote = signal('');

const stateText: Record<string, string> = {
  live: 'Live',
  stale: 'No signal',
  unmonitored: 'Not watched',
  waiting: 'Waiting for data',
  refused: 'Refused',
};

export function refusalSentence(error: ApiError): string {
  return refusalText(error.code) || explain(error).sentence;
}

function watch(key: string): void {
  limitNote.value = toggleWatched(key) ? '' : `At most ${watchLimit} universes can be watched at once.`;
}

function FilterButtons() {
  const totals = overview.value?.totals;
  const options: [ProtocolFilter, string, number | undefined][] = [
    ['all', 'All', totals?.total],
    ['artnet', 'Art-Net', totals?.artnet],
    ['sacn', 'sACN', totals?.sacn],
    ['signet', 'Sig-Net', totals?.signet],
  ];
  return (
    <div class="dmx-filter" role="group" aria-label="Protocol">
      {options.map(([value, label, n]) => (
        <button key={value} type="button" aria-pressed={filter.value === value} onClick={() => (filter.value = value)}>
          {label} <span class="count">{n ?? 0}</span>
        </button>
      ))}
    </div>
  );
}

function AddUniverse() {
  const [protocol, setProtocol] = useState<DmxProtocol>('artnet');
  const [number, setNumber] = useState('');
  const [problem, setProblem] = useState('');
  const submit = (event: Event) => {
    event.preventDefault();
    const universe = Number(number);
    const why = number.trim() === '' ? 'Give a universe number.' : universeProblem(protocol, universe);
    setProblem(why);
    if (why) return;
    const key = universeKey(protocol, universe);
    if (!watched.peek().includes(key)) watch(key);
    focused.value = key;
    setNumber('');
  };
  const range = universeRange[protocol];
  return (
    <form class="dmx-add" onSubmit={submit}>
      <label>
        Protocol{' '}
        <select name="dmx-protocol" value={protocol} onChange={(e) => setProtocol((e.target as HTMLSelectElement).value as DmxProtocol)}>
          {protocols.map((p) => (
            <option key={p} value={p}>
              {protocolName(p)}
            </option>
          ))}
        </select>
      </label>
      <label>
        Universe{' '}
        <input
          name="dmx-universe"
          inputMode="numeric"
          size={6}
          placeholder={`${range.first}-${range.last}`}
          value={number}
          onInput={(e) => setNumber((e.target as HTMLInputElement).value)}
        />
      </label>
      <button type="submit">Watch</button>
      {problem && (
        <p class="note note-error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}

function UniverseList() {
  const rows = rowsShown.value;
  const list = watched.value;
  const error = overviewError.value;
  return (
    <aside class="dmx-list" aria-labelledby="dmx-list-title">
      <h2 id="dmx-list-title">Universes</h2>
      <AddUniverse />
      <FilterButtons />
      <input
        type="search"
        class="dmx-search"
        placeholder="Search universes"
        aria-label="Search universes"
        value={search.value}
        onInput={(e) => (search.value = (e.target as HTMLInputElement).value)}
      />
      {error && <ErrorNote error={error} retry={retryOverview} />}
      {!overview.value && !error && <p class="muted">Asking the server for its universes…</p>}
      {overview.value && rows.length === 0 && (
        <p class="muted">
          {overview.value.rows.length === 0
            ? 'The server knows of no universe yet: no gateway is patched and no DMX has been heard.'
            : 'No universe matches.'}
        </p>
      )}
      {rows.length > 0 && (
        <table class="dmx-table">
          <thead>
            <tr>
              <th scope="col">Universe</th>
              <th scope="col">Signal</th>
              <th scope="col">Sources</th>
              <th scope="col">Watch</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <UniverseRow key={row.key} row={row} watchedNow={list.includes(row.key)} />
            ))}
          </tbody>
        </table>
      )}
      <div class="dmx-list-actions">
        {rows.length > 0 && (
          <button type="button" onClick={() => watchMany(rows.map((r) => r.key))}>
            Watch all shown
          </button>
        )}
        {list.length > 0 && (
          <button type="button" onClick={unwatchAll}>
            Stop watching all
          </button>
        )}
      </div>
      {limitNote.value && (
        <p class="note note-error" role="alert">
          {limitNote.value}
        </p>
      )}
    </aside>
  );
}

// A sender in the universe list: its address, then its priority and name where its protocol
// has them.
function senderLine(sender: Sender): string {
  const detail = senderDetailText(sender);
  return detail ? `${sender.address} · ${detail}` : sender.address;
}

function senderClass(sender: Sender): string | undefined {
  if (sender.highest) return 'dmx-sender-highest';
  return sender.live ? undefined : 'dmx-sender-lost';
}

function RowSenders({ row }: { row: OverviewRow }) {
  const senders = row.senderDetails;
  if (senders.length === 0) return null;
  const title = senders.map(senderLine).join('\n');
  const only = senders.length === 1 ? senderDetailText(senders[0]) : '';
  return (
    <>
      <span class="muted" title={title}>
        {' · '}
        {sendersText(row.senders)}
        {only && ` · ${only}`}
      </span>
      {senders.length > 1 && (
        <ul class="dmx-row-senders" aria-label={`Senders of ${row.label}`}>
          {senders.map((sender) => (
            <li key={sender.address} data-sender={sender.address} class={senderClass(sender)}>
              {senderLine(sender)}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function UniverseRow({ row, watchedNow }: { row: OverviewRow; watchedNow: boolean }) {
  return (
    <tr data-universe-row={row.key} class={focused.value === row.key ? 'selected' : undefined}>
      <th scope="row">
        <button type="button" class="link" onClick={() => {
          if (!watchedNow) watch(row.key);
          focused.value = row.key;
        }}>
          {row.label}
        </button>
        {row.length > 0 && <span class="muted"> · {row.length} ch</span>}
      </th>
      <td>
        <span class={`signal signal-${row.signalState}`}>{stateText[row.signalState]}</span>
      </td>
      <td title={row.sources.map(sourceText).join('; ')}>
        {row.sourceSummary || '–'}
        {row.nodeIds.length > 0 && <span class="muted"> · {row.summary}</span>}
        <RowSenders row={row} />
      </td>
      <td>
        <input type="checkbox" aria-label={`Watch ${row.label}`} checked={watchedNow} onChange={() => watch(row.key)} />
      </td>
    </tr>
  );
}

const waiting: UniverseInfo = { state: 'waiting', error: null, length: 0, stats: null, documents: 0 };

// Follows a universe while the component shows; answers its state as it changes.
export function useUniverseInfo(protocol: DmxProtocol, universe: number): UniverseInfo {
  const key = universeKey(protocol, universe);
  const [info, setInfo] = useState<Signal<UniverseInfo> | null>(null);
  useEffect(() => {
    const stop = followUniverse(protocol, universe);
    setInfo(universeInfo(key) ?? null);
    return () => {
      stop();
      setInfo(null);
    };
  }, [key]);
  return info?.value ?? waiting;
}

function Sources({ row }: { row: OverviewRow | undefined }) {
  const devices = snapshot.value.rows;
  if (!row) return <p class="muted">Not in the server's list of universes.</p>;
  const gateways = row.nodeIds.map((id) => devices.get(id)).filter((d) => d !== undefined);
  const byAddress = new Map<string, string>();
  for (const device of devices.values()) if (device.ip) byAddress.set(device.ip, device.name || device.label || device.id);
  return (
    <div class="dmx-sources">
      <span>{row.sources.length > 0 ? row.sources.map(sourceText).join('; ') : 'No source known'}</span>
      {row.senderDetails.length > 0 && (
        <ul data-testid="universe-senders" aria-label="Heard from">
          {row.senderDetails.map((sender) => {
            const detail = senderDetailText(sender);
            return (
              <li key={sender.address} data-sender={sender.address} class={senderClass(sender)}>
                {`${protocolName(row.protocol)} sender `}
                <span class="mono">{sender.address}</span>
                {detail && ` · ${detail}`}
                {byAddress.has(sender.address) && <span class="muted"> · {byAddress.get(sender.address)}</span>}
              </li>
            );
          })}
        </ul>
      )}
      {gateways.length > 0 && (
        <ul>
          {gateways.map((d) => (
            <li key={d.id}>
              {'Gateway '}
              {d.name || d.label || d.id}
              {d.ip && <span class="muted"> · {d.ip}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function UniverseCard({ universeKey: key, compact }: { universeKey: string; compact: boolean }) {
  const parsed = parseKey(key)!;
  const info = useUniverseInfo(parsed.protocol, parsed.universe);
  const label = universeLabel(parsed.protocol, parsed.universe);
  const stats = info.stats;
  const state = info.state === 'live' && info.length === 0 && !stats ? 'waiting' : info.state;
  return (
    <article class={`dmx-card${compact ? '' : ' dmx-card-open'}`} data-universe={key} aria-label={label}>
      <header>
        <h3>{label}</h3>
        <span class={`signal signal-${state}`} data-testid="universe-state">
          {stateText[state]}
        </span>
        <span class="dmx-rate" data-testid="universe-rate">
          {rateText(stats)}
        </span>
        <span class="dmx-actions">
          {compact ? (
            <button type="button" onClick={() => (focused.value = key)}>
              Show values
            </button>
          ) : (
            watched.value.length > 1 && (
              <button type="button" onClick={() => (focused.value = null)}>
                Shrink
              </button>
            )
          )}
          <button type="button" onClick={() => watch(key)}>
            Stop watching
          </button>
        </span>
      </header>
      {info.state === 'refused' && info.error ? (
        <p class="note note-error" role="alert">
          <span>{refusalSentence(info.error)}</span>{' '}
          <button type="button" onClick={() => retryUniverse(key)}>
            Try again
          </button>
        </p>
      ) : (
        <>
          {!compact && (
            <dl class="dmx-stats">
              <dt>Channels in the last frame</dt>
              <dd>{info.length}</dd>
              <dt>Frames received</dt>
              <dd data-testid="universe-packets">{stats?.packetCount ?? 0}</dd>
              <dt>Interval</dt>
              <dd>{intervalText(stats)}</dd>
              <dt>Last frame</dt>
              <dd>{stats?.receivedAtMs ? new Date(stats.receivedAtMs).toLocaleTimeString() : '–'}</dd>
              <dt>Sources</dt>
              <dd>
                <Sources row={rowByKey.value.get(key)} />
              </dd>
            </dl>
          )}
          <UniverseGrid protocol={parsed.protocol} universe={parsed.universe} compact={compact} />
        </>
      )}
    </article>
  );
}

function Watched() {
  const list = watched.value.filter((key) => parseKey(key) !== null);
  const open = list.length === 1 ? list[0] : focused.value;
  if (list.length === 0)
    return (
      <div class="dmx-watched">
        <p class="muted">Choose universes in the list to see their levels live.</p>
      </div>
    );
  const ordered = open && list.includes(open) ? [open, ...list.filter((k) => k !== open)] : list;
  return (
    <div class="dmx-watched" data-testid="dmx-watched">
      {ordered.map((key) => (
        <UniverseCard key={key} universeKey={key} compact={key !== open} />
      ))}
    </div>
  );
}

export function DmxMonitorView() {
  useEffect(() => followOverview(), []);
  useEffect(() => followLive(), []);
  return (
    <section class="view dmx-view" aria-labelledby="dmx-title">
      <h1 id="dmx-title">DMX monitor</h1>
      <div class="dmx-layout">
        <UniverseList />
        <Watched />
      </div>
    </section>
  );
}
