// The second step: pick a Rig and open it, create one, or discover the network before any Rig
// exists. Also where an open Rig is stopped.
import { useEffect, useState } from 'preact/hooks';

import { ErrorNote, useAction, Verdict } from '../components/Action';
import { navigate, path } from '../store/router';
import {
  createRig,
  discoveredUniverses,
  openRig,
  openRigById,
  refreshRigs,
  refreshRuntime,
  rigRuntime,
  rigs,
  runtimeActive,
  saveDiscoveryAsRig,
  serverStatus,
  startDiscovery,
  stopRuntime,
} from '../store/session';
import type { DiscoveredUniverse } from '../store/session';
import { CloudResetNotice, formUniverses, RigBackup, RigFields, RigRowActions, type RigFieldsState } from './RigManage';
import { formatUniverseList } from './universeList';

function afterOpen() {
  if (path.peek() === '/client/rigs') navigate('/client/network');
}

function RigForm() {
  const [state, setState] = useState<RigFieldsState>({ name: '', scopeMode: 'all', universeText: '' });
  const [problem, setProblem] = useState('');
  const [creation, create] = useAction(async () => {
    const universes = formUniverses(state);
    if ('error' in universes) {
      setProblem(universes.error);
      return;
    }
    setProblem('');
    const rig = await createRig({ name: state.name.trim(), scopeMode: state.scopeMode, selectedUniverses: universes.universes });
    await openRigById(rig.id);
    afterOpen();
  });
  return (
    <form
      class="card"
      aria-labelledby="new-rig-title"
      onSubmit={(event) => {
        event.preventDefault();
        void create();
      }}
    >
      <h2 id="new-rig-title">New Rig</h2>
      <RigFields state={state} set={(part) => setState({ ...state, ...part })} fields={{ name: 'rig-name', scope: 'scope', universes: 'rig-universes' }} />
      {problem && (
        <p class="note note-error" role="alert">
          {problem}
        </p>
      )}
      <button type="submit" class="primary" disabled={creation.phase === 'sending'}>
        Create and open
      </button>{' '}
      <Verdict state={creation} />
    </form>
  );
}

