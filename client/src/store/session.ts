// Who is working and on what: the kind of server (the demo server answers the runtime-control
// document, the server program does not), the session user, the Rigs, the Rig runtime and the
// server/status topic. Views read these signals; the actions change them through the server.
import { batch, computed, signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { api, fetchFile } from '../api/http';
import type {
  AuthStateJson,
  RigJson,
  RigRuntimeJson,
  RuntimeControlJson,
  SessionUserJson,
} from '../api/types';
import { socket } from '../api/ws';

export const loaded = signal(false);
export const loadError = signal<ApiError | null>(null);
export const runtimeControl = signal<RuntimeControlJson | null>(null);
export const sessionUser = signal<SessionUserJson | null>(null);
export const authState = signal<AuthStateJson | null>(null);
export const rigs = signal<RigJson[] | null>(null);
export const rigRuntime = signal<RigRuntimeJson | null>(null);
// The word of the server/status topic: "IDLE", "STARTING", "RESETTING" or "RUNNING".
export const serverStatus = signal('');
// The word the screens follow. A runtime that ends takes the screen off the live view only when
// the word has held for a moment on an open connection: a server that shuts down ends its
// runtime just before its socket closes, and the page then keeps showing the last data.
export const settledStatus = signal('');
const settleAfterMs = 1500;

export const isDemo = computed(() => {
  const control = runtimeControl.value;
  return control !== null && control.sceneId !== undefined;
});

export const hasSessionUser = computed(() => {
  const user = sessionUser.value;
  return user !== null && (user.guest === true || !!user.id || !!user.email || !!user.name);
});

const isActive = (status: string) => status === 'RUNNING' || status === 'RESETTING';

export const runtimeActive = computed(() => {
  const status = settledStatus.value;
  if (status !== '') return isActive(status);
  return rigRuntime.value?.runtimeState === 'running';
});

export const openRig = computed<RigJson | null>(() => {
  const list = rigs.value ?? [];
  const id = rigRuntime.value?.activeRigId;
  if (id) return list.find((rig) => rig.id === id) ?? null;
  // The demo server opens its seeded Rig at start, outside the Rig runtime.
  if (isDemo.value && list.length === 1) return list[0];
  return null;
});

export type Stage = 'loading' | 'unreachable' | 'sign-in' | 'rig' | 'ready';

export const stage = computed<Stage>(() => {
  if (!loaded.value) return 'loading';
  if (sessionUser.value === null && loadError.value) return 'unreachable';
  if (runtimeActive.value && isDemo.value) return 'ready';
  if (!hasSessionUser.value) return 'sign-in';
  if (!runtimeActive.value) return 'rig';
  return 'ready';
});

const ticketKey = 'marlix.offlineTicket';
// Why the saved sign-in of this browser could not be resumed; the sign-in screen says it.
export const resumeProblem = signal<ApiError | null>(null);
export const hasSavedSignIn = signal(typeof localStorage === 'undefined' ? false : storedTicket() !== '');

function storedTicket(): string {
  try {
    return localStorage.getItem(ticketKey) ?? '';
  } catch {
    return '';
  }
}

function keepTicket(ticket: string | undefined): void {
  try {
    if (ticket) localStorage.setItem(ticketKey, ticket);
    else localStorage.removeItem(ticketKey);
  } catch {
    // nothing kept: the next visit signs in again
  }
  hasSavedSignIn.value = !!ticket;
}

// Resumes the last account's session with the ticket this browser keeps. The ticket goes only
// into the request body; a new one replaces it. A ticket the server no longer takes is dropped.
async function resumeWith(ticket: string): Promise<boolean> {
  try {
    const resumed = await api<{ offlineTicket?: string }>('POST', '/api/server/auth/offline-resume', {
      offlineTicket: ticket,
    });
    keepTicket(resumed?.offlineTicket);
    resumeProblem.value = null;
    return true;
  } catch (error) {
    const failure = toApiError(error);
    resumeProblem.value = failure;
    if (failure.code === 'invalid_ticket' || failure.code === 'offline_expired' || failure.code === 'invalid_request')
      keepTicket(undefined);
    return false;
  }
}

export async function resumeSavedSignIn(): Promise<string> {
  const ticket = storedTicket();
  if (!ticket) throw new Error('This browser keeps no saved sign-in.');
  if (!(await resumeWith(ticket))) throw resumeProblem.peek();
  await readSessionState();
  return 'Signed in';
}

// Registers the account of an online sign-in for offline use here, then signs it in with the
// ticket the registration gives.
export async function registerOffline(registrationProof: string, password: string): Promise<string> {
  const reply = await api<{ offlineTicket?: string; email?: string }>('POST', '/api/server/auth/offline-account', {
    registrationProof,
    password,
  });
  keepTicket(reply?.offlineTicket);
  if (reply?.offlineTicket) await resumeWith(reply.offlineTicket);
  await readSessionState();
  return `${reply?.email || 'The account'} is registered for offline use on this server`;
}

// The reply, or null when the server refused the request (a 4xx, or 501 where the server does
// not offer it). A server that cannot be reached or fails throws, so a re-read that dies half-way
// (the server going away) leaves what was known in place.
async function optional<T>(request: Promise<T>): Promise<T | null> {
  try {
    return await request;
  } catch (error) {
    const status = toApiError(error).status;
    if ((status >= 400 && status < 500) || status === 501) return null;
    throw error;
  }
}

async function readSessionState(): Promise<void> {
  const [user, auth] = await Promise.all([
    api<SessionUserJson>('GET', '/api/server/session/user'),
    optional(api<AuthStateJson>('GET', '/api/server/auth/state')),
  ]);
  let list: RigJson[] | null = null;
  let runtime: RigRuntimeJson | null = null;
  const present = user.guest === true || !!user.id || !!user.email || !!user.name;
  if (present) {
    [list, runtime] = await Promise.all([
      optional(api<RigJson[]>('GET', '/api/rigs')),
      optional(api<RigRuntimeJson>('GET', '/api/rig/runtime')),
    ]);
  }
  batch(() => {
    sessionUser.value = user;
    authState.value = auth;
    rigs.value = Array.isArray(list) ? list : present ? [] : null;
    rigRuntime.value = runtime;
    loadError.value = null;
  });
}

// The first server/status word, or after `ms` whatever is known (the topic may be unreachable).
function firstStatus(ms: number): Promise<void> {
  if (serverStatus.peek() !== '') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    const stop = serverStatus.subscribe((value) => {
      if (value !== '') done();
    });
    function done() {
      clearTimeout(timer);
      queueMicrotask(() => stop());
      resolve();
    }
  });
}

