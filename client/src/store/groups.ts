// Device groups of the open Rig: read from the live document, changed through the server.
// After each change the live document is asked for at once, so the list does not wait for
// the next push.
import { computed } from '@preact/signals';

import { api } from '../api/http';
import { groupColourProblem, groupStatus, membersAfter, readGroups, type Group, type GroupStatus } from '../live/groups';
import { lastLive, rereadLive, snapshot } from './liveNetwork';

// The same list while a push leaves the groups as they were, so their views are not redrawn.
let previousGroups: Group[] = [];
export const groups = computed<Group[]>(() => {
  const next = readGroups(lastLive.value?.groups);
  if (JSON.stringify(next) === JSON.stringify(previousGroups)) return previousGroups;
  previousGroups = next;
  return next;
});

export const statusOf = (group: Group): GroupStatus => {
  const rows = snapshot.value.rows;
  return groupStatus(group, (id) => rows.get(id)?.state);
};

const refresh = rereadLive;

function refuseColour(colour: string): void {
  const problem = groupColourProblem(colour);
  if (problem) throw new Error(problem);
}

const path = (id: string) => `/api/network/groups/${encodeURIComponent(id)}`;

export async function createGroup(name: string, colour: string): Promise<string> {
  if (name.trim() === '') throw new Error('Give the group a name.');
  refuseColour(colour);
  await api('POST', '/api/network/groups', colour ? { name, color: colour } : { name });
  await refresh();
  return `Group ${name} created`;
}

export async function changeGroup(id: string, patch: { name?: string; color?: string }): Promise<string> {
  if (patch.name !== undefined && patch.name.trim() === '') throw new Error('Give the group a name.');
  if (patch.color !== undefined) refuseColour(patch.color);
  const reply = await api<{ message?: string }>('POST', path(id), patch);
  await refresh();
  return reply?.message ?? 'Group updated';
}

export async function changeMembers(group: Group, add: readonly string[], remove: readonly string[]): Promise<string> {
  const reply = await api<{ message?: string }>('POST', path(group.id), { deviceIds: membersAfter(group, add, remove) });
  await refresh();
  return reply?.message ?? 'Group updated';
}

export async function deleteGroup(id: string): Promise<string> {
  const reply = await api<{ message?: string }>('DELETE', path(id));
  await refresh();
  return reply?.message ?? 'Group deleted';
}
