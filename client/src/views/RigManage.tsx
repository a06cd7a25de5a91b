// Managing a saved Rig: edit its name and universes, delete it after a confirmation, back up
// the open Rig as the server's archive, and the notice of a reset asked for elsewhere.
import { useEffect, useState } from 'preact/hooks';

import type { RigJson } from '../api/types';
import { useAction, Verdict } from '../components/Action';
import {
  acknowledgeRigReset,
  deleteRig,
  downloadRigArchive,
  pendingRigReset,
  updateRig,
  type PendingReset,
  type RigArchive,
} from '../store/session';
import { formatUniverseList, parseUniverseList } from './universeList';

export interface RigFieldsState {
  name: string;
  scopeMode: 'all' | 'selected';
  universeText: string;
}

// The universes a Rig form asks for, or the sentence that says what is wrong with them.
export function formUniverses(state: RigFieldsState): { universes: number[] } | { error: string } {
  if (state.scopeMode !== 'selected') return { universes: [] };
  const parsed = parseUniverseList(state.universeText);
  if ('error' in parsed) return parsed;
  if (parsed.universes.length === 0) return { error: 'Name at least one universe, or choose all universes.' };
  return parsed;
}

// Name and universes of a Rig, shared by the new-Rig and the edit form; `fields` names the
// inputs of each form.
export function RigFields({
  state,
  set,
  fields,
}: {
  state: RigFieldsState;
  set(part: Partial<RigFieldsState>): void;
  fields: { name: string; scope: string; universes: string };
}) {
  return (
    <>
      <label>
        Name
        <input name={fields.name} value={state.name} onInput={(e) => set({ name: e.currentTarget.value })} required maxLength={120} />
      </label>
      <fieldset>
        <legend>Universes</legend>
        <label class="inline">
          <input type="radio" name={fields.scope} value="all" checked={state.scopeMode === 'all'} onChange={() => set({ scopeMode: 'all' })} /> All
          universes on the network
        </label>
        <label class="inline">
          <input type="radio" name={fields.scope} value="selected" checked={state.scopeMode === 'selected'} onChange={() => set({ scopeMode: 'selected' })} />{' '}
          Only these:
        </label>
        <input
          name={fields.universes}
          aria-label="Selected universes"
          placeholder="1, 2, 10-12"
          value={state.universeText}
          disabled={state.scopeMode !== 'selected'}
          onInput={(e) => set({ universeText: e.currentTarget.value })}
        />
      </fieldset>
    </>
  );
}

export function RigEditForm({ rig, close }: { rig: RigJson; close(): void }) {
  const [state, setState] = useState<RigFieldsState>({
    name: rig.name,
    scopeMode: rig.scopeMode === 'selected' ? 'selected' : 'all',
    universeText: formatUniverseList(rig.selectedUniverses ?? []),
  });
  const [problem, setProblem] = useState('');
  const [saving, save] = useAction(async () => {
    const universes = formUniverses(state);
    if ('error' in universes) {
      setProblem(universes.error);
      return;
    }
    setProblem('');
    await updateRig(rig.id, { name: state.name.trim(), scopeMode: state.scopeMode, selectedUniverses: universes.universes });
    close();
  });
  return (
    <form
      class="card rig-edit"
      aria-label={`Edit ${rig.name}`}
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <RigFields
        state={state}
        set={(part) => setState({ ...state, ...part })}
        fields={{ name: 'edit-rig-name', scope: `scope-${rig.id}`, universes: 'edit-rig-universes' }}
      />
      {problem && (
        <p class="note note-error" role="alert">
          {problem}
        </p>
      )}
      <button type="submit" class="primary" disabled={saving.phase === 'sending'}>
        Save
      </button>{' '}
      <button type="button" onClick={close}>
        Cancel
      </button>{' '}
      <Verdict state={saving} />
    </form>
  );
}

// Edit and delete of one row of the Rig list.
export function RigRowActions({ rig, disabled }: { rig: RigJson; disabled: boolean }) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, remove] = useAction(() => deleteRig(rig.id, rig.name));
  return (
    <>
      <button type="button" disabled={disabled} onClick={() => setEditing(!editing)} aria-expanded={editing}>
        {`Edit ${rig.name}`}
      </button>{' '}
      <button type="button" class="danger" disabled={disabled || deleting.phase === 'sending'} onClick={() => setConfirming(true)}>
        {`Delete ${rig.name}`}
      </button>{' '}
      <Verdict state={deleting} />
      {confirming && (
        <div class="confirm" role="alertdialog" aria-label={`Delete ${rig.name}`}>
          <p class="confirm-title">{`Delete the Rig ${rig.name}?`}</p>
          <p>Its devices, groups and settings saved on this server go with it. Download a backup first if you may need them.</p>
          <button
            type="button"
            class="danger"
            onClick={() => {
              setConfirming(false);
              void remove();
            }}
          >
            {`Yes, delete ${rig.name}`}
          </button>{' '}
          <button type="button" onClick={() => setConfirming(false)} autoFocus>
            Cancel
          </button>
        </div>
      )}
      {editing && <RigEditForm rig={rig} close={() => setEditing(false)} />}
    </>
  );
}

// The open Rig's backup, with the digest the server gave for the file.
export function RigBackup({ rig }: { rig: RigJson }) {
  const [archive, setArchive] = useState<RigArchive | null>(null);
  const [fetching, fetchArchive] = useAction(async () => {
    setArchive(null);
    const saved = await downloadRigArchive(rig);
    setArchive(saved);
    return `Saved ${saved.fileName} (${saved.bytes} bytes)`;
  });
  return (
    <div class="rig-backup">
      <button type="button" onClick={() => void fetchArchive()} disabled={fetching.phase === 'sending'}>
        Download backup
      </button>
      <Verdict state={fetching} retry={() => void fetchArchive()} />
      {archive?.sha256 && (
        <span class="muted" data-testid="archive-sha256">
          SHA-256 <span class="digest">{archive.sha256}</span>
        </span>
      )}
    </div>
  );
}

// A reset of this Rig asked for from another place waits to be acknowledged here.
export function CloudResetNotice({ rig }: { rig: RigJson }) {
  const [pending, setPending] = useState<PendingReset | null>(null);
  useEffect(() => {
    let live = true;
    void pendingRigReset(rig.id)
      .then((value) => live && setPending(value))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [rig.id]);
  const [acknowledging, acknowledge] = useAction(async (eventId: string) => {
    const message = await acknowledgeRigReset(rig.id, eventId);
    setPending(null);
    return message;
  });
  if (!pending) return acknowledging.phase === 'done' ? <Verdict state={acknowledging} /> : null;
  return (
    <div class="note" role="status" data-testid="cloud-reset">
      <p>{`${pending.rigName || rig.name} was reset from another place on ${pending.createdAt}. Acknowledge it to stop this notice.`}</p>
      <button type="button" onClick={() => void acknowledge(pending.eventId)} disabled={acknowledging.phase === 'sending'}>
        Understood
      </button>{' '}
      <Verdict state={acknowledging} />
    </div>
  );
}
