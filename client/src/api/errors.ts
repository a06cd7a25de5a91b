// One shape for every failure the client meets: an HTTP error body ({"code","message"} from the
// server's own routes, {"message","status"} from the API cores), a WebSocket error frame, a
// time-out or a server that cannot be reached. `explain` turns it into the sentence and the
// button the user sees.

export interface ApiError {
  status: number; // HTTP status; 0 for WebSocket errors, time-outs and lost connections
  code: string;
  message: string;
}

export function isApiError(value: unknown): value is ApiError {
  if (value === null || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.status === 'number' &&
    typeof record.code === 'string' &&
    typeof record.message === 'string'
  );
}

const serverFault =
  'The Marlix server could not complete the request. Please retry. If the problem continues, restart Marlix.';

function fallbackMessage(status: number): string {
  if (status >= 500) return serverFault;
  if (status === 404) return 'The server does not offer this request.';
  if (status === 403) return 'The server refused this request.';
  if (status === 401) return 'The sign-in was refused.';
  return `The server answered with status ${status}.`;
}

// The error of an HTTP reply that was not a success, from its status and body text.
export function errorFromHttp(status: number, bodyText: string): ApiError {
  let body: unknown = null;
  if (bodyText.trim() !== '') {
    try {
      body = JSON.parse(bodyText);
    } catch {
      body = null;
    }
  }
  const record =
    body !== null && typeof body === 'object' && !Array.isArray(body)
      ? (body as Record<string, unknown>)
      : {};
  const message =
    typeof record.message === 'string' && record.message.trim() !== ''
      ? record.message
      : fallbackMessage(status);
  const code = typeof record.code === 'string' && record.code !== '' ? record.code : `http_${status}`;
  return { status, code, message };
}

export function errorFromFrame(code: string, message: string): ApiError {
  return { status: 0, code, message };
}

export function unreachable(): ApiError {
  return { status: 0, code: 'unreachable', message: 'The Marlix server cannot be reached.' };
}

export function timedOut(what: string): ApiError {
  return { status: 0, code: 'timeout', message: `The server did not answer ${what} in time.` };
}

export function toApiError(value: unknown): ApiError {
  if (isApiError(value)) return value;
  if (value instanceof Error) return { status: 0, code: 'client_error', message: value.message };
  return { status: 0, code: 'client_error', message: String(value) };
}

// What the user can do about an error: the client shows the sentence and a button for it.
export type Remedy = 'sign-in' | 'open-rig' | 'retry' | 'stop-runtime' | 'none';

export interface Explanation {
  sentence: string;
  remedy: Remedy;
}

export function explain(error: ApiError): Explanation {
  const { code, message, status } = error;
  if (code === 'forbidden' && message === 'A session user is required')
    return { sentence: 'Sign in first: the server needs to know who is working.', remedy: 'sign-in' };
  if (code === 'runtime_inactive')
    return { sentence: 'Open a Rig before using this feature.', remedy: 'open-rig' };
  if (code === 'runtime_busy')
    return {
      sentence: 'A Rig is open. Stop it before creating, editing or deleting Rigs.',
      remedy: 'stop-runtime',
    };
  if (code === 'unreachable' || code === 'timeout' || code === 'disconnected')
    return { sentence: message, remedy: 'retry' };
  if (status >= 500 || code === 'INTERNAL_ERROR') return { sentence: message, remedy: 'retry' };
  return { sentence: message, remedy: 'none' };
}