// Reads everything the first screens need. In the demo a guest is signed in without asking;
// with a saved offline ticket the last account's session is resumed.
export async function load(): Promise<void> {
  try {
    const control = await optional(api<RuntimeControlJson>('GET', '/api/server/state'));
    runtimeControl.value = control && typeof control === 'object' ? control : null;
    await readSessionState();
    if (!hasSessionUser.value) {
      const ticket = authState.value?.userAccountsEnabled === true ? storedTicket() : '';
      const resumed = ticket !== '' && (await resumeWith(ticket));
      if (!resumed && isDemo.value) await optional(api('POST', '/api/server/session/user', { guest: true }));
      if (ticket || isDemo.value) await readSessionState();
    }
    // Whether a runtime runs decides the first screen: wait for the server's word on it.
    await firstStatus(3000);
  } catch (error) {
    loadError.value = toApiError(error);
  } finally {
    loaded.value = true;
  }
}

export async function refreshRuntime(): Promise<void> {
  const runtime = await api<RigRuntimeJson>('GET', '/api/rig/runtime');
  rigRuntime.value = runtime;
}

export async function refreshRigs(): Promise<void> {
  const list = await api<RigJson[]>('GET', '/api/rigs');
  rigs.value = Array.isArray(list) ? list : [];
}

export async function refreshDemoState(): Promise<void> {
  try {
    const control = await api<RuntimeControlJson>('GET', '/api/server/state');
    if (control && typeof control === 'object') runtimeControl.value = control;
  } catch {
    // kept: the header shows the last known state while the server is away
  }
}

export async function signInAsGuest(): Promise<void> {
  await api('POST', '/api/server/session/user', { guest: true });
  await readSessionState();
}

export async function signInOffline(email: string, password: string): Promise<void> {
  const reply = await api<{ offlineTicket?: string }>('POST', '/api/server/auth/offline-login', {
    email,
    password,
  });
  keepTicket(reply?.offlineTicket);
  resumeProblem.value = null;
  await readSessionState();
}

export async function signOut(): Promise<void> {
  keepTicket(undefined);
  await api('POST', '/api/server/session/user', {});
  await readSessionState();
}

export interface RigDefinition {
  name: string;
  scopeMode: 'all' | 'selected';
  selectedUniverses: number[];
}

export async function createRig(definition: RigDefinition): Promise<RigJson> {
  const rig = await api<RigJson>('POST', '/api/rigs', definition);
  await refreshRigs();
  return rig;
}

export async function openRigById(rigId: string): Promise<void> {
  rigRuntime.value = await api<RigRuntimeJson>('POST', '/api/rig/runtime', { mode: 'active', rigId });
}

