// Demo mode. In the demo server: pause, resume and reset of its simulated venue, with the
// runtime document the header also shows. In the server program: the demo child, started and
// stopped on request, and the way to its client and back.
import { signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { api } from '../api/http';
import type { RuntimeControlJson } from '../api/types';
import { demoChildView, demoRefusal, openDemoUrl, returnOrigin, type DemoChildView } from '../server/demo';
import { runtimeControl } from './session';

// The demo child of the server program; `demoChildOffered` is false where the server has no
// demo routes (404) and null until asked.
export const demoChild = signal<DemoChildView | null>(null);
export const demoChildOffered = signal<boolean | null>(null);

// The server program this demo's client was opened from, kept for the whole visit.
const returnKey = 'marlix.returnTo';
export const returnTo = signal('');

export function readReturnTo(): void {
  if (typeof location === 'undefined') return;
  let origin = returnOrigin(location.search, location);
  try {
    if (origin) sessionStorage.setItem(returnKey, origin);
    else origin = returnOrigin(`?from=${encodeURIComponent(sessionStorage.getItem(returnKey) ?? '')}`, location);
  } catch {
    // without storage the link lasts for this page
  }
  returnTo.value = origin;
  if (new URLSearchParams(location.search).has('from')) {
    const url = new URL(location.href);
    url.searchParams.delete('from');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  }
}

function refused(error: unknown, action: Parameters<typeof demoRefusal>[1]): ApiError {
  const failure = toApiError(error);
  return { ...failure, message: demoRefusal(failure, action) };
}

async function control(path: string, action: 'pause' | 'resume' | 'reset'): Promise<RuntimeControlJson> {
  try {
    const reply = await api<RuntimeControlJson>('POST', path);
    if (reply && typeof reply === 'object') runtimeControl.value = reply;
    return reply;
  } catch (error) {
    // A refused reset answers the runtime document too; read it again for the state shown.
    void api<RuntimeControlJson>('GET', '/api/server/state')
      .then((state) => {
        if (state && typeof state === 'object') runtimeControl.value = state;
      })
      .catch(() => undefined);
    throw refused(error, action);
  }
}

export async function pauseDemo(): Promise<string> {
  await control('/api/server/pause', 'pause');
  return 'Demo paused: the simulated devices are frozen';
}

export async function resumeDemo(): Promise<string> {
  await control('/api/server/resume', 'resume');
  return 'Demo resumed';
}

export async function resetDemo(): Promise<string> {
  await control('/api/server/reset', 'reset');
  return 'Reset started: the venue goes back to its start';
}

export async function refreshDemoChild(): Promise<void> {
  try {
    demoChild.value = demoChildView(await api('GET', '/api/demo/state'));
    demoChildOffered.value = true;
  } catch (error) {
    const failure = toApiError(error);
    if (failure.status === 404) demoChildOffered.value = false;
    else throw failure;
  }
}

// Starting waits until the child answers (up to about ten seconds, longer on a slow machine).
export async function startDemoChild(): Promise<string> {
  try {
    demoChild.value = demoChildView(await api('POST', '/api/demo/start', undefined, { timeoutMs: 90000 }));
  } catch (error) {
    await refreshDemoChild().catch(() => undefined);
    throw refused(error, 'start');
  }
  return 'The demo runs';
}

export async function stopDemoChild(): Promise<string> {
  try {
    demoChild.value = demoChildView(await api('POST', '/api/demo/stop', undefined, { timeoutMs: 60000 }));
  } catch (error) {
    await refreshDemoChild().catch(() => undefined);
    throw refused(error, 'stop');
  }
  return 'The demo is stopped';
}

export function demoAddress(clientUrl: string): string {
  return openDemoUrl(clientUrl, location.origin);
}
