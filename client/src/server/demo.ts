// Demo mode, in both programs. The demo server's own runtime (running, paused, resetting) with
// the actions that make sense in each state; the server program's demo child (stopped,
// starting, running, stopping, failed) and the address of the demo's client; and the sentence
// for each refusal.
import type { ApiError } from '../api/errors';
import type { RuntimeControlJson } from '../api/types';

export interface DemoRuntimeView {
  state: string;
  paused: boolean;
  responders: number;
  connected: number;
  canPause: boolean;
  canResume: boolean;
  canReset: boolean;
  failure: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.trunc(value) : 0);

export function demoRuntimeView(control: RuntimeControlJson | null): DemoRuntimeView | null {
  if (!control || typeof control !== 'object') return null;
  const state = text(control.state) || 'unknown';
  const paused = control.paused === true;
  const busy = state === 'resetting' || state === 'starting';
  return {
    state,
    paused,
    responders: count(control.responderCount),
    connected: count(control.connectedCount),
    canPause: !paused && !busy && state !== 'failed',
    canResume: paused && !busy,
    canReset: control.resetAvailable === true && !busy,
    failure: text(control.failureMessage),
  };
}

export const demoStateText: Record<string, string> = {
  starting: 'Starting',
  running: 'Running: the simulated devices answer and send',
  paused: 'Paused: the simulated devices are frozen',
  resetting: 'Resetting the venue to its start',
  failed: 'Failed',
  stopped: 'Stopped',
  stopping: 'Stopping',
  unknown: 'Unknown',
};

// The server program's demo child, as GET /api/demo/state reports it.
export interface DemoChildView {
  state: string; // stopped, starting, running, stopping, failed
  supported: boolean;
  clientUrl: string; // the demo's own client, '' unless it runs
  error: string;
}

// The demo child's address as a client address: the server names its API ("…/api"); only an
// http(s) address is taken, and only its origin is kept.
export function demoClientUrl(baseUrl: unknown): string {
  if (typeof baseUrl !== 'string' || baseUrl === '') return '';
  let parsed: URL;
  try {
    parsed = new URL(baseUrl);
  } catch {
    return '';
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '';
  return `${parsed.origin}/client`;
}

export function demoChildView(raw: unknown): DemoChildView | null {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const doc = raw as Record<string, unknown>;
  const state = text(doc.state) || 'stopped';
  return {
    state,
    supported: doc.supported === true,
    clientUrl: state === 'running' ? demoClientUrl(doc.baseUrl) : '',
    error: text(doc.error),
  };
}

// Where the demo's client sends the user back to: the origin of the server program that
// opened it, carried in the address. Only an http(s) origin on the same host is taken, so a
// crafted link cannot send the user elsewhere.
export function returnOrigin(search: string, here: { hostname: string }): string {
  const from = new URLSearchParams(search).get('from');
  if (!from) return '';
  let parsed: URL;
  try {
    parsed = new URL(from);
  } catch {
    return '';
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '';
  if (parsed.hostname !== here.hostname) return '';
  return parsed.origin;
}

export function openDemoUrl(clientUrl: string, origin: string): string {
  return `${clientUrl}?from=${encodeURIComponent(origin)}`;
}

// Every refusal of a demo request as what happened and what to do.
export function demoRefusal(error: ApiError, action: 'start' | 'stop' | 'pause' | 'resume' | 'reset'): string {
  if (error.code === 'demo_transition_in_progress')
    return action === 'start'
      ? 'The demo is already starting or stopping. Wait until it has finished, then try again.'
      : 'The demo is starting or stopping right now. Wait until it has finished, then stop it again.';
  if (error.status === 409 && action === 'reset')
    return 'A reset of the demo venue is already running. It takes a few seconds; the state above shows when it is done.';
  if (error.code === 'demo_unsupported')
    return `This server cannot run the demo: ${error.message} Start marlix-demo-server on its own instead.`;
  if (error.code === 'demo_start_failed')
    return `The demo did not start: ${error.message} Look at logs/demo-server-console.log in the server's writable root, then try again.`;
  if (error.code === 'not_implemented') return 'This server has no demo runtime to control.';
  return error.message;
}
