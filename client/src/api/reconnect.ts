// Back-off between reconnect attempts: doubling from the base up to the ceiling, with up to a
// fifth taken off at random so that many browsers do not come back at the same moment.

export interface BackoffOptions {
  baseMs: number;
  maxMs: number;
  random: () => number;
}

export const defaultBackoff: BackoffOptions = { baseMs: 500, maxMs: 15000, random: Math.random };

export function backoffDelay(attempt: number, options: BackoffOptions = defaultBackoff): number {
  const step = Math.max(0, Math.floor(attempt));
  const full = Math.min(options.maxMs, options.baseMs * 2 ** Math.min(step, 30));
  const jitter = Math.min(Math.max(options.random(), 0), 1) * 0.2;
  return Math.round(full * (1 - jitter));
}
