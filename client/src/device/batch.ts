// The firmware update of several Tolvex nodes at once: whether the server offers it, and what
// it answered. Pure.
import type { ApiError } from '../api/errors';

// Whether the server updates the firmware of several nodes at once. Asked with an empty list,
// which a server that offers it refuses ("At least one deviceId is required") without doing
// anything, and one that does not answers 501.
export type BatchOffer =
  | { state: 'unknown' }
  | { state: 'checking' }
  | { state: 'offered' }
  | { state: 'not-offered'; reason: string }
  | { state: 'unclear'; error: ApiError };

export const notOfferedReason =
  'This server does not update the firmware of several nodes at once: it answers the firmware batch request with 501 (not implemented). Upload a firmware image to each node from its panel.';

export function readBatchOffer(error: ApiError | null): BatchOffer {
  if (error === null) return { state: 'offered' };
  if (error.status === 501 || error.code === 'NOT_IMPLEMENTED' || error.code === 'http_501')
    return { state: 'not-offered', reason: notOfferedReason };
  if (/at least one deviceid/i.test(error.message)) return { state: 'offered' };
  return { state: 'unclear', error };
}

export interface BatchResult {
  batchId: string;
  totalRequested: number;
  accepted: number;
  skipped: number;
  rejected: number;
}

const count = (value: unknown): number => (Array.isArray(value) ? value.length : typeof value === 'number' ? value : 0);

export function readBatchResult(reply: unknown): BatchResult {
  const r = reply !== null && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
  return {
    batchId: typeof r.batchId === 'string' ? r.batchId : '',
    totalRequested: count(r.totalRequested),
    accepted: count(r.accepted),
    skipped: count(r.skipped),
    rejected: count(r.rejected),
  };
}

