// The live network: search, counts per state, discovery actions, why the data may be old, and
// the device table.
import { computed } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';

import { socket } from '../api/ws';
import { ErrorNote, useAction, Verdict } from '../components/Action';
import { formatSeen } from '../live/format';
import { now } from '../store/clock';
import {
  counts,
  deviceLines,
  discovering,
  followLive,
  hasLive,
  lastGoodAt,
  liveStatus,
  problem,
  query,
  refusal,
  rediscover,
  stopDiscovery,
} from '../store/liveNetwork';
import { runtimeActive } from '../store/session';
import { ChainOrderEditor } from './ChainOrderEditor';
import { GroupsSection } from './GroupsSection';
import { LiveTable } from './LiveTable';
import { SelectionBar } from './SelectionBar';

const staleAfterMs = 5000;

const staleness = computed(() => {
  const at = lastGoodAt.value;
  const since = at === null ? '' : ` Showing the data of ${formatSeen(new Date(at).toISOString())}.`;
  if (socket.state.value !== 'open') return `The connection to the server is lost.${since}`;
  if (problem.value) return `${problem.value.text}${since}`;
  const status = liveStatus.value;
  if (status === 'STARTING') return `The runtime is starting.${since}`;
  if (status === 'RESETTING') return `The network is being rediscovered.${since}`;
  if (status === 'IDLE') return `No runtime is running.${since}`;
  if (at !== null && now.value - at > staleAfterMs)
    return `No update for ${Math.round((now.value - at) / 1000)} s.${since}`;
  return '';
});

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

function Toolbar() {
  const search = useRef<HTMLInputElement>(null);
  const c = counts.value;
  const isDiscovering = discovering.value;
  const [starting, start] = useAction(() => rediscover(false));
  const [stopping, stop] = useAction(() => stopDiscovery());

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey || isTyping(event.target)) return;
      event.preventDefault();
      search.current?.focus();
      search.current?.select();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div class="live-toolbar">
      <input
        ref={search}
        type="search"
        class="search"
        aria-label="Search devices"
        placeholder="Search name, maker, model, label, UID, IP   ( / )"
        value={query.value}
        onInput={(event) => {
          query.value = event.currentTarget.value;
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            query.value = '';
            (document.querySelector('.table-scroll') as HTMLElement | null)?.focus();
          } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
            event.preventDefault();
            (document.querySelector('.table-scroll') as HTMLElement | null)?.focus();
          }
        }}
      />
      <p class="counts" data-testid="counts" aria-live="polite">
        <span data-count="total">{`${c.total} devices`}</span>
        <span class="count-online" data-count="connected">{`${c.connected} online`}</span>
        {c.limited > 0 && <span class="count-limited" data-count="limited">{`${c.limited} limited`}</span>}
        <span class="count-offline" data-count="offline">{`${c.offline} offline`}</span>
        {query.value.trim() !== '' && (
          <span data-count="shown">{`${deviceLines.value.length} shown`}</span>
        )}
      </p>
      <div class="toolbar-actions">
        <button type="button" onClick={() => void start()} disabled={starting.phase === 'sending'}>
          Rediscover
        </button>
        {isDiscovering && (
          <button type="button" onClick={() => void stop()} disabled={stopping.phase === 'sending'}>
            Stop discovery
          </button>
        )}
        <Verdict state={stopping.phase !== 'idle' && stopping.phase !== 'done' ? stopping : starting} retry={() => void start()} />
      </div>
    </div>
  );
}

export function LiveNetworkView() {
  useEffect(() => followLive(), []);
  // A subscription refused while no runtime ran is asked for again once one runs.
  useEffect(() => {
    if (runtimeActive.value && socket.subscriptions.value.get('network/live') === 'refused')
      socket.retrySubscription('network/live');
  }, [runtimeActive.value, socket.subscriptions.value]);
  const stale = staleness.value;
  const refused = refusal.value;
  return (
    <section class="view live" aria-labelledby="live-title">
      <h1 id="live-title" class="visually-hidden">
        Live network
      </h1>
      <Toolbar />
      <GroupsSection />
      <SelectionBar />
      <ChainOrderEditor />
      {refused && <ErrorNote error={refused} retry={() => socket.retrySubscription('network/live')} />}
      {stale && (
        <p class="note note-stale" role="status" data-testid="stale">
          {stale}
        </p>
      )}
      {!hasLive.value && !refused ? (
        <p class="muted" role="status">
          Waiting for the first update of the live network…
        </p>
      ) : (
        <LiveTable />
      )}
    </section>
  );
}
