// The dashboard workspace shared by every client of the server. The stored version is read
// again every few seconds while nothing is being edited, so changes of other clients appear;
// edits make a draft that a save sends with the revision it was based on. When another client
// saved meanwhile, the server answers with its version: the user merges the two (keeping the
// widgets of both) or takes theirs.
import { computed, signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { uploadBody, type UploadProgress } from '../api/http';
import { socket } from '../api/ws';
import { imageProblem, imageRefusal, isImageUrl } from '../dashboard/images';
import {
  emptyWorkspace,
  mergeWorkspaces,
  readWorkspace,
  toSave,
  workspaceProblem,
  type Workspace,
} from '../dashboard/workspace';

export const stored = signal<Workspace>(emptyWorkspace);
export const loaded = signal(false);
export const loadError = signal<ApiError | null>(null);
export const draft = signal<Workspace | null>(null);
const base = signal<Workspace>(emptyWorkspace);
// The version another client saved, while the user decides what to do with it.
export const conflict = signal<Workspace | null>(null);
export const shown = computed(() => draft.value ?? stored.value);
export const editing = signal(false);

export async function loadWorkspace(): Promise<void> {
  try {
    const reply = await socket.request('server/dashboard/workspace/get');
    stored.value = readWorkspace(reply);
    loaded.value = true;
    loadError.value = null;
  } catch (error) {
    loadError.value = toApiError(error);
  }
}

// Changes the draft (made from the stored version at the first change).
export function edit(change: (ws: Workspace) => Workspace): void {
  if (!draft.peek()) base.value = stored.peek();
  draft.value = change(draft.peek() ?? stored.peek());
}

export function discard(): void {
  draft.value = null;
  conflict.value = null;
}

export async function save(): Promise<string> {
  const mine = draft.peek();
  if (!mine) return 'Nothing to save';
  const problem = workspaceProblem(mine);
  if (problem) throw new Error(problem);
  const basedOn = base.peek().revision;
  let reply: unknown;
  try {
    reply = await socket.request('server/dashboard/workspace/put', { expectedRevision: basedOn, workspace: toSave(mine) });
  } catch (error) {
    throw toApiError(error);
  }
  const status = (reply as { status?: unknown } | null)?.status;
  const theirs = readWorkspace(reply);
  if (status === 'conflict') {
    conflict.value = theirs;
    throw new Error('Not saved: another client saved the dashboards first. Merge or take theirs above.');
  }
  stored.value = theirs;
  draft.value = null;
  conflict.value = null;
  return `Saved (revision ${theirs.revision})`;
}

// Keeps both sets of changes and saves the result on top of the other client's version.
export async function mergeAndSave(): Promise<string> {
  const theirs = conflict.peek();
  const mine = draft.peek();
  if (!theirs || !mine) return 'Nothing to merge';
  draft.value = mergeWorkspaces(base.peek(), mine, theirs);
  base.value = theirs;
  stored.value = theirs;
  conflict.value = null;
  const result = await save();
  return result.startsWith('Saved') ? `Merged and ${result.toLowerCase()}` : result;
}

// Drops the draft for the version the other client saved.
export function takeTheirs(): void {
  const theirs = conflict.peek();
  if (theirs) stored.value = theirs;
  draft.value = null;
  conflict.value = null;
}

let followers = 0;
let timer: ReturnType<typeof setInterval> | null = null;
const refreshMs = 5000;

export function followWorkspace(): () => void {
  followers += 1;
  if (followers === 1) {
    void loadWorkspace();
    timer = setInterval(() => {
      if (!draft.peek()) void loadWorkspace();
    }, refreshMs);
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    followers -= 1;
    if (followers === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

export const imageProgress = signal<UploadProgress | null>(null);

// Uploads a picture for an image widget; answers its address on the server.
export async function uploadImage(file: File): Promise<string> {
  const problem = imageProblem(file);
  if (problem) throw new Error(problem);
  imageProgress.value = { sent: 0, total: file.size };
  try {
    const reply = await uploadBody<{ url?: unknown }>('/api/server/dashboard/images', file, file.type, (p) => (imageProgress.value = p));
    if (!isImageUrl(reply?.url)) throw new Error('The server did not name the stored image.');
    return reply.url;
  } catch (error) {
    const apiError = toApiError(error);
    throw apiError.status > 0 ? new Error(imageRefusal(apiError)) : apiError;
  } finally {
    imageProgress.value = null;
  }
}