// While discovering without a Rig: the universes seen so far, to keep as a new Rig.
function DiscoveryResult() {
  const [seen, setSeen] = useState<DiscoveredUniverse[]>([]);
  const [chosen, setChosen] = useState<ReadonlySet<number>>(new Set());
  const [name, setName] = useState('');
  const [reading, read] = useAction(async () => {
    const list = await discoveredUniverses();
    setSeen(list);
    setChosen((previous) => {
      const next = new Set(previous);
      for (const entry of list) if (!seen.some((old) => old.universeId === entry.universeId)) next.add(entry.universeId);
      return next;
    });
  });
  const [saving, save] = useAction(async () => {
    const universes = [...chosen].sort((a, b) => a - b);
    await saveDiscoveryAsRig({
      name: name.trim(),
      scopeMode: universes.length > 0 ? 'selected' : 'all',
      selectedUniverses: universes,
    });
    afterOpen();
  });
  useEffect(() => {
    void read();
    const timer = setInterval(() => void read(), 3000);
    return () => clearInterval(timer);
  }, []);
  return (
    <form
      class="card"
      aria-labelledby="discovered-title"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h2 id="discovered-title">Universes seen so far</h2>
      {seen.length === 0 ? (
        <p class="muted">No DMX data seen yet.</p>
      ) : (
        <ul class="universe-list">
          {seen.map((entry) => (
            <li key={entry.universeId}>
              <label class="inline">
                <input
                  type="checkbox"
                  checked={chosen.has(entry.universeId)}
                  onChange={() => {
                    const next = new Set(chosen);
                    if (next.has(entry.universeId)) next.delete(entry.universeId);
                    else next.add(entry.universeId);
                    setChosen(next);
                  }}
                />{' '}
                {`Universe ${entry.universeId}`}
                <span class="muted">{entry.protocols.length ? ` (${entry.protocols.join(', ')})` : ''}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      {reading.phase === 'failed' && <Verdict state={reading} retry={() => void read()} />}
      <label>
        Name of the new Rig
        <input name="discovered-rig-name" value={name} onInput={(e) => setName(e.currentTarget.value)} required maxLength={120} />
      </label>
      <button type="submit" class="primary" disabled={saving.phase === 'sending'}>
        {chosen.size > 0 ? 'Keep these universes as a Rig' : 'Keep all universes as a Rig'}
      </button>{' '}
      <Verdict state={saving} />
    </form>
  );
}

export function RigsView({ reason }: { reason?: string }) {
  const runtime = rigRuntime.value;
  const starting = serverStatus.value === 'STARTING' || runtime?.runtimeState === 'starting';
  const [opening, open] = useAction(async (id: string) => {
    await openRigById(id);
    afterOpen();
  });
  const [discovery, discover] = useAction(async () => {
    await startDiscovery();
    afterOpen();
  });
  const [stopping, stop] = useAction(async () => {
    await stopRuntime();
  });
  const [loading, reload] = useAction(async () => {
    await Promise.all([refreshRigs(), refreshRuntime()]);
  });
  useEffect(() => {
    if (rigs.peek() === null) void reload();
  }, []);
  useEffect(() => {
    if (!starting) return;
    const timer = setInterval(() => void refreshRuntime().catch(() => undefined), 1000);
    return () => clearInterval(timer);
  }, [starting]);
  const list = rigs.value ?? [];
  const open_ = openRig.value;
  return (
    <section class="view" aria-labelledby="rigs-title">
      <h1 id="rigs-title">Rigs</h1>
      {reason && !runtimeActive.value && (
        <p class="note">{`Open a Rig to see the ${reason.toLowerCase()}.`}</p>
      )}
      {starting && (
        <p class="note" role="status">
          Starting the runtime…
        </p>
      )}
      {runtime?.runtimeState === 'failed' && runtime.error && (
        <p class="note note-error" role="alert">{`The runtime could not start: ${runtime.error}`}</p>
      )}
      {runtimeActive.value && (
        <div class="card">
          <p>
            {open_ ? (
              <>
                <strong>{open_.name}</strong> is open.
              </>
            ) : (
              'The network is being discovered without a Rig.'
            )}
          </p>
          <button type="button" class="primary" onClick={() => navigate('/client/network')}>
            Show the live network
          </button>{' '}
          <button type="button" onClick={() => void stop()} disabled={stopping.phase === 'sending'}>
            Stop
          </button>{' '}
          <Verdict state={stopping} />
          {open_ && <RigBackup rig={open_} />}
          {open_ && <CloudResetNotice rig={open_} />}
        </div>
      )}
      {runtimeActive.value && runtime?.mode === 'discover' && <DiscoveryResult />}
      {loading.phase === 'failed' && <ErrorNote error={loading.error} retry={() => void reload()} />}
      {!runtimeActive.value && (
        <>
          <div class="card">
            <h2>Open a Rig</h2>
            {list.length === 0 ? (
              <p class="muted">No Rig yet. Create one below, or discover the network first.</p>
            ) : (
              <table class="rig-list">
                <thead>
                  <tr>
                    <th scope="col">Name</th>
                    <th scope="col">Universes</th>
                    <th scope="col">
                      <span class="visually-hidden">Action</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((rig) => (
                    <tr key={rig.id}>
                      <td>{rig.name}</td>
                      <td>{rig.scopeMode === 'selected' ? formatUniverseList(rig.selectedUniverses) : 'All'}</td>
                      <td>
                        <button
                          type="button"
                          class="primary"
                          disabled={opening.phase === 'sending' || starting}
                          onClick={() => void open(rig.id)}
                        >
                          {`Open ${rig.name}`}
                        </button>{' '}
                        <RigRowActions rig={rig} disabled={opening.phase === 'sending' || starting} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <Verdict state={opening} />
          </div>
          <RigForm />
          <div class="card">
            <h2>Discover first</h2>
            <p class="muted">See what is on the network before choosing its universes.</p>
            <button type="button" onClick={() => void discover()} disabled={discovery.phase === 'sending' || starting}>
              Discover the network
            </button>{' '}
            <Verdict state={discovery} />
          </div>
        </>
      )}
    </section>
  );
}
