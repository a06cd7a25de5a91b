// The device groups of the open Rig beside the live table: how many of each group's devices are
// online, a new group, and per group: add the selected device, rename, colour, remove members,
// delete.
import { useState } from 'preact/hooks';

import { useAction, Verdict } from '../components/Action';
import type { Group } from '../live/groups';
import { statusText } from '../live/groups';
import { changeGroup, changeMembers, createGroup, deleteGroup, groups, statusOf } from '../store/groups';
import { rowSignal, selectedId } from '../store/liveNetwork';

function deviceName(id: string): string {
  const row = rowSignal(id)?.value;
  return row ? row.name || row.model || id : id;
}

function Swatch({ colour }: { colour: string }) {
  // The group's own colour is data the user chose, so it comes in as a custom property.
  return <span class={colour ? 'group-swatch' : 'group-swatch none'} style={colour ? { '--group-colour': colour } : undefined} aria-hidden="true" />;
}

function NewGroupForm() {
  const [name, setName] = useState('');
  const [colour, setColour] = useState('');
  const [creating, create] = useAction(async () => {
    const message = await createGroup(name.trim(), colour);
    setName('');
    return message;
  });
  return (
    <form
      class="group-new"
      onSubmit={(event) => {
        event.preventDefault();
        void create();
      }}
    >
      <input name="group-name" aria-label="New group name" placeholder="New group" value={name} maxLength={120} onInput={(e) => setName(e.currentTarget.value)} />
      <input type="color" name="group-colour" aria-label="Colour of the new group" value={colour || '#808080'} onInput={(e) => setColour(e.currentTarget.value)} />
      <button type="submit" disabled={creating.phase === 'sending'}>
        Create group
      </button>{' '}
      <Verdict state={creating} />
    </form>
  );
}

function GroupItem({ group }: { group: Group }) {
  const [open, setOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [changing, change] = useAction((run: () => Promise<string>) => run());
  const selected = selectedId.value;
  const inGroup = selected !== null && group.deviceIds.includes(selected);
  const label = group.name || 'Unnamed group';
  return (
    <li class="group" data-group-id={group.id}>
      <div class="group-line">
        <Swatch colour={group.color} />
        <button type="button" class="link group-name" aria-expanded={open} onClick={() => setOpen(!open)}>
          {label}
        </button>
        <span class="muted group-status" data-testid="group-status">
          {statusText(statusOf(group))}
        </span>
        <span class="group-actions">
          {selected !== null && (
            <button
              type="button"
              disabled={changing.phase === 'sending'}
              onClick={() => void change(() => changeMembers(group, inGroup ? [] : [selected], inGroup ? [selected] : []))}
            >
              {inGroup ? `Remove ${deviceName(selected)}` : `Add ${deviceName(selected)}`}
            </button>
          )}
        </span>
      </div>
      {open && (
        <div class="group-details">
          {renaming === null ? (
            <button type="button" onClick={() => setRenaming(group.name)}>
              Rename
            </button>
          ) : (
            <form
              class="inline-form"
              onSubmit={(event) => {
                event.preventDefault();
                const name = renaming.trim();
                void change(async () => {
                  const message = await changeGroup(group.id, { name });
                  setRenaming(null);
                  return message;
                });
              }}
            >
              <input aria-label={`New name of ${label}`} value={renaming} maxLength={120} onInput={(e) => setRenaming(e.currentTarget.value)} autoFocus />
              <button type="submit">Save name</button>
              <button type="button" onClick={() => setRenaming(null)}>
                Cancel
              </button>
            </form>
          )}{' '}
          <label class="inline">
            Colour{' '}
            <input
              type="color"
              aria-label={`Colour of ${label}`}
              value={group.color || '#808080'}
              onChange={(e) => {
                const color = e.currentTarget.value;
                void change(() => changeGroup(group.id, { color }));
              }}
            />
          </label>{' '}
          {group.color && (
            <button type="button" onClick={() => void change(() => changeGroup(group.id, { color: '' }))}>
              No colour
            </button>
          )}{' '}
          <button type="button" class="danger" onClick={() => setConfirming(true)}>
            Delete group
          </button>
          {confirming && (
            <div class="confirm" role="alertdialog" aria-label={`Delete ${label}`}>
              <p class="confirm-title">{`Delete the group ${label}?`}</p>
              <p>The devices stay on the network; only the group goes.</p>
              <button
                type="button"
                class="danger"
                onClick={() => {
                  setConfirming(false);
                  void change(() => deleteGroup(group.id));
                }}
              >
                {`Delete ${label}`}
              </button>{' '}
              <button type="button" onClick={() => setConfirming(false)} autoFocus>
                Cancel
              </button>
            </div>
          )}
          {group.deviceIds.length === 0 ? (
            <p class="muted">Select a device in the table, then add it here.</p>
          ) : (
            <ul class="group-members">
              {group.deviceIds.map((id) => (
                <li key={id} data-device-id={id}>
                  {deviceName(id)}{' '}
                  <button type="button" class="link" aria-label={`Remove ${deviceName(id)} from ${label}`} onClick={() => void change(() => changeMembers(group, [], [id]))}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
          {group.missing > 0 && <p class="muted">{`${group.missing} of its devices are not on the network now; the group keeps them.`}</p>}
        </div>
      )}
      <Verdict state={changing} />
    </li>
  );
}

export function GroupsSection() {
  const list = groups.value;
  return (
    <details class="groups" data-testid="groups">
      <summary>{`Groups (${list.length})`}</summary>
      {list.length === 0 ? <p class="muted">No groups yet.</p> : (
        <ul class="group-list">
          {list.map((group) => (
            <GroupItem key={group.id} group={group} />
          ))}
        </ul>
      )}
      <NewGroupForm />
    </details>
  );
}