export async function startDiscovery(): Promise<void> {
  rigRuntime.value = await api<RigRuntimeJson>('POST', '/api/rig/runtime', { mode: 'discover' });
}

export interface DiscoveredUniverse {
  universeId: number;
  protocols: string[];
}

// The universes seen while discovering without a Rig (an error outside discover mode).
export async function discoveredUniverses(): Promise<DiscoveredUniverse[]> {
  const list = await api<unknown>('GET', '/api/rig/discovery/universes');
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry): entry is DiscoveredUniverse => typeof entry?.universeId === 'number')
    .map((entry) => ({ universeId: entry.universeId, protocols: Array.isArray(entry.protocols) ? entry.protocols : [] }));
}

// Ends discovery and keeps what it found as a new Rig, then opens it: Rigs cannot be created
// while a runtime runs.
export async function saveDiscoveryAsRig(definition: RigDefinition): Promise<void> {
  await stopRuntime();
  const rig = await createRig(definition);
  await openRigById(rig.id);
}

export async function stopRuntime(): Promise<void> {
  const runtime = await api<RigRuntimeJson>('DELETE', '/api/rig/runtime');
  batch(() => {
    rigRuntime.value = runtime;
    // Stopped on request: no reason to wait for the word to settle.
    serverStatus.value = 'IDLE';
    settledStatus.value = 'IDLE';
  });
}

// The header's server/status line; the topic works before any Rig is open.
// Whether a new runtime word is followed at once: the first word, a runtime that runs, and any
// word while none ran. Only an end of a running runtime waits to be confirmed.
export function settlesAtOnce(settled: string, incoming: string): boolean {
  return settled === '' || isActive(incoming) || !isActive(settled);
}

export function followServerStatus(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = socket.subscribe('server/status', {
    onData(payload) {
      const status = (payload as { status?: unknown } | null)?.status;
      if (typeof status !== 'string') return;
      serverStatus.value = status;
      clearTimeout(timer);
      if (settlesAtOnce(settledStatus.peek(), status)) {
        settledStatus.value = status;
        return;
      }
      timer = setTimeout(() => {
        if (socket.state.peek() === 'open' && serverStatus.peek() === status) settledStatus.value = status;
      }, settleAfterMs);
    },
  });
  return () => {
    clearTimeout(timer);
    stop();
  };
}

// Rigs can be edited and deleted only while no runtime runs (the server says "runtime_busy").
export async function updateRig(rigId: string, definition: RigDefinition): Promise<string> {
  await api<RigJson>('PUT', `/api/rigs/${encodeURIComponent(rigId)}`, definition);
  await refreshRigs();
  return `Rig ${definition.name} saved`;
}

export async function deleteRig(rigId: string, name: string): Promise<string> {
  await api('DELETE', `/api/rigs/${encodeURIComponent(rigId)}`);
  await refreshRigs();
  return `Rig ${name} deleted`;
}

export interface RigArchive {
  fileName: string;
  bytes: number;
  sha256: string; // as the server computed it over the bytes sent
}

// The open Rig as the server's compressed backup, saved by the browser; the server names the
// digest of the bytes in a header so the user can check the file later.
export async function downloadRigArchive(rig: RigJson): Promise<RigArchive> {
  const { blob, headers } = await fetchFile(`/api/rigs/${encodeURIComponent(rig.id)}/archive`);
  const safe = rig.name.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '') || 'rig';
  const fileName = `${safe}.rig.json.gz`;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  return { fileName, bytes: blob.size, sha256: headers.get('X-Tarn-Archive-Sha256') ?? '' };
}

export interface PendingReset {
  eventId: string;
  rigName: string;
  createdAt: string;
}

// A reset of this Rig asked for elsewhere, for a signed-in user; null when none waits or the
// user is a guest (the server refuses guests).
export async function pendingRigReset(rigId: string): Promise<PendingReset | null> {
  const user = sessionUser.peek();
  if (!user || user.guest === true || !user.id) return null;
  const reply = await optional(api<{ pendingReset?: PendingReset | null }>('GET', `/api/rigs/${encodeURIComponent(rigId)}/cloud-sync`));
  const pending = reply?.pendingReset;
  return pending && typeof pending.eventId === 'string' ? pending : null;
}

export async function acknowledgeRigReset(rigId: string, eventId: string): Promise<string> {
  try {
    await api('POST', `/api/rigs/${encodeURIComponent(rigId)}/cloud-reset-ack`, { eventId });
  } catch (error) {
    const failure = toApiError(error);
    if (failure.status === 404)
      throw { ...failure, message: 'This reset was already acknowledged or replaced by a newer one. Reload the page to see the current state.' };
    throw failure;
  }
  return 'Reset acknowledged';
}
